// ZQSContHsms connections: the TCP side of the HSMS line and the controller's line hooks.
//
// Passive mode (SECSMODE_ACTIVE clear): the receive thread listens on PORT (retried every second for
// T7 seconds) and accepts with a 1000-ms time-out. A connection that arrives while the session is
// connected replaces it (SECSMODE_REPLACE), is answered by a turn-away thread for T7 seconds
// (SECSMODE_TURNAWAY; Select.req gets status 3, anything else Reject.req reason 4) or is closed at once. Each
// taken connection is read by its own connection thread. With SECSMODE_SHAREPORT several controllers of the
// process share one listening port: the first that listens owns it and hands each new connection to
// the first controller of the port that is not connected; when the owner leaves, another one listens.
// Active mode: the send thread connects (request 91, retried every second for T5 seconds) and the
// receive thread reads each connection it makes.
//
// The receive loop reads one message at a time with a 1000-ms header time-out and runs T7 (not
// selected in time: states 1, 2, 4), T8 (inside a message) and TORECV (no message at all); a read
// that fails ends the connection. See ZQSContHsms.h for who ends and who closes a connection.
//
// Threads and ownership: the accept loop owns the listening socket and closes it; the send thread only
// shuts it down (under the line state's lock, so the number cannot have been reused) to wake the loop
// at the end. Connection threads and turn-away threads are started with ContThreadStart, see fexit
// (or a shut-down socket) within a second, and are joined by the control thread before the line state
// is freed. A turn-away thread owns its HsmsTurnAway; its slot only keeps a reference to stop it.
//
// Validated input: everything read from the wire passes TCPRead (length checked before use, at most
// XMSGSIZE bytes kept, T8 for every piece); a length below 10 or a failed read ends the connection;
// the turn-away thread keeps at most 1 KiB of a body and drops the rest.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "ZQNOptions.h"
#include "ZQNTCPClient.h"
#include "ZQNTCPServer.h"
#include "ZQSContHsms.h"
#include "ZQWResult.h"
#include "ZQWString.h"

namespace {

constexpr const char* kSource = "ZQSContHsms";
constexpr int kPortEntries = 64;
constexpr int kIdleWaitMs = 3000;  // longest wait for a previous receive loop to let go

unsigned long long Addr(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

// ---- trace ---------------------------------------------------------------------------------------

struct FrameContext {
    ContControlBlock* cb;
    const char* peer;
    int port;
    int fd;
};

TraceLine LineOf(ContControlBlock& cb, const char* peer, int port, int fd) {
    TraceLine ln;
    ln.peer = peer != nullptr ? peer : "";
    ln.port = port;
    ln.descriptor = fd >= 0 ? fd : 0;
    ln.progress[0] = cb.xeps0.load();
    ln.progress[1] = cb.xeps1.load();
    ln.progress[2] = cb.xeps2.load();
    return ln;
}

void FrameTrace(void* argument, int kind, const MessageHeader* h, const std::uint8_t* body, int lengthOrCode,
                const char* source, int line) {
    auto* c = static_cast<FrameContext*>(argument);
    const TraceLine ln = LineOf(*c->cb, c->peer, c->port, c->fd);
    TraceMessage(c->cb->trace, kind, h, body, lengthOrCode, 1, ln, source, line);
    if (h != nullptr)
        TraceMessage(c->cb->trace, kind | TRACE_TO_P, h, body, lengthOrCode, 4, ln, source, line);
}

// The framing's hook: the message goes to the packet capture as well as to the trace.
void FrameHook(void* argument, int kind, const MessageHeader* h, const std::uint8_t* body, int lengthOrCode,
               const char* source, int line) {
    auto* c = static_cast<FrameContext*>(argument);
    if (h != nullptr && lengthOrCode >= 0)
        CaptureHsms(c->cb->capture, c->fd, kind == TRACE_SEND, *h, body, lengthOrCode);
    FrameTrace(argument, kind, h, body, lengthOrCode, source, line);
}

TcpFraming Framing(ContControlBlock& cb, FrameContext& ctx, const std::atomic<int>* closing) {
    TcpFraming f;
    const int t8 = HsmsKey(cb.cfg.T8);
    f.t8 = t8 >= 1 ? t8 : 1;  // a message once begun never waits without limit
    f.xmsgsize = cb.cfg.XMSGSIZE > 0 ? cb.cfg.XMSGSIZE : HSMS_DEFAULT_XMSGSIZE;
    f.fshut = closing;
    f.trace = FrameHook;
    f.traceArgument = &ctx;
    return f;
}

// A status or error line (listen, accept, connect, close, time-outs) on t and p.
void Status(ContControlBlock& cb, int kind, const char* peer, int port, int fd, int code, int line) {
    const TraceLine ln = LineOf(cb, peer, port, fd);
    TraceMessage(cb.trace, kind, nullptr, nullptr, code, 1, ln, kSource, line);
    TraceMessage(cb.trace, kind | TRACE_TO_P, nullptr, nullptr, code, 1, ln, kSource, line);
}

void PutEvent(ContControlBlock& cb, int req, int rtn = 0) {
    const int q = ContPutRecv(cb, req, rtn, nullptr, nullptr, 0);
    if (q < 0)
        ContLogError(cb, "[ERROR] RecvHSMS: Internal receive queue put (%d,%d) on %d,%d,%d.  req=%d", q, 0,
                     cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load(), req);
}

// The peer of the current connection (ahost), published with the user block's lock.
void SetPeer(ContControlBlock& cb, const char* peer) {
    if (cb.user != nullptr) {
        std::lock_guard<std::mutex> lock(cb.user->hostMutex);
        StrCopyField(cb.ahost, peer);
    } else {
        StrCopyField(cb.ahost, peer);
    }
}

// Waits until no receive loop of this controller runs (or the end, or timeoutMs).
bool WaitIdle(ContControlBlock& cb, int timeoutMs) {
    ContLineState& st = *cb.line;
    std::unique_lock<std::mutex> lock(st.mu);
    return st.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return st.reading.load() == 0 || Exiting(cb);
    }) && st.reading.load() == 0;
}

