// ZQSContHsms transactions: the system-bytes counter, the transaction table (an entry per sent W-bit
// primary and per sent control request), reply matching, the T3/T6/T7 expiry of the control loop and
// the stream 9 messages the controller sends on its own (S9F1, S9F7, S9F9, S9F11).
//
// Threads: HsmsTXAdd and the send-side HsmsSearchDel run on the send thread, the receive-side
// HsmsSearchDel on the thread that reads the connection, ContT3TO on the control thread; the counter
// and the table are touched only under lockProcess. The table is the vector allocated by ContOpen
// (XTRANX + 1 entries, none with both DEVMODE_NODATATX and DEVMODE_NOCTLTX): at most XTRANX and never more
// than its size are in use.
//
// Timers have millisecond resolution on a monotonic clock (the stamp of an entry is wall-clock
// seconds, for log lines only). A time-out value below 1 switches that time-out off.
//
// Validated input: the header inside a received stream 9 message is read only when its body is
// exactly a Binary item of 10 bytes; any other body names no transaction.
#include <cstring>

#include "ZQSContHsms.h"
#include "ZQWResult.h"
#include "ZQWTime.h"

namespace {

constexpr std::int64_t kParkMs = 10800LL * 1000;  // a data entry waits here until its write is done

bool Hsms(const ContControlBlock& cb) {
    return (HsmsKey(cb.cfg.SECSMODE) & SECSMODE_HSMS) != 0;
}

// Kind of an entry: 3 data (T3), 7 Select.req (T7), 6 other control requests (T6).
int KindOf(const MessageHeader& h) {
    return h.stype == 0 ? 3 : h.stype == 1 ? 7 : 6;
}

int TimeoutOf(const ContControlBlock& cb, int kind) {
    return kind == 3 ? HsmsKey(cb.cfg.T3) : kind == 7 ? HsmsKey(cb.cfg.T7) : HsmsKey(cb.cfg.T6);
}

void Name(const MessageHeader& h, char* out, std::size_t size) {
    std::snprintf(out, size, "S%dF%d", MssgHeaderStream(h), h.function);
}

// "P:%d S:%d" on HSMS, seven blanks on SECS-I.
void TypeText(const ContControlBlock& cb, const MessageHeader& h, char* out, std::size_t size) {
    if (Hsms(cb))
        std::snprintf(out, size, "P:%d S:%d", h.ptype, h.stype);
    else
        std::snprintf(out, size, "       ");
}

// YYMMDD.HHMMSS of wall-clock seconds.
void Stamp(std::int64_t seconds, long& date, long& clock) {
    date = TimeDate(seconds) % 1000000;
    clock = TimeClock(seconds);
}

void PublishCount(ContControlBlock& cb) {
    if (cb.user != nullptr) cb.user->ntx.store(cb.ntx);
}

// Every entry as a log line (lockProcess held).
void ListTable(ContControlBlock& cb, const char* what, const char* category, int level) {
    if (!ContLogWants(cb, level)) return;
    const int limit = static_cast<int>(cb.tx.size()) - 1;
    for (int i = 0; i < cb.ntx; ++i) {
        const MessageHeader& h = cb.tx[std::size_t(i)].header;
        char name[16], type[16];
        Name(h, name, sizeof name);
        TypeText(cb, h, type, sizeof type);
        char entry[40];
        std::snprintf(entry, sizeof entry, "%s %s", name, type);
        ContLog(cb, level, category, "  %s table(%4d/%4d) %7s %-18s SBT:%04x.%04x", what, i + 1, limit, "",
                entry, h.srcid, h.xid);
    }
}

}  // namespace

