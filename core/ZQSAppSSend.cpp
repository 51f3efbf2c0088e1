// ZQSAppS message exchange: sending a defined message, SxF0 and S9Fx, the receive handler with its
// reply decision (automatic reply, the front end's receive callback, console mode, the scenario
// hand-over), the send-result handler and the continuous send loop.
//
// Threads:
//   - SimSendMessage, SimSendAbort, SimSendError: any front-end thread or the scenario thread.
//   - SimReceiveHandler: the API's receive-callback thread, one record at a time. It owns ca.rbuf and
//     ca.work. It may wait for the scenario hand-over (on the scenario's hand-over condition, at most
//     INTER0 ms at a time, woken at once by a release; no lock held while waiting) and for
//     the front end's receive callback; it never holds the definitions guard while it waits.
//   - The continuous send loop: one thread, started by SimContinuousStart, joined by the next start
//     or the stop thread; it waits on contWake for the reply (the receive handler wakes it), for at most
//     T3 seconds per message.
//
// Errors: sends return the library's result; build failures are returned negated (positive) so that a
// caller tells them from send failures. The receive handler reports failures as display lines.
//
// Validated input: reply lengths from the front end are checked against the reply buffer; received
// bodies are copied only up to the buffers' sizes; generated item counts are bounded by the message
// size.
#include <algorithm>
#include <random>

#include "ZQSAppSIn.h"