// Waits until xstat is 0 (or the end, or timeoutMs).
bool WaitDisconnected(ContControlBlock& cb, int timeoutMs) {
    ContLineState& st = *cb.line;
    std::unique_lock<std::mutex> lock(st.mu);
    return st.cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] {
        return cb.xstat.load() == SESSION_NOT_CONNECTED || Exiting(cb);
    }) && cb.xstat.load() == SESSION_NOT_CONNECTED;
}

// ---- the end of a connection ---------------------------------------------------------------------

// Whether the current connection's end is already claimed (or it is gone while xstat still shows it).
bool Ending(ContControlBlock& cb) {
    const HsmsConnPtr cur = HsmsCurrent(cb);
    return !cur || cur->endClaimed.load() || cur->closed.load();
}

// Reported by the thread that saw it: the reason (87, 88, 90) with its trace line, then 99, then the
// close. Nothing when another thread already reports it.
void EndConnection(ContControlBlock& cb, const HsmsConnPtr& conn, int event, int kind, int code) {
    if (!HsmsClaimEnd(*conn)) return;
    if (event != 0) {
        PutEvent(cb, event);
        Status(cb, kind, conn->peer, conn->port, conn->fd, code, __LINE__);
    }
    PutEvent(cb, CQ_EV_DISCONNECTED);
    HsmsShutdown(cb, conn);
}

// Wakes the accept loop (its listening socket shut down, not closed) and the turn-away threads.
void WakeLine(ContControlBlock& cb) {
    ContLineState& st = *cb.line;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        if (st.listenFd >= 0) {
            NetConn kick;
            kick.socket = st.listenFd;
            NetShutdown(kick, 3);
        }
        for (auto& s : st.slot)
            if (s && !s->done.load()) {
                s->closing.store(1);
                s->net.Stop();
            }
    }
    HsmsNotify(cb);
}

// ---- receive loop --------------------------------------------------------------------------------

void LogHandlerError(ContControlBlock& cb, int r, int stype) {
    ContLogError(cb, "%s: %s (%d,%d) on %d,%d,%d.  req=%d", "[ERROR] RecvHSMS", HsmsRecvErrorText(r), r, 0,
                 cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load(), stype);
}

// One message read from the connection: P-type check, transaction lookup, dispatch, reject.
// Returns 1 when the handler ended the connection.
int HandleMessage(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec) {
    const MessageHeader h = rec->header;
    const int dm = HsmsKey(cb.cfg.DEVMODE);
    int reject = 0;
    int r = 0;
    cb.xeps1.store(400);
    if (h.ptype != 0) {
        reject = HSMS_REJECT_PTYPE;
    } else if (HsmsSearchDel(cb, h, false, ContData(rec), rec->len) == E_NOENT) {
        // A reply that matches no open transaction.
        HsmsTrace(cb, conn.get(), TRACE_UNEXP_MSSG, &h, ContData(rec), rec->len, __LINE__);
        ContLog(cb, 2, "RX", "RecvHSMSProc 6.21 sf=0x%04x xid=0x%08x Unexpected message receive (%d)",
                MssgSFCode(h), static_cast<unsigned>(MssgXidWord(h)), E_NOENT);
        if ((dm & DEVMODE_REJECT3) == 0) HsmsSendError(cb, h, S9_ILLEGAL_DATA);
        rec->rtn = E_FAULT;
        const int q = ContPutRecvRecord(cb, rec);
        if (q < 0) LogHandlerError(cb, q, h.stype);
        if ((dm & DEVMODE_REJECT3) != 0) reject = HSMS_REJECT_NOT_OPEN;
    } else if (h.stype == 8 || h.stype > HSMS_SEPARATE_REQ) {
        r = E_INVAL;
        reject = HSMS_REJECT_STYPE;
    } else {
        cb.xeps1.store(410 + h.stype);
        r = HsmsRecvMessage(cb, rec, reject);
        if (r == 0 && h.stype == HSMS_DATA && HsmsKey(cb.cfg.LINKINT) > 0 && (dm & DEVMODE_DATALINK) != 0)
            cb.linkTestTime.store(HsmsNowMs());
    }
    if (r < 0) LogHandlerError(cb, r, h.stype);
    if (reject != 0 && (dm & DEVMODE_NOREJECT) == 0) HsmsSendReject(cb, h, reject);
    return r == 1 ? 1 : 0;
}

