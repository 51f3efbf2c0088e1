// ZQSCont send procedure: the loop of the send thread that takes requests from the send queue, checks
// them, dispatches them (line requests to ContLineRequest, comments to the trace, terminate to fexit),
// echoes their results on the send-result queue and ends when the connection is over.
//
// Threads: ContSendProc runs on the send thread only; its record buffer is its own. It waits on the send
// queue for INTER0 ms at a time (woken at once by a put or by QWake from ContSetExit). ContSendInline
// runs on an API thread (thread mode): it serves one data message without the queue, under the line's
// write lock (sendMutex), which the send thread also holds while it serves a line request, so that one
// writer at a time uses the connection. It refuses (and the request takes the queue) while requests of
// the API wait on the send queue, so that the API's messages leave in the order they were given.
//
// Errors: a queue failure is logged with the progress markers and ends the procedure with its code; a
// record that is too short or whose length does not match the bytes delivered is answered -22 and
// never reaches a handler.
#include <cerrno>
#include <cstring>

#include "ZQSCont.h"
#include "ZQWResult.h"

namespace {

// The requests the line handlers serve.
bool IsLineRequest(int req) {
    switch (req) {
        case CQ_DATA:
        case CQ_SELECT_REQ:
        case CQ_SELECT_RSP:
        case CQ_DESELECT_REQ:
        case CQ_DESELECT_RSP:
        case CQ_LINKTEST_REQ:
        case CQ_LINKTEST_RSP:
        case CQ_REJECT_REQ:
        case CQ_SEPARATE_REQ:
        case CQ_CONNECT:
        case CQ_SELECT:
        case CQ_REJECT:
        case CQ_DESELECT:
        case CQ_SEPARATE:
            return true;
        default:
            return req >= CQ_T_SELECT_REQ && req <= CQ_T_LINKTEST_RSP;
    }
}

// Writes the comment of a record 121 into the trace: source name (32 bytes, not necessarily
// terminated) and the text that follows it.
void Comment(ContControlBlock& cb, const ContRecord* rec, int delivered) {
    const int avail = delivered - CONT_REC_HEAD;
    int len = rec->len < avail ? rec->len : avail;
    if (len < CONT_COMMENT_NAME) return;
    const std::uint8_t* d = ContData(rec);
    char source[CONT_COMMENT_NAME + 1] = {};
    std::memcpy(source, d, CONT_COMMENT_NAME);
    int textLen = len - CONT_COMMENT_NAME;
    const char* text = reinterpret_cast<const char*>(d + CONT_COMMENT_NAME);
    // The text ends at its terminating zero (len counts it) or at the end of the record.
    const void* nul = std::memchr(text, 0, static_cast<std::size_t>(textLen));
    if (nul != nullptr) textLen = static_cast<int>(static_cast<const char*>(nul) - text);
    TraceComment(cb.trace, source, rec->header.xid,
                 std::string_view(text, static_cast<std::size_t>(textLen)));
}

}  // namespace

int ContSendInline(ContControlBlock& cb, ContRecord* rec, const std::uint8_t* body) {
    if (rec->req != CQ_DATA) return CONT_INLINE_REFUSED;
    if (cb.user != nullptr && cb.user->sendQueued.load() != 0) return CONT_INLINE_REFUSED;
    std::lock_guard<std::mutex> write(cb.sendMutex);
    if (!cb.inlineOpen || cb.fexit.load() != 0 || cb.secs) return CONT_INLINE_REFUSED;
    cb.xeps2.store(300);
    ContLog(cb, 5, "SX",
            "%sProc 3.00 sf=0x%04x xid=0x%08x Send request (%3d,%d)  xstat=%d  Q.rec=%d .tm=%d .len=%d",
            "SendHSMS", MssgSFCode(rec->header), static_cast<unsigned>(MssgXidWord(rec->header)), rec->req,
            rec->opt, cb.xstat.load(), 0, 0, CONT_REC_HEAD + rec->len);
    int r;
    if (rec->len < 0 || rec->len > ContBodyMax(ContKey(cb.cfg.XMSGSIZE)) ||
        (rec->len > 0 && body == nullptr)) {
        r = E_INVAL;
    } else {
        cb.xeps2.store(400);
        r = ContLineSendData(cb, rec, body);
    }
    cb.xeps2.store(500);
    rec->rtn = static_cast<std::int16_t>(r < -32768 ? -32768 : r);
    return r;
}

