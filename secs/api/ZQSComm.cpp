// ZQSComm: the communication API — open and close with the terminate handshake, the controller as a
// thread or as the program zqsc, the receive-callback and send-result threads, the session-state
// bookkeeping and the handle table with the handle forms. Sending and receiving are in
// ZQSCommSend.cpp, the state and information queries in ZQSCommInfo.cpp; the helpers they share are
// declared in ZQSCommIn.h.
//
// Threads: see ZQSComm.h. The callback threads wait on their queues (QRecvWait, INTER0 ms at a time)
// and are woken at once by CommClose (QWake). The controller's liveness is checked whenever such a
// wait runs out empty.
//
// Errors: every result passes CommNormalize; failures are kept in xerr (an empty receive queue is not
// a failure). Validated input: record lengths against the bytes delivered, handles against the table.
#include "ZQSComm.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "ZQSCommErr.h"
#include "ZQSCommIn.h"
#include "ZQWHandle.h"
#include "ZQWProcess.h"
#include "ZQWResult.h"
#include "ZQWSystem.h"
#include "ZQWTime.h"

extern char** environ;

namespace commi {

thread_local const CommControlBlock* tInlineBlock = nullptr;  // the block whose callback runs inline here

constexpr int kStartWaitMs = 5000;   // longest wait for the controller's start report
constexpr int kCloseWaitMs = 10000;  // longest wait for the terminate reply
constexpr int kChildExitMs = 2000;   // after the reply: longest wait for zqsc to exit by itself
constexpr int kChildTermMs = 1000;   // after SIGTERM
constexpr const char* kReadyEnv = "ZQSC_READY_FD";

// ---- small helpers ----------------------------------------------------------------------------------

unsigned long long Addr(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

bool IsOpen(const CommControlBlock& cb) {
    return cb.mark.load() == LIB_OPEN_MARK;
}

// SECSMODE and DEVMODE may change by a re-read while other threads run: read them with ContKey.
int SecsMode(const CommControlBlock& cb) {
    return ContKey(cb.cfg.SECSMODE);
}

bool Hsms(const CommControlBlock& cb) {
    return (SecsMode(cb) & SECSMODE_HSMS) != 0;
}

bool PerDevice(const CommControlBlock& cb) {
    return Hsms(cb) && (SecsMode(cb) & SECSMODE_PERDEV) != 0;
}

// The controller writes xstat and devst of this block itself.
bool Mirrored(const CommControlBlock& cb) {
    return Hsms(cb) && (cb.omode & COMM_OPEN_MIRROR) != 0 && cb.xmode == COMM_XMODE_THREAD;
}

int StateOf(const CommControlBlock& cb) {
    return Mirrored(cb) ? cb.user.xstat.load() : cb.xstat.load();
}

int DevState(CommControlBlock& cb, std::size_t i) {
    return i < cb.cfg.devst.size() ? std::atomic_ref<std::uint8_t>(cb.cfg.devst[i]).load() : 0;
}

void SetDevStateAt(CommControlBlock& cb, std::size_t i, int s) {
    if (i < cb.cfg.devst.size())
        std::atomic_ref<std::uint8_t>(cb.cfg.devst[i]).store(static_cast<std::uint8_t>(s));
}

int Normal(CommControlBlock& cb, int code) {
    code = CommNormalize(code);
    if (code < 0 && code != E_NODATA) cb.xerr.store(code);
    return code;
}

const char* LineEnd(const CommControlBlock& cb) {
    return (cb.cfg.TRCUATTR & LOG_L_CRLF) != 0 ? "\r\n" : "\n";
}

// A diagnostic line of the application trace under the operation's name.
void CommLog(CommControlBlock& cb, const char* name, int level, const char* tag, const char* format, ...) {
    if (!cb.trcuOpen || (cb.user.acbuo.load() & UCW_QUIET) != 0) return;
    va_list args;
    va_start(args, format);
    LogWriteV("ZQSComm", 0, name, cb.trcu, 0, level, tag, format, args);
    va_end(args);
}

void CommLogText(CommControlBlock& cb, const char* name, int level, const char* tag,
                 const std::string& text) {
    if (!cb.trcuOpen || (cb.user.acbuo.load() & UCW_QUIET) != 0) return;
    LogWriteText("ZQSComm", 0, name, cb.trcu, LOG_W_VERBATIM, level, tag, text);
}

bool OnCallbackThread(const CommControlBlock& cb) {
    const auto self = static_cast<unsigned long>(pthread_self());
    if (tInlineBlock == &cb) return true;
    return (cb.thrRecv.running && cb.thrRecv.id == self) || (cb.thrSend.running && cb.thrSend.id == self);
}

// ---- definitions ------------------------------------------------------------------------------------

MDTable* BlockTable(CommControlBlock* cb) {
    return cb != nullptr && cb->md.op == MD_OPEN_MARK ? &cb->md : nullptr;
}

void DefinitionTrace(CommControlBlock* cb, const char* tag, const char* line) {
    if (cb != nullptr) CommLog(*cb, "MDMssg", 3, tag != nullptr ? tag : "MD", "%s", line);
}

void LoadDefinitions(CommControlBlock& cb) {
    static std::once_flag hooks;
    std::call_once(hooks, [] {
        MDSetBlockTableHook(BlockTable);
        MDMssgSetTraceSink(DefinitionTrace);
    });
    MDLoadConfig lc = MDConfigFromLib(cb.cfg, &cb);
    const int syntax = (cb.cfg.TRCTTYPE & TRCTTYPE_MDSYNTAX) == TRCTTYPE_MDCSV ? MD_OPT_CSV : 0;
    MDMssgLoad(&cb.md, syntax | ((cb.omode & COMM_OPEN_MDLOCK) != 0 ? MD_OPT_LOCK : 0), &lc, nullptr);
}

// ---- session-state bookkeeping (stateMutex held) ----------------------------------------------------

void StatusLine(CommControlBlock& cb) {
    const int x = StateOf(cb);
    const int old = cb.sstat.load();
    const bool gs = PerDevice(cb);
    int changed = 0;
    const int n = std::min<int>(cb.cfg.ndev, static_cast<int>(cb.cfg.devst.size()));
    if (gs && cb.cfg.devss.size() >= static_cast<std::size_t>(n))
        for (int i = 0; i < n; ++i)
            if (DevState(cb, std::size_t(i)) != cb.cfg.devss[std::size_t(i)]) ++changed;
    if (x == old && changed == 0) return;
    char text[512];
    int len = x != old ? std::snprintf(text, sizeof text, "Status change [%3d] xstat=%d->%d", -1, old, x)
                       : std::snprintf(text, sizeof text, "Status change [%3d] xstat=%d   ", changed, x);
    if (gs && cb.cfg.devss.size() >= static_cast<std::size_t>(n)) {
        len += std::snprintf(text + len, sizeof text - std::size_t(len), "  devst=");
        for (int i = 0; i < n && len < 225; ++i) {
            const int now = DevState(cb, std::size_t(i));
            const int before = cb.cfg.devss[std::size_t(i)];
            const unsigned id = static_cast<std::uint16_t>(cb.cfg.devid[std::size_t(i)]);
            len += now == before ? std::snprintf(text + len, sizeof text - std::size_t(len), "%s0x%04x:%d",
                                                 i > 0 ? ", " : "", id, now)
                                 : std::snprintf(text + len, sizeof text - std::size_t(len),
                                                 "%s0x%04x:%d->%d", i > 0 ? ", " : "", id, before, now);
            if (len >= static_cast<int>(sizeof text)) len = sizeof text - 1;
        }
        for (int i = 0; i < n; ++i)
            cb.cfg.devss[std::size_t(i)] = static_cast<std::uint8_t>(DevState(cb, std::size_t(i)));
    }
    cb.sstat.store(x);
    CommLog(cb, "CommHSMSPrintDStat", 2, "CT", "%s", text);
}

void SetWhole(CommControlBlock& cb, int s) {
    if (!Mirrored(cb)) {
        for (std::size_t i = 0; i < cb.cfg.devst.size(); ++i) SetDevStateAt(cb, i, s);
        cb.xstat.store(s);
    }
    cb.ustat.store(s);
    if (s == 0) std::fill(cb.cfg.devss.begin(), cb.cfg.devss.end(), 0);
    StatusLine(cb);
}

void SetDevice(CommControlBlock& cb, int devid, int s) {
    if (!PerDevice(cb)) {
        SetWhole(cb, s);
        return;
    }
    if (!Mirrored(cb)) {
        const int idx = LibFindDevice(cb.cfg, devid);
        if (idx >= 0) SetDevStateAt(cb, std::size_t(idx), s);
        bool any3 = false, any2 = false, any0 = false;
        for (int i = 0; i < cb.cfg.ndev; ++i) {
            const int d = DevState(cb, std::size_t(i));
            any3 |= d == SESSION_SELECTED;
            any2 |= d == SESSION_SELECTING;
            any0 |= d == SESSION_NOT_CONNECTED;
        }
        if (any3)
            cb.xstat.store(SESSION_SELECTED);
        else if (any2)
            cb.xstat.store(SESSION_SELECTING);
        else if (!any0)
            cb.xstat.store(SESSION_CONNECTED);
        else if (s > SESSION_NOT_CONNECTED)
            cb.xstat.store(s);
    }
    cb.ustat.store(s);
    StatusLine(cb);
}

void EndDevice(CommControlBlock& cb, int devid) {
    if (PerDevice(cb) && (SecsMode(cb) & SECSMODE_SEPEND) == 0) {
        SetDevice(cb, devid, SESSION_CONNECTED);
        for (int i = 0; i < cb.cfg.ndev; ++i) {
            const int d = DevState(cb, std::size_t(i));
            if (d == 2 || d == 3) return;
        }
    }
    SetWhole(cb, SESSION_NOT_CONNECTED);
}

// State update from an event received (CommRecv).
void EventState(CommControlBlock& cb, int req, int rtn, int devid) {
    std::lock_guard<std::mutex> lock(cb.stateMutex);
    switch (req) {
        case CQ_EV_DISCONNECTED:
            SetWhole(cb, SESSION_NOT_CONNECTED);
            break;
        case CQ_EV_DESELECTED:
            SetDevice(cb, devid, SESSION_CONNECTED);
            break;
        case CQ_EV_SEPARATED:
            if (!PerDevice(cb) || rtn == 1)
                SetWhole(cb, SESSION_NOT_CONNECTED);
            else
                EndDevice(cb, devid);
            break;
        case CQ_EV_SELECTED:
            SetDevice(cb, devid, SESSION_SELECTED);
            break;
        case CQ_EV_CONNECTED:
            if (StateOf(cb) == SESSION_NOT_CONNECTED) SetWhole(cb, SESSION_CONNECTED);
            break;
        default:
            break;
    }
}

// State update after the result of a sent control request ("CommHSMSCheckSendResult").
void CheckSendResult(CommControlBlock& cb, int req, int rtn, int devid) {
    if (!Hsms(cb) || rtn < 0) return;
    const int kind = req >= 91 && req <= 99 ? req - 90 : (req >= 1 && req <= 9 ? req : 0);
    if (kind == 0) return;
    std::lock_guard<std::mutex> lock(cb.stateMutex);
    int addressed = StateOf(cb);
    if (PerDevice(cb)) {
        const int idx = LibFindDevice(cb.cfg, devid);
        if (idx >= 0) addressed = DevState(cb, std::size_t(idx));
    }
    if ((kind == 2 && addressed == 3) || (kind == 8 && addressed == 1)) return;
    CommLog(cb, "CommHSMSCheckSendResult", 4, "CT", "CommHSMSCheckSendResult req=%d rtn=%d dev=0x%04x", req,
            rtn, static_cast<unsigned>(static_cast<std::uint16_t>(devid)));
    switch (kind) {
        case 1:
            // A connect result can arrive after the session moved on (its Select already done): it
            // counts only while the link is still down, as the connect event does.
            if (StateOf(cb) == SESSION_NOT_CONNECTED) SetWhole(cb, SESSION_CONNECTED);
            break;
        case 2:
            SetDevice(cb, devid, SESSION_SELECTING);
            break;
        case 8:
            SetDevice(cb, devid, SESSION_DESELECTING);
            break;
        case 6:
            if (!PerDevice(cb) || rtn == 1)
                SetWhole(cb, SESSION_NOT_CONNECTED);
            else
                EndDevice(cb, devid);
            break;
        case 9:
            SetWhole(cb, SESSION_NOT_CONNECTED);
            break;
        default:
            break;
    }
}

// ---- the controller: thread or program ---------------------------------------------------------------

void ReadyReport(void* argument, int result) {
    auto* u = static_cast<ContUserBlock*>(argument);
    {
        std::lock_guard<std::mutex> lock(u->startMutex);
        u->start = result == 0 ? CONT_START_RUNNING : CONT_START_FAILED;
        u->startResult = result;
    }
    u->startCv.notify_all();
}

void ControllerThread(void* argument) {
    auto* cb = static_cast<CommControlBlock*>(argument);
    const int rc = ContMain(*cb->cont, cb->contArgs);
    cb->user.ended.store(1);
    if (cb->user.linkReport != nullptr) {
        ContLinkReport r;
        r.kind = CONT_LINK_ENDED;
        r.code = rc;
        cb->user.linkReport(cb->user.linkArgument, r);
    }
}

// Whether the controller has ended: its terminate reply was seen, its thread returned, or its
// program exited (the program is reaped here).
bool ControllerGone(CommControlBlock& cb) {
    if (cb.contGone.load() != 0) return true;
    if (cb.xmode == COMM_XMODE_THREAD && cb.user.ended.load() != 0) {
        cb.contGone.store(1);
    } else if (cb.xmode == COMM_XMODE_PROGRAM) {
        // No child yet means not started yet (or already stopped, which set contGone).
        std::lock_guard<std::mutex> lock(cb.childMutex);
        if (cb.child > 0) {
            int status = 0;
            const pid_t r = waitpid(cb.child, &status, WNOHANG);
            if (r == cb.child || (r < 0 && errno == ECHILD)) {
                cb.child = 0;
                cb.contGone.store(1);
            }
        }
    }
    return cb.contGone.load() != 0;
}

// Starts zqsc and waits for its start report. Returns 0 (started, or no report within the wait), its
// failure, or the system's error.
int StartProgram(CommControlBlock& cb) {
    const std::string program = CommFindProgram("zqsc");
    if (program.empty()) return E_NOENT;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return ZQWErrnoCode(errno);
    const std::string ini = LibIniPath(cb.cfg);
    const std::string section = cb.cfg.xsect;
    std::vector<std::string> env;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        if (std::strncmp(*e, kReadyEnv, std::strlen(kReadyEnv)) != 0 || (*e)[std::strlen(kReadyEnv)] != '=')
            env.emplace_back(*e);
    env.push_back(std::string(kReadyEnv) + "=" + std::to_string(fds[1]));
    std::vector<char*> envp;
    for (std::string& s : env) envp.push_back(s.data());
    envp.push_back(nullptr);
    std::string a0 = program, a1 = ini, a2 = section;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The same descriptor number: the write end stays open across the exec (its close-on-exec flag
    // is cleared in the child only).
    posix_spawn_file_actions_adddup2(&fa, fds[1], fds[1]);
    posix_spawnattr_t attr;
    ProcSpawnAttributes(&attr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, program.c_str(), &fa, &attr, argv, envp.data());
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
    close(fds[1]);
    if (rc != 0) {
        close(fds[0]);
        return ZQWErrnoCode(rc);
    }
    {
        std::lock_guard<std::mutex> lock(cb.childMutex);
        cb.child = pid;
        cb.readyFd = fds[0];
    }
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  For ZQS control program [%s %s %s]", program.c_str(), ini.c_str(),
            section.c_str());

    // The start report: 4 bytes, the controller's open result.
    std::int32_t result = 0;
    std::size_t got = 0;
    const std::int64_t deadline = TimeNowMs() + kStartWaitMs;
    while (got < sizeof result) {
        const std::int64_t left = deadline - TimeNowMs();
        if (left <= 0) return 0;  // no report in time: it runs on, requests wait in the queues
        pollfd p{fds[0], POLLIN, 0};
        const int pr = poll(&p, 1, static_cast<int>(left));
        if (pr < 0 && errno == EINTR) continue;
        if (pr <= 0) return 0;
        const ssize_t n = read(fds[0], reinterpret_cast<char*>(&result) + got, sizeof result - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return E_IO;  // ended without a report
        got += static_cast<std::size_t>(n);
    }
    return result;
}

// Ends the program: it exits by itself after its terminate reply; otherwise SIGTERM, then SIGKILL.
void StopProgram(CommControlBlock& cb, bool replied) {
    std::lock_guard<std::mutex> lock(cb.childMutex);
    auto waitHangUp = [&](int ms) {
        if (cb.readyFd < 0) return false;
        const std::int64_t deadline = TimeNowMs() + ms;
        char scrap[16];
        for (;;) {
            const std::int64_t left = deadline - TimeNowMs();
            if (left <= 0) return false;
            pollfd p{cb.readyFd, POLLIN, 0};
            const int pr = poll(&p, 1, static_cast<int>(left));
            if (pr < 0 && errno == EINTR) continue;
            if (pr <= 0) return false;
            const ssize_t n = read(cb.readyFd, scrap, sizeof scrap);
            if (n == 0) return true;  // every write end closed: the program is exiting
            if (n < 0 && errno != EINTR && errno != EAGAIN) return true;
        }
    };
    if (cb.child > 0) {
        int status = 0;
        if (waitpid(cb.child, &status, WNOHANG) == 0) {
            bool exiting = waitHangUp(replied ? kChildExitMs : 0);
            if (!exiting) {
                kill(cb.child, SIGTERM);
                exiting = waitHangUp(kChildTermMs);
                if (!exiting) kill(cb.child, SIGKILL);
            }
            while (waitpid(cb.child, &status, 0) < 0 && errno == EINTR) {
            }
        }
        cb.child = 0;
    }
    if (cb.readyFd >= 0) close(cb.readyFd);
    cb.readyFd = -1;
    cb.contGone.store(1);
}

// The watch of program mode. zqsc keeps the write end of its start pipe open for its life, so the read
// end tells its end at once, however it ended. Unless CommClose ends the watch first (it stops the
// program itself), the end counts as the controller's terminate reply: the child is reaped, the
// session is over (state 0), a record 127 goes on the receive and send-result queues for a callback,
// a polling CommRecv or a waiting CommSend (each sets fexit when it takes it), and the names of the
// shared sections go, this process being their last party now.
void ProgramWatchThread(void* argument) {
    auto& cb = *static_cast<CommControlBlock*>(argument);
    int fd;
    {
        std::lock_guard<std::mutex> lock(cb.childMutex);
        fd = cb.readyFd;
    }
    for (;;) {
        pollfd p[2] = {{fd, POLLIN, 0}, {cb.watchStop[0], POLLIN, 0}};
        const int pr = poll(p, 2, -1);
        if (pr < 0 && errno == EINTR) continue;
        if (pr < 0 || p[1].revents != 0) return;
        if (p[0].revents == 0) continue;
        char scrap[16];
        const ssize_t n = read(fd, scrap, sizeof scrap);
        if (n > 0 || (n < 0 && (errno == EINTR || errno == EAGAIN))) continue;  // a late start report
        break;  // every write end is closed: the program has ended
    }
    pid_t pid;
    {
        std::lock_guard<std::mutex> lock(cb.childMutex);
        pid = cb.child;
        if (cb.child > 0) {
            int status = 0;
            while (waitpid(cb.child, &status, 0) < 0 && errno == EINTR) {
            }
            cb.child = 0;
        }
    }
    cb.contGone.store(1);
    {
        std::lock_guard<std::mutex> lock(cb.stateMutex);
        SetWhole(cb, SESSION_NOT_CONNECTED);
    }
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  ZQS control program has ended [%d]", static_cast<int>(pid));
    ContRecord rec{};
    rec.req = CQ_TERMINATE;
    QSend(&cb.qr, cb.cfg.QUEMODE & QM_OVERWRITE, &rec, CONT_REC_HEAD);
    QSend(&cb.qc, cb.cfg.QUEMODE & QM_OVERWRITE, &rec, CONT_REC_HEAD);
    for (QueueContext* q : {&cb.qr, &cb.qs, &cb.qc}) QReleaseName(q);
}

int StartProgramWatch(CommControlBlock& cb) {
    if (pipe2(cb.watchStop, O_CLOEXEC) != 0) {
        cb.watchStop[0] = cb.watchStop[1] = -1;
        return ZQWErrnoCode(errno);
    }
    if (ThreadStart(cb.thrWatch, static_cast<std::size_t>(std::max(0, cb.cfg.THSTACKUSR)), ProgramWatchThread,
                    &cb) != 0)
        return E_NOMEM;
    return 0;
}

// Ends and joins the watch (before CommClose stops the program or closes the queues).
void StopProgramWatch(CommControlBlock& cb) {
    if (cb.thrWatch.running) {
        const char stop = 1;
        while (write(cb.watchStop[1], &stop, 1) < 0 && errno == EINTR) {
        }
        ThreadWait(cb.thrWatch);
    }
    for (int& fd : cb.watchStop) {
        if (fd >= 0) close(fd);
        fd = -1;
    }
}

// ---- callback threads -------------------------------------------------------------------------------

void ReportEnded(CommControlBlock& cb, int kind) {
    cb.fexit.store(1);
    CommCallbackRecord r{};
    r.kind = kind;
    r.event = CQ_TERMINATE;
    r.result = E_NODATA;
    if (kind == COMM_CB_RECV && cb.cbrecv != nullptr) cb.cbrecv(cb.cbrecvArg, &r);
    if (kind == COMM_CB_SEND && cb.cbsend != nullptr) cb.cbsend(cb.cbsendArg, &r);
}

// The receive callback for one record as RecvCore interpreted it (r its result, req its code).
void DeliverRecv(CommControlBlock& cb, int r, int req, int devid, int sf, std::uint32_t xid,
                 const MessageHeader& h, const std::uint8_t* body, int blen) {
    CommCallbackRecord rec{};
    rec.kind = COMM_CB_RECV;
    const bool notice = (cb.xopt0.load() & 1) != 0;
    if (cb.fshut.load() != 0) {
        rec.event = CQ_TERMINATE;
        rec.result = r;
    } else if (notice) {
        rec.event = req;
        rec.result = r;
    } else if (req != CQ_EV_MESSAGE) {
        rec.event = -r - 900;
        rec.result = 0;
    } else {
        rec.event = 0;
        rec.result = r;
    }
    rec.devid = devid;
    rec.sf = sf;
    rec.xid = static_cast<std::int32_t>(xid);
    rec.header = h;
    rec.body = blen > 0 ? body : nullptr;
    cb.cbrecv(cb.cbrecvArg, &rec);
}

}  // namespace commi

bool commi::RecvInline(void* argument, ContRecord* rec) {
    auto& cb = *static_cast<CommControlBlock*>(argument);
    const std::atomic<int>* hold = cb.recvHold;
    if (cb.user.recvInlineOn.load() == 0 || (hold != nullptr && hold->load() != 0)) return false;
    // One callback at a time, and none ahead of a record still queued or being delivered.
    std::unique_lock<std::mutex> order(cb.recvOrder, std::try_to_lock);
    if (!order.owns_lock() || cb.user.recvQueued.load() != 0 || cb.fexit.load() != 0) return false;
    const int n = CONT_REC_HEAD + std::max(0, rec->len);
    int req = -1, devid = 0, sf = 0, blen = 0;
    std::uint32_t xid = 0;
    MessageHeader h{};
    const std::uint8_t* body = nullptr;
    const int r =
        RecordResult(cb, COMM_RECV_CALLBACK, rec, n, &devid, &sf, &xid, nullptr, 0, &h, req, &body, &blen);
    tInlineBlock = &cb;
    DeliverRecv(cb, r, req, devid, sf, xid, h, body, blen);
    tInlineBlock = nullptr;
    return true;
}

namespace commi {

void CallbackRecvThread(void* argument) {
    auto& cb = *static_cast<CommControlBlock*>(argument);
    cb.sexec.fetch_or(1);
    ContRecBuf buf;
    if (ContRecBufAlloc(buf, ContBodyMax(cb.cfg.XMSGSIZE) + CONT_REC_EXTRA) < 0) {
        CommCallbackRecord r{};
        r.kind = COMM_CB_RECV;
        r.result = Normal(cb, E_NOMEM);
        cb.cbrecv(cb.cbrecvArg, &r);
        cb.sexec.fetch_and(~1);
        return;
    }
    while (cb.fexit.load() == 0) {
        int req = -1, devid = 0, sf = 0, blen = 0;
        std::uint32_t xid = 0;
        MessageHeader h{};
        const std::uint8_t* body = nullptr;
        const int r = RecvCore(cb, COMM_RECV_CALLBACK, ContKey(cb.cfg.INTER0), buf, &devid, &sf, &xid,
                               nullptr, 0, &h, req, &body, &blen);
        if (r == E_NODATA) {
            if (req == CQ_TERMINATE || ControllerGone(cb)) {
                if (cb.fexit.load() == 0 || req == CQ_TERMINATE) ReportEnded(cb, COMM_CB_RECV);
                break;
            }
            continue;
        }
        if (req < 0) {
            // The queue itself failed: reported once, then the thread ends.
            CommCallbackRecord rec{};
            rec.kind = COMM_CB_RECV;
            rec.result = r;
            cb.cbrecv(cb.cbrecvArg, &rec);
            break;
        }
        {
            std::lock_guard<std::mutex> order(cb.recvOrder);
            DeliverRecv(cb, r, req, devid, sf, xid, h, body, blen);
            if (cb.xmode == COMM_XMODE_THREAD) cb.user.recvQueued.fetch_sub(1);
        }
        if (r == E_BADF || r == E_NOMEM || r == E_ACCES) break;
    }
    cb.sexec.fetch_and(~1);
}

void CallbackSendThread(void* argument) {
    auto& cb = *static_cast<CommControlBlock*>(argument);
    cb.sexec.fetch_or(2);
    ResultRecord buf;
    while (cb.fexit.load() == 0) {
        const int n =
            QRecvWait(&cb.qc, QM_KEEPBUF, buf.bytes, sizeof buf.bytes, nullptr, ContKey(cb.cfg.INTER0));
        if (n == EZ_NODATA) {
            if (ControllerGone(cb)) {
                if (cb.fexit.load() == 0) ReportEnded(cb, COMM_CB_SEND);
                break;
            }
            continue;
        }
        if (n < 0) {
            CommCallbackRecord r{};
            r.kind = COMM_CB_SEND;
            r.result = Normal(cb, n);
            cb.cbsend(cb.cbsendArg, &r);
            break;
        }
        if (n < CONT_REC_HEAD) continue;
        ContRecord* rec = buf.rec();
        const int req = rec->req;
        if (req == CQ_TERMINATE) {
            cb.contGone.store(1);
            ReportEnded(cb, COMM_CB_SEND);
            break;
        }
        CheckSendResult(cb, req, rec->rtn, rec->header.devid);
        if (req == CQ_DATA && ContKey(cb.cfg.SRCID1) == ContKey(cb.cfg.SRCID0) &&
            (rec->header.function & 1) != 0) {
            LockHold hold(cb.lockp);
            cb.xid = rec->header.xid;
        }
        const bool control = req >= 91 && req <= 99;
        int result = rec->rtn;
        if (control && result >= 0) result = -(900 + req);
        result = Normal(cb, result);
        if (StateOf(cb) == SESSION_NOT_CONNECTED && ((rec->rtn < 0 && rec->rtn != E_CONN_ERR) || control))
            continue;
        CommCallbackRecord r{};
        r.kind = COMM_CB_SEND;
        r.event = req;
        r.result = result;
        r.devid = rec->header.devid;
        r.sf = MssgSFCode(rec->header);
        r.xid = static_cast<std::int32_t>(MssgXidWord(rec->header));
        r.header = rec->header;
        cb.cbsend(cb.cbsendArg, &r);
    }
    cb.sexec.fetch_and(~2);
}

// ---- clearing ---------------------------------------------------------------------------------------

void ResetBlock(CommControlBlock& cb) {
    cb.cfg = LibConfig{};
    cb.omode = cb.xmode = cb.xapp = 0;
    cb.equip = false;
    cb.fexit = cb.fbrk = cb.fshut = cb.sexec = 0;
    cb.xstat = cb.sstat = cb.ustat = 0;
    cb.xerr = cb.xeps0 = cb.xeps1 = cb.xeps2 = cb.rlen = 0;
    cb.xopt0 = 0;
    cb.cbrecv = cb.cbsend = nullptr;
    cb.cbrecvArg = cb.cbsendArg = nullptr;
    cb.fnctrc = nullptr;
    cb.fnctrcArg = nullptr;
    cb.trcuHeader.clear();
    cb.xid = 0;
    cb.xfa = cb.xmtime = 0;
    ContUserBlock& u = cb.user;
    u.linkReport = nullptr;
    u.linkArgument = nullptr;
    u.omode = u.xapp = 0;
    u.devst = nullptr;
    u.acbuo = 0;
    u.xstat = 0;
    u.lineFd = 0;
    u.listenFd = u.connFd = u.serialFd = -1;
    u.traceConnected = u.xerr1 = u.ntx = 0;
    u.traceOutlet = 1;
    u.sendQueued = 0;
    u.recvInline = nullptr;
    u.recvInlineArg = nullptr;
    u.recvInlineOn = 0;
    u.recvQueued = 0;
    cb.recvHold = nullptr;
    for (auto& r : u.reg) r.store(0);
    {
        std::lock_guard<std::mutex> lock(u.hostMutex);
        std::memset(u.ahost, 0, sizeof u.ahost);
    }
    {
        std::lock_guard<std::mutex> lock(u.statMutex);
        u.stats.reset();
    }
    {
        std::lock_guard<std::mutex> lock(u.startMutex);
        u.start = CONT_START_PENDING;
        u.startResult = 0;
    }
    u.ended = 0;
    cb.cont.reset();
    cb.contArgs = ContStartArgs{};
    cb.child = 0;
    cb.readyFd = -1;
    cb.contGone = 0;
    cb.mark.store(0);
}

// Opens the application trace "u" when TRCUOUT asks for it.
void OpenUserTrace(CommControlBlock& cb) {
    if ((cb.cfg.TRCUOUT & (LOG_CONSOLE | LOG_FILE)) == 0) return;
    char title[64];
    std::snprintf(title, sizeof title, "VER:%s(%dbit) ZQSComm DATE:%s", kContVersion,
                  static_cast<int>(sizeof(void*) * 8), kContDate);
    if (LogOpen(cb.trcu, LOG_LOCALLOCK, LibTraceFileName(cb.cfg, 3), title, cb.cfg.TRCUSIZE) < 0) return;
    LogSetMode(cb.trcu, cb.cfg.TRCUOUT & LOG_MODEMASK, cb.cfg.TRCUATTR, cb.cfg.TRCULEVEL, cb.cfg.TRCUSIZE);
    char id[256];
    std::snprintf(id, sizeof id, "ZQ-Project [ZQS:%s(%dbit) DATE:%s by %s] .. [%s %s]", kContVersion,
                  static_cast<int>(sizeof(void*) * 8), kContDate, kContBuildTag, __DATE__, __TIME__);
    cb.trcuHeader.assign(1, id);
    LogSetIdLines(cb.trcu, cb.trcuHeader);
    cb.trcuOpen = true;
}

void CloseQueues(CommControlBlock& cb) {
    for (QueueContext* q : {&cb.qc, &cb.qs, &cb.qr})
        if (q->openMark.load() != 0) QClose(q);
}

// A failed open closes the block; the code stays in xerr of the cleared block.
int OpenFail(CommControlBlock& cb, int code) {
    code = Normal(cb, code);
    CommLog(cb, "ZQSCommOpen", 1, "DB", "CommOpen   9.99 (%d,%d)", code, cb.xeps0.load());
    CommClose(cb, 0);
    cb.xerr.store(code);
    return code;
}

// ---- handle table -----------------------------------------------------------------------------------

HandleTable<CommControlBlock, COMM_HANDLES> g_commHandles;

}  // namespace commi

using namespace commi;

// ---- block ------------------------------------------------------------------------------------------

CommControlBlock::CommControlBlock() = default;

CommControlBlock::~CommControlBlock() {
    if (mark.load() != 0) CommClose(*this, 0);
}

std::string CommFindProgram(const char* name) {
    if (name == nullptr || *name == '\0') return "";
    char self[4096];
    const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n > 0) {
        self[n] = '\0';
        std::string dir(self);
        const std::size_t slash = dir.find_last_of('/');
        if (slash != std::string::npos) {
            const std::string path = dir.substr(0, slash + 1) + name;
            if (access(path.c_str(), X_OK) == 0) return path;
        }
    }
    const char* pathEnv = std::getenv("PATH");
    if (pathEnv == nullptr) return "";
    std::string paths(pathEnv);
    std::size_t start = 0;
    while (start <= paths.size()) {
        std::size_t end = paths.find(':', start);
        if (end == std::string::npos) end = paths.size();
        std::string dir = paths.substr(start, end - start);
        if (dir.empty()) dir = ".";
        const std::string path = dir + "/" + name;
        struct stat st {};
        if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0)
            return path;
        start = end + 1;
    }
    return "";
}