// "RecvHSMSProc": reads one connection until it ends (0) or fexit (1).
int RecvProc(ContControlBlock& cb, const HsmsConnPtr& conn) {
    const int xmsgsize = ContBodyMax(cb.cfg.XMSGSIZE > 0 ? cb.cfg.XMSGSIZE : HSMS_DEFAULT_XMSGSIZE);
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, xmsgsize + CONT_REC_BUF) < 0) {
        ContLogError(cb, "[ERROR] RecvHSMS: Memory allocate (%d.%d) on %d,%d,%d", E_NOMEM, ENOMEM,
                     cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
        EndConnection(cb, conn, 0, 0, 0);
        return 0;
    }
    cb.tsrcv.store(0);
    FrameContext ctx{&cb, conn->peer, conn->port, conn->fd};
    int seen = -1;
    std::int64_t t7at = 0;
    while (!Exiting(cb)) {
        if (conn->closed.load() || conn->endClaimed.load()) return 0;
        cb.xeps1.store(300);
        const int state = cb.xstat.load();
        const bool waiting =
            state == SESSION_CONNECTED || state == SESSION_SELECTING || state == SESSION_DESELECTING;
        if (state != seen) {
            seen = state;
            const int t7 = HsmsKey(cb.cfg.T7);
            t7at = waiting && t7 >= 1 ? HsmsNowMs() + std::int64_t(t7) * 1000 : 0;
        }
        const int torecv = HsmsKey(cb.cfg.TORECV);
        if (torecv > 0 && cb.tsrcv.load() == 0) cb.tsrcv.store(HsmsNowMs() + std::int64_t(torecv) * 1000);

        const TcpFraming f = Framing(cb, ctx, &conn->closing);
        ContRecord* rec = buf.rec();
        MessageHeader h{};
        int cut = 0;
        cb.xeps1.store(310);
        const int n = TCPRead(conn->net, f, h, std::span<std::uint8_t>(buf.data(), std::size_t(xmsgsize)),
                              -1000, &cut, "RecvHSMSProc", __LINE__);
        if (conn->closed.load() || conn->endClaimed.load()) return 0;
        cb.xerr1.store(cut);
        if (cb.user != nullptr) cb.user->xerr1.store(cut);
        if (n == E_T8TIMEDOUT) {
            EndConnection(cb, conn, CQ_EV_T8, TRACE_T8TIMEOUT, E_T8TIMEDOUT);
            return 0;
        }
        if (n == E_NOMSSGTO) {
            if (Exiting(cb)) break;
            // A state that changed during the read starts its own pass (and T7 deadline).
            if (cb.xstat.load() != seen) continue;
            const std::int64_t now = HsmsNowMs();
            if (waiting) {
                if (t7at != 0 && now >= t7at) {
                    EndConnection(cb, conn, CQ_EV_T7, TRACE_T7TIMEOUT, E_T7TIMEDOUT);
                    return 0;
                }
            } else if (torecv > 0 && cb.tsrcv.load() != 0 && now >= cb.tsrcv.load()) {
                EndConnection(cb, conn, CQ_EV_NOMSSG, TRACE_NOMSSG_TO, E_NOMSSGTO);
                return 0;
            }
            continue;
        }
        if (n < 0) {
            // The connection failed: closed or reset by the peer, a length below 10, a broken read.
            EndConnection(cb, conn, 0, 0, 0);
            return 0;
        }
        cb.tsrcv.store(0);
        std::memset(rec, 0, CONT_REC_HEAD);
        rec->req = CQ_EV_MESSAGE;
        rec->len = n;
        rec->header = h;
        if (HandleMessage(cb, conn, rec) == 1) {
            EndConnection(cb, conn, 0, 0, 0);
            return 0;
        }
    }
    return 1;
}

// ---- passive mode --------------------------------------------------------------------------------

struct ConnArgument {
    ContControlBlock* cb;
    HsmsConnPtr conn;
};