namespace {

bool Console() {
    return (SimCA().options.load() & SIM_OPT_CONSOLE) != 0;
}

int MessageSize() {
    return SimBufferSize();
}

// The message a reply refers to: the scenario's current message or the last received primary.
SimMessageRef Referred(int flags) {
    if (flags & SIM_SEND_CURRENT) return SimSA().current;
    return SimLastPrimary();
}

// Forgets the last received primary after it was answered (only that very message).
void ClearLast(const SimMessageRef& answered) {
    ZQSSCAcb& ca = SimCA();
    std::lock_guard<std::mutex> lk(ca.lastMutex);
    if (ca.last.sf == answered.sf && ca.last.sysbytes == answered.sysbytes) ca.last.sf = 0;
}

// SECS-I: the block word shown in the header of a sent message.
void DisplayBlockWord(MessageHeader& hd, int len) {
    const LibConfig& c = SimCfg();
    if (SimKey(c.SECSMODE) & SECSMODE_HSMS) return;
    std::uint16_t w;
    if (len > 244)
        w = std::uint16_t(((len - 1) / 244 + 1) | MSSG_EBIT);
    else
        w = (SimKey(c.DEVMODE) & DEVMODE_BLOCK1) ? MSSG_EBIT | 1 : MSSG_EBIT;
    MssgHeaderSetBlock(hd, w);
}

// Builds message `index` from its definition into buf. The body length or a negative code.
int BuildFromDefinition(int index, std::uint8_t* buf, int size) {
    MDTable& t = SimMD();
    SimMDRead guard;
    int rc = MDMssgSelectIndex(&t, 0, buf, size, index);
    if (rc < 0) return rc;
    if (t.wcount > 0) {
        if (SimItemEditFn edit = SimItemEditor()) edit(&t, buf, size, t.mssgs[std::size_t(index)].name);
    }
    return MDMssgBuild(&t, MssgLengthBytesOption(SimCA().lengthBytes.load()), buf, size);
}

void ShowSend(const MessageHeader& hd, int sf, const std::uint8_t* body, int len) {
    // SECS-I: the device id without the R-bit, as received messages show it.
    const bool secs1 = (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) == 0;
    SimShowSend(secs1 ? hd.devid & MSSG_DEVID_MASK : hd.devid, sf, MssgXidWord(hd), &hd, body, len);
}

// Shows the SEND line of a prepared header and sends the body with it (raw mode). The library's
// result; hd holds the header sent.
int SendPrepared(MessageHeader& hd, int sfw, const std::uint8_t* buf, int len, const std::uint8_t* opt) {
    ZQSSCAcb& ca = SimCA();
    MessageHeader shown = hd;
    DisplayBlockWord(shown, len);
    ShowSend(shown, sfw, buf, len);
    ca.lastSendLen.store(len);
    const int rc = CommSend(ca.cb, COMM_SEND_RAW, hd.devid, sfw, MssgXidWord(hd), buf, len, &hd, opt);
    return rc < 0 ? rc : 0;  // a transaction word with its top bit set must not read as a failure
}

// ---- receive handler ----------------------------------------------------------------------------

// Waits up to `polls` times INTER0 ms while the scenario holds a message whose code is `code` (0: any);
// the scenario's release wakes the wait at once. 1 when the slot became free in time, 0 when the wait
// ran out, -1 when the program ended or is being aborted (it releases nothing any more).
int WaitReleased(int code, int polls) {
    ZQSSCAcb& ca = SimCA();
    ZQSSSAcb& sa = SimSA();
    using Clock = std::chrono::steady_clock;
    const auto inter0 = std::chrono::milliseconds(SimInter0());
    const Clock::time_point deadline = Clock::now() + polls * inter0;
    std::unique_lock<std::mutex> lk(sa.handMutex);
    for (;;) {
        const int h = sa.held.load(std::memory_order_acquire);
        if (h == 0 || (code != 0 && h != code)) return 1;
        if (ca.state.load() != SIM_RUNNING || sa.runRequest.load() == 2 || !sa.running.load()) return -1;
        const Clock::time_point now = Clock::now();
        if (now >= deadline) return 0;
        sa.handWake.wait_until(lk, std::min(deadline, now + inter0));
    }
}

// How a hand-over ended.
enum class Handed {
    kReleased,  // the scenario took and released the message: it answers it
    kTaken,     // a WAIT took it and did not release it in time: still the scenario's to answer
    kKept,      // a WAIT took it and the program ended without releasing it: the scenario's too
    kNotTaken,  // nobody took it in time (or no scenario is loaded): answered as if not reserved
};

// Hands a reserved message to the running scenario.
Handed HandOver(const CommCallbackRecord& rec, int code, int len) {
    ZQSSSAcb& sa = SimSA();
    const int tw = sa.recvWait.load();
    const int polls = 10 * (tw > 0 ? tw : 10);
    WaitReleased(0, polls);  // an earlier message still held: wait, then replace it
    unsigned seq = 0;
    {
        std::lock_guard<std::mutex> lk(sa.slotMutex);
        if (sa.rbody.empty()) return Handed::kNotTaken;  // no engine loaded a scenario
        sa.held.store(0, std::memory_order_release);
        sa.rdevid = rec.devid;
        sa.rsf = code;
        sa.rsysbytes = std::uint32_t(rec.xid);
        sa.rheader = rec.header;
        sa.rlen = std::min<int>(len, int(sa.rbody.size()));
        if (sa.rlen > 0 && rec.body) std::memcpy(sa.rbody.data(), rec.body, std::size_t(sa.rlen));
        seq = sa.slotSeq.fetch_add(1) + 1;
        sa.held.store(code, std::memory_order_release);
    }
    SimHandOverWake(sa);
    const int released = WaitReleased(code, polls);
    if (released > 0) return Handed::kReleased;
    if (sa.taken.load() == 0 || sa.takenSeq.load() != seq) return Handed::kNotTaken;
    return released == 0 ? Handed::kTaken : Handed::kKept;
}

// The reply decision of the automatic response: a body length, -900 (SxF0), -901..-919 (S9Fk) or an
// error code.
int Decision(int rc, int ssf) {
    if (rc < 0) return rc;
    if (MssgSFFunction(ssf) == 0) return SIM_REPLY_ABORT;
    if (MssgSFStream(ssf) == 9) return -MssgSFFunction(ssf) - 900;
    return rc;
}

void CarryOut(int decision, const SimMessageRef& recv, const MessageHeader& replyHeader,
              const TcpSendOptions& xopt, bool raw, bool scenario) {
    ZQSSCAcb& ca = SimCA();
    const std::uint8_t* topt = reinterpret_cast<const std::uint8_t*>(&xopt);
    MessageHeader hd;
    if (decision >= 0) {
        int mode = 0, devid = recv.devid, sf = MssgSFNoWait(recv.sf + 1);
        std::uint32_t xid = recv.sysbytes;
        if (raw) {
            mode = COMM_SEND_RAW;
            hd = replyHeader;
            devid = replyHeader.devid;
            sf = MssgSFCode(replyHeader);
            xid = MssgXidWord(replyHeader);
        }
        ca.lastSendLen.store(decision);
        const int rc = CommSend(ca.cb, mode, devid, sf, xid, ca.rbuf.data(), decision, &hd, topt);
        if (rc < 0) {
            SimOutput(0, "Auto reply message sending error (%d)", rc);
            SimShowSend(devid, sf, xid, &hd, nullptr, rc);
            return;
        }
        // Answered: forgotten before the line is shown, so that whoever sees the line sees it answered.
        if (!scenario && MssgSFStream(sf) == MssgSFStream(recv.sf)) ClearLast(recv);
        ShowSend(hd, sf, ca.rbuf.data(), decision);
    } else if (decision == SIM_REPLY_ABORT) {
        const int sf = MssgSF(MssgSFStream(recv.sf), 0);
        const int rc = CommSend(ca.cb, 0, recv.devid, sf, recv.sysbytes, nullptr, 0, &hd, topt);
        if (!scenario) ClearLast(recv);
        if (rc < 0)
            SimShowSend(recv.devid, sf, recv.sysbytes, &hd, nullptr, rc);
        else
            ShowSend(hd, sf, nullptr, 0);
    } else if (decision <= -901 && decision >= -919) {
        const int sf = MssgSF(9, -decision - 900);
        const int rc = CommSendError(ca.cb, 0, recv.devid, sf, &recv.header, topt, ca.work.data());
        std::uint8_t body[2 + MSSG_HEADER_SIZE] = {0x21, MSSG_HEADER_SIZE};
        MssgHeaderToWire(recv.header, body + 2, (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) == 0);
        MessageHeader sh;
        sh.devid = std::uint16_t(recv.devid);
        MssgSetSFCode(sh, sf);
        if (rc >= 0) MssgSetXidWord(sh, std::uint32_t(rc));
        SimShowSend(recv.devid, sf, MssgXidWord(sh), &sh, body, rc < 0 ? rc : int(sizeof body));
    } else if (decision == SIM_REPLY_REJECT) {
        const int reason = replyHeader.function;
        const std::uint32_t xid = MssgXidWord(replyHeader);
        const int rc = CommSend(ca.cb, CommSendKind(COMM_KIND_REJECT), replyHeader.devid, reason, xid,
                                nullptr, 0, &hd, topt);
        SimShowSend(replyHeader.devid, reason, xid, &hd, nullptr, rc < 0 ? rc : E_REJECT);
    } else if (decision == SIM_REPLY_NONE) {
        return;
    } else {
        SimOutput(0, "Auto reply message creation error (%d)", decision);
    }
}

// ---- continuous send loop -------------------------------------------------------------------------

struct Generator {
    std::int64_t counter = 0;
    int startChar = ' ';
    std::vector<std::uint8_t> data;

