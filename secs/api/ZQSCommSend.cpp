// ZQSCommSend: sending and receiving of the communication API — CommSend with the wait for its echoed
// result, the S9Fx and comment requests, CommRecv and the record taker shared with the
// receive-callback thread, and the configuration re-read that a send triggers.
//
// Threads: any application thread may send; one sender at a time waits for its result (lockw) on the
// send-result queue, INTER0 ms at a time, ending early on fexit, fbrk or a controller that is gone. A
// data message in thread mode (private memory queues, HSMS) is written by the sending thread itself
// (ContSendInline) and waits for no echo.
// The transaction-ID counter and the re-read run under the process lock lockp.
//
// Errors: every result passes CommNormalize; failures are kept in xerr. Validated input: record
// lengths against the bytes delivered, body lengths against XMSGSIZE and the caller's buffer.
#include <algorithm>
#include <climits>
#include <cstring>
#include <mutex>

#include "ZQSCommIn.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWSystem.h"
#include "ZQWTime.h"

namespace commi {

// A transaction word as the result of a send. Results are negative only on failure, and the peer's
// system bytes may be anything: a word with its top bit set gives 0 (the header out carries it).
int WordResult(std::uint32_t xid) {
    return xid <= static_cast<std::uint32_t>(INT_MAX) ? static_cast<int>(xid) : 0;
}

// ---- records ----------------------------------------------------------------------------------------

// Takes one record from the receive queue (waiting up to waitMs when > 0) and fills the caller's
// outputs. reqOut: the record's code, or -1 when none was taken. Result as CommRecv's, normalised.
int RecvCore(CommControlBlock& cb, int mode, int waitMs, ContRecBuf& buf, int* devid, int* sf,
             std::uint32_t* xid, std::uint8_t* out, int outlen, MessageHeader* header, int& reqOut,
             const std::uint8_t** body, int* bodyLen) {
    reqOut = -1;
    const int take = QM_KEEPBUF | ((mode & COMM_RECV_SKIPOLD) != 0 ? QM_SKIPOLD : 0);
    const int n = waitMs > 0 ? QRecvWait(&cb.qr, take, buf.bytes.get(), buf.size, nullptr, waitMs)
                             : QRecv(&cb.qr, take, buf.bytes.get(), buf.size);
    if (n == EZ_NODATA) return E_NODATA;
    if (n < 0) return Normal(cb, n);
    // A record taken by CommRecv is delivered now; the callback thread counts its own after the callback.
    if ((mode & COMM_RECV_CALLBACK) == 0 && cb.xmode == COMM_XMODE_THREAD) cb.user.recvQueued.fetch_sub(1);
    if (n < CONT_REC_HEAD) return Normal(cb, E_INVAL);
    return RecordResult(cb, mode, buf.rec(), n, devid, sf, xid, out, outlen, header, reqOut, body, bodyLen);
}

int RecordResult(CommControlBlock& cb, int mode, ContRecord* rec, int n, int* devid, int* sf,
                 std::uint32_t* xid, std::uint8_t* out, int outlen, MessageHeader* header, int& reqOut,
                 const std::uint8_t** body, int* bodyLen) {
    const int req = rec->req;
    reqOut = req;
    if (req == CQ_TERMINATE) {
        cb.fexit.store(1);
        cb.contGone.store(1);
        return E_NODATA;
    }
    const int len = std::clamp(rec->len, 0, n - CONT_REC_HEAD);
    const MessageHeader& h = rec->header;
    if (devid != nullptr)
        *devid = h.devid == MSSG_CONTROL_SESSION ? MSSG_CONTROL_SESSION : h.devid & MSSG_DEVID_MASK;
    if (sf != nullptr) *sf = MssgSFCode(h);
    if (xid != nullptr) *xid = MssgXidWord(h);
    if (out != nullptr && outlen > 0)
        std::memcpy(out, ContData(rec), static_cast<std::size_t>(std::min(len, outlen)));
    if (body != nullptr) *body = ContData(rec);
    if (bodyLen != nullptr) *bodyLen = len;
    const bool notice = req >= CQ_EV_S9F1 && req <= CQ_EV_S9F9;
    if (notice)
        cb.xopt0.fetch_or(1);
    else
        cb.xopt0.fetch_and(~1u);
    cb.rlen.store(len);
    if (header != nullptr) {
        if ((mode & COMM_RECV_WIRE) != 0) {
            std::uint8_t wire[MSSG_HEADER_SIZE];
            MssgHeaderToWire(h, wire, !Hsms(cb));
            std::memcpy(header, wire, sizeof wire);
        } else {
            *header = h;
        }
    }
    int result;
    if (req == CQ_EV_MESSAGE || notice)
        result = rec->rtn < 0 ? rec->rtn : len;
    else
        result = -(900 + req);
    EventState(cb, req, rec->rtn, h.devid);
    return Normal(cb, result);
}

// Whether data messages may leave without the send thread: thread mode with private memory queues on an
// HSMS line. Requests of such a block that take the send queue are counted (CQ_OPT_API).
bool InlineSend(const CommControlBlock& cb) {
    return cb.xmode == COMM_XMODE_THREAD && cb.cont != nullptr &&
           (cb.cfg.QUEMODE & (QM_MEMORY | QM_SHARED)) == QM_MEMORY && Hsms(cb);
}

// Puts a request of the API on the send queue; counted (CQ_OPT_API) where data messages may leave
// inline, so that none overtakes it. The queue's result.
int PutRequest(CommControlBlock& cb, ContRecord* rec, int length) {
    const bool counted = InlineSend(cb);
    if (counted) {
        rec->opt |= CQ_OPT_API;
        cb.user.sendQueued.fetch_add(1);
    }
    const int q = QSend(&cb.qs, cb.cfg.QUEMODE & QM_OVERWRITE, rec, length);
    if (q < 0 && counted) cb.user.sendQueued.fetch_sub(1);
    return q;
}

// ---- configuration re-read ---------------------------------------------------------------------------

void CheckConfigFile(CommControlBlock& cb) {
    if (Lock(cb.lockp, LOCK_TRY) != 0) return;
    const std::int64_t now = TimeNow();
    if (cb.xfa + ContKey(cb.cfg.INTER3) < now) {
        cb.xfa = now;
        const std::int64_t mtime = SysFileTimeNs(LibIniPath(cb.cfg));
        if (mtime != 0 && mtime != cb.xmtime) {
            CommLog(cb, "ZQSCommSendEx", 1, "CT", "CommSend   Get parameters from %s [%s].",
                    cb.cfg.xini.c_str(), cb.cfg.xsect.c_str());
            LibConfig fresh = ContConfigSnapshot(cb.cfg);
            if (LibRereadConfig(fresh) == 0) {
                ContConfigRefresh(cb.cfg, fresh);
                if (cb.trcuOpen)
                    LogSetMode(cb.trcu, cb.cfg.TRCUOUT & LOG_MODEMASK, cb.cfg.TRCUATTR, cb.cfg.TRCULEVEL,
                               cb.cfg.TRCUSIZE);
                if (cb.md.op != MD_OPEN_MARK) LoadDefinitions(cb);
            }
            cb.xmtime = mtime;
        }
    }
    Unlock(cb.lockp);
}

}  // namespace commi