// "ZQSCThreadRecvHSMS": the receive loop of one accepted connection.
void ConnectionThread(void* argument) {
    std::unique_ptr<ConnArgument> a(static_cast<ConnArgument*>(argument));
    ContControlBlock& cb = *a->cb;
    RecvProc(cb, a->conn);
    if (Exiting(cb)) HsmsShutdown(cb, a->conn);
    cb.line->reading.store(0);
    HsmsNotify(cb);
}

// A connection that is not taken: answered for T7 seconds on its own socket ("CancelConnect").
void CancelConnect(ContControlBlock& cb, HsmsTurnAway& ta) {
    const int t7 = HsmsKey(cb.cfg.T7);
    const std::int64_t deadline = HsmsNowMs() + std::int64_t(t7 > 0 ? t7 : 0) * 1000;
    FrameContext ctx{&cb, ta.peer, ta.port, ta.fd};
    std::vector<std::uint8_t> body(1024);
    while (!Exiting(cb)) {
        const std::int64_t left = deadline - HsmsNowMs();
        if (left <= 0) break;
        const TcpFraming f = Framing(cb, ctx, &ta.closing);
        MessageHeader h{};
        const int n = TCPRead(ta.net, f, h, std::span<std::uint8_t>(body),
                              -static_cast<int>(std::min<std::int64_t>(left, 1000)), nullptr, "CancelConnect",
                              __LINE__);
        if (n == E_NOMSSGTO) continue;
        if (n < 0) break;
        if (h.ptype == 0 && h.stype == HSMS_SEPARATE_REQ) break;
        MessageHeader out{};
        out.devid = h.devid;
        out.srcid = h.srcid;
        out.xid = h.xid;
        if (h.ptype == 0 && h.stype == HSMS_SELECT_REQ) {
            out.function = 3;  // connection exhausted
            out.stype = HSMS_SELECT_RSP;
        } else {
            if ((HsmsKey(cb.cfg.DEVMODE) & DEVMODE_NOREJECT) != 0) continue;
            out.stream = h.stype;
            out.function = 4;  // not selected
            out.stype = HSMS_REJECT_REQ;
        }
        if (TCPWrite(ta.net, f, out, {}, nullptr, "CancelConnect", __LINE__) < 0) break;
    }
}

void TurnAwayThread(void* argument) {
    std::shared_ptr<HsmsTurnAway> ta = std::move(*static_cast<std::shared_ptr<HsmsTurnAway>*>(argument));
    delete static_cast<std::shared_ptr<HsmsTurnAway>*>(argument);
    ContControlBlock& cb = *ta->cb;
    CancelConnect(cb, *ta);
    ta->closing.store(1);
    ta->net.Stop();
    Status(cb, TRACE_SHUTDOWN, ta->peer, ta->port, ta->fd, 0, __LINE__);
    ta->done.store(true);
}

void CloseAtOnce(ContControlBlock& cb, NetConn& nc) {
    const int fd = nc.socket;
    NetClose(nc);
    Status(cb, TRACE_SHUTDOWN, nc.peer, nc.port, fd, 0, __LINE__);
}

// Starts a turn-away thread in a free slot; without one the connection is closed at once.
void TurnAway(ContControlBlock& cb, NetConn& nc) {
    ContLineState& st = *cb.line;
    std::shared_ptr<HsmsTurnAway> ta;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        for (int k = 0; k < HSMS_TURNAWAY_SLOTS && !ta; ++k) {
            const int i = (st.nextSlot + k) % HSMS_TURNAWAY_SLOTS;
            if (st.slot[i] && !st.slot[i]->done.load()) continue;
            ta = std::make_shared<HsmsTurnAway>();
            ta->cb = &cb;
            ta->slot = i;
            st.slot[i] = ta;
            st.nextSlot = (i + 1) % HSMS_TURNAWAY_SLOTS;
        }
    }
    if (!ta) {
        CloseAtOnce(cb, nc);
        return;
    }
    StrCopyField(ta->peer, nc.peer);
    ta->port = nc.port;
    ta->fd = nc.socket;
    ta->net.Attach(nc);
    auto* argument = new std::shared_ptr<HsmsTurnAway>(ta);
    char param[24];
    std::snprintf(param, sizeof param, "%016llx", Addr(ta.get()));
    const int rc = ContThreadStart(cb, "ZQSCThreadRecvHSMSCancelConnect", TurnAwayThread, argument);
    ContLog(cb, 1, "CT", "  For accept cancel [ZQSCThreadRecvHSMSCancelConnect(%d:%s)] .. (%d.%ld)", ta->slot,
            param, rc, 0L);
    if (rc != 0) {
        delete argument;
        ta->net.Stop();
        Status(cb, TRACE_SHUTDOWN, ta->peer, ta->port, ta->fd, 0, __LINE__);
        ta->done.store(true);
    }
}