    // Values for `n` elements of format `form`.
    void Make(std::uint32_t form, int esize, int n) {
        const int code = MssgFormCode(form);
        data.assign(std::size_t(n) * std::size_t(std::max(esize, 1)), 0);
        if (MssgIsText(form)) {
            int c = startChar;
            for (int i = 0; i < n; ++i) {
                data[std::size_t(i)] = std::uint8_t(c);
                c = c >= '~' ? ' ' : c + 1;
            }
            startChar = startChar >= '~' ? ' ' : startChar + 1;
            return;
        }
        for (int i = 0; i < n; ++i) {
            std::uint8_t* p = data.data() + std::size_t(i) * std::size_t(esize);
            const std::int64_t v = counter++;
            if (code == MSSG_TF) {
                p[0] = std::uint8_t((i & 1) == 0 ? 1 : 0);
            } else if (code == MSSG_F4 || code == MSSG_F8) {
                MssgStoreReal(code, double(v) / 1000.0, p);
            } else {
                MssgStoreInteger(v, esize, p);
            }
        }
    }
};

// Selects message m, fills generated values, builds it. The body length or a negative code.
int BuildGenerated(int m, Generator& g, std::uint8_t* buf, int size, std::string& name, int& sf) {
    MDTable& t = SimMD();
    SimMDRead guard;
    if (t.op != MD_OPEN_MARK || m < 0 || m >= t.nmssg) return E_NOENT;
    name = t.mssgs[std::size_t(m)].name;
    sf = MssgSFNoWait(t.mssgs[std::size_t(m)].sf);
    int rc = MDMssgSelect(&t, 0, buf, size, name.c_str());
    if (rc < 0) return rc;
    for (int i = 0; i < t.wcount; ++i) {
        const MDMssgItem mi = t.mitems[std::size_t(t.wfirst + i)];
        const MDItemDef d = t.items[std::size_t(mi.def)];
        if (!d.name[0] || mi.omit || (d.flags & MD_IF_FILE)) continue;
        if (MssgFormCode(std::uint32_t(d.form)) == MSSG_L) {
            if (d.minc != d.maxc)
                MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, std::min(d.maxc, 16), nullptr, 0);
            continue;
        }
        const int esize = std::max(d.size, 1);
        const int limit = (MssgIsText(std::uint32_t(d.form)) ? 65535 : 65536) / esize / 2;
        const int n = std::max(0, std::min(d.maxc, limit));
        g.Make(std::uint32_t(d.form), esize, n);
        MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, n, g.data.data(), int(g.data.size()));
    }
    return MDMssgBuild(&t, 0, buf, size);
}

// Eligible messages: primaries that expect a reply and that this side may send.
std::vector<int> Eligible() {
    std::vector<int> out;
    MDTable& t = SimMD();
    SimMDRead guard;
    if (t.op != MD_OPEN_MARK) return out;
    const int side = SimCA().host ? MD_ATTR_H : MD_ATTR_E;
    for (int m = 0; m < t.nmssg; ++m) {
        const MDMssgDef& d = t.mssgs[std::size_t(m)];
        if (MssgSFIsPrimary(d.sf) && (d.attr & MD_ATTR_W) && (d.attr & side)) out.push_back(m);
    }
    return out;
}

