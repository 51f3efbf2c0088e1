// ZQSContSecs: the controller's SECS-I line (SEMI E4): the serial port or the TCP connection that
// carries the same byte stream (SECSMODE_SECS1TCP), its opening, reconnection and closing, the receive
// loop of the receive thread ("RecvSECS", "RecvSECSProc", "RecvSECSData") and the data handler of the
// send thread ("SendSECSData"). The blocks themselves are ZQS232C.
//
// Serial line: SDEVICE opened with SSPEED, SCSIZE, SPARITY, SSTOP and XON/XOFF off (ZQW232C), the input
// drained. A port that fails later (a USB adapter pulled out) is reported once and ends the line, and
// with it the controller.
// TCP line: active (HOST:PORT, connect with a 10-second time-out, at most one attempt per 10 seconds)
// or passive (listen on PORT with NET_LISTEN_BACKLOG, accept for up to 10 seconds at a time). The line counts
// as open once the port is listened on (passive) or at once (active); while there is no connection, the
// receive thread makes one, and a send fails at its first write. A connection that breaks is reported
// once (a record 0 with E_IO) and made again.
//
// Threads and ownership: the line state (ContSecsLine) is made by ContSecsOpen before the line threads
// start and freed by ContSecsClose after they are joined. The receive thread opens, reconnects and
// closes the line; the send thread uses it only while it holds the line lock (lockLine), under which
// the receive thread also replaces or closes it. The TCP connection is a NetSharedConn, borrowed for
// each read, write and wait, so a connection ended by one thread (Stop) wakes the other at once and
// its descriptor is closed only after the last borrower let go. Two event descriptors wake the waits:
// exitFd when fexit is set (ContSecsWake, never drained), kickFd when the sender hands the line to the
// receiver (drained by the receiver).
//
// Errors: the receive loop reports every failed message as a record 0 with its code (and the trace
// kind of the code on the p stream); SendSECSData returns the code of its send, which the send thread
// echoes to the API.
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "ZQNOptions.h"
#include "ZQNTCPClient.h"
#include "ZQNTCPIo.h"
#include "ZQNTCPServer.h"
#include "ZQS232C.h"
#include "ZQSCommErr.h"
#include "ZQSContHsms.h"
#include "ZQW232C.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWSystem.h"

constexpr int kReconnectMs = 10000;  // connect time-out and the pause between connect attempts
constexpr int kAcceptMs = 10000;     // one accept wait
constexpr int kDrainReadMs = 100;    // draining the input of a port just opened
constexpr int kDrainRead = 128;

struct ContSecsLine {
    ContControlBlock* cb = nullptr;
    Secs1Context cx;  // what the block transfer uses of cb
    Secs1Line s1;
    int exitFd = -1;  // readable once fexit is set
    int kickFd = -1;  // readable while the receiver is asked to look at the contention flags
    bool tcp = false;
    bool active = false;

    // Serial line (receive thread opens and closes; both threads use it under the line lock).
    int port = 0;
    std::atomic<bool> portFailed{false};
    std::atomic<int> portErrno{0};  // errno of the failure; EPIPE: the other end hung up

    // TCP line.
    NetSharedConn conn;
    NetListener lis[1];
    bool listening = false;
    std::atomic<bool> lost{false};  // a connection broke and its loss is not reported yet
    std::atomic<int> lostCode{0};   // why (EZ_CONNRESET: the peer closed it)
    std::int64_t lastConnect = 0;   // monotonic ms of the last connect attempt (active)

    ~ContSecsLine() {
        if (exitFd >= 0) close(exitFd);
        if (kickFd >= 0) close(kickFd);
    }
};