// A new connection becomes the controller's current one (passive: accepted; active: connected).
HsmsConnPtr Install(ContControlBlock& cb, NetConn& nc) {
    ContLineState& st = *cb.line;
    const int sm = SecsMode(cb);
    if ((sm & SECSMODE_KEEPSET) != 0) NetKeepAlive(nc, (sm & SECSMODE_KEEPVAL) != 0 ? 1 : 0);
    auto conn = std::make_shared<HsmsConn>();
    StrCopyField(conn->peer, nc.peer);
    conn->port = nc.port;
    conn->fd = nc.socket;
    conn->net.Attach(nc);
    HsmsTXClear(cb);
    cb.linkTestTime.store(0);
    SetPeer(cb, conn->peer);
    cb.lineFd.store(conn->fd);
    cb.fshut.store(0);
    st.reading.store(1);
    // State 1 and its event come before the connection is current: from then on its reader may find
    // it closed and report its end (state 0, 99), which must never be overtaken by the connect.
    HsmsSetAll(cb, SESSION_CONNECTED);
    PutEvent(cb, CQ_EV_CONNECTED);
    {
        std::lock_guard<std::mutex> lock(st.mu);
        conn->gen = ++st.gen;
        st.cur = conn;
    }
    HsmsPublishLine(cb);
    HsmsNotify(cb);
    return conn;
}

// Takes an accepted connection for controller c: its connection thread reads it.
void Take(ContControlBlock& c, NetConn& nc) {
    if (!WaitIdle(c, kIdleWaitMs)) {
        CloseAtOnce(c, nc);
        return;
    }
    const HsmsConnPtr conn = Install(c, nc);
    auto* argument = new ConnArgument{&c, conn};
    char param[24];
    std::snprintf(param, sizeof param, "%016llx", Addr(&c));
    const int rc = ContThreadStart(c, "ZQSCThreadRecvHSMS", ConnectionThread, argument);
    ContLog(c, 1, "CT", "  For accepted [ZQSCThreadRecvHSMS(%s)] .. (%d.%ld)", param, rc, 0L);
    if (rc != 0) {
        delete argument;
        c.line->reading.store(0);
        EndConnection(c, conn, 0, 0, 0);
    }
    HsmsNotify(c);
}

// SECSMODE_REPLACE: the current connection ends (99) and the new one is taken.
void Replace(ContControlBlock& c, NetConn& nc) {
    ContWaitExit(c, HsmsKey(c.cfg.INTER1));
    const HsmsConnPtr old = HsmsCurrent(c);
    if (old && HsmsClaimEnd(*old)) {
        PutEvent(c, CQ_EV_DISCONNECTED);
        HsmsShutdown(c, old);
    }
    if (Exiting(c) || !WaitDisconnected(c, kIdleWaitMs)) {
        CloseAtOnce(c, nc);
        return;
    }
    Take(c, nc);
}

// ---- process-wide listening-port table (SECSMODE_SHAREPORT) --------------------------------------

struct PortEntry {
    bool used = false;
    bool owner = false;  // this entry's controller listens for the port
    int port = 0;
    ContControlBlock* cb = nullptr;
};

std::mutex& PortMutex() {
    static std::mutex m;
    return m;
}
PortEntry g_ports[kPortEntries];

// Whether another entry of the port listens (PortMutex held).
bool PortOwned(int port, int self) {
    for (int i = 0; i < kPortEntries; ++i)
        if (i != self && g_ports[i].used && g_ports[i].owner && g_ports[i].port == port) return true;
    return false;
}

// Chooses the controller that takes a new connection and hands it over.
void Dispatch(ContControlBlock& cb, NetConn& nc, bool shared) {
    // A session whose connection is already ending (its 99 reported, its close under way) is free in
    // a moment: a peer that reconnects at once is not turned away for that.
    if (cb.xstat.load() > SESSION_NOT_CONNECTED && Ending(cb)) WaitDisconnected(cb, kIdleWaitMs);
    std::unique_lock<std::mutex> ports;
    if (shared) ports = std::unique_lock<std::mutex>(PortMutex());
    ContControlBlock* chosen = &cb;
    bool noFree = false;
    if (cb.xstat.load() > SESSION_NOT_CONNECTED && shared) {
        chosen = nullptr;
        for (const PortEntry& e : g_ports)
            if (e.used && e.cb != &cb && e.port == cb.cfg.PORT &&
                e.cb->xstat.load() == SESSION_NOT_CONNECTED && !Exiting(*e.cb)) {
                chosen = e.cb;
                break;
            }
        if (chosen == nullptr) {
            chosen = &cb;
            noFree = true;
        }
    }
    if (chosen->xstat.load() == SESSION_NOT_CONNECTED) {
        // The chosen controller's entry stays in the table (and its threads unjoined) while the port
        // lock is held, so its connection thread is known to it before it can close.
        Take(*chosen, nc);
        return;
    }
    if (ports.owns_lock()) ports.unlock();
    const int sm = SecsMode(cb);
    if ((sm & SECSMODE_REPLACE) != 0 && !(shared && noFree))
        Replace(*chosen, nc);
    else if ((sm & SECSMODE_TURNAWAY) != 0)
        TurnAway(cb, nc);
    else
        CloseAtOnce(cb, nc);
}