// ---- open -------------------------------------------------------------------------------------------

void CommSetLinkReport(CommControlBlock& cb, ContLinkFn fn, void* argument) {
    if (cb.mark.load() != 0) return;  // written before the controller starts only
    cb.user.linkReport = fn;
    cb.user.linkArgument = argument;
}

namespace {

// Step 2: the open mode against the configuration: a place for the controller, devices to talk to
// (unless unchecked), and queues that the controller can reach. 0 or E_INVAL.
int OpenCheckMode(const CommControlBlock& cb, int xmode) {
    const int qmem = cb.cfg.QUEMODE & (QM_MEMORY | QM_SHARED);
    if (xmode == 0 || ((cb.cfg.DEVMODE & DEVMODE_NODEVCHK) == 0 && cb.cfg.ndev == 0) ||
        (qmem == QM_MEMORY && xmode != COMM_XMODE_THREAD) ||
        (qmem == (QM_MEMORY | QM_SHARED) && xmode == COMM_XMODE_THREAD))
        return E_INVAL;
    return 0;
}

// Step 3: the block takes the mode, the callbacks and the configuration file's time.
void OpenTakeArguments(CommControlBlock& cb, int mode, int xmode, CommCallback recv, void* recvArg,
                       CommCallback send, void* sendArg, TraceCallback trace, void* traceArg) {
    cb.xeps0 = 400;
    cb.mark.store(LIB_OPEN_MARK);
    cb.xmode = xmode;
    cb.xapp = (mode >> COMM_OPEN_XAPP_SHIFT) & 3;
    cb.equip = (cb.cfg.SECSMODE & SECSMODE_EQUIP) != 0;
    cb.cbrecv = recv;
    cb.cbrecvArg = recvArg;
    cb.cbsend = send;
    cb.cbsendArg = sendArg;
    cb.fnctrc = trace;
    cb.fnctrcArg = traceArg;
    cb.xfa = TimeNow();
    cb.xmtime = SysFileTimeNs(LibIniPath(cb.cfg));
}

// Steps 4-5: the user trace with the start lines, and the block's locks.
void OpenTraceAndLocks(CommControlBlock& cb, int mode) {
    cb.xeps0 = 500;
    OpenUserTrace(cb);
    CommLogText(cb, "ZQSCommOpen", 1, "CT", LineEnd(cb));
    CommLogText(cb, "ZQSCommOpen", 1, "CT", ContBanner(true) + " Start");
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  File:%s.  Sect:%s.  Mode:0x%04x", cb.cfg.xini.c_str(),
            cb.cfg.xsect.c_str(), static_cast<unsigned>(mode));