namespace {

Secs1Context Secs1ContextOf(ContControlBlock& cb) {
    Secs1Context cx;
    cx.cfg = &cb.cfg;
    cx.trace = &cb.trace;
    cx.lockLine = &cb.lockLine;
    cx.fexit = &cb.fexit;
    cx.fshut = &cb.fshut;
    cx.progress[0] = &cb.xeps0;
    cx.progress[1] = &cb.xeps1;
    cx.progress[2] = &cb.xeps2;
    cx.xerr1 = &cb.xerr1;
    cx.capture = &cb.capture;
    return cx;
}

void Signal(int fd) {
    const std::uint64_t one = 1;
    if (fd >= 0) (void)!write(fd, &one, sizeof one);
}

void Drain(int fd) {
    std::uint64_t v;
    if (fd >= 0) (void)!read(fd, &v, sizeof v);
}

void ErrorLine(ContControlBlock& cb, const char* what, int code) {
    ContLogError(cb, "[ERROR] RecvSECS: %s (%d,%d) on %d,%d,%d", what, code, 0, cb.xeps0.load(),
                 cb.xeps1.load(), cb.xeps2.load());
}

void Publish(ContControlBlock& cb, ContSecsLine& L) {
    const int fd = L.tcp ? L.conn.Socket() : L.port;
    L.s1.descriptor.store(fd > 0 ? fd : 0);
    cb.lineFd.store(fd > 0 ? fd : 0);
    if (cb.user != nullptr) {
        cb.user->serialFd.store(L.tcp ? -1 : (L.port > 0 ? L.port : -1));
        cb.user->connFd.store(L.tcp ? L.conn.Socket() : -1);
        cb.user->listenFd.store(L.listening ? L.lis[0].socket : -1);
    }
    ContPublish(cb);
}

// ---- serial line -------------------------------------------------------------------------------

// Milliseconds of the block transfer (0 do not wait, -1 no limit) as a PortRead time-out.
int PortTimeout(int timeoutMs) {
    if (timeoutMs < 0) return 0;
    return -std::max(1, timeoutMs);
}

// The serial port failed for good: its errno is kept for the words of the line's end.
int PortFailed(ContSecsLine& L) {
    int none = 0;
    L.portErrno.compare_exchange_strong(none, errno != 0 ? errno : EIO);
    L.portFailed.store(true);
    return E_IO;
}

int SerialRead(void* argument, std::uint8_t* buffer, int n, int timeoutMs) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    if (L.portFailed.load()) return E_IO;
    const int r = PortRead(L.port, buffer, n, PortTimeout(timeoutMs), 0, L.exitFd);
    if (r >= 0 || r == E_INTR) return r;
    return PortFailed(L);
}

int SerialWrite(void* argument, const std::uint8_t* data, int n) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    if (L.portFailed.load()) return E_IO;
    const int w = PortWrite(L.port, data, n);
    if (w >= 0) return w;
    return PortFailed(L);
}

int SerialWait(void* argument, int timeoutMs) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    if (L.portFailed.load()) return E_IO;
    pollfd p[3] = {{PortDescriptor(L.port), POLLIN, 0}, {L.exitFd, POLLIN, 0}, {L.kickFd, POLLIN, 0}};
    const int rc = SysPoll(p, 3, timeoutMs);
    if ((p[2].revents & POLLIN) != 0) Drain(L.kickFd);
    if ((p[1].revents & POLLIN) != 0) return E_INTR;
    if (rc < 0) return PortFailed(L);
    return 0;
}

// Whether the line broke under a read (Secs1Io::broken).
bool Broken(void* argument) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    return L.tcp ? L.lost.load() : L.portFailed.load();
}

// The end of the line in words: who ended it and where, or the system error of the port.
std::string EndWords(ContControlBlock& cb, ContSecsLine& L) {
    if (L.tcp) {
        char where[96];
        std::snprintf(where, sizeof where, "%s:%d", cb.ahost, L.s1.port.load());
        if (L.lostCode.load() == EZ_CONNRESET) return std::string("the peer closed the line (") + where + ")";
        const char* text = CommErrorText(CommNormalize(L.lostCode.load()), true);
        return std::string("the connection ") + where +
               " failed: " + (text != nullptr ? text : "system error") + " (" +
               std::to_string(L.lostCode.load()) + ")";
    }
    const int err = L.portErrno.load();
    if (err == EPIPE) return "the peer closed the line (" + cb.cfg.SDEVICE + ")";
    return "the serial port " + cb.cfg.SDEVICE + " failed: " + std::strerror(err) + " (errno " +
           std::to_string(err) + ")";
}

// ---- TCP line ----------------------------------------------------------------------------------

// The connection broke: end it (the other thread's wait wakes) and keep the loss for the report.
void Lose(ContControlBlock& cb, ContSecsLine& L, int code) {
    if (L.conn.Stop() == 0) {
        L.lostCode.store(code);
        L.lost.store(true);
        Secs1Status(L.cx, L.s1, TRACE_SHUTDOWN, 0, __LINE__);
        ContLog(cb, 2, "CT", "RecvSECS  4.10 Connection lost (%d)", code);
    }
}