int AcceptLoop(ContControlBlock& cb, std::span<NetListener> lis, bool shared) {
    while (!Exiting(cb)) {
        cb.xeps1.store(220);
        NetConn nc;
        const int rc = NetAccept(lis, 1000, nc);
        if (rc == 1) continue;
        if (rc < 0) {
            if (Exiting(cb)) break;
            ContLogError(cb, "[ERROR] RecvHSMS: Accept (%d,%d) on %d,%d,%d", rc, errno, cb.xeps0.load(),
                         cb.xeps1.load(), cb.xeps2.load());
            PutEvent(cb, CQ_EV_MESSAGE, rc);
            return rc;
        }
        Status(cb, TRACE_ACCEPT, nc.peer, nc.port, nc.socket, 0, __LINE__);
        ContLinkNote(cb, CONT_LINK_ACCEPT, nc.peer, nc.port, 0);
        Dispatch(cb, nc, shared);
    }
    return 0;
}

// "RecvHSMS", passive: listen (or leave the port to its owner), accept, and at the end close.
int RecvPassive(ContControlBlock& cb) {
    ContLineState& st = *cb.line;
    const int sm = SecsMode(cb);
    const bool shared = (sm & SECSMODE_SHAREPORT) != 0;
    const int port = cb.cfg.PORT;
    int entry = -1;
    if (shared) {
        std::lock_guard<std::mutex> lock(PortMutex());
        for (int i = 0; i < kPortEntries && entry < 0; ++i)
            if (!g_ports[i].used) {
                g_ports[i] = PortEntry{true, false, port, &cb};
                entry = i;
            }
        if (entry < 0) {
            ContLogError(cb, "[ERROR] RecvHSMS: Port table full (%d,%d) on %d,%d,%d", E_NOSPC, 0,
                         cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
            PutEvent(cb, CQ_EV_MESSAGE, E_NOSPC);
            return E_NOSPC;
        }
    }
    auto owned = [&] {
        if (!shared) return false;
        std::lock_guard<std::mutex> lock(PortMutex());
        return PortOwned(port, entry);
    };

    int result = 0;
    NetListener lis[1];
    bool listening = false;
    while (!Exiting(cb) && !listening && result == 0) {
        cb.xeps1.store(200);
        if (owned()) {
            // Another controller of the process listens: connections reach this one through it.
            ContWaitExit(cb, 1000);
            continue;
        }
        const std::int64_t first = HsmsNowMs();
        for (;;) {
            const int flags = ((sm & SECSMODE_IPV6) != 0 ? NET_F_IPV6 : NET_F_IPV4) |
                              ((sm & SECSMODE_REUSE) != 0 ? NET_F_REUSEADDR : 0);
            int rc;
            {
                std::unique_lock<std::mutex> lock;
                if (shared) lock = std::unique_lock<std::mutex>(PortMutex());
                rc = shared && PortOwned(port, entry)
                         ? 1
                         : NetListen(lis, flags, nullptr, NET_LISTEN_BACKLOG, std::span<const int>(&port, 1));
                if (rc == 0 && shared) g_ports[entry].owner = true;
            }
            if (rc == 1) break;  // another controller took the port meanwhile
            if (rc == 0) {
                std::lock_guard<std::mutex> lock(st.mu);
                st.listenFd = lis[0].socket;
            }
            HsmsPublishLine(cb);
            Status(cb, TRACE_INITIALIZE, "", rc == 0 ? lis[0].port : port, rc == 0 ? lis[0].socket : 0, rc,
                   __LINE__);
            ContLinkNote(cb, CONT_LINK_LISTEN, "", rc == 0 ? lis[0].port : port, rc);
            if (rc == 0) {
                listening = true;
                break;
            }
            const int t7 = HsmsKey(cb.cfg.T7);
            if (t7 < 1 || HsmsNowMs() - first >= std::int64_t(t7) * 1000) {
                ContLogError(cb, "[ERROR] RecvHSMS: Listen (%d,%d) on %d,%d,%d", rc, 0, cb.xeps0.load(),
                             cb.xeps1.load(), cb.xeps2.load());
                PutEvent(cb, CQ_EV_MESSAGE, rc);
                result = rc;
                break;
            }
            if (ContWaitExit(cb, 1000)) break;
        }
    }

    if (listening) {
        result = AcceptLoop(cb, lis, shared);
        const int fd = lis[0].socket;
        const int lport = lis[0].port;
        {
            // Closed under the lock that a wake-up takes, so it never shuts down a reused number.
            std::lock_guard<std::mutex> lock(st.mu);
            st.listenFd = -1;
            NetCloseListeners(lis);
        }
        Status(cb, TRACE_TERMINATE, "", lport, fd, 0, __LINE__);
        HsmsPublishLine(cb);
    }

    // The end: the connection, the turn-away threads, the port entry.
    HsmsShutdown(cb, HsmsCurrent(cb));
    WakeLine(cb);
    if (shared) {
        std::lock_guard<std::mutex> lock(PortMutex());
        g_ports[entry] = PortEntry{};
    }
    return result;
}

// ---- active mode ---------------------------------------------------------------------------------

// "RecvHSMS", active: reads each connection the send thread makes.
int RecvActive(ContControlBlock& cb) {
    ContLineState& st = *cb.line;
    std::uint32_t seen = 0;
    while (!Exiting(cb)) {
        cb.xeps1.store(250);
        HsmsConnPtr conn;
        {
            std::unique_lock<std::mutex> lock(st.mu);
            st.cv.wait_for(lock, std::chrono::milliseconds(1000),
                           [&] { return Exiting(cb) || (st.cur && st.cur->gen != seen); });
            if (Exiting(cb)) break;
            if (!st.cur || st.cur->gen == seen) continue;
            conn = st.cur;
            seen = conn->gen;
        }
        const int r = RecvProc(cb, conn);
        if (Exiting(cb)) HsmsShutdown(cb, conn);
        st.reading.store(0);
        HsmsNotify(cb);
        if (r == 1) break;
    }
    HsmsShutdown(cb, HsmsCurrent(cb));
    return 0;
}

// "SendHSMSConnect" (request 91).
int Connect(ContControlBlock& cb) {
    const int sm = SecsMode(cb);
    if ((sm & SECSMODE_ACTIVE) == 0) return E_INVAL;
    if (cb.xstat.load() != SESSION_NOT_CONNECTED) {
        // A connection whose end is already being reported closes at once: wait for it.
        if (!Ending(cb) || !WaitDisconnected(cb, kIdleWaitMs)) return E_ILSEQ;
    }
    if (!WaitIdle(cb, kIdleWaitMs)) return E_ILSEQ;
    cb.xeps2.store(910);
    cb.fshut.store(0);
    const std::string host = cb.cfg.HOST;
    const int port = cb.cfg.PORT;
    const int t5 = HsmsKey(cb.cfg.T5);
    const int perTry = t5 >= 1 ? std::min(t5 * 1000, 3000) : 1000;
    const std::int64_t deadline = HsmsNowMs() + std::int64_t(t5 > 0 ? t5 : 0) * 1000;
    const int flags = (sm & SECSMODE_IPV6) != 0 ? NET_F_IPV6 : NET_F_IPV4;
    NetConn nc;
    int rc;
    for (;;) {
        nc = NetConn{};
        rc = NetSocket(nc, flags, host.c_str());
        if (rc == 0) rc = NetConnect(nc, flags, host.c_str(), port, perTry);
        Status(cb, TRACE_CONNECT, host.c_str(), port, nc.socket, rc, __LINE__);
        ContLinkNote(cb, CONT_LINK_CONNECT, host.c_str(), port, rc);
        if (rc == 0) break;
        if (nc.socket >= 0) NetClose(nc);
        if (HsmsNowMs() >= deadline) break;
        if (ContWaitExit(cb, 1000) || cb.fshut.load() != 0) break;
    }
    if (rc != 0) {
        Status(cb, TRACE_CONN_ERR, host.c_str(), port, 0, E_CONN_ERR, __LINE__);
        return E_CONN_ERR;
    }
    StrCopyField(nc.peer, host);
    Install(cb, nc);
    HsmsNotify(cb);
    return 0;
}

bool Hsms(const ContControlBlock& cb) {
    return (SecsMode(cb) & SECSMODE_HSMS) != 0;
}

}  // namespace