std::uint32_t HsmsNextSystemBytes(ContControlBlock& cb) {
    LockHold hold(cb.lockProcess);
    const std::int64_t lo = HsmsKey(cb.cfg.XIDMIN);
    const std::int64_t hi = HsmsKey(cb.cfg.XIDMAX);
    std::int64_t next = cb.xid < lo ? lo : std::int64_t(cb.xid) + 1;
    if (next > hi) next = lo;
    cb.xid = static_cast<std::int32_t>(next);
    const std::uint32_t value = static_cast<std::uint32_t>(cb.xid);
    const std::uint16_t upper =
        static_cast<std::uint16_t>(static_cast<std::uint32_t>(HsmsKey(cb.cfg.SRCID1)) | (value >> 16));
    return std::uint32_t(upper) << 16 | static_cast<std::uint16_t>(value);
}

int HsmsTXAdd(ContControlBlock& cb, const MessageHeader& h) {
    const int dm = HsmsKey(cb.cfg.DEVMODE);
    const bool control = Hsms(cb) && h.stype != 0;
    const bool need =
        control ? (dm & DEVMODE_NOCTLTX) == 0
                : (h.function & 1) != 0 && (h.stream & MSSG_WBIT) != 0 && (dm & DEVMODE_NODATATX) == 0;
    if (!need || cb.tx.empty()) return 0;
    char name[16], type[16];
    Name(h, name, sizeof name);
    LockHold hold(cb.lockProcess);
    const int limit = std::min<int>(cb.cfg.XTRANX, static_cast<int>(cb.tx.size()) - 1);
    if (cb.ntx >= limit) {
        char text[160];
        std::snprintf(text, sizeof text, "[ERROR] Transaction table overflow       [%-16s SBT:0x%04x.%04x]",
                      name, h.srcid, h.xid);
        ContLogError(cb, "%s", text);
        if ((ContUserControl(cb) & UCW_QUIET) == 0)
            TraceWrite(cb.trace, "ZQSContHsms", __LINE__, 1, TRACE_FORCEEND, "CT", text);
        return E_NOSPC;
    }
    ContTransaction& e = cb.tx[std::size_t(cb.ntx)];
    const std::int64_t park = control ? 0 : kParkMs;
    e.start = HsmsNowMs() + park;
    e.stamp = static_cast<std::int32_t>(TimeNow() + park / 1000);
    e.header = h;
    ++cb.ntx;
    PublishCount(cb);
    const bool linktest = control && (h.stype == 5 || h.stype == 6);
    if (ContLogWants(cb, linktest ? 10 : 5)) {
        long date, clock;
        Stamp(e.stamp, date, clock);
        TypeText(cb, h, type, sizeof type);
        ContLog(cb, linktest ? 10 : 5, "SX",
                "  %s mess.[%4d] DEV:0x%04x %c %-8s %s SBT:0x%04hx.%04hx: %06ld.%06ld", "Add   ", cb.ntx,
                h.devid, (h.stream & MSSG_WBIT) != 0 ? 'W' : ' ', name, type, h.srcid, h.xid, date, clock);
    }
    ListTable(cb, "Add   ", "SX", 7);
    return 1;
}