using namespace commi;

// ---- send -------------------------------------------------------------------------------------------

namespace {

// One call of CommSend: its arguments and what its steps work out.
struct SendCall {
    CommControlBlock& cb;
    int mode;
    int devid;
    int sf;
    std::uint32_t xid;
    const std::uint8_t* body;
    int len;
    MessageHeader* header;
    int cls = 0;
    bool raw = false;
    bool hsms = false;
    int req = -1;
    MessageHeader h{};
    int resultField = 0;  // the echoed result field
};

// The send kinds: the request of each in the ordinary classes and in the test class (-1: none there).
struct SendKind {
    int kind;
    int req;
    int testReq;
};
constexpr SendKind kSendKinds[] = {
    {COMM_KIND_DATA, CQ_DATA, CQ_DATA},
    {COMM_KIND_CONNECT, CQ_CONNECT, CQ_CONNECT},
    {COMM_KIND_SELECT, CQ_SELECT, CQ_T_SELECT_REQ},
    {COMM_KIND_REJECT, CQ_REJECT, CQ_REJECT},
    {COMM_KIND_DESELECT, CQ_DESELECT, CQ_T_DESELECT_REQ},
    {COMM_KIND_SEPARATE, CQ_SEPARATE, CQ_SEPARATE},
    {COMM_KIND_SELECTRSP, -1, CQ_T_SELECT_RSP},
    {COMM_KIND_DESELECTRSP, -1, CQ_T_DESELECT_RSP},
    {COMM_KIND_LINKTEST, -1, CQ_T_LINKTEST_REQ},
    {COMM_KIND_LINKTESTRSP, -1, CQ_T_LINKTEST_RSP},
};

// Step 2: the request code of a send kind, or -1.
int SendRequest(int kind, bool test) {
    for (const SendKind& k : kSendKinds)
        if (k.kind == kind) return test ? k.testReq : k.req;
    return -1;
}

// Step 3 (raw): the header as given, in wire order with COMM_SEND_WIRE. 0 or E_INVAL.
int SendRawHeader(SendCall& c) {
    if (c.header == nullptr) return E_INVAL;
    if ((c.mode & COMM_SEND_WIRE) != 0) {
        std::uint8_t wire[MSSG_HEADER_SIZE];
        std::memcpy(wire, c.header, sizeof wire);
        c.h = MssgHeaderFromWire(wire, !c.hsms);
    } else {
        c.h = *c.header;
    }
    return 0;
}

// Step 3 (built): the device id (the first device for none) and its check, and for a data message with
// a receive callback the selected state of the session (or of the device, HSMS-GS). 0, E_NODEV, E_NOEXEC.
int SendCheckDevice(SendCall& c) {
    CommControlBlock& cb = c.cb;
    cb.xeps0 = 200;
    const bool gs = PerDevice(cb);
    const bool checked = c.req == CQ_DATA || c.req == CQ_REJECT ||
                         ((c.req == CQ_SELECT || c.req == CQ_DESELECT || c.req == CQ_SEPARATE) &&
                          ((SecsMode(cb) & SECSMODE_CTLDEV) != 0 || gs));
    if (checked) {
        if (c.devid < 0 || (c.devid == 0 && LibFindDevice(cb.cfg, 0) < 0))
            c.devid = cb.cfg.ndev > 0 ? cb.cfg.devid[0] : 0;
        if ((ContKey(cb.cfg.DEVMODE) & DEVMODE_NODEVCHK) == 0 && LibFindDevice(cb.cfg, c.devid) < 0)
            return E_NODEV;
    }
    if (c.req == CQ_DATA && cb.cbrecv != nullptr) {
        int st = StateOf(cb);
        if (gs) {
            const int idx = LibFindDevice(cb.cfg, c.devid);
            if (idx >= 0) st = DevState(cb, std::size_t(idx));
        }
        if (st != SESSION_SELECTED) return E_NOEXEC;
    }
    return 0;
}

// Step 5: the record of the request (its data is copied only when it takes the send queue) and, for a
// built send, the header: the next transaction id of a primary message, the device id with the R-bit.
void SendFillRecord(SendCall& c, ContRecord* rec, const std::uint8_t* topt) {
    CommControlBlock& cb = c.cb;
    rec->req = static_cast<std::uint8_t>(c.req);
    rec->opt = CQ_OPT_ECHO;
    rec->len = c.len;
    if (topt != nullptr) std::memcpy(&rec->xopt, topt, sizeof rec->xopt);
    if (!c.raw) {
        const bool primary = c.req == CQ_DATA && MssgSFIsPrimary(c.sf);
        if (primary && (c.mode & COMM_SEND_KEEPXID) == 0) {
            LockHold hold(cb.lockp);
            cb.xid = LibNextTransactionId(cb.cfg, cb.xid);
            c.xid = static_cast<std::uint32_t>(static_cast<std::uint16_t>(ContKey(cb.cfg.SRCID0))) << 16 |
                    static_cast<std::uint16_t>(cb.xid);
        }
        int id = c.devid;
        if ((!c.hsms || (SecsMode(cb) & SECSMODE_HSMS15) != 0) &&
            static_cast<std::uint16_t>(c.devid) != MSSG_CONTROL_SESSION)
            id = (c.devid & MSSG_DEVID_MASK) | (cb.equip ? MSSG_RBIT : 0);
        c.h.devid = static_cast<std::uint16_t>(id);
        MssgSetSFCode(c.h, c.sf);
        MssgSetXidWord(c.h, c.xid);
        if (c.header != nullptr) *c.header = c.h;
    } else {
        c.xid = MssgXidWord(c.h);
    }
    if (c.req == CQ_REJECT || c.req == CQ_T_SELECT_RSP || c.req == CQ_T_DESELECT_RSP)
        rec->rtn = static_cast<std::int16_t>(CQ_RTN_GIVEN + MssgSFFunction(c.sf));
    rec->header = c.h;
}

// The header given back in wire order when the caller asked for it (COMM_SEND_WIRE, built sends).
void SendHeaderOut(const SendCall& c) {
    if (c.header != nullptr && !c.raw && (c.mode & COMM_SEND_WIRE) != 0) {
        std::uint8_t wire[MSSG_HEADER_SIZE];
        MssgHeaderToWire(*c.header, wire, !c.hsms);
        std::memcpy(c.header, wire, sizeof wire);
    }
}

// The result of the request as echoed (by the send thread, or by the inline send in place): the
// transaction id the controller gave it, the block word of SECS-I, the result field.
int SendTakeResult(SendCall& c, const ContRecord* r) {
    CommControlBlock& cb = c.cb;
    if (ContKey(cb.cfg.SRCID1) == ContKey(cb.cfg.SRCID0)) {
        c.xid = MssgXidWord(r->header);
        if (c.req == CQ_DATA && MssgSFIsPrimary(c.sf)) {
            LockHold lock(cb.lockp);
            cb.xid = r->header.xid;
        }
        c.h.srcid = r->header.srcid;
        c.h.xid = r->header.xid;
    }
    if (!c.hsms) MssgHeaderSetBlock(c.h, MssgHeaderBlock(r->header));
    if (c.header != nullptr && !c.raw) *c.header = c.h;
    CheckSendResult(cb, r->req, r->rtn, r->header.devid);
    c.resultField = r->rtn;
    return r->rtn < 0 ? static_cast<int>(r->rtn) : 0;
}

// Step 9: the end of every path that reached the line or the queue (the W-result lock held when
// `locked`): the transaction word for success, the header out, the code normalised.
int SendFinish(SendCall& c, int result, bool locked) {
    CommControlBlock& cb = c.cb;
    if (locked) Unlock(cb.lockw);
    cb.xeps0 = 800;
    if (result == 0) result = WordResult(c.xid);
    SendHeaderOut(c);
    result = Normal(cb, result);
    if (c.resultField < 0) Normal(cb, c.resultField);
    return result;
}

// Step 7: a data message in thread mode leaves from this thread, without the send thread. It waits for
// no echo, so it takes no W-result lock (the line's write lock orders the writers): a sender waiting for
// the echo of a queued request never holds it up. False when the controller refused it inline.
bool SendInlineData(SendCall& c, ContRecord* rec, bool wait, int& result) {
    CommControlBlock& cb = c.cb;
    const int r = ContSendInline(*cb.cont, rec, c.body);
    if (r == CONT_INLINE_REFUSED) return false;
    result = 0;
    if (cb.cbsend != nullptr) {
        // The send-result callback sees it as it would see the send thread's echo.
        const int q = QSend(&cb.qc, cb.cfg.QUEMODE & QM_OVERWRITE, rec, CONT_REC_HEAD);
        if (q < 0) result = q;
    } else if (wait) {
        result = SendTakeResult(c, rec);
    }
    return true;
}

// Step 8: waits up to T3 for the echo of the request on the send-result queue (the data message with
// COMM_SEND_MATCHHDR: the one with this header). The result, E_TIMEDOUT, or a queue error; the end of
// the controller ends the session.
int SendWaitEcho(SendCall& c) {
    CommControlBlock& cb = c.cb;
    cb.xeps0 = 700;
    ResultRecord rb;
    const std::int64_t deadline = TimeNowMs() + std::int64_t(std::max(0, ContKey(cb.cfg.T3))) * 1000;
    for (;;) {
        const std::int64_t left = deadline - TimeNowMs();
        if (left <= 0) return E_TIMEDOUT;
        const int pause = static_cast<int>(std::min<std::int64_t>(left, std::max(1, ContKey(cb.cfg.INTER0))));
        const int n = QRecvWait(&cb.qc, QM_KEEPBUF, rb.bytes, sizeof rb.bytes, nullptr, pause);
        if (n == EZ_NODATA) {
            if (cb.fexit.load() != 0 || cb.fbrk.load() != 0) return E_TIMEDOUT;
            if (ControllerGone(cb)) {
                cb.fexit.store(1);
                return E_TIMEDOUT;
            }
            continue;
        }
        if (n < 0) return n;
        if (n < CONT_REC_HEAD) continue;
        ContRecord* r = rb.rec();
        if (r->req == CQ_TERMINATE) {
            // The controller has ended: so has the session.
            cb.fexit.store(1);
            cb.contGone.store(1);
            return E_TIMEDOUT;
        }
        const bool match = r->req == c.req || (c.req == CQ_SEPARATE && r->req == CQ_EV_SEPARATED);
        if (!match) continue;
        if (c.req == CQ_DATA && (c.mode & COMM_SEND_MATCHHDR) != 0 &&
            std::memcmp(&r->header, &c.h, sizeof c.h) != 0)
            continue;
        return SendTakeResult(c, r);
    }
}

// Step 8: the request through the send queue (the data copied behind the record), under the W-result
// lock when no send-result callback takes the echoes, and the wait for its echo unless COMM_SEND_NOWAIT.
int SendQueued(SendCall& c, const ContRecord& head, bool wait, bool hold) {
    CommControlBlock& cb = c.cb;
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, CONT_REC_EXTRA + c.len) < 0) return Normal(cb, E_NOMEM);
    ContRecord* rec = buf.rec();
    std::memcpy(rec, &head, sizeof head);
    if (c.len > 0) std::memcpy(buf.data(), c.body, static_cast<std::size_t>(c.len));
    if (hold) Lock(cb.lockw);
    int result = PutRequest(cb, rec, c.len > 0 ? CONT_REC_EXTRA + c.len : CONT_REC_HEAD);
    if (result >= 0) result = 0;
    if (result == 0 && wait) result = SendWaitEcho(c);
    return SendFinish(c, result, hold);
}

}  // namespace