    cb.xeps0 = 700;
    LockInit(cb.lockp);
    LockInit(cb.lockw);
    LockInit(cb.lockt);
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for process :0x%016llx", Addr(&cb.lockp));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for W-result:0x%016llx", Addr(&cb.lockw));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for trace   :0x%016llx", Addr(&cb.lockt));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Queue open mode      :0x%08x",
            static_cast<unsigned>(cb.cfg.QUEMODE));
}

// Step 6: the receive, send and send-result queues, then the records an earlier run left in the
// receive and send-result queues are dropped. 0 or the queue's failure.
int OpenQueues(CommControlBlock& cb) {
    cb.xeps0 = 800;
    const int qmode = cb.cfg.QUEMODE & (QM_MEMORY | QM_SHARED | QM_FREEREAD | QM_LONGREC);
    const int qrec = std::clamp(cb.cfg.QUEREC, 1, 1 << 20);
    const struct {
        QueueContext* q;
        int kind;
        int size;
        const char* text;
    } queues[] = {{&cb.qr, 0, cb.cfg.QUESIZE, "  Queue for receive    :%s.  size:%4d  rec:%4d"},
                  {&cb.qs, 1, cb.cfg.QUESIZE, "  Queue for send       :%s.  size:%4d  rec:%4d"},
                  {&cb.qc, 2, 64, "  Queue for send result:%s.  size:%4d  rec:%4d"}};
    for (const auto& q : queues) {
        const std::string name = LibQueueFileName(cb.cfg, q.kind);
        const int rc = QOpen(q.q, qmode, name, q.size, qrec);
        if (rc < 0) return rc;
        CommLog(cb, "ZQSCommOpen", 1, "CT", q.text, name.c_str(), q.size, qrec);
    }
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for queue.r :0x%016llx", Addr(&cb.qr));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for queue.s :0x%016llx", Addr(&cb.qs));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for queue.c :0x%016llx", Addr(&cb.qc));
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  Resource for queue.d :0x%016llx", Addr(&cb.qs));

    cb.xeps0 = 900;
    std::uint8_t scrap[CONT_REC_HEAD];
    for (QueueContext* q : {&cb.qr, &cb.qc})
        for (int i = 0; i <= (1 << 20); ++i)
            if (QRecv(q, QM_KEEPBUF, scrap, sizeof scrap) < 0) break;
    return 0;
}