// Waits for the expected reply, the loop's end or the primary's T3 time-out (the controller's event;
// two seconds after T3 without it). True when the loop goes on.
bool WaitReply(int expected) {
    ZQSSCAcb& ca = SimCA();
    const std::int64_t deadline = TimeNowMs() + std::int64_t(std::max(1, SimKey(SimCfg().T3)) + 2) * 1000;
    std::unique_lock<std::mutex> lk(ca.contWaitMutex);
    for (;;) {
        if (!ca.contRun.load() || ca.state.load() != SIM_RUNNING) return false;
        if (ca.replyOutstanding.load() != expected) return true;
        const std::int64_t left = deadline - TimeNowMs();
        if (left <= 0) {
            SimOutput(0, "%-33sReply time out         [S%dF%d]", "", MssgSFStream(expected),
                      MssgSFFunction(expected));
            ca.replyOutstanding.store(0);
            return true;
        }
        ca.contWake.wait_for(lk, std::chrono::milliseconds(std::min<std::int64_t>(left, SimInter0())));
    }
}

void ContinuousThread(void*) {
    ZQSSCAcb& ca = SimCA();
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(MessageSize()));
    Generator g;
    std::mt19937 rng(std::random_device{}());
    for (int pass = 1; ca.contRun.load() && ca.state.load() == SIM_RUNNING; ++pass) {
        const std::vector<int> msgs = Eligible();
        if (msgs.empty()) break;
        for (std::size_t step = 0; step < msgs.size(); ++step) {
            if (!ca.contRun.load() || ca.state.load() != SIM_RUNNING) break;
            const int m = ca.host ? msgs[std::uniform_int_distribution<std::size_t>(0, msgs.size() - 1)(rng)]
                                  : msgs[step];
            std::string name;
            int sf = 0;
            const int len = BuildGenerated(m, g, buf.data(), int(buf.size()), name, sf);
            int hhmmss, msec;
            SimNow(&hhmmss, &msec);
            const std::string head = SimFormat("# %06d.%03d: ", hhmmss, msec);
            if (len < 0) {
                SimOutput(0, "SECS Message build error (%d)", len);
                continue;
            }
            const int expected = MssgSFNoWait(sf + 1);
            SimOutput(0, "%-33sMessage for send      [%9d.%4d : %s]", head.c_str(), pass, m, name.c_str());
            ca.replyOutstanding.store(expected);
            MessageHeader hd;
            ca.lastSendLen.store(len);
            const int rc =
                CommSend(ca.cb, 0, ca.deviceId.load(), sf | MSSG_SF_WBIT, 0, buf.data(), len, &hd, nullptr);
            if (rc < 0) {
                ca.replyOutstanding.store(0);
                SimShowSend(ca.deviceId.load(), sf | MSSG_SF_WBIT, 0, &hd, nullptr, rc);
                ca.contRun.store(0);
                break;
            }
            ShowSend(hd, sf | MSSG_SF_WBIT, buf.data(), len);
            SimOutput(0, "%-33sWaitting for          [%9d.%4d : S%dF%d]", head.c_str(), pass, m,
                      MssgSFStream(expected), MssgSFFunction(expected));
            if (!WaitReply(expected)) break;
        }
    }
    ca.replyOutstanding.store(0);
    SimStatsTraceForSide();
    ca.contActive.store(0);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Sending
// ---------------------------------------------------------------------------------------------

int SimSendMessage(int flags, int sf, MessageHeader* header, const TcpSendOptions* topt, std::uint8_t* body,
                   int len, const char* name) {
    if (!SimIsOpen()) return E_BADF;
    const int mode = flags & SIM_SEND_MODE_MASK;
    int idx = -1;
    if (mode != SIM_SEND_ONLY) {
        // Of several definitions with this name, the first that this side may send.
        SimMDRead guard;
        const MDTable& t = SimMD();
        idx = MDMssgFindName(&SimMD(), name ? name : "");
        const int side = SimCA().host ? MD_ATTR_H : MD_ATTR_E;
        for (int m = idx; m >= 0 && m < t.nmssg; ++m)
            if (std::strcmp(t.mssgs[std::size_t(m)].name, t.mssgs[std::size_t(idx)].name) == 0 &&
                (t.mssgs[std::size_t(m)].attr & side)) {
                idx = m;
                break;
            }
        if (idx < 0) return mode == SIM_SEND_PREPARE ? idx : -idx;  // an unknown name: a build failure
    }
    return SimSendMessageAt(flags, sf, header, topt, body, len, idx);
}