int TcpRead(void* argument, std::uint8_t* buffer, int n, int timeoutMs) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    NetBorrow b(L.conn);
    if (!b.ok()) return 0;  // no connection: nothing comes
    int stored = 0;
    while (stored < n) {
        pollfd p[2] = {{b.conn().socket, POLLIN, 0}, {L.exitFd, POLLIN, 0}};
        const int rc = NetPoll(p, 2, timeoutMs);
        if ((p[1].revents & POLLIN) != 0) return stored > 0 ? stored : E_INTR;
        if (rc == 0) break;
        const int got = rc < 0 ? rc : NetRecv(b.conn(), buffer + stored, n - stored, -1);
        if (got == EZ_TIMEDOUT) continue;
        if (got < 0) {
            // Reported by the receive thread's next wait; for this read nothing more comes.
            Lose(*L.cb, L, got);
            break;
        }
        stored += got;
    }
    return stored;
}

int TcpWrite(void* argument, const std::uint8_t* data, int n) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    NetBorrow b(L.conn);
    if (!b.ok()) return E_IO;
    const int w = NetSendAll(b.conn(), data, n);
    if (w < 0) {
        Lose(*L.cb, L, w);
        return E_IO;
    }
    return w;
}

// Takes a new connection as the current one.
void Install(ContControlBlock& cb, ContSecsLine& L, NetConn nc) {
    // The protocol writes single control characters and waits for the answer: none may wait for the
    // peer's acknowledgement of the one before (40 ms and more with delayed acknowledgements).
    NetNoDelay(nc, 1);
    L.conn.WaitClosed(-1);  // the old one is stopped; its last borrower returns at once
    {
        NetConn taken = nc;
        LockHold hold(cb.lockLine);
        L.conn.Attach(taken);
        cb.fshut.store(0);
    }
    // The peer of the current connection (ahost), published with the user block's lock.
    if (cb.user != nullptr) {
        std::lock_guard<std::mutex> lock(cb.user->hostMutex);
        StrCopyField(cb.ahost, sizeof cb.ahost, nc.peer);
    } else {
        StrCopyField(cb.ahost, sizeof cb.ahost, nc.peer);
    }
    Publish(cb, L);
}

// Passive: one accept wait of up to 10 seconds (traced; a time-out with -138).
void Accept(ContControlBlock& cb, ContSecsLine& L) {
    cb.xeps1.store(220);
    const int fds[2] = {L.lis[0].socket, L.exitFd};
    const int ready = NetWaitReadable(std::span<const int>(fds, 2), kAcceptMs);
    if (ready == 1 || Exiting(cb)) return;
    NetConn nc;
    const int rc = ready == 0 ? NetAccept(L.lis, 1000, nc) : ready;
    if (rc != 0) {
        Secs1Status(L.cx, L.s1, TRACE_ACCEPT, rc == 1 ? EZ_TIMEDOUT : rc, __LINE__);
        return;
    }
    L.s1.port.store(nc.port);
    Install(cb, L, nc);
    Secs1Status(L.cx, L.s1, TRACE_ACCEPT, 0, __LINE__);
    ContLinkNote(cb, CONT_LINK_ACCEPT, nc.peer, nc.port, 0);
}

// Active: one connect attempt with a 10-second time-out that the end cuts short (traced).
void Connect(ContControlBlock& cb, ContSecsLine& L) {
    cb.xeps1.store(250);
    L.lastConnect = HsmsNowMs();
    const int flags = (SecsMode(cb) & SECSMODE_IPV6) != 0 ? NET_F_IPV6 : NET_F_IPV4;
    const std::string host = cb.cfg.HOST;
    NetConn nc;
    int rc = NetSocket(nc, flags, host.c_str());
    if (rc == 0) rc = NetConnect(nc, flags, host.c_str(), cb.cfg.PORT, kReconnectMs, L.exitFd);
    if (rc == E_INTR) return;
    L.s1.port.store(cb.cfg.PORT);
    L.s1.descriptor.store(nc.socket > 0 ? nc.socket : 0);
    Secs1Status(L.cx, L.s1, TRACE_CONNECT, rc, __LINE__);
    ContLinkNote(cb, CONT_LINK_CONNECT, host.c_str(), cb.cfg.PORT, rc);
    if (rc != 0) return;
    Install(cb, L, nc);
}