// Step 7: the receive-callback and send-result threads, for the callbacks given. 0 or E_NOMEM.
int OpenCallbackThreads(CommControlBlock& cb) {
    cb.xeps0 = 1000;
    const std::size_t stackUser = static_cast<std::size_t>(std::max(0, cb.cfg.THSTACKUSR));
    char param[24];
    std::snprintf(param, sizeof param, "%016llx", Addr(&cb));
    if (cb.cbrecv != nullptr) {
        const int rc = ThreadStart(cb.thrRecv, stackUser, CallbackRecvThread, &cb);
        CommLog(cb, "ZQSCommOpen", 1, "CT", "  For receive     callback [ZQSCommCBRecvProc(%s)] .. (%d.%ld)",
                param, rc, static_cast<long>(cb.thrRecv.id));
        if (rc != 0) return E_NOMEM;
    }
    if (cb.cbsend != nullptr) {
        const int rc = ThreadStart(cb.thrSend, stackUser, CallbackSendThread, &cb);
        CommLog(cb, "ZQSCommOpen", 1, "CT", "  For send result callback [ZQSCommCBSendProc(%s)] .. (%d.%ld)",
                param, rc, static_cast<long>(cb.thrSend.id));
        if (rc != 0) return E_NOMEM;
    }
    return 0;
}