int SimSendMessageAt(int flags, int sf, MessageHeader* header, const TcpSendOptions* topt, std::uint8_t* body,
                     int len, int index) {
    ZQSSCAcb& ca = SimCA();
    if (!SimIsOpen()) return E_BADF;
    const int mode = flags & SIM_SEND_MODE_MASK;
    const std::uint8_t* opt = reinterpret_cast<const std::uint8_t*>(topt);

    if (mode == SIM_SEND_ONLY) {
        if (!header || len < 0 || (len > 0 && !body)) return E_INVAL;
        MessageHeader hd = *header;
        ca.lastSendLen.store(len);
        const int rc =
            CommSend(ca.cb, COMM_SEND_RAW, hd.devid, MssgSFCode(hd), MssgXidWord(hd), body, len, &hd, opt);
        if (rc < 0) return rc;
        ShowSend(hd, MssgSFCode(hd), body, len);
        *header = hd;
        return 0;
    }

    // The definition gives the W-bit; an unknown message is a build failure.
    int wbit = 0;
    {
        SimMDRead guard;
        const MDTable& t = SimMD();
        if (t.op != MD_OPEN_MARK || index < 0 || index >= t.nmssg)
            return mode == SIM_SEND_PREPARE ? E_NOENT : -E_NOENT;
        if (t.mssgs[std::size_t(index)].attr & MD_ATTR_W) wbit = MSSG_SF_WBIT;
    }
    std::vector<std::uint8_t> own;
    std::uint8_t* buf = body;
    if (len < 0) {
        if (!buf) {
            own.assign(std::size_t(MessageSize()), 0);
            buf = own.data();
        }
        len = BuildFromDefinition(index, buf, MessageSize());
        if (len < 0) return mode == SIM_SEND_PREPARE ? len : -len;
    } else if (len > 0 && !buf) {
        return E_INVAL;
    }

    const int function = MssgSFFunction(sf);
    int devid;
    std::uint32_t xid;
    if (function & 1) {
        devid = ca.deviceId.load();
        xid = 0;
    } else {
        const SimMessageRef ref = Referred(flags);
        devid = ref.devid;
        xid = ref.sysbytes;
        wbit = 0;
    }
    const int sfw = MssgSFNoWait(sf) | wbit;

    MessageHeader hd;
    int rc = CommSend(ca.cb, COMM_SEND_BUILD, devid, sfw, xid, buf, len, &hd, nullptr);
    if (rc == E_NOEXEC && mode == SIM_SEND_PREPARE) {
        // Not selected: the library builds no header then, but a communication test may still send
        // this message raw. The header is made here; the operator edits it before sending.
        const LibConfig& c = SimCfg();
        hd = MessageHeader{};
        hd.devid = std::uint16_t(devid >= 0 ? devid : (c.ndev > 0 && !c.devid.empty() ? c.devid[0] : 0));
        MssgSetSFCode(hd, sfw);
        MssgSetXidWord(hd, xid);
        rc = 0;
    }
    if (rc < 0) return rc;
    if (header) *header = hd;
    if (mode == SIM_SEND_PREPARE) return len;

    rc = SendPrepared(hd, sfw, buf, len, opt);
    if (rc < 0) return rc;
    if (header) *header = hd;
    return 0;  // the transaction word is in the header: as a result it could pass for a build failure
}

int SimSendBody(int devid, int sfw, std::uint8_t* body, int len) {
    ZQSSCAcb& ca = SimCA();
    if (!SimIsOpen()) return E_BADF;
    if (len < 0 || (len > 0 && !body)) return E_INVAL;
    std::uint32_t xid = 0;
    if (sfw & 1) {
        if (devid < 0) devid = ca.deviceId.load();
    } else {
        const SimMessageRef ref = Referred(SIM_SEND_CURRENT);
        devid = ref.devid;
        xid = ref.sysbytes;
    }
    MessageHeader hd;
    const int rc = CommSend(ca.cb, COMM_SEND_BUILD, devid, sfw, xid, body, len, &hd, nullptr);
    if (rc < 0) return rc;
    return SendPrepared(hd, sfw, body, len, nullptr);
}

int SimMessagesOfCode(int sf, bool anySide, int limit, std::vector<std::string>& names,
                      std::vector<int>* indexes) {
    names.clear();
    if (indexes) indexes->clear();
    MDTable& t = SimMD();
    SimMDRead guard;
    if (t.op != MD_OPEN_MARK) return 0;
    const int side = SimCA().host ? MD_ATTR_H : MD_ATTR_E;
    for (int m = 0; m < t.nmssg && int(names.size()) < limit; ++m) {
        const MDMssgDef& d = t.mssgs[std::size_t(m)];
        if (MssgSFNoWait(d.sf) != MssgSFNoWait(sf) || !(anySide || (d.attr & side))) continue;
        names.emplace_back(d.name);
        if (indexes) indexes->push_back(m);
    }
    return int(names.size());
}