// Makes a connection when there is none (active: not before 10 seconds after the last attempt).
void Reconnect(ContControlBlock& cb, ContSecsLine& L) {
    if (!L.active) {
        Accept(cb, L);
        return;
    }
    const std::int64_t next = L.lastConnect + kReconnectMs;
    const std::int64_t left = next - HsmsNowMs();
    if (L.lastConnect != 0 && left > 0) {
        pollfd p{L.exitFd, POLLIN, 0};
        if (SysPoll(&p, 1, left) != 0) return;  // the end
    }
    Connect(cb, L);
}

int TcpWait(void* argument, int timeoutMs) {
    auto& L = *static_cast<ContSecsLine*>(argument);
    ContControlBlock& cb = *L.cb;
    if (Exiting(cb)) return E_INTR;
    if (L.lost.exchange(false)) return E_IO;  // reported once by the receive loop
    if (!L.conn.Connected()) {
        Reconnect(cb, L);
        return Exiting(cb) ? E_INTR : 0;
    }
    NetBorrow b(L.conn);
    if (!b.ok()) return 0;
    pollfd p[3] = {{b.conn().socket, POLLIN, 0}, {L.exitFd, POLLIN, 0}, {L.kickFd, POLLIN, 0}};
    NetPoll(p, 3, timeoutMs);
    if ((p[2].revents & POLLIN) != 0) Drain(L.kickFd);
    if ((p[1].revents & POLLIN) != 0) return E_INTR;
    return 0;
}

void Kick(void* argument) {
    Signal(static_cast<ContSecsLine*>(argument)->kickFd);
}

// ---- opening and closing -----------------------------------------------------------------------

// Serial: open the port and drop whatever waits in its input.
int OpenSerial(ContControlBlock& cb, ContSecsLine& L) {
    PortOpenInfo info;
    const std::string dev = cb.cfg.SDEVICE;
    if (dev.empty())
        ContLogError(cb,
                     "[ERROR] RecvSECS: SDEVICE is not set: name the serial device (COM1, ttyUSB0, "
                     "/dev/ttyS0) or set SECSMODE bit 0x02 for SECS-I over TCP");
    L.port =
        PortOpen(dev, cb.cfg.SSPEED, cb.cfg.SCSIZE, cb.cfg.SPARITY, cb.cfg.SSTOP, PORT_SET_XONXOFF, &info);
    ContLog(cb, 1, "CT", "RecvSECS  1.10 Port open [%s] (%s) speed=%d size=%d parity=%d stop=%d .. (%d)",
            dev.c_str(), info.path.c_str(), cb.cfg.SSPEED, cb.cfg.SCSIZE, cb.cfg.SPARITY, cb.cfg.SSTOP,
            L.port);
    if (L.port < 0) {
        const int rc = L.port;
        L.port = 0;
        return rc;
    }
    if (!info.exact)
        ContLog(cb, 1, "CT", "RecvSECS  1.20 Speed %d cannot be set on %s: the line runs at %d",
                cb.cfg.SSPEED, info.path.c_str(), info.speed);
    if (!info.note.empty())
        ContLog(cb, 2, "CT", "RecvSECS  1.30 %s: %s", info.path.c_str(), info.note.c_str());
    std::uint8_t scrap[kDrainRead];
    long dropped = 0;
    for (;;) {
        const int n = PortRead(L.port, scrap, kDrainRead, -kDrainReadMs, 0, L.exitFd);
        if (n <= 0) break;
        dropped += n;
    }
    if (dropped > 0) ContLog(cb, 2, "CT", "RecvSECS  1.40 %ld characters dropped from the input", dropped);
    return 0;
}

// TCP: passive listens; a failed listen fails the opening. The connection itself (accept, or connect
// when active) is made by the receive loop, so that the line is open (and a stop is served) at once.
int OpenTcp(ContControlBlock& cb, ContSecsLine& L) {
    const int sm = SecsMode(cb);
    if (L.active) {
        L.s1.port.store(cb.cfg.PORT);
        return 0;
    }
    const int flags = ((sm & SECSMODE_IPV6) != 0 ? NET_F_IPV6 : NET_F_IPV4) |
                      ((sm & SECSMODE_REUSE) != 0 ? NET_F_REUSEADDR : 0);
    const int port = cb.cfg.PORT;
    const int rc = NetListen(L.lis, flags, nullptr, NET_LISTEN_BACKLOG, std::span<const int>(&port, 1));
    L.listening = rc == 0;
    L.s1.port.store(rc == 0 ? L.lis[0].port : port);
    L.s1.descriptor.store(rc == 0 ? L.lis[0].socket : 0);
    return rc;
}