// Step 8 (thread mode): the control thread "ZQSCCBProc" on the block's queues, and the wait for its
// start. 0 or the failure (contGone set when the controller has closed already).
int OpenControlThread(CommControlBlock& cb, int mode, TraceCallback trace, void* traceArg) {
    cb.cont = std::make_unique<ContControlBlock>();
    if ((mode & COMM_OPEN_RECVINLINE) != 0 && cb.cbrecv != nullptr && InlineSend(cb)) {
        cb.user.recvInline = RecvInline;
        cb.user.recvInlineArg = &cb;
        cb.user.recvInlineOn = 1;
    }
    ContStartArgs& a = cb.contArgs;
    a.ini = cb.cfg.xini;
    a.section = cb.cfg.xsect;
    a.user = &cb.user;
    a.qr = &cb.qr;
    a.qs = &cb.qs;
    a.qc = &cb.qc;
    a.trace = trace;
    a.traceArgument = traceArg;
    a.ready = ReadyReport;
    a.readyArgument = &cb.user;
    int rc = ThreadStart(cb.thrCont, static_cast<std::size_t>(std::max(0, cb.cfg.THSTACKSYS)),
                         ControllerThread, &cb);
    CommLog(cb, "ZQSCommOpen", 1, "CT", "  For ZQS control thread   [ZQSCCBProc(%s,%s)] .. (%d.%ld)",
            cb.cfg.xini.c_str(), cb.cfg.xsect.c_str(), rc, static_cast<long>(cb.thrCont.id));
    if (rc != 0) return E_NOMEM;
    rc = ContUserWaitStart(cb.user, kStartWaitMs);
    if (rc < 0 && rc != EZ_TIMEDOUT) {
        cb.contGone = 1;  // it has closed already: no terminate handshake
        return rc;
    }
    return 0;
}