int SimSendAbort(int flags, int sf, MessageHeader* header) {
    ZQSSCAcb& ca = SimCA();
    if (!SimIsOpen()) return E_BADF;
    const SimMessageRef ref = Referred(flags);
    const int sf0 = MssgSF(MssgSFStream(sf), 0);
    MessageHeader hd;
    ca.lastSendLen.store(0);
    const int rc = CommSend(ca.cb, 0, ref.devid, sf0, ref.sysbytes, nullptr, 0, &hd, nullptr);
    if (rc < 0)
        SimShowSend(ref.devid, sf0, ref.sysbytes, &hd, nullptr, rc);
    else
        ShowSend(hd, sf0, nullptr, 0);
    if (header) *header = hd;
    return rc < 0 ? rc : 0;
}

int SimSendError(int flags, int sf, MessageHeader* header) {
    ZQSSCAcb& ca = SimCA();
    if (!SimIsOpen()) return E_BADF;
    const SimMessageRef ref = Referred(flags);
    const int sf9 = MssgSF(9, MssgSFFunction(sf));
    std::uint8_t work[64];
    ca.lastSendLen.store(12);
    const int rc = CommSendError(ca.cb, 0, ref.devid, sf9, &ref.header, nullptr, work);
    std::uint8_t body[2 + MSSG_HEADER_SIZE] = {0x21, MSSG_HEADER_SIZE};
    MssgHeaderToWire(ref.header, body + 2, (SimKey(SimCfg().SECSMODE) & SECSMODE_HSMS) == 0);
    MessageHeader sh;
    sh.devid = std::uint16_t(ref.devid);
    MssgSetSFCode(sh, sf9);
    if (rc > 0) MssgSetXidWord(sh, std::uint32_t(rc));
    SimShowSend(ref.devid, sf9, MssgXidWord(sh), &sh, body, rc < 0 ? rc : int(sizeof body));
    if (header) *header = sh;
    if (rc < 0) return rc;
    return rc > 0 ? int(sizeof body) : 0;
}

// ---------------------------------------------------------------------------------------------
// Handlers given to the library
// ---------------------------------------------------------------------------------------------