int HsmsSearchDel(ContControlBlock& cb, const MessageHeader& h, bool refresh, const std::uint8_t* body,
                  int length) {
    const int dm = HsmsKey(cb.cfg.DEVMODE);
    const int stp = Hsms(cb) ? h.stype : 0;
    if (stp == 0 && (dm & DEVMODE_NODATATX) != 0) return 0;
    if (stp != 0 && (dm & DEVMODE_NOCTLTX) != 0) return 0;

    // What to look for.
    int stream = MssgHeaderStream(h);
    int function = h.function;
    std::uint32_t sys = MssgXidWord(h);
    int innerType = -1;  // S-type named by a stream 9 body
    if (stp == 0) {
        if ((h.function & 1) == 0) {
            function = h.function - 1;  // -1 for SxF0: any function of the stream
        } else if (stream == 9 && h.function <= 11 && (dm & DEVMODE_S9KEEPTX) == 0 && body != nullptr &&
                   length == 2 + MSSG_HEADER_SIZE && body[0] == 0x21 && body[1] == MSSG_HEADER_SIZE) {
            const MessageHeader inner = MssgHeaderFromWire(body + 2, !Hsms(cb));
            stream = MssgHeaderStream(inner);
            function = inner.function;
            sys = MssgXidWord(inner);
            innerType = Hsms(cb) ? inner.stype : 0;
        } else {
            return E_INVAL;  // a primary, not a reply
        }
    }

    int rtn = E_NOENT;
    int at = -1;
    {
        LockHold hold(cb.lockProcess);
        const int limit = static_cast<int>(cb.tx.size()) - 1;
        for (int i = 0; i < cb.ntx; ++i) {
            ContTransaction& e = cb.tx[std::size_t(i)];
            const MessageHeader& eh = e.header;
            const int etype = Hsms(cb) ? eh.stype : 0;
            if (MssgXidWord(eh) != sys) continue;
            bool match;
            if (stp != 0)
                match = etype != 0 &&
                        (etype + 1 == stp || (stp == HSMS_REJECT_REQ && (dm & DEVMODE_REJKEEPTX) == 0));
            else if (innerType >= 0)
                match = etype == innerType && MssgHeaderStream(eh) == stream && eh.function == function;
            else
                match =
                    etype == 0 && MssgHeaderStream(eh) == stream && (function < 0 || eh.function == function);
            if (ContLogWants(cb, 6)) {
                char name[16], found[16];
                Name(h, name, sizeof name);
                Name(eh, found, sizeof found);
                ContLog(cb, 6, "RX", "  Search table(%4d/%4d) %7s %-9s:%-8s SBT:%04x.%04x:%04x.%04x", i + 1,
                        limit, match ? "match" : "", name, found, MssgXidHigh(sys), MssgXidLow(sys), eh.srcid,
                        eh.xid);
            }
            if (!match) continue;
            at = i;
            if (refresh) {
                e.start = HsmsNowMs();
                e.stamp = static_cast<std::int32_t>(TimeNow());
            } else {
                for (int j = i + 1; j < cb.ntx; ++j) cb.tx[std::size_t(j - 1)] = cb.tx[std::size_t(j)];
                --cb.ntx;
                PublishCount(cb);
                ListTable(cb, "Delete", "CT", 7);
            }
            rtn = 0;
            break;
        }
    }
    if (rtn != 0 && (stp != 0 || (dm & DEVMODE_ANYREPLY) != 0 || MssgHeaderStream(h) == 9)) rtn = 0;
    ContLog(cb, 6, "RX", "  SearchDel rtn=%2d ent=%2d stp=%d S%dF%d SBT=0x%04x.%04x type=%d", rtn, at, stp,
            MssgHeaderStream(h), h.function, MssgXidHigh(sys), MssgXidLow(sys), refresh ? 1 : 0);
    return rtn;
}

void HsmsTXClear(ContControlBlock& cb) {
    LockHold hold(cb.lockProcess);
    cb.ntx = 0;
    PublishCount(cb);
}