// Step 8: the controller where the mode puts it: a thread of this process, the program zqsc (with
// its watch), or another party (nothing to start). 0 or the failure.
int OpenController(CommControlBlock& cb, int mode, int xmode, TraceCallback trace, void* traceArg) {
    cb.xeps0 = 1100;
    cb.user.omode = mode;
    cb.user.xapp = cb.xapp;
    cb.user.devst = &cb.cfg.devst;
    if (xmode == COMM_XMODE_THREAD) return OpenControlThread(cb, mode, trace, traceArg);
    if (xmode == COMM_XMODE_PROGRAM) {
        const int rc = StartProgram(cb);
        if (rc < 0) {
            cb.contGone = 1;
            return rc;
        }
        return StartProgramWatch(cb);
    }
    return 0;
}

}  // namespace

int CommOpen(CommControlBlock& cb, int mode, const char* path, const char* section, CommCallback recv,
             void* recvArg, CommCallback send, void* sendArg, TraceCallback trace, void* traceArg) {
    // Step 1: the configuration (and the definitions it names); a configuration-only open ends here.
    if (cb.mark.load() != 0) return E_BUSY;
    int rc = LibReadConfig(cb.cfg, path != nullptr ? path : "", section != nullptr ? section : "");
    if (rc < 0) {
        cb.cfg = LibConfig{};
        rc = CommNormalize(rc);
        cb.xerr.store(rc);
        return rc;
    }
    cb.omode = mode;
    cb.xstat = SESSION_NOT_CONNECTED;
    cb.mark.store(COMM_CONFIG_MARK);
    LoadDefinitions(cb);
    if ((mode & COMM_OPEN_CONFIG) != 0) return 0;

    // Steps 2-8: checks, the block, trace and locks, queues, callback threads, the controller.
    cb.xeps0 = 300;
    const int xmode = mode & COMM_XMODE_MASK;
    if ((rc = OpenCheckMode(cb, xmode)) < 0) return OpenFail(cb, rc);
    OpenTakeArguments(cb, mode, xmode, recv, recvArg, send, sendArg, trace, traceArg);
    OpenTraceAndLocks(cb, mode);
    if ((rc = OpenQueues(cb)) < 0) return OpenFail(cb, rc);
    if ((rc = OpenCallbackThreads(cb)) < 0) return OpenFail(cb, rc);
    if ((rc = OpenController(cb, mode, xmode, trace, traceArg)) < 0) return OpenFail(cb, rc);

    // Step 9: a SECS-I link needs no selection.
    if (!Hsms(cb)) {
        std::lock_guard<std::mutex> lock(cb.stateMutex);
        SetWhole(cb, SESSION_SELECTED);
    }
    CommLog(cb, "ZQSCommOpen", 4, "DB", "CommOpen   9.99 (%d,%d)", 0, cb.xeps0.load());
    return 0;
}