// ---- common --------------------------------------------------------------------------------------

const char* HsmsRecvErrorText(int code) {
    switch (code) {
        case E_INVAL:
            return "Invalid S-Type code       ";
        case E_ILSEQ:
            return "Illegal receive sequence  ";
        case E_NODEV:
            return "Undefined device id       ";
        case E_2BIG:
            return "Received message too large";
        default:
            return "Internal receive queue put";
    }
}

HsmsConnPtr HsmsCurrent(ContControlBlock& cb) {
    ContLineState& st = *cb.line;
    std::lock_guard<std::mutex> lock(st.mu);
    return st.cur;
}

bool HsmsClaimEnd(HsmsConn& conn) {
    return !conn.endClaimed.exchange(true);
}

void HsmsShutdown(ContControlBlock& cb, const HsmsConnPtr& conn) {
    if (!conn) return;
    ContLineState& st = *cb.line;
    {
        LockHold hold(cb.lockLine);
        if (conn->closed.exchange(true)) return;
        conn->endClaimed.store(true);
        conn->closing.store(1);
        cb.fshut.store(1);
        conn->net.Stop();
        bool current;
        {
            std::lock_guard<std::mutex> lock(st.mu);
            current = st.cur == conn;
            if (current) st.cur.reset();
        }
        if (current) HsmsSetAll(cb, SESSION_NOT_CONNECTED);
        Status(cb, TRACE_SHUTDOWN, conn->peer, conn->port, conn->fd, 0, __LINE__);
        if (current) HsmsClearReport(cb);
    }
    HsmsPublishLine(cb);
    HsmsNotify(cb);
}