void ContSetInline(ContControlBlock& cb, bool open) {
    std::lock_guard<std::mutex> write(cb.sendMutex);
    cb.inlineOpen = open;
}

int ContSendProc(ContControlBlock& cb) {
    const bool hsms = (ContKey(cb.cfg.SECSMODE) & SECSMODE_HSMS) != 0;
    const char* name = hsms ? "SendHSMS" : "SendSECS";
    const int xmsgsize = ContBodyMax(cb.cfg.XMSGSIZE);
    cb.xeps2.store(100);
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, xmsgsize + CONT_REC_BUF) < 0) {
        ContLogError(cb, "[ERROR] %s: Memory allocate (%d.%d) on %d,%d,%d", name, E_NOMEM, ENOMEM,
                     cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
        return 1;
    }
    const int offer = xmsgsize + CONT_REC_EXTRA;  // a reader offers XMSGSIZE + 28 bytes
    bool seenState = cb.xstat.load() != SESSION_NOT_CONNECTED;
    int result = 1;
    while (cb.fexit.load() == 0) {
        cb.xeps2.store(200);
        const int st = cb.xstat.load();
        if (st != SESSION_NOT_CONNECTED) {
            seenState = true;
        } else if (seenState) {
            result = 0;  // the connection has been lost
            break;
        }
        QueueRecordHeader qh;
        std::memset(buf.bytes.get(), 0, CONT_REC_HEAD);
        const int n = QRecvWait(cb.qs, QM_KEEPBUF, buf.bytes.get(), offer, &qh, ContKey(cb.cfg.INTER0));
        if (n == EZ_NODATA) continue;
        if (n < 0) {
            ContLogError(cb, "[ERROR] %s: Internal send queue get (%d,%d) on %d,%d,%d", name, n, errno,
                         cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
            result = n;
            break;
        }
        cb.xeps2.store(300);
        ContRecord* rec = buf.rec();
        const int req = n >= CONT_REC_HEAD ? rec->req : -1;
        ContLog(cb, 5, "SX",
                "%sProc 3.00 sf=0x%04x xid=0x%08x Send request (%3d,%d)  xstat=%d  Q.rec=%d .tm=%d .len=%d",
                name, MssgSFCode(rec->header), static_cast<unsigned>(MssgXidWord(rec->header)), req, rec->opt,
                cb.xstat.load(), qh.slot, qh.time, qh.length);
        int r;
        if (n < CONT_REC_HEAD) {
            r = E_INVAL;
        } else if (req == CQ_COMMENT) {
            Comment(cb, rec, n);
            r = 0;
        } else if (req == CQ_TERMINATE) {
            ContSetExit(cb);
            r = 0;
        } else if (!IsLineRequest(req)) {
            r = E_INVAL;
        } else if (rec->len < 0 || rec->len > xmsgsize || (rec->len > 0 && CONT_REC_HEAD + rec->len > n)) {
            // The data part must be within XMSGSIZE and wholly delivered.
            r = E_INVAL;
        } else {
            cb.xeps2.store(400);
            // A connect writes to no connection and may wait for the reading thread: not under the lock.
            std::unique_lock<std::mutex> write(cb.sendMutex, std::defer_lock);
            if (req != CQ_CONNECT) write.lock();
            r = ContLineRequest(cb, rec, n);
        }
        if (n >= CONT_REC_HEAD && (rec->opt & CQ_OPT_API) != 0 && cb.user != nullptr)
            cb.user->sendQueued.fetch_sub(1);
        cb.xeps2.store(500);
        if (n >= CONT_REC_HEAD && (rec->opt & CQ_OPT_ECHO) != 0) {
            rec->rtn = static_cast<std::int16_t>(r < -32768 ? -32768 : r);
            const int q = QSend(cb.qc, cb.cfg.QUEMODE & QM_OVERWRITE, rec, CONT_REC_HEAD);
            if (q < 0) {
                ContLogError(cb, "[ERROR] %s: Internal reply queue put (%d,%d) on %d,%d,%d", name, q, errno,
                             cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
                result = q;
                break;
            }
        }
        if (r == 1) {
            // This connection is over.
            ContPutRecv(cb, CQ_EV_DISCONNECTED, 0, nullptr, nullptr, 0);
            result = 0;
            break;
        }
    }
    if (cb.fexit.load() != 0 && result == 0) result = 1;
    cb.xeps2.store(900);
    ContLineEnd(cb, result);
    return result;
}