// ---- close ------------------------------------------------------------------------------------------

int CommClose(CommControlBlock& cb, int mode) {
    (void)mode;
    const std::uint32_t mark = cb.mark.load();
    if (mark != LIB_OPEN_MARK && mark != COMM_CONFIG_MARK) return E_BADF;
    if (OnCallbackThread(cb)) return E_BUSY;
    MDMssgUnload(&cb.md, 0);
    if (mark == LIB_OPEN_MARK) {
        CommLog(cb, "ZQSCommClose", 4, "DB", "CommClose  1.00 xmode=%d xstat=%d", cb.xmode, StateOf(cb));
        StopProgramWatch(cb);
        // The callback threads end first, so that none of them takes the terminate reply.
        cb.fexit.store(1);
        if (cb.qr.openMark.load() != 0) QWake(&cb.qr);
        if (cb.qc.openMark.load() != 0) QWake(&cb.qc);
        if (cb.thrRecv.running) ThreadWait(cb.thrRecv);
        if (cb.thrSend.running) ThreadWait(cb.thrSend);
        // A sender still waiting for its result sees fexit at its next pause; let it go first.
        Lock(cb.lockw);
        Unlock(cb.lockw);

        bool started = cb.thrCont.running;
        {
            std::lock_guard<std::mutex> lock(cb.childMutex);
            started = started || cb.child > 0;
        }
        bool replied = false;
        if ((cb.xmode == COMM_XMODE_THREAD || cb.xmode == COMM_XMODE_PROGRAM) && started &&
            !ControllerGone(cb)) {
            ContRecord rec{};
            if (Hsms(cb)) {
                rec.req = CQ_SEPARATE;
                QSend(&cb.qs, cb.cfg.QUEMODE & QM_OVERWRITE, &rec, CONT_REC_HEAD);
                CommLog(cb, "ZQSCommClose", 2, "CT", "CommClose  2.20 Send shutdown request.");
            }
            rec.req = CQ_TERMINATE;
            QSend(&cb.qs, cb.cfg.QUEMODE & QM_OVERWRITE, &rec, CONT_REC_HEAD);
            CommLog(cb, "ZQSCommClose", 2, "CT", "CommClose  2.30 Send terminate request.");
            // A SECS-I send takes its requests one after the other: one to a peer that does not answer
            // its line bid holds the terminate request for all its retries. The controller is told to
            // end at once instead; it still sends its terminate reply when it closes.
            if (!Hsms(cb)) {
                if (cb.xmode == COMM_XMODE_THREAD && cb.thrCont.running && cb.cont != nullptr) {
                    ContRequestExit(*cb.cont);
                } else if (cb.xmode == COMM_XMODE_PROGRAM) {
                    std::lock_guard<std::mutex> lock(cb.childMutex);
                    if (cb.child > 0) kill(cb.child, SIGTERM);  // the controller program ends as above
                }
            }
            CommLog(cb, "ZQSCommClose", 2, "CT", "CommClose  4.20 Wait for terminate reply.");
            ResultRecord buf;
            const std::int64_t deadline = TimeNowMs() + kCloseWaitMs;
            int req = -1, rtn = 0;
            for (;;) {
                const std::int64_t left = deadline - TimeNowMs();
                if (left <= 0) break;
                const int wait =
                    static_cast<int>(std::min<std::int64_t>(left, std::max(1, ContKey(cb.cfg.INTER0))));
                const int n = QRecvWait(&cb.qc, QM_KEEPBUF, buf.bytes, sizeof buf.bytes, nullptr, wait);
                if (n == EZ_NODATA) {
                    if (ControllerGone(cb)) break;
                    continue;
                }
                if (n < 0) break;
                if (n >= CONT_REC_HEAD && buf.rec()->req == CQ_TERMINATE) {
                    req = CQ_TERMINATE;
                    rtn = buf.rec()->rtn;
                    replied = true;
                    break;
                }
            }
            CommLog(cb, "ZQSCommClose", 2, "CT", "CommClose  4.90 Concluded .. req:%d  rtn:%d", req, rtn);
        }
        if (cb.thrCont.running) {
            // Without its reply in time the controller is told to stop directly.
            if (!replied && cb.cont != nullptr) ContRequestExit(*cb.cont);
            ThreadWait(cb.thrCont);
        }
        if (cb.xmode == COMM_XMODE_PROGRAM) StopProgram(cb, replied);

        {
            std::lock_guard<std::mutex> lock(cb.stateMutex);
            cb.xstat = 0;
            cb.user.xstat = 0;
            cb.ustat = 0;
        }
        CloseQueues(cb);
        if (cb.trcuOpen) {
            CommLogText(cb, "ZQSCommClose", 1, "CT", ContBanner(false) + " Stop");
            CommLogText(cb, "ZQSCommClose", 1, "CT", LineEnd(cb));
            LogClose(cb.trcu);
            cb.trcuOpen = false;
        }
        LockDelete(cb.lockt);
        LockDelete(cb.lockw);
        LockDelete(cb.lockp);
    }
    ResetBlock(cb);
    return 0;
}