namespace {

// Step 1: the status of a record: the length of a data message or the result of a notice, E_NODATA for
// the controller's end, -900 - event for the other events; E_2BIG for a length past the buffer.
int RecvStatus(const ZQSSCAcb& ca, const CommCallbackRecord& rec, bool notice) {
    const int ev = rec.event;
    int status;
    if (ev == 0 || notice)
        status = rec.result;
    else if (ev == CQ_TERMINATE)
        status = E_NODATA;
    else
        status = -900 - ev;
    if (status > ca.msgSize || (status > 0 && !rec.body)) status = E_2BIG;  // never trust a length
    return status;
}

// Step 2: the record's line, with what must be known before it shows: the pending primary (so that an
// operator who answers the line at once finds it), the separated device of HSMS-GS; then the automatic
// connect and the continuous send loop learn of connection events and T3 time-outs.
void RecvShowLine(ZQSSCAcb& ca, const CommCallbackRecord& rec, int status, bool notice) {
    const int kind = (status <= -991 && status >= -998) ? SIM_LINE_CONTROL
                     : notice                           ? SIM_LINE_SEND
                                                        : SIM_LINE_RECEIVE;
    int devid = rec.devid;
    const std::uint32_t xid = std::uint32_t(rec.xid);
    if (status == E_NOTCONNECT) {
        constexpr int kGS = SECSMODE_HSMS | SECSMODE_PERDEV;
        if ((SimKey(ca.cb.cfg.SECSMODE) & kGS) == kGS)
            SimEventLine(kind, std::uint16_t(devid) | SIM_DEV_SEPARATED, rec.sf, xid, &rec.header, nullptr,
                         status);
        else
            devid = MSSG_CONTROL_SESSION;
    }
    if (rec.event == 0 && status >= 0 && MssgSFIsPrimary(rec.sf)) {
        SimMessageRef last;
        last.devid = rec.devid;
        last.sf = MssgSFNoWait(rec.sf);
        last.sysbytes = xid;
        last.header = rec.header;
        std::lock_guard<std::mutex> lk(ca.lastMutex);
        ca.last = last;
    }
    SimEventLine(kind, devid, rec.sf, xid, &rec.header, rec.body, status);
    if (status <= E_CONNECT && status >= E_NOTCONNECT) SimConnectKick(status, rec.devid);
    if (status == E_T3TIMEDOUT) {
        // The primary the continuous send loop waits on timed out: the loop moves on.
        int expected = (MssgSFNoWait(rec.sf) + 1) & MSSG_SF_MASK;
        if (ca.replyOutstanding.compare_exchange_strong(expected, 0)) {
            std::lock_guard<std::mutex> lk(ca.contWaitMutex);
            ca.contWake.notify_all();
        }
    }
}

// Step 4: the scenario's hand-over of a reserved message. A message a WAIT took belongs to the scenario
// even when it is not released within the receive wait: answering it here too would send a second
// reply to one transaction. Only a message no WAIT took in time is answered as if it were not reserved.
// True when the scenario has it (no automatic reply).
bool RecvHandedToScenario(ZQSSSAcb& sa, const CommCallbackRecord& rec, int sfn, int len,
                          SimDisplayGroup& group) {
    if (SimReserveMatch(sa, sfn) < 0) return false;
    group.Flush();
    const Handed h = HandOver(rec, sfn, len);
    if (h == Handed::kReleased || h == Handed::kKept) return true;
    if (h == Handed::kTaken) {
        if (MssgSFIsPrimary(sfn) && (rec.header.stream & MSSG_WBIT))
            SimOutput(0, "Scenario keeps [S%dF%d] past the receive wait: no automatic reply",
                      MssgSFStream(sfn), MssgSFFunction(sfn));
        return true;
    }
    return false;
}

// What the definitions answer to a received primary.
struct AutoResponse {
    int rc = 0;   // MDMssgAutoRes: the reply's length or a code
    int why = 0;  // below 0: the message was too large to identify
    int ssf = 0;  // the reply's SF code
    char rname[SIM_NAMESZ] = {};
    char sname[SIM_NAMESZ] = {};
};

// Step 5: the definitions' automatic response into the reply buffer (size bytes); for a message not
// identified (answered with S9F3/S9F5/S9F7) the reason from the body as received, as a comment line.
AutoResponse RecvAutoResponse(ZQSSCAcb& ca, const CommCallbackRecord& rec, int sfn, int len, int size,
                              int opts) {
    AutoResponse a;
    if (len > 0) std::memcpy(ca.rbuf.data(), rec.body, std::size_t(len));
    std::string notIdentified;
    {
        SimMDRead guard;
        const int mdopts =
            ((opts & SIM_OPT_DIRCHECK) ? 0 : MD_OPT_NODIR) | MssgLengthBytesOption(ca.lengthBytes.load());
        a.rc = MDMssgAutoRes(&SimMD(), mdopts, &rec.header, ca.rbuf.data(), len, size, a.rname,
                             sizeof a.rname, a.sname, sizeof a.sname, &a.ssf, &a.why);
        constexpr int kErrorStream = 9;
        if (a.rc >= 0 && MssgSFStream(a.ssf) == kErrorStream && a.why == 0)
            notIdentified =
                MDMssgExplain(&SimMD(), (mdopts & MD_OPT_NODIR) ? 0 : MD_DIR_RECV, rec.body, len, sfn);
    }
    if (!notIdentified.empty()) {
        const std::string line = SimFormat("Not identified S%dF%d: %s", MssgSFStream(sfn),
                                           MssgSFFunction(sfn), notIdentified.c_str());
        if (opts & SIM_OPT_VERBOSE) SimOutputText(0, line);
        CommSendComment(ca.cb, 0, line.c_str(), "ZQSAppS", __LINE__);
    }
    // Answered as unidentified all the same; the operator learns why it was not identified.
    if (a.why < 0)
        SimOutput(0, "Received message too large to identify (%d): raise MDMXITEM, MDMXMITEM or MDMXPOOL",
                  a.why);
    return a;
}

// Step 6: the window's front end decides the reply (its names, header, body and test-mode options).
// False (and a line) when the reply it built does not fit the buffer.
bool RecvAskFrontEnd(ZQSSCAcb& ca, const CommCallbackRecord& rec, int sfn, const AutoResponse& a,
                     int& decision, bool scenario, int size, SimDisplayGroup& group,
                     MessageHeader& replyHeader, TcpSendOptions& xopt, bool& raw) {
    const int opts = ca.options.load();
    ZQSSCBReply r;
    r.rcode = sfn;
    StrCopyField(r.rname, a.rname);
    int rs = MssgSFStream(a.ssf), rf = MssgSFFunction(a.ssf);
    if (decision == SIM_REPLY_ABORT) {
        rs = MssgSFStream(sfn);
        rf = 0;
    }
    if (a.sname[0])
        StrCopyField(r.sname, a.sname);
    else if (decision == SIM_REPLY_ABORT)
        StrCopyField(r.sname, SimFormat("S%dF0", rs));
    else if (decision <= -901 && decision >= -919)
        StrCopyField(r.sname, SimFormat("S9F%d", -decision - 900));
    if ((opts & SIM_OPT_AUTOREPLY) || scenario) StrCopyField(r.reply, r.sname);
    r.header = rec.header;
    if (a.rc >= 0) {
        r.header.stream = std::uint8_t(rs);
        r.header.function = std::uint8_t(rf);
    }
    r.body = ca.rbuf.data();
    r.bodySize = size;
    group.Flush();
    decision = ca.receive(&r);
    replyHeader = r.header;
    xopt = r.xopt;
    raw = (xopt.xmod & 1) != 0;
    if (decision > size) {
        SimOutput(0, "Auto reply message creation error (%d)", E_2BIG);
        return false;
    }
    return true;
}

}  // namespace