int CommSend(CommControlBlock& cb, int mode, int devid, int sf, std::uint32_t xid, const std::uint8_t* body,
             int len, MessageHeader* header, const std::uint8_t* topt) {
    // Step 1: an ended controller (its terminate reply, or its death, seen) takes no more requests.
    if (cb.fexit.load() != 0 || cb.contGone.load() != 0) return Normal(cb, E_ACCES);
    if (!IsOpen(cb)) return Normal(cb, E_BADF);
    cb.xeps0 = 100;
    CheckConfigFile(cb);
    SendCall c{cb, mode, devid, sf, xid, body, len, header};
    c.cls = mode & COMM_SEND_CLASS;
    c.raw = c.cls == COMM_SEND_RAW;
    c.hsms = Hsms(cb);

    // Step 2: the request code of the kind.
    c.req = SendRequest((mode >> COMM_SEND_KIND_SHIFT) & 0xF, c.cls == COMM_SEND_TEST);
    if (c.req < 0) return Normal(cb, E_INVAL);

    // Step 3: the header as given (raw), or the device and session checks.
    if (c.raw) {
        if (const int rc = SendRawHeader(c); rc < 0) return Normal(cb, rc);
    } else {
        if (!c.hsms && c.req != CQ_DATA) return 0;  // a SECS-I link has no control messages
        if (const int rc = SendCheckDevice(c); rc < 0) return Normal(cb, rc);
    }

    // Step 4: the body.
    cb.xeps0 = 300;
    if (len < 0 || (len > 0 && body == nullptr)) return Normal(cb, E_INVAL);
    if (len > ContKey(cb.cfg.XMSGSIZE)) return Normal(cb, E_2BIG);

    // Step 5: the record and the header.
    ContRecord head{};
    SendFillRecord(c, &head, topt);
    CommLog(cb, "ZQSCommSendEx", 4, "DB", "CommSend   2.90 sf=0x%04x xid=0x%08x xstat=%d secsmode=0x%08x",
            static_cast<unsigned>(static_cast<std::uint16_t>(sf)), c.xid, StateOf(cb),
            static_cast<unsigned>(SecsMode(cb)));

    // Step 6: a build-only call ends with the header.
    if (c.cls == COMM_SEND_BUILD) {
        SendHeaderOut(c);
        return WordResult(c.xid);
    }

    // Steps 7-9: inline (thread mode, data), else through the send queue.
    cb.xeps0 = 600;
    const bool wait = cb.cbsend == nullptr && (mode & COMM_SEND_NOWAIT) == 0;
    const bool hold = cb.cbsend == nullptr;
    int result = 0;
    if (c.req == CQ_DATA && InlineSend(cb) && SendInlineData(c, &head, wait, result))
        return SendFinish(c, result, false);
    return SendQueued(c, head, wait, hold);
}