// ---- handle forms -----------------------------------------------------------------------------------

int CommOpenH(int mode, const char* path, const char* section, CommCallback recv, void* recvArg,
              CommCallback send, void* sendArg, TraceCallback trace, void* traceArg) {
    std::shared_ptr<CommControlBlock> block;
    try {
        block = std::make_shared<CommControlBlock>();
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    const int handle = g_commHandles.Add(block);
    if (handle < 0) return handle;
    const int rc = CommOpen(*block, mode, path, section, recv, recvArg, send, sendArg, trace, traceArg);
    if (rc < 0) {
        g_commHandles.TakeIf(handle, block.get());
        return rc;
    }
    return handle;
}

int CommCloseH(int handle, int mode) {
    std::shared_ptr<CommControlBlock> block = g_commHandles.Get(handle);
    if (block == nullptr) return E_BADF;
    // CommClose refuses a call from the block's own callback threads: the handle then stays open.
    if (OnCallbackThread(*block)) return E_BUSY;
    if (!g_commHandles.TakeIf(handle, block.get())) return E_BADF;  // another thread closed it first
    return CommClose(*block, mode);
}

CommControlBlock* CommBlock(int handle) {
    return g_commHandles.Get(handle).get();  // valid until the handle is closed (ZQSComm.h)
}

#define COMM_BY_HANDLE(call)                                         \
    std::shared_ptr<CommControlBlock> b = g_commHandles.Get(handle); \
    if (b == nullptr) return E_BADF;                                 \
    return call

int CommSendH(int handle, int mode, int devid, int sf, std::uint32_t xid, const std::uint8_t* body, int len,
              MessageHeader* header, const std::uint8_t* topt) {
    COMM_BY_HANDLE(CommSend(*b, mode, devid, sf, xid, body, len, header, topt));
}
int CommSendErrorH(int handle, int mode, int devid, int sf, const MessageHeader* offending,
                   const std::uint8_t* topt, std::uint8_t* work) {
    COMM_BY_HANDLE(CommSendError(*b, mode, devid, sf, offending, topt, work));
}
int CommSendCommentH(int handle, int mode, const char* text, const char* file, int line) {
    COMM_BY_HANDLE(CommSendComment(*b, mode, text, file, line));
}
int CommRecvH(int handle, int mode, int* devid, int* sf, std::uint32_t* xid, std::uint8_t* buf, int buflen,
              MessageHeader* header) {
    COMM_BY_HANDLE(CommRecv(*b, mode, devid, sf, xid, buf, buflen, header));
}
int CommStatusH(int handle) {
    COMM_BY_HANDLE(CommStatus(*b));
}
int CommDeviceStatusH(int handle, int devid) {
    COMM_BY_HANDLE(CommDeviceStatus(*b, devid));
}
int CommHeaderOrderH(int handle, int mode, MessageHeader* header) {
    COMM_BY_HANDLE(CommHeaderOrder(*b, mode, header));
}
int CommStatClearH(int handle) {
    COMM_BY_HANDLE(CommStatClear(*b));
}
int CommStatWriteH(int handle, int form) {
    COMM_BY_HANDLE(CommStatWrite(*b, form));
}
int CommStatGetH(int handle, int direction, int sf, ContStatRecord* out) {
    COMM_BY_HANDLE(CommStatGet(*b, direction, sf, out));
}
int CommLastErrorH(int handle) {
    COMM_BY_HANDLE(CommLastError(*b));
}
int CommLastStepH(int handle) {
    COMM_BY_HANDLE(CommLastStep(*b));
}
int CommGetErrorH(int handle, int* step) {
    COMM_BY_HANDLE(CommGetError(*b, step));
}
int CommGetInfo(int handle, int code, void* buf, int buflen) {
    COMM_BY_HANDLE(CommGetInfo(*b, code, buf, buflen));
}
#undef COMM_BY_HANDLE