// "close line": fshut, the buffer, the port or the sockets.
void CloseLine(ContControlBlock& cb, ContSecsLine& L) {
    cb.fshut.store(1);
    {
        LockHold hold(cb.lockLine);
        if (L.port > 0) {
            PortClose(L.port);
            Secs1Status(L.cx, L.s1, TRACE_SHUTDOWN, 0, __LINE__);
            L.port = 0;
        }
        if (L.conn.Stop() == 0) Secs1Status(L.cx, L.s1, TRACE_SHUTDOWN, 0, __LINE__);
    }
    L.conn.WaitClosed(-1);
    if (L.listening) {
        const int fd = L.lis[0].socket;
        NetCloseListeners(L.lis);
        L.listening = false;
        L.s1.descriptor.store(fd);
        Secs1Status(L.cx, L.s1, TRACE_TERMINATE, 0, __LINE__);
    }
    std::vector<std::uint8_t>().swap(L.s1.buffer);
    Publish(cb, L);
}

// ---- receive loop ------------------------------------------------------------------------------

void LogResult(ContControlBlock& cb, int r) {
    ContLogError(cb, "[ERROR] RecvSECS: %s (%d,%d) on %d,%d,%d", HsmsRecvErrorText(r), r, 0, cb.xeps0.load(),
                 cb.xeps1.load(), cb.xeps2.load());
}

// Kind of a failure code of the block transfer (0: none).
int FailureKind(int code) {
    switch (code) {
        case E_ILLBLOCK:
            return TRACE_ILL_BLOCK;
        case E_T2TIMEDOUT:
            return TRACE_T2TIMEOUT;
        case E_T4TIMEDOUT:
            return TRACE_T4TIMEOUT;
        case E_RETRYOVER:
            return TRACE_RETRY_OVER;
        case E_2BIG:
            return TRACE_MSSGTOOBIG;
        case E_NOEXEC:  // -8: checksum
            return TRACE_CHECK_SUM;
        case EZ_PROTO:
            return TRACE_PROTOCOL;
        default:
            return 0;
    }
}

void LogFailure(ContControlBlock& cb, const char* where, int code) {
    const int kind = FailureKind(code);
    ContLog(cb, 2, "CT", "%s %s (%d)", where, kind != 0 ? TraceKindName(kind) : "LINE", code);
}

// "RecvSECSData": a message that is not an unexpected reply.
int RecvData(ContControlBlock& cb, ContSecsLine& L, ContRecord* rec) {
    const MessageHeader& h = rec->header;
    const int dm = ContKey(cb.cfg.DEVMODE);
    if (cb.xstat.load() != SESSION_SELECTED) return E_ILSEQ;
    if ((h.stream & MSSG_WBIT) != 0 && (h.function & 1) != 0) ContSetRegister(cb, REG_WPRIMARY_RECV, h);
    // "CheckReceivedData": the device id (15 bits; the R-bit is the direction).
    int mark = 0;
    if ((dm & DEVMODE_NODEVCHK) == 0 && LibFindDevice(cb.cfg, h.devid) < 0) {
        Secs1Trace(L.cx, L.s1, TRACE_ILL_DEVICE, &h, ContData(rec), rec->len, __LINE__);
        if (MssgHeaderStream(h) != 9 && (dm & DEVMODE_NOS9F1) == 0) HsmsSendError(cb, h, S9_UNKNOWN_DEVICE);
        mark = E_NODEV;
    }
    rec->req = CQ_EV_MESSAGE;
    rec->rtn = static_cast<std::int16_t>(mark);
    // Counted before it is handed on (an automatic reply may come back at once).
    ContStatCountMessage(cb, STAT_RECV, h, ContData(rec), rec->len, HsmsNowMs());
    const int q = ContPutRecvRecord(cb, rec);
    return q < 0 ? q : mark;
}