void SimReceiveHandler(void* argument, const CommCallbackRecord* record) {
    if (!record) return;
    ZQSSCAcb& ca = SimCA();
    ZQSSSAcb& sa = SimSA();
    const CommCallbackRecord& rec = *record;
    // The lines of the message and of its reply reach the display thread together; they are put before
    // anything waits for the scenario or the front end.
    SimDisplayGroup group;

    // 1.-2. The status and the line of the record.
    const bool notice = rec.event >= CQ_EV_S9F1 && rec.event <= CQ_EV_S9F9;
    const int status = RecvStatus(ca, rec, notice);
    RecvShowLine(ca, rec, status, notice);
    if (rec.event != 0 || status < 0) return;

    // 3. A received data message: the continuous send loop waiting for it moves on.
    const int sfn = MssgSFNoWait(rec.sf);
    const int len = status;
    SimMessageRef recv;
    recv.devid = rec.devid;
    recv.sf = sfn;
    recv.sysbytes = std::uint32_t(rec.xid);
    recv.header = rec.header;
    int expected = sfn;
    if (ca.replyOutstanding.compare_exchange_strong(expected, 0)) {
        std::lock_guard<std::mutex> lk(ca.contWaitMutex);
        ca.contWake.notify_all();
    }

    // 4. The scenario's hand-over of a reserved message.
    const bool scenario = sa.running.load() != 0;
    if (scenario && RecvHandedToScenario(sa, rec, sfn, len, group)) return;

    // 5. A reply is decided only for a primary with W-bit: the definitions' automatic response.
    if (!MssgSFIsPrimary(sfn) || !(rec.header.stream & MSSG_WBIT)) return;
    const int opts = ca.options.load();
    if (Console() && !scenario && !(opts & SIM_OPT_AUTOREPLY)) return;
    const int size = int(ca.rbuf.size());
    if (size <= 0) return;
    const AutoResponse a = RecvAutoResponse(ca, rec, sfn, len, size, opts);
    int decision = Decision(a.rc, a.ssf);
    MessageHeader replyHeader = rec.header;
    TcpSendOptions xopt{};
    bool raw = false;

    // 6. The window's front end may decide otherwise.
    if (!Console() && ca.receive && (!scenario || a.sname[0])) {
        if (!RecvAskFrontEnd(ca, rec, sfn, a, decision, scenario, size, group, replyHeader, xopt, raw))
            return;
    }

    // 7. The reply, the abort or nothing.
    CarryOut(decision, recv, replyHeader, xopt, raw, scenario);
}

void SimSendResultHandler(void* argument, const CommCallbackRecord* record) {
    ZQSSCAcb& ca = SimCA();
    if (!record || !ca.sendResult || record->result >= 0) return;
    int kind;
    switch (record->event) {
        case CQ_CONNECT:
            kind = COMM_KIND_CONNECT;
            break;
        case CQ_SELECT:
            kind = COMM_KIND_SELECT;
            break;
        case CQ_EV_SEPARATED:
        case CQ_SEPARATE:
            kind = COMM_KIND_SEPARATE;
            break;
        case CQ_REJECT:
            kind = COMM_KIND_REJECT;
            break;
        case CQ_DESELECT:
            kind = COMM_KIND_DESELECT;
            break;
        default:
            kind = 0;
            break;
    }
    ca.sendResult(kind, record->result);
}

// ---------------------------------------------------------------------------------------------
// Continuous send loop
// ---------------------------------------------------------------------------------------------

void SimContinuousJoin() {
    ZQSSCAcb& ca = SimCA();
    std::lock_guard<std::mutex> lk(ca.contMutex);
    if (ca.contThread.running) ThreadWait(ca.contThread);
}

int SimContinuousStart() {
    ZQSSCAcb& ca = SimCA();
    if (!SimIsOpen() || ca.state.load() != SIM_RUNNING) return E_BADF;
    std::lock_guard<std::mutex> lk(ca.contMutex);
    if (ca.contActive.load()) return 0;
    if (ca.contThread.running) ThreadWait(ca.contThread);
    ca.contRun.store(1);
    ca.contActive.store(1);
    if (ThreadStart(ca.contThread, std::size_t(std::max(0, SimKey(SimCfg().THSTACKUSR))), ContinuousThread,
                    nullptr) != 0) {
        ca.contRun.store(0);
        ca.contActive.store(0);
        return E_NOMEM;
    }
    return 0;
}

int SimContinuousStop() {
    ZQSSCAcb& ca = SimCA();
    ca.contRun.store(0);
    std::lock_guard<std::mutex> lk(ca.contWaitMutex);
    ca.contWake.notify_all();
    return 0;
}

int SimContinuousActive() {
    return SimCA().contActive.load();
}