int HsmsWrite(ContControlBlock& cb, const HsmsConnPtr& conn, const MessageHeader& h, const std::uint8_t* body,
              int length, const TcpSendOptions* options, int sourceLine) {
    FrameContext ctx{&cb, conn ? conn->peer : "", conn ? conn->port : 0, conn ? conn->fd : -1};
    if (!conn) {
        FrameTrace(&ctx, TRACE_SEND, &h, nullptr, E_BADF, kSource, sourceLine);
        return E_BADF;
    }
    const TcpFraming f = Framing(cb, ctx, &conn->closing);
    const std::span<const std::uint8_t> data(body, body != nullptr && length > 0 ? std::size_t(length) : 0);
    return TCPWrite(conn->net, f, h, data, options, kSource, sourceLine);
}

void HsmsTrace(ContControlBlock& cb, const HsmsConn* conn, int kind, const MessageHeader* h,
               const std::uint8_t* body, int lengthOrCode, int sourceLine) {
    FrameContext ctx{&cb, conn != nullptr ? conn->peer : "", conn != nullptr ? conn->port : 0,
                     conn != nullptr ? conn->fd : -1};
    FrameTrace(&ctx, kind, h, body, lengthOrCode, kSource, sourceLine);
}

void HsmsNotify(ContControlBlock& cb) {
    ContLineState& st = *cb.line;
    { std::lock_guard<std::mutex> lock(st.mu); }
    st.cv.notify_all();
}

void HsmsPublishLine(ContControlBlock& cb) {
    if (cb.user == nullptr || cb.secs) return;  // a SECS-I line publishes its own descriptors
    ContLineState& st = *cb.line;
    int listenFd, connFd;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        listenFd = st.listenFd;
        connFd = st.cur ? st.cur->fd : -1;
    }
    cb.user->listenFd.store(listenFd);
    cb.user->connFd.store(connFd);
}

// ---- line hooks ----------------------------------------------------------------------------------

int ContLineOpen(ContControlBlock& cb) {
    try {
        cb.line = std::make_shared<ContLineState>();
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    // Message names of the trace (TRCTTYPE 0x80) come from the controller's definition table; set
    // while no other thread traces yet.
    cb.trace.nameLookup = TraceNameFromTable;
    cb.trace.nameArgument = &cb.md;
    return Hsms(cb) ? 0 : ContSecsOpen(cb);
}

void ContLineClose(ContControlBlock& cb) {
    cb.trace.nameLookup = nullptr;
    cb.trace.nameArgument = nullptr;
    ContSecsClose(cb);
    cb.line.reset();
}

int ContLineRecv(ContControlBlock& cb) {
    if (!Hsms(cb)) return ContSecsRecv(cb);
    cb.xeps1.store(100);
    return (SecsMode(cb) & SECSMODE_ACTIVE) != 0 ? RecvActive(cb) : RecvPassive(cb);
}

int ContLineRequest(ContControlBlock& cb, ContRecord* rec, int recLength) {
    if (!Hsms(cb)) return ContSecsRequest(cb, rec, recLength);
    if (rec->req == CQ_CONNECT) return Connect(cb);
    const HsmsConnPtr conn = HsmsCurrent(cb);
    int r = HsmsSendRequest(cb, conn, rec, recLength);
    if (r == 1) {
        // The send thread reports this end (99) and closes the connection at the end of its procedure;
        // when the reading side already reports it, the request simply succeeded.
        if (conn && HsmsClaimEnd(*conn)) {
            std::lock_guard<std::mutex> lock(cb.line->mu);
            cb.line->pending = conn;
        } else {
            r = 0;
        }
    }
    return r;
}

int ContLineSendData(ContControlBlock& cb, ContRecord* rec, const std::uint8_t* body) {
    // A data message never ends the connection from the sending side (no result 1).
    return HsmsSendData(cb, HsmsCurrent(cb), rec, body);
}

void ContLineEnd(ContControlBlock& cb, int result) {
    if (!Hsms(cb)) {
        ContSecsEnd(cb, result);
        return;
    }
    ContLineState& st = *cb.line;
    HsmsConnPtr pending;
    {
        std::lock_guard<std::mutex> lock(st.mu);
        pending = std::move(st.pending);
    }
    if (pending) HsmsShutdown(cb, pending);
    if (result != 0 || Exiting(cb)) {
        HsmsShutdown(cb, HsmsCurrent(cb));
        WakeLine(cb);
    }
}