void ContT3TO(ContControlBlock& cb) {
    const int dm = HsmsKey(cb.cfg.DEVMODE);
    if ((dm & (DEVMODE_NODATATX | DEVMODE_NOCTLTX)) == (DEVMODE_NODATATX | DEVMODE_NOCTLTX)) return;
    cb.xeps0.store(350);
    for (;;) {
        const std::int64_t now = HsmsNowMs();
        MessageHeader h{};
        int kind = 0;
        std::int32_t stamp = 0;
        {
            LockHold hold(cb.lockProcess);
            int at = -1;
            for (int i = 0; i < cb.ntx; ++i) {
                const ContTransaction& e = cb.tx[std::size_t(i)];
                const int k = Hsms(cb) ? KindOf(e.header) : 3;
                const int to = TimeoutOf(cb, k);
                if (to >= 1 && e.start < now - std::int64_t(to) * 1000) {
                    at = i;
                    kind = k;
                    break;
                }
            }
            if (at < 0) return;
            h = cb.tx[std::size_t(at)].header;
            stamp = cb.tx[std::size_t(at)].stamp;
            for (int j = at + 1; j < cb.ntx; ++j) cb.tx[std::size_t(j - 1)] = cb.tx[std::size_t(j)];
            --cb.ntx;
            PublishCount(cb);
        }
        HsmsTrace(cb, HsmsCurrent(cb).get(), 20 + kind, &h, nullptr, 0, __LINE__);
        long date, clock;
        Stamp(stamp, date, clock);
        char name[16];
        Name(h, name, sizeof name);
        ContLog(cb, 2, "CT", "ContT3TO T%d time out  DEV:0x%04x %-8s P:%d S:%d SBT:0x%04x.%04x: %06ld.%06ld",
                kind, h.devid, name, h.ptype, h.stype, h.srcid, h.xid, date, clock);
        // The state moves before the event is queued, so that whoever takes the event finds it.
        if (Hsms(cb) && (kind == 7 || (kind == 6 && h.stype == HSMS_DESELECT_REQ)))
            HsmsSetDevice(cb, HsmsPerDevice(cb) ? HsmsDeviceIndex(cb, h.devid) : -1, 1);
        const int q = ContPutRecv(cb, 80 + kind, 0, &h, nullptr, 0);
        if (q < 0)
            ContLogError(cb, "[ERROR] ContT3TO: Internal receive queue put (%d,%d) on %d,%d,%d", q, 0,
                         cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
        if (kind == 3 && (dm & DEVMODE_NOS9F9) == 0) HsmsSendError(cb, h, S9_T3_TIMEOUT);
        if (kind == 6 && (dm & DEVMODE_NOT6SEP) == 0) ContPutSend(cb, CQ_SEPARATE_REQ, 0, 0, &h, nullptr, 0);
    }
}

void HsmsSendError(ContControlBlock& cb, const MessageHeader& off, int function) {
    const int sm = HsmsKey(cb.cfg.SECSMODE);
    MessageHeader h{};
    h.devid = off.devid;
    const bool hsms = (sm & SECSMODE_HSMS) != 0;
    if ((!hsms || (sm & SECSMODE_HSMS15) != 0) && h.devid != MSSG_CONTROL_SESSION)
        h.devid = static_cast<std::uint16_t>((h.devid & MSSG_DEVID_MASK) |
                                             ((sm & SECSMODE_EQUIP) != 0 ? MSSG_RBIT : 0));
    h.stream = 9;
    h.function = static_cast<std::uint8_t>(function);
    MssgSetXidWord(h, HsmsNextSystemBytes(cb));
    // One Binary item holding the offending header as it was on the line.
    std::uint8_t body[2 + MSSG_HEADER_SIZE];
    body[0] = 0x21;
    body[1] = MSSG_HEADER_SIZE;
    MssgHeaderToWire(off, body + 2, !hsms);
    const int q = ContPutSend(cb, CQ_DATA, CQ_OPT_OWNXID, 0, &h, body, sizeof body);
    ContLog(cb, 4, "SX", "SendErrorMessage  3.00 QSend SECS (S9F%-3d) Q.req=%d rtn=%d len=%u qrtn=%d",
            function, CQ_DATA, 0, unsigned(sizeof body), q);
    if (cb.xapp != 1 && cb.xapp != 2) return;
    int copy = 0;
    switch (function) {
        case 1:
            copy = CQ_EV_S9F1;
            break;
        case 7:
            copy = CQ_EV_S9F7;
            break;
        case 9:
            copy = CQ_EV_S9F9;
            break;
        case 11:
            copy = CQ_EV_S9F11;
            break;
        default:
            return;
    }
    const int r = ContPutRecv(cb, copy, 0, &h, body, sizeof body);
    ContLog(cb, 4, "RX", "SendErrorMessage  4.00 QSend USER (S9F%-3d) Q.req=%d .rtn=%d .len=%u qrtn=%d",
            function, copy, 0, unsigned(sizeof body), r);
}