// "RecvSECSProc": receives messages until the end (or a serial port that failed).
void RecvProc(ContControlBlock& cb, ContSecsLine& L) {
    const int size = ContBodyMax(cb.cfg.XMSGSIZE);
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, size + CONT_REC_BUF) < 0) {
        ContLogError(cb, "[ERROR] RecvSECS: Memory allocate (%d.%d) on %d,%d,%d", E_NOMEM, ENOMEM,
                     cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
        return;
    }
    while (!Exiting(cb)) {
        cb.xeps1.store(500);
        MessageHeader h{};
        const int n = Secs232CRead(L.cx, L.s1, h, buf.data(), size);
        ContLog(cb, 4, "RX", "RecvSECSProc 2.00 sf=0x%04x xid=0x%08x rtn=%d", MssgSFCode(h),
                static_cast<unsigned>(MssgXidWord(h)), n);
        if (n == E_INTR || Exiting(cb)) break;
        if (n < 0) {
            cb.xeps1.store(560);
            LogFailure(cb, "RecvSECSProc 3.00", n);
            const int q = ContPutRecv(cb, CQ_EV_MESSAGE, n, nullptr, nullptr, 0);
            if (q < 0) {
                LogResult(cb, q);
                break;
            }
            if (n == E_IO) {
                // After the line of the failure, what ended the line, in words.
                const std::string words = EndWords(cb, L);
                ContLog(cb, 1, "CT", "RecvSECSProc 3.20 %s", words.c_str());
                if (!L.tcp) {
                    ErrorLine(cb, "Port read", n);
                    cb.endCause = words;  // told with the controller's end
                    break;                // the port failed for good
                }
                ContNote(cb, "%s", words.c_str());
            }
            continue;
        }
        cb.xeps1.store(570);
        ContRecord* rec = buf.rec();
        std::memset(rec, 0, CONT_REC_HEAD);
        rec->req = CQ_EV_MESSAGE;
        rec->len = n;
        rec->header = h;
        const int dm = ContKey(cb.cfg.DEVMODE);
        if (HsmsSearchDel(cb, h, false, buf.data(), n) == E_NOENT) {
            // A reply that matches no open transaction.
            Secs1Trace(L.cx, L.s1, TRACE_UNEXP_MSSG, &h, buf.data(), n, __LINE__);
            ContLog(cb, 2, "RX", "RecvSECSProc 3.10 Unexpected message receive (%d)", E_NOENT);
            if ((dm & DEVMODE_REJECT3) == 0) HsmsSendError(cb, h, S9_ILLEGAL_DATA);
            rec->rtn = E_FAULT;
            const int q = ContPutRecvRecord(cb, rec);
            if (q < 0) LogResult(cb, q);
            continue;
        }
        const int r = RecvData(cb, L, rec);
        if (r < 0) LogResult(cb, r);
    }
}

}  // namespace

// ---- hooks -------------------------------------------------------------------------------------