int CommSendError(CommControlBlock& cb, int mode, int devid, int sf, const MessageHeader* offending,
                  const std::uint8_t* topt, std::uint8_t* work) {
    (void)work;
    if (offending == nullptr) return Normal(cb, E_INVAL);
    std::uint8_t body[2 + MSSG_HEADER_SIZE];
    body[0] = 0x21;  // Binary, one length byte
    body[1] = MSSG_HEADER_SIZE;
    if ((mode & COMM_SEND_WIRE) != 0)
        std::memcpy(body + 2, offending, MSSG_HEADER_SIZE);
    else
        MssgHeaderToWire(*offending, body + 2, !Hsms(cb));
    return CommSend(cb, mode & ~(COMM_SEND_WIRE | COMM_SEND_CLASS | COMM_SEND_KEEPXID | COMM_SEND_KIND_MASK),
                    devid, sf, 0, body, sizeof body, nullptr, topt);
}

int CommSendComment(CommControlBlock& cb, int mode, const char* text, const char* file, int line) {
    (void)mode;
    if (cb.fexit.load() != 0) return Normal(cb, E_ACCES);
    if (!IsOpen(cb)) return Normal(cb, E_BADF);
    const std::size_t textLen =
        std::min<std::size_t>(text != nullptr ? std::strlen(text) : 0, CONT_COMMENT_MAX);
    const int len = static_cast<int>(textLen) + CONT_COMMENT_NAME + 1;
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, CONT_REC_EXTRA + len) < 0) return Normal(cb, E_NOMEM);
    ContRecord* rec = buf.rec();
    rec->req = CQ_COMMENT;
    rec->len = len;
    rec->header.xid = static_cast<std::uint16_t>(line);
    if (file != nullptr) {
        const char* base = std::strrchr(file, '/');
        base = base != nullptr ? base + 1 : file;
        StrCopyField(reinterpret_cast<char*>(buf.data()), CONT_COMMENT_NAME, base);
    }
    if (textLen > 0) std::memcpy(buf.data() + CONT_COMMENT_NAME, text, textLen);
    // Counted like a queued send: a message sent after the comment must not overtake it in the trace.
    return Normal(cb, PutRequest(cb, rec, CONT_REC_EXTRA + len));
}

// ---- receive ----------------------------------------------------------------------------------------

int CommRecv(CommControlBlock& cb, int mode, int* devid, int* sf, std::uint32_t* xid, std::uint8_t* buf,
             int buflen, MessageHeader* header) {
    if (cb.fexit.load() != 0 || !IsOpen(cb)) return Normal(cb, E_BADF);
    if (cb.cbrecv != nullptr && (mode & COMM_RECV_CALLBACK) == 0) return Normal(cb, E_BUSY);
    ContRecBuf rec;
    if (ContRecBufAlloc(rec, ContBodyMax(cb.cfg.XMSGSIZE) + CONT_REC_EXTRA) < 0) return Normal(cb, E_NOMEM);
    int req = -1;
    return RecvCore(cb, mode, 0, rec, devid, sf, xid, buf, buflen, header, req, nullptr, nullptr);
}