int ContSecsOpen(ContControlBlock& cb) {
    std::shared_ptr<ContSecsLine> L;
    try {
        L = std::make_shared<ContSecsLine>();
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    L->cb = &cb;
    L->exitFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    L->kickFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (L->exitFd < 0 || L->kickFd < 0) return ZQWErrnoCode(errno);
    const int sm = SecsMode(cb);
    L->tcp = (sm & SECSMODE_SECS1TCP) != 0;
    L->active = (sm & SECSMODE_ACTIVE) != 0;
    L->cx = Secs1ContextOf(cb);
    Secs1Io& io = L->s1.io;
    io.read = L->tcp ? TcpRead : SerialRead;
    io.write = L->tcp ? TcpWrite : SerialWrite;
    io.wait = L->tcp ? TcpWait : SerialWait;
    io.kick = Kick;
    io.broken = Broken;
    io.argument = L.get();
    // Trace lines name the line by SDEVICE; a TCP line without one by its peer.
    L->s1.peer = cb.cfg.SDEVICE;
    if (L->s1.peer.empty() && L->tcp) L->s1.peer = L->active ? cb.cfg.HOST : "Passive";
    {
        std::lock_guard<std::mutex> lock(cb.wakeMutex);
        cb.secs = std::move(L);
    }
    return 0;
}

void ContSecsClose(ContControlBlock& cb) {
    std::shared_ptr<ContSecsLine> gone;
    std::lock_guard<std::mutex> lock(cb.wakeMutex);
    gone.swap(cb.secs);
}

void ContSecsWake(ContControlBlock& cb) {
    // Any thread may ask the controller to end: the line is taken under the wake lock and kept alive
    // by this reference while it is woken.
    std::shared_ptr<ContSecsLine> L;
    {
        std::lock_guard<std::mutex> lock(cb.wakeMutex);
        L = cb.secs;
    }
    if (L == nullptr) return;
    Signal(L->exitFd);
    Secs1LineWake(L->s1);
}

int ContSecsRecv(ContControlBlock& cb) {
    ContSecsLine& L = *cb.secs;
    cb.xeps1.store(100);
    cb.fshut.store(0);
    int rc = L.tcp ? OpenTcp(cb, L) : OpenSerial(cb, L);
    if (rc == 0) rc = Secs1LineReset(L.cx, L.s1);
    Publish(cb, L);
    Secs1Status(L.cx, L.s1, TRACE_INITIALIZE, rc, __LINE__);
    if (L.tcp && !L.active)
        ContLinkNote(cb, CONT_LINK_LISTEN, "", cb.cfg.PORT, rc);
    else if (!L.tcp)
        ContLinkNote(cb, CONT_LINK_OPEN, cb.cfg.SDEVICE.c_str(), 0, rc);
    if (rc < 0) {
        ContPutRecv(cb, CQ_EV_MESSAGE, rc, nullptr, nullptr, 0);
        ErrorLine(cb, "Port open", rc);
        CloseLine(cb, L);
        HsmsSetAll(cb, SESSION_NOT_CONNECTED);
        return rc;
    }
    // SECS-I has no selection: state 3 stands for an open line. The send thread waits for it.
    HsmsSetAll(cb, SESSION_SELECTED);
    { std::lock_guard<std::mutex> lock(cb.wakeMutex); }
    cb.wakeCv.notify_all();
    RecvProc(cb, L);
    cb.xeps1.store(900);
    CloseLine(cb, L);
    HsmsSetAll(cb, SESSION_NOT_CONNECTED);
    return 0;
}

int ContSecsRequest(ContControlBlock& cb, ContRecord* rec, int recLength) {
    (void)recLength;
    if (rec->req != CQ_DATA) return E_INVAL;
    // "SendSECSData".
    ContSecsLine& L = *cb.secs;
    if ((rec->opt & CQ_OPT_NOCHECK) == 0 && cb.xstat.load() != SESSION_SELECTED) return E_ILSEQ;
    MessageHeader h = rec->header;
    if (ContKey(cb.cfg.SRCID0) == ContKey(cb.cfg.SRCID1) && (h.function & 1) != 0 &&
        (rec->opt & CQ_OPT_OWNXID) == 0)
        MssgSetXidWord(h, HsmsNextSystemBytes(cb));
    MssgHeaderSetBlock(h, 0);
    int r = HsmsTXAdd(cb, h);
    if (r < 0) return r;
    const bool entry = r > 0;
    const TcpSendOptions* options = (rec->xopt.xmod & TCP_OPT_ON) != 0 ? &rec->xopt : nullptr;
    cb.xeps2.store(410);
    const int n = Secs232CWrite(L.cx, L.s1, h, ContData(rec), rec->len, options);
    if (entry) {
        // The entry waits for the reply from now on, or goes when the send failed.
        MessageHeader reply = h;
        reply.function = static_cast<std::uint8_t>(reply.function + 1);
        HsmsSearchDel(cb, reply, n >= 0, nullptr, 0);
    }
    ContLog(cb, 4, "SX", "SendSECSData 3.00 sf=0x%04x xid=0x%08x len=%d rtn=%d", MssgSFCode(h),
            static_cast<unsigned>(MssgXidWord(h)), rec->len, n);
    if (n < 0) {
        if (n != E_INTR) LogFailure(cb, "SendSECSData 3.10", n);
        return n;
    }
    rec->header = h;
    ContStatCountMessage(cb, STAT_SENT, h, ContData(rec), rec->len, HsmsNowMs());
    ContSetRegister(cb, REG_LAST_SENT, h);
    return 0;
}

void ContSecsEnd(ContControlBlock& cb, int result) {
    (void)result;
    HsmsSetAll(cb, SESSION_NOT_CONNECTED);
}
