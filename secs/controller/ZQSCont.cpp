// ZQSCont: the controller's life — ContMain (control thread and its loop), ContOpen, ContClose, the
// housekeeping, the start and end of the receive and send threads, auxiliary threads, the records the
// controller puts, the user block and the wake-ups.
//
// Threads: see the head of ZQSCont.h. ContMain runs on the control thread; the thread bodies below set
// their sexec bit while they run and set fexit when they end. ContOpen and ContClose run on the control
// thread while no other controller thread exists.
//
// Errors: ContOpen releases what it made on failure; every failure of the loop is logged with the three
// progress markers and kept in xerr. Validated input: the configuration numbers used for sizes (XTRANX,
// QUESIZE, QUEREC, XMSGSIZE) are bounded before allocation.
#include "ZQSCont.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>
#include <tuple>

#include "ZQNOptions.h"
#include "ZQSCommErr.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWSystem.h"
#include "ZQWTime.h"

const char* const kContVersion = "23.063";
const char* const kContDate = "231101.0900";
#if defined(__clang__)
const char* const kContBuildTag = "Linux clang";
#elif defined(__GNUC__)
const char* const kContBuildTag = "Linux gcc";
#else
const char* const kContBuildTag = "POSIX";
#endif

// Each record is owned by `cb.aux` through a unique_ptr, so the address handed to the thread stays
// valid while the vector grows. AuxEntry sets `done` when the entry returns, and ContThreadReap
// joins only records that are done.
struct ContAuxThread {
    ThreadHandle handle;
    std::atomic<bool> done{false};
    ThreadEntry entry = nullptr;
    void* argument = nullptr;
};

namespace {

// Also bounds how many stale records ContOpen drains from the send queue.
constexpr int kMaxQueueRec = 1 << 20;  // bound of QUEREC before it sizes a queue
// XTRANX is clamped to this bound before it sizes the transaction table.
constexpr int kMaxTransactions = 1 << 20;

// The bit width shown in the banner is the pointer size in bits, for example 64.
int BitWidth() {
    return static_cast<int>(sizeof(void*) * 8);
}

unsigned long long Addr(const void* p) {
    return static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(p));
}

// Only the overwrite bit of QUEMODE is passed to each queue put.
int PutMode(const ContControlBlock& cb) {
    return cb.cfg.QUEMODE & QM_OVERWRITE;
}

// The store is relaxed because the markers only appear in error lines and order no other data.
void Step(std::atomic<int>& marker, int step) {
    marker.store(step, std::memory_order_relaxed);
}

// Trace lines of the controller's definition table go to the p stream.
void TableTrace(void* argument, const char* tag, const char* line) {
    // `argument` is the block that TableRequest passes in; a null tag is logged as "CT".
    auto* cb = static_cast<ContControlBlock*>(argument);
    ContLog(*cb, 1, tag != nullptr ? tag : "CT", "%s", line);
}

void TableRequest(ContControlBlock& cb, int request) {
    // The configuration is converted on every request, so the table sees values changed by a
    // re-read.
    MDLoadConfig lc = MDConfigFromLib(cb.cfg);
    MDMssgTable(request, &cb.md, &lc, TableTrace, &cb);
}

// Only the first negative result reaches `xerr`, because the compare-exchange succeeds only while
// it is 0. Clearing sexec bit 1 and then calling ContSetExit means the end of either line thread
// ends the whole run.
void RecvThread(void* argument) {
    auto& cb = *static_cast<ContControlBlock*>(argument);
    int rc = ContLineRecv(cb);
    if (rc < 0) {
        int expected = 0;
        cb.xerr.compare_exchange_strong(expected, rc);
    }
    cb.sexec.fetch_and(~1);
    ContSetExit(cb);
}

void SendThread(void* argument) {
    auto& cb = *static_cast<ContControlBlock*>(argument);
    int rc = 0;
    // On HSMS, ContSendProc is called again and again until it returns nonzero or an exit is
    // requested.
    if ((ContKey(cb.cfg.SECSMODE) & SECSMODE_HSMS) != 0) {
        do {
            rc = ContSendProc(cb);
        } while (rc == 0 && cb.fexit.load() == 0);
    } else {
        // SECS-I: the port must be open first; the line code notifies wakeCv when it opens it.
        while (cb.xstat.load() == SESSION_NOT_CONNECTED && !ContWaitExit(cb, ContKey(cb.cfg.INTER1))) {
        }
        // On SECS-I, ContSendProc runs once, and only if the wait above did not end in an exit
        // request.
        if (cb.fexit.load() == 0) rc = ContSendProc(cb);
    }
    if (rc < 0) {
        int expected = 0;
        cb.xerr.compare_exchange_strong(expected, rc);
    }
    // Bit 2 is the send thread's sexec bit.
    cb.sexec.fetch_and(~2);
    ContSetExit(cb);
}

// `done` is set only after `entry` returns, so a reap never waits on a thread that is still
// working.
void AuxEntry(void* argument) {
    auto* a = static_cast<ContAuxThread*>(argument);
    a->entry(a->argument);
    a->done.store(true);
}

// Starts one line thread and logs it as the system does. Its sexec bit is set before the start (and
// cleared by the thread when it ends), so that sexec never shows a started thread as not running.
int StartLineThread(ContControlBlock& cb, ThreadHandle& handle, ThreadEntry entry, int bit, const char* what,
                    const char* name) {
    // The block's address as 16 hex digits; it is used only in the log line.
    char param[24];
    std::snprintf(param, sizeof param, "%016llx", Addr(&cb));
    // The bit is set before the start and cleared again if the start fails.
    cb.sexec.fetch_or(bit);
    // A negative THSTACKSYS is clamped to 0 before it is passed as the stack size.
    int rc = ThreadStart(handle, static_cast<std::size_t>(std::max(0, cb.cfg.THSTACKSYS)), entry, &cb);
    if (rc != 0) cb.sexec.fetch_and(~bit);
    ContLog(cb, 1, "CT", "  For %-8s [%s(%s)] .. (%d.%ld)", what, name, param, rc,
            static_cast<long>(handle.id));
    // A thread that cannot be started is a lack of resources.
    return rc == 0 ? 0 : E_NOMEM;
}

// Only contexts with a nonzero `openMark` are closed, so this works after a partial open.
void CloseOwnQueues(ContControlBlock& cb) {
    for (QueueContext* q : {&cb.ownD, &cb.ownC, &cb.ownS, &cb.ownR})
        if (q->openMark.load() != 0) QClose(q);
}

// Releases everything ContOpen made (the terminate reply, when asked, goes first).
void CloseAll(ContControlBlock& cb, bool reply) {
    // The terminate reply goes to the send-result queue as a record head alone. A failed put is
    // only logged; the close goes on.
    if (reply && cb.qc != nullptr) {
        ContLog(cb, 1, "CT", "ContClose Send terminate reply");
        ContRecord rec{};
        rec.req = CQ_TERMINATE;
        int q = QSend(cb.qc, PutMode(cb), &rec, CONT_REC_HEAD);
        if (q < 0)
            ContLogError(cb, "[ERROR] ContClose: Internal reply queue put (%d,%d) on %d,%d,%d", q, errno,
                         cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
    }
    // The table's end is requested before the queue pointers are cleared.
    TableRequest(cb, MD_TABLE_END);
    // Copied contexts belong to the API, so only the controller's own queues are closed here.
    if (!cb.queuesCopied) CloseOwnQueues(cb);
    cb.qr = cb.qs = cb.qc = cb.qd = nullptr;
    cb.queuesCopied = false;
    if (cb.trace.open) {
        TraceBanner(cb.trace, __FILE__, __LINE__, true);
        ContLog(cb, 1, "CT", "ContClose 8.00 Last closing process end");
        TraceClose(cb.trace);
    }
    CaptureClose(cb.capture);
    LockDelete(cb.lockProcess);
    LockDelete(cb.lockLine);
    // The user block shares the statistics table (see ContMain), so its pointer is dropped under
    // `statMutex`.
    if (cb.user != nullptr) {
        std::lock_guard<std::mutex> lock(cb.user->statMutex);
        cb.user->stats.reset();
    }
    cb.stats.reset();
    // Swapping with an empty vector frees the storage; ClearRun's `clear` keeps it.
    std::vector<ContTransaction>().swap(cb.tx);
    cb.ntx = 0;
    // The mark is cleared last, which makes ContClose return E_BADF from now on and lets ContOpen
    // run again.
    cb.mark.store(0);
}

// The packet capture of PCAPFILE (none when the key is empty); a file that cannot be made fails the open
// with an error line that names it.
int OpenCapture(ContControlBlock& cb) {
    // The capture is told it is SECS-I when the HSMS bit is clear.
    CaptureSettings cs;
    cs.path = cb.cfg.PCAPFILE;
    cs.sizeLimit = cb.cfg.PCAPSIZE;
    cs.files = cb.cfg.PCAPFILES;
    cs.secs1 = (cb.cfg.SECSMODE & SECSMODE_HSMS) == 0;
    const int rc = CaptureOpen(cb.capture, cs);
    if (rc < 0)
        ContLogError(cb,
                     "[ERROR] ContOpen: capture file \"%s\" (PCAPFILE, PCAPSIZE %d) cannot be opened (%d)",
                     cs.path.c_str(), cb.cfg.PCAPSIZE, rc);
    return rc;
}

// Clears the run-time state of a block before a new run.
void ClearRun(ContControlBlock& cb) {
    // Resets only run-time state; the configuration, queues and trace are left as they are.
    // ContOpen calls this before anything else.
    cb.fexit = 0;
    cb.fshut = 0;
    cb.sexec = 0;
    cb.xerr = 0;
    cb.xerr1 = 0;
    cb.xeps0 = cb.xeps1 = cb.xeps2 = 0;
    cb.xstat = 0;
    cb.xstatPrev = 0;
    cb.tx.clear();
    cb.ntx = 0;
    cb.xid = 0;
    for (auto& r : cb.reg) r.store(0);
    cb.linkTestTime = 0;
    cb.tsrcv = 0;
    cb.lineFd = 0;
    std::memset(cb.ahost, 0, sizeof cb.ahost);
    cb.xfa = 0;
    cb.iniTime = 0;
}

// The statistics requests of the user control word (each bit is cleared before it is served).
void ServeStatistics(ContControlBlock& cb) {
    // The clear is served before the text and CSV requests, so a word asking for both clear and
    // text writes the table after it has been cleared.
    if (ContUserTake(cb, UCW_STATCLEAR) && cb.stats != nullptr) ContStatClear(*cb.stats);
    for (int bit : {UCW_STATTEXT, UCW_STATCSV}) {
        // The bit is taken, and so cleared, even when there is no table, so the request does not
        // repeat on every pass.
        if (!ContUserTake(cb, bit) || cb.stats == nullptr) continue;
        std::vector<std::string> lines;
        // Lines end in CRLF when TRCTATTR has LOG_L_CRLF.
        ContStatLines(*cb.stats, bit == UCW_STATCSV, (cb.cfg.TRCTATTR & LOG_L_CRLF) != 0 ? "\r\n" : "\n",
                      lines);
        for (const std::string& line : lines)
            TraceLog(cb.trace, TRACE_STREAM_T, __FILE__, __LINE__, 1, "CT", "%s", line.c_str());
    }
}

}  // namespace

// ---- block ------------------------------------------------------------------------------------------

ContControlBlock::ContControlBlock() = default;

ContControlBlock::~ContControlBlock() {
    // A block is closed by ContMain; this only guards against a forgotten auxiliary thread.
    ContThreadJoinAll(*this);
}

// The size is raised to at least the record head, and the bytes are zeroed. On failure the size is
// 0 and E_NOMEM is returned.
int ContRecBufAlloc(ContRecBuf& buf, int size) {
    if (size < CONT_REC_HEAD) size = CONT_REC_HEAD;
    buf.bytes.reset(new (std::nothrow) std::uint8_t[static_cast<std::size_t>(size)]());
    buf.size = buf.bytes != nullptr ? size : 0;
    return buf.bytes != nullptr ? 0 : E_NOMEM;
}

// Text past 255 characters is cut off by snprintf.
std::string ContBanner(bool withBuild) {
    char text[256];
    if (withBuild)
        std::snprintf(text, sizeof text,
                      "ZQ-Project SECS/HSMS Communication library [ZQS:%s(%dbit) DATE:%s by %s] .. [%s %s]",
                      kContVersion, BitWidth(), kContDate, kContBuildTag, __DATE__, __TIME__);
    else
        std::snprintf(text, sizeof text,
                      "ZQ-Project SECS/HSMS Communication library [ZQS:%s(%dbit) DATE:%s by %s]",
                      kContVersion, BitWidth(), kContDate, kContBuildTag);
    return text;
}

// ---- wake-ups ---------------------------------------------------------------------------------------

void ContRequestExit(ContControlBlock& cb) {
    {
        // `fexit` is set under `wakeMutex`, so a waiter in ContWaitExit cannot check the flag and
        // then miss the notify.
        std::lock_guard<std::mutex> lock(cb.wakeMutex);
        cb.fexit.store(1);
    }
    cb.wakeCv.notify_all();
    ContSecsWake(cb);
}

// Also wakes anyone waiting on the send or receive queue, so a blocked put or read sees the exit
// too.
void ContSetExit(ContControlBlock& cb) {
    ContRequestExit(cb);
    if (cb.qs != nullptr) QWake(cb.qs);
    if (cb.qr != nullptr) QWake(cb.qr);  // a reader waiting for room on the receive queue
}

// A zero or negative `ms` only polls. With the predicate, spurious wake-ups keep waiting, and the
// result is true once an exit has been requested.
bool ContWaitExit(ContControlBlock& cb, int ms) {
    std::unique_lock<std::mutex> lock(cb.wakeMutex);
    if (ms > 0) cb.wakeCv.wait_for(lock, std::chrono::milliseconds(ms), [&] { return cb.fexit.load() != 0; });
    return cb.fexit.load() != 0;
}

// Returns EZ_TIMEDOUT when the start is still pending after `timeoutMs`; otherwise 0 when running,
// else the start's result.
int ContUserWaitStart(ContUserBlock& user, int timeoutMs) {
    std::unique_lock<std::mutex> lock(user.startMutex);
    if (!user.startCv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                               [&] { return user.start != CONT_START_PENDING; }))
        return EZ_TIMEDOUT;
    return user.start == CONT_START_RUNNING ? 0 : user.startResult;
}

// ---- user block -------------------------------------------------------------------------------------

int ContUserControl(const ContControlBlock& cb) {
    return cb.user != nullptr ? cb.user->acbuo.load() : 0;
}

// The fetch_and clears the bits and returns whether any of them were set, all in one step, so two
// callers never both take the same request.
bool ContUserTake(ContControlBlock& cb, int bits) {
    if (cb.user == nullptr) return false;
    return (cb.user->acbuo.fetch_and(~bits) & bits) != 0;
}

void ContSetRegister(ContControlBlock& cb, int which, const MessageHeader& header) {
    if (which < 0 || which >= REG_COUNT) return;
    // REG_SET marks the register as set, the device ID sits from bit 32 and the transaction word
    // in the low 32 bits. ContGetRegister returns the low 32 bits as `sysbytes` and the 16 bits
    // from bit 32 as `session`; for example, devid 5 reads back as session 5.
    const std::uint64_t v = REG_SET | std::uint64_t(header.devid) << 32 | MssgXidWord(header);
    cb.reg[which].store(v);
    if (cb.user != nullptr) cb.user->reg[which].store(v);
}

bool ContGetRegister(const ContControlBlock& cb, int which, std::uint32_t& sysbytes, std::uint16_t& session) {
    if (which < 0 || which >= REG_COUNT) return false;
    const std::uint64_t v = cb.reg[which].load();
    sysbytes = static_cast<std::uint32_t>(v);
    session = static_cast<std::uint16_t>(v >> 32);
    return (v & REG_SET) != 0;
}

int ContDevState(ContControlBlock& cb, int index) {
    // An index outside the table reads as 0.
    if (index < 0 || static_cast<std::size_t>(index) >= cb.cfg.devst.size()) return 0;
    // `devst` is a plain byte table read by several threads, so each access goes through
    // atomic_ref.
    return std::atomic_ref<std::uint8_t>(cb.cfg.devst[static_cast<std::size_t>(index)]).load();
}

void ContSetDevState(ContControlBlock& cb, int index, int state) {
    if (index < 0 || static_cast<std::size_t>(index) >= cb.cfg.devst.size()) return;
    std::atomic_ref<std::uint8_t>(cb.cfg.devst[static_cast<std::size_t>(index)])
        .store(static_cast<std::uint8_t>(state));
}

// The line descriptor, last error, trace listener state and peer host are always copied. The
// session state and device states are copied only for a mirror open in thread mode.
void ContPublish(ContControlBlock& cb) {
    ContUserBlock* u = cb.user;
    if (u == nullptr) return;
    u->lineFd.store(cb.lineFd.load());
    u->xerr1.store(cb.xerr1.load());
    u->traceConnected.store(TraceListenerConnected(cb.trace) ? 1 : 0);
    {
        std::lock_guard<std::mutex> lock(u->hostMutex);
        StrCopyField(u->ahost, cb.ahost);
    }
    // The mask test needs COMM_OPEN_MIRROR set and the xmode bits equal to COMM_XMODE_THREAD.
    if ((cb.omode & (COMM_OPEN_MIRROR | COMM_XMODE_MASK)) != (COMM_OPEN_MIRROR | COMM_XMODE_THREAD)) return;
    u->xstat.store(cb.xstat.load());
    if (u->devst != nullptr) {
        // Only as many states as both tables hold are copied.
        const std::size_t n = std::min(u->devst->size(), cb.cfg.devst.size());
        for (std::size_t i = 0; i < n; ++i)
            std::atomic_ref<std::uint8_t>((*u->devst)[i])
                .store(static_cast<std::uint8_t>(ContDevState(cb, int(i))));
    }
}

// ---- configuration re-read --------------------------------------------------------------------------

namespace {
// The numbers a re-read may change.
constexpr std::int32_t LibConfig::*kRereadNumbers[] = {
    &LibConfig::SECSMODE,  &LibConfig::DEVMODE,   &LibConfig::SRCID0,     &LibConfig::SRCID1,
    &LibConfig::XIDMIN,    &LibConfig::XIDMAX,    &LibConfig::INTER0,     &LibConfig::INTER1,
    &LibConfig::INTER2,    &LibConfig::INTER3,    &LibConfig::LINKINT,    &LibConfig::XRETRY,
    &LibConfig::T1,        &LibConfig::T2,        &LibConfig::T3,         &LibConfig::T4,
    &LibConfig::T5,        &LibConfig::T6,        &LibConfig::T7,         &LibConfig::T8,
    &LibConfig::TORECV,    &LibConfig::TRCTPORT,  &LibConfig::TRCTTYPE,   &LibConfig::TRCTOUT,
    &LibConfig::TRCTLEVEL, &LibConfig::TRCTATTR,  &LibConfig::TRCTSIZE,   &LibConfig::TRCTXDUMP,
    &LibConfig::TRCPOUT,   &LibConfig::TRCPLEVEL, &LibConfig::TRCPATTR,   &LibConfig::TRCPSIZE,
    &LibConfig::TRCPPRINT, &LibConfig::TRCUOUT,   &LibConfig::TRCULEVEL,  &LibConfig::TRCUATTR,
    &LibConfig::TRCUSIZE,  &LibConfig::TRCUPRINT, &LibConfig::TRCDELTIME, &LibConfig::TRCDELDAY,
    &LibConfig::TRCKEEP,   &LibConfig::MDMXITEM,  &LibConfig::MDMXMSSG,   &LibConfig::MDMXMITEM,
    &LibConfig::MDMXPOOL};
}  // namespace

// The file, folder, section, device count and file time are copied as they are. The numbers are
// taken through ContKey, so the re-read starts from the current values. Every other field keeps
// its default.
LibConfig ContConfigSnapshot(const LibConfig& live) {
    LibConfig fresh;
    fresh.xini = live.xini;
    fresh.xdir = live.xdir;
    fresh.xsect = live.xsect;
    fresh.ndev = live.ndev;
    fresh.xmtime = live.xmtime;
    for (auto field : kRereadNumbers) fresh.*field = ContKey(live.*field);
    fresh.TRCTHOST = live.TRCTHOST;
    fresh.MDMSSG = live.MDMSSG;
    return fresh;
}

// Only numbers that changed are stored, through atomic_ref because the running threads read them.
// The strings and the file time are assigned plainly.
void ContConfigRefresh(LibConfig& live, const LibConfig& fresh) {
    for (auto field : kRereadNumbers) {
        std::atomic_ref<std::int32_t> value(live.*field);
        if (value.load(std::memory_order_relaxed) != fresh.*field)
            value.store(fresh.*field, std::memory_order_relaxed);
    }
    live.TRCTHOST = fresh.TRCTHOST;
    live.MDMSSG = fresh.MDMSSG;
    live.xmtime = fresh.xmtime;
}

// The file is re-read only when its time is nonzero and differs from `iniTime`.
void ContHousekeeping(ContControlBlock& cb, std::int64_t now) {
    Step(cb.xeps0, 600);
    const std::int64_t mtime = SysFileTimeNs(LibIniPath(cb.cfg));
    if (mtime != 0 && mtime != cb.iniTime) {
        Step(cb.xeps0, 610);
        ContLog(cb, 1, "CT", "Get parameters from %s [%s].", cb.cfg.xini.c_str(), cb.cfg.xsect.c_str());
        LibConfig fresh = ContConfigSnapshot(cb.cfg);
        int rc = LibRereadConfig(fresh);
        if (rc < 0) {
            ContLogError(cb, "[ERROR] ContMain: Get parameters (%d,%d) on %d,%d,%d", rc, errno,
                         cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
        } else {
            ContConfigRefresh(cb.cfg, fresh);
            // New trace settings for t, e and p, then the configuration dump into the trace and the
            // head of every later trace file.
            TraceApplyConfig(cb.trace, cb.cfg);
        }
        // `iniTime` is updated even after a failed re-read, so a broken file is read again only
        // once it changes.
        cb.iniTime = mtime;
    }
    Step(cb.xeps0, 620);
    // Old trace files are removed by the date and time of `now`.
    TraceRemoveOldFiles(cb.trace, TimeDate(now), TimeClock(now));
    Step(cb.xeps0, 630);
    TableRequest(cb, MD_TABLE_HOUSEKEEP);
}

// ---- records ----------------------------------------------------------------------------------------

namespace {
constexpr int kRoomSliceMs = 1000;  // a put waiting for room looks at fexit and fshut at least this often

// How long a receive-queue put waits for room (ContPutRecv in ZQSCont.h).
enum class Room { kEvent, kLine };

// A put on the receive queue, counted for the API when it shares this process (ContUserBlock::recvQueued).
int PutRecvNow(ContControlBlock& cb, const ContRecord* rec, int len, int waitMs) {
    // The count goes up before the put and down again if it fails, so `recvQueued` never shows
    // fewer records than the queue holds.
    if (cb.user != nullptr) cb.user->recvQueued.fetch_add(1);
    const int q = QSendWait(cb.qr, PutMode(cb), rec, len, waitMs);
    if (q < 0 && cb.user != nullptr) cb.user->recvQueued.fetch_sub(1);
    return q;
}

// The put with its wait for room, and the count of a record that is lost all the same.
int PutRecvCounted(ContControlBlock& cb, const ContRecord* rec, int len, Room room) {
    // Losses from earlier puts are reported before this record.
    ContTellLost(cb);
    int q = PutRecvNow(cb, rec, len, 0);
    // The first try does not wait. After that, line records on HSMS wait in one-second slices,
    // with no deadline, until fexit or fshut is set. Every other put waits at most
    // CONT_ROOM_EVENT_MS in total.
    const bool untilEnd = room == Room::kLine && (ContKey(cb.cfg.SECSMODE) & SECSMODE_HSMS) != 0;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(CONT_ROOM_EVENT_MS);
    while (q == E_NOSPC && cb.fexit.load() == 0 && (!untilEnd || cb.fshut.load() == 0)) {
        const std::int64_t left =
            untilEnd ? kRoomSliceMs
                     : std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) break;
        q = PutRecvNow(cb, rec, len, static_cast<int>(std::min<std::int64_t>(left, kRoomSliceMs)));
    }
    // A lost record adds to the total and to the pending count, and ContTellLost reports the
    // pending count as a note later.
    if (q == E_NOSPC) {
        cb.recvLost.fetch_add(1);
        cb.recvLostPending.fetch_add(1);
        // A message (a line failure is a record 0 without data and with a negative code).
        if (rec->req == CQ_EV_MESSAGE && (rec->len > 0 || rec->rtn >= 0)) ContStatLost(cb, rec->header);
    }
    return q;
}
}  // namespace

// The quick check avoids the exchange when nothing is pending. The exchange to 0 means each loss
// is reported once, and a note that cannot be put returns the count to pending.
void ContTellLost(ContControlBlock& cb) {
    if (cb.qr == nullptr || cb.recvLostPending.load() == 0) return;
    const int n = cb.recvLostPending.exchange(0);
    if (n == 0) return;
    if (ContNote(cb, "Receive queue full: %d received messages or events lost (QUEREC=%d)", n,
                 ContKey(cb.cfg.QUEREC)) < 0)
        cb.recvLostPending.fetch_add(n);
}

// Returns E_BADF when there is no receive queue. The text is cut to 511 characters, and a negative
// vsnprintf result is clamped to 0. The note is put without waiting and outside PutRecvCounted, so
// a note that does not fit is never counted as a lost record.
int ContNote(ContControlBlock& cb, const char* format, ...) {
    if (cb.qr == nullptr) return E_BADF;
    ContRecBuf buf;
    constexpr int kNoteMax = 512;
    if (ContRecBufAlloc(buf, CONT_REC_EXTRA + kNoteMax) < 0) return E_NOMEM;
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(reinterpret_cast<char*>(buf.data()), kNoteMax, format, args);
    va_end(args);
    ContRecord* rec = buf.rec();
    rec->req = CQ_EV_NOTE;
    rec->len = std::clamp(n, 0, kNoteMax - 1);
    return PutRecvNow(cb, rec, CONT_REC_EXTRA + rec->len, 0);
}

namespace {
// What a failed trace-file write means, in words.
const char* TraceFailureText(int code) {
    switch (code) {
        case E_NOSPC:
            return "no space left on the device";
        case E_NOENT:
            return "the folder or the file is gone";
        case E_ACCES:
            return "permission denied";
        default:
            return "input/output error";
    }
}
}  // namespace

// The streams are checked in the order t, e, p, and the first failing stream ends the checks. A
// note is given only when the state changes: first failure, or recovery. A change from one failure
// code to another only updates `traceFailure`.
void ContTraceCheck(ContControlBlock& cb) {
    int rc = 0;
    const char* which = "";
    for (auto [open, stream, name] :
         {std::tuple{cb.trace.tOpen, &cb.trace.t, "t"}, std::tuple{cb.trace.eOpen, &cb.trace.e, "e"},
          std::tuple{cb.trace.pOpen, &cb.trace.p, "p"}}) {
        if (!open || rc != 0) continue;
        rc = LogCheckFile(*stream);
        which = name;
    }
    // An unchanged state logs nothing, so a lasting failure is said once.
    if (rc == cb.traceFailure) return;
    if (rc != 0 && cb.traceFailure == 0) {
        ContLogError(cb, "[ERROR] ContTrace: Trace file write (%d,%d) on %d,%d,%d.  stream=%s", rc, 0,
                     cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load(), which);
        ContNote(cb,
                 "Trace file of stream %s in %s cannot be written (%d: %s): trace lines are lost and no new "
                 "file is started until writes succeed again",
                 which, cb.cfg.TRCDIR.c_str(), rc, TraceFailureText(rc));
    } else if (rc == 0) {
        ContLog(cb, 1, "CT", "ContTrace Trace files are written again");
        ContNote(cb, "Trace files in %s are written again", cb.cfg.TRCDIR.c_str());
    }
    cb.traceFailure = rc;
}

// A record without data is put as its head alone.
int ContPutRecvRecord(ContControlBlock& cb, ContRecord* rec) {
    if (cb.qr == nullptr) return E_BADF;
    const int len = rec->len > 0 ? CONT_REC_EXTRA + rec->len : CONT_REC_HEAD;
    return PutRecvCounted(cb, rec, len, Room::kLine);
}

// The API's inline receiver is tried only while nothing is queued, so messages keep their order.
// When it takes the record, the full length is returned as for a put.
int ContPutRecvMessage(ContControlBlock& cb, ContRecord* rec) {
    if (cb.qr == nullptr) return E_BADF;
    const int len = rec->len > 0 ? CONT_REC_EXTRA + rec->len : CONT_REC_HEAD;
    ContUserBlock* u = cb.user;
    if (u != nullptr && u->recvInline != nullptr && u->recvQueued.load() == 0 &&
        u->recvInline(u->recvInlineArg, rec))
        return len;
    return PutRecvCounted(cb, rec, len, Room::kLine);
}

namespace {
// A record without data is built on the stack. Data is copied into a heap buffer sized for the
// head plus `len`. Puts to the receive queue go through PutRecvCounted with the event wait; other
// queues get a plain QSend.
int PutBuilt(ContControlBlock& cb, QueueContext* q, int req, int opt, int rtn, const MessageHeader* header,
             const std::uint8_t* data, int len) {
    if (q == nullptr) return E_BADF;
    // A negative length is treated as 0, meaning no data.
    if (len < 0) len = 0;
    ContRecBuf buf;
    ContRecord small{};
    ContRecord* rec = &small;
    if (len > 0) {
        if (ContRecBufAlloc(buf, CONT_REC_EXTRA + len) < 0) return E_NOMEM;
        rec = buf.rec();
        std::memcpy(buf.data(), data, static_cast<std::size_t>(len));
    }
    rec->req = static_cast<std::uint8_t>(req);
    rec->opt = static_cast<std::uint8_t>(opt);
    rec->rtn = static_cast<std::int16_t>(rtn);
    rec->len = len;
    if (header != nullptr) rec->header = *header;
    if (q == cb.qr)
        return PutRecvCounted(cb, rec, len > 0 ? CONT_REC_EXTRA + len : CONT_REC_HEAD, Room::kEvent);
    return QSend(q, PutMode(cb), rec, len > 0 ? CONT_REC_EXTRA + len : CONT_REC_HEAD);
}
}  // namespace

// Goes to the receive queue with opt 0.
int ContPutRecv(ContControlBlock& cb, int req, int rtn, const MessageHeader* header, const std::uint8_t* data,
                int len) {
    return PutBuilt(cb, cb.qr, req, 0, rtn, header, data, len);
}

// Goes to `qd`, which is the second send context under shared memory and the send queue otherwise.
int ContPutSend(ContControlBlock& cb, int req, int opt, int rtn, const MessageHeader* header,
                const std::uint8_t* data, int len) {
    return PutBuilt(cb, cb.qd, req, opt, rtn, header, data, len);
}

// ---- logging ----------------------------------------------------------------------------------------

bool ContLogWants(ContControlBlock& cb, int level) {
    // Writes only when the quiet bit is clear, the p stream is open and `level` is at most
    // TRCPLEVEL.
    return (ContUserControl(cb) & UCW_QUIET) == 0 && cb.trace.pOpen && level <= cb.trace.trcplevel.load();
}

// Text past 2047 characters is cut off.
void ContLog(ContControlBlock& cb, int level, const char* category, const char* format, ...) {
    if (!ContLogWants(cb, level)) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceLog(cb.trace, TRACE_STREAM_P, "ZQSCont", 0, level, category, "%s", text);
}

// Does nothing when there is no user block or it has no link report callback; a null address is
// passed as "".
void ContLinkNote(ContControlBlock& cb, int kind, const char* address, int port, int code) {
    if (cb.user == nullptr || cb.user->linkReport == nullptr) return;
    ContLinkReport r;
    r.kind = kind;
    r.address = address != nullptr ? address : "";
    r.port = port;
    r.code = code;
    cb.user->linkReport(cb.user->linkArgument, r);
}

// Errors go to both the p and e streams and ignore the level; only the quiet bit silences them.
void ContLogError(ContControlBlock& cb, const char* format, ...) {
    if ((ContUserControl(cb) & UCW_QUIET) != 0) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceLog(cb.trace, TRACE_STREAM_P | TRACE_STREAM_E, "ZQSCont", 0, 1, "CT", "%s", text);
}

// ---- auxiliary threads ------------------------------------------------------------------------------

int ContThreadStart(ContControlBlock& cb, const char* name, ThreadEntry entry, void* argument) {
    // The record is made before the lock. If the start fails, -1 is returned and the unique_ptr
    // frees the record. The push happens under `auxMutex`, so reap and join-all see either the
    // whole record or none of it.
    auto rec = std::make_unique<ContAuxThread>();
    rec->entry = entry;
    rec->argument = argument;
    ContAuxThread* raw = rec.get();
    std::lock_guard<std::mutex> lock(cb.auxMutex);
    if (ThreadStart(raw->handle, static_cast<std::size_t>(std::max(0, cb.cfg.THSTACKSYS)), AuxEntry, raw) !=
        0)
        return -1;
    cb.aux.push_back(std::move(rec));
    (void)name;
    return 0;
}

// Finished records are moved out under the lock and joined after it, so a slow join does not hold
// up ContThreadStart. `stable_partition` keeps the running threads in order.
void ContThreadReap(ContControlBlock& cb) {
    std::vector<std::unique_ptr<ContAuxThread>> finished;
    {
        std::lock_guard<std::mutex> lock(cb.auxMutex);
        auto it = std::stable_partition(cb.aux.begin(), cb.aux.end(),
                                        [](const auto& a) { return !a->done.load(); });
        std::move(it, cb.aux.end(), std::back_inserter(finished));
        cb.aux.erase(it, cb.aux.end());
    }
    for (auto& a : finished) ThreadWait(a->handle);
}

// Runs in rounds, because a thread being joined may start another auxiliary thread. It returns
// only once `aux` is empty.
void ContThreadJoinAll(ContControlBlock& cb) {
    for (;;) {
        std::vector<std::unique_ptr<ContAuxThread>> all;
        {
            std::lock_guard<std::mutex> lock(cb.auxMutex);
            all.swap(cb.aux);
        }
        if (all.empty()) return;
        for (auto& a : all) ThreadWait(a->handle);
    }
}

// Counts every record still held, including threads that are done but not yet reaped.
int ContThreadCount(ContControlBlock& cb) {
    std::lock_guard<std::mutex> lock(cb.auxMutex);
    return static_cast<int>(cb.aux.size());
}

// ---- open and close ---------------------------------------------------------------------------------

namespace {

// Step 150: the queues: the API's contexts for private memory queues, else the controller's own
// (receive, send, send result, and a second send context for shared memory). 0 or the failure (the
// block closed again).
int OpenQueues(ContControlBlock& cb, QueueContext* qr, QueueContext* qs, QueueContext* qc) {
    const LibConfig& c = cb.cfg;
    Step(cb.xeps0, 150);
    ContLog(cb, 1, "CT", "  Queue open mode       :0x%08x", c.QUEMODE);
    // Private memory queues (QM_MEMORY without QM_SHARED) need all three of the API's contexts,
    // else E_FAULT. `qd` then is the same context as `qs`.
    if ((c.QUEMODE & (QM_MEMORY | QM_SHARED)) == QM_MEMORY) {
        // Private memory queues live in the API's process: use its contexts.
        if (qr == nullptr || qs == nullptr || qc == nullptr) {
            CloseAll(cb, false);
            return E_FAULT;
        }
        ContLog(cb, 1, "CT", "  Copy queue acces cotrol blocks");
        cb.qr = qr;
        cb.qs = qs;
        cb.qc = qc;
        cb.qd = qs;
        cb.queuesCopied = true;
    } else {
        // Only the memory, shared, free-read and long-record bits of QUEMODE reach QOpen.
        const int mode = c.QUEMODE & (QM_MEMORY | QM_SHARED | QM_FREEREAD | QM_LONGREC);
        // QUEREC is clamped to 1..kMaxQueueRec; for example, 0 becomes 1.
        const int rec = std::clamp(c.QUEREC, 1, kMaxQueueRec);
        // The send-result queue always has size 64; the other two take QUESIZE.
        const struct {
            QueueContext* q;
            int kind;
            int size;
            const char* text;
        } opens[] = {{&cb.ownR, 0, c.QUESIZE, "  Queue for receive    :%s.  size:%4d  rec:%4d"},
                     {&cb.ownS, 1, c.QUESIZE, "  Queue for send       :%s.  size:%4d  rec:%4d"},
                     {&cb.ownC, 2, 64, "  Queue for send result:%s.  size:%4d  rec:%4d"}};
        for (const auto& o : opens) {
            const std::string name = LibQueueFileName(c, o.kind);
            const int rc = QOpen(o.q, mode, name, o.size, rec);
            ContLog(cb, 1, "CT", o.text, name.c_str(), o.size, rec);
            if (rc < 0) {
                ContLogError(cb, "[ERROR] ContOpen: Queue open (%d,%d) on %d,%d,%d", rc, errno,
                             cb.xeps0.load(), cb.xeps1.load(), cb.xeps2.load());
                CloseAll(cb, false);
                return rc;
            }
        }
        cb.qr = &cb.ownR;
        cb.qs = &cb.ownS;
        cb.qc = &cb.ownC;
        cb.qd = &cb.ownS;
        // Shared memory opens a second context on the send queue's name (kind 1), and `qd` uses
        // it.
        if ((c.QUEMODE & (QM_MEMORY | QM_SHARED)) == (QM_MEMORY | QM_SHARED)) {
            const int rc = QOpen(&cb.ownD, mode, LibQueueFileName(c, 1), c.QUESIZE, rec);
            if (rc < 0) {
                CloseAll(cb, false);
                return rc;
            }
            cb.qd = &cb.ownD;
        }
    }

    return 0;
}

}  // namespace

int ContOpen(ContControlBlock& cb, const std::string& ini, const std::string& section, QueueContext* qr,
             QueueContext* qs, QueueContext* qc) {
    // Returns E_BUSY while the block is open.
    if (cb.mark.load() == LIB_OPEN_MARK) return E_BUSY;
    ClearRun(cb);
    Step(cb.xeps0, 100);
    cb.ini = ini;
    cb.section = section;
    int rc = LibReadConfig(cb.cfg, ini, section);
    // A configuration that cannot be read returns before anything is made, so there is nothing to
    // release.
    if (rc < 0) return rc;
    LibConfig& c = cb.cfg;
    // The file time at open is the baseline, so the first housekeeping does not re-read an
    // unchanged file.
    cb.iniTime = SysFileTimeNs(LibIniPath(c));

    Step(cb.xeps0, 110);
    // No device ID without DEVMODE_NODEVCHK fails the open with E_INVAL.
    if ((c.DEVMODE & DEVMODE_NODEVCHK) == 0 && c.ndev == 0) return E_INVAL;
    // The transaction table is made unless both data and control transactions are off. It has
    // XTRANX + 1 entries, for example 17 for XTRANX 16.
    if ((c.DEVMODE & (DEVMODE_NODATATX | DEVMODE_NOCTLTX)) != (DEVMODE_NODATATX | DEVMODE_NOCTLTX)) {
        const int n = std::clamp(c.XTRANX, 0, kMaxTransactions) + 1;
        try {
            cb.tx.assign(static_cast<std::size_t>(n), ContTransaction{});
        } catch (const std::bad_alloc&) {
            return E_NOMEM;
        }
    }

    Step(cb.xeps0, 120);
    // From here on, every failure goes through CloseAll, which clears the mark again.
    cb.mark.store(LIB_OPEN_MARK);
    // The trace reads the user control word from the user block, or from the block's own `noUser`
    // word when there is none.
    cb.trace.userControl = cb.user != nullptr ? &cb.user->acbuo : &cb.noUser;
    cb.trace.normalize = CommNormalize;
    rc = TraceOpenConfig(cb.trace, c, ContBanner(true));
    if (rc < 0) {
        CloseAll(cb, false);
        return rc;
    }
    TraceSetRemovalDay(cb.trace, TimeDate(), TimeClock());
    rc = OpenCapture(cb);
    if (rc < 0) {
        CloseAll(cb, false);
        return rc;
    }

    Step(cb.xeps0, 130);
    TraceBanner(cb.trace, __FILE__, __LINE__, false);
    ContLog(cb, 1, "CT", "  File:%s.  Sect:%s.", c.xini.c_str(), c.xsect.c_str());

    Step(cb.xeps0, 140);
    const bool hsms = (c.SECSMODE & SECSMODE_HSMS) != 0;
    LockInit(cb.lockProcess);
    ContLog(cb, 1, "CT", "  Resource for process  :0x%016llx.%d", Addr(&cb.lockProcess), 0);
    LockInit(cb.lockLine);
    ContLog(cb, 1, "CT", hsms ? "  Resource for shutdown :0x%016llx" : "  Resource for port     :0x%016llx",
            Addr(&cb.lockLine));
    ContLog(cb, 1, "CT", "  Resource for trace    :0x%016llx", Addr(&cb.trace.traceLock));

    // OpenQueues has already released everything on failure.
    rc = OpenQueues(cb, qr, qs, qc);
    if (rc < 0) return rc;

    // Records left on the send queue by an earlier run are never sent.
    Step(cb.xeps0, 160);
    std::uint8_t scrap[CONT_REC_HEAD];
    // At most kMaxQueueRec + 1 records are read into a head-sized buffer with QM_KEEPBUF; the
    // first failed read, an empty queue, ends the drain.
    for (int i = 0; i <= kMaxQueueRec; ++i)
        if (QRecv(cb.qs, QM_KEEPBUF, scrap, sizeof scrap) < 0) break;
    Step(cb.xeps0, 190);
    return 0;
}

// Returns E_BADF unless the block is open.
int ContClose(ContControlBlock& cb) {
    if (cb.mark.load() != LIB_OPEN_MARK) return E_BADF;
    Step(cb.xeps0, 800);
    CloseAll(cb, true);
    return 0;
}

// ---- control thread ---------------------------------------------------------------------------------

int ContMain(ContControlBlock& cb, const ContStartArgs& args) {
    // Only the first report reaches `ready`: report(0) after the first pass, or report(rc) after
    // the loop when the start failed.
    bool reported = false;
    auto report = [&](int result) {
        if (!reported && args.ready != nullptr) args.ready(args.readyArgument, result);
        reported = true;
    };
    // The user block and the outlets are known before the open, so that its first lines obey them.
    cb.user = args.user;
    cb.endCause.clear();
    cb.omode = args.user != nullptr ? args.user->omode : 0;
    cb.xapp = args.user != nullptr ? args.user->xapp : 0;
    cb.watchParent = args.watchParent;
    cb.trace.callback = args.trace;
    cb.trace.callbackArgument = args.traceArgument;
    cb.trace.callbackGate = args.user != nullptr ? &args.user->traceOutlet : nullptr;

    int rc = ContOpen(cb, args.ini, args.section, args.qr, args.qs, args.qc);
    if (rc < 0) {
        report(rc);
        return rc;
    }
    TableRequest(cb, MD_TABLE_START);
    ContLog(cb, 1, "CT", "Wakeup processing thread acb=0x%016llx acbu=0x%016llx", Addr(&cb), Addr(cb.user));

    // What the line threads read is in place before they start: peer address form, statistics table.
    if ((cb.cfg.SECSMODE & SECSMODE_NAMES) == 0) NetSetOptions(NET_OPT_NUMERIC, NET_OPT_NUMERIC);
    if ((cb.cfg.STATISINFO & 1) != 0) {
        // The allocation is nothrow; a null table only means no statistics, since ServeStatistics
        // checks for it.
        cb.stats = std::shared_ptr<ContStatTable>(new (std::nothrow) ContStatTable());
        if (cb.user != nullptr) {
            std::lock_guard<std::mutex> lock(cb.user->statMutex);
            cb.user->stats = cb.stats;
        }
    }
    ContPublish(cb);

    Step(cb.xeps0, 200);
    // Each step runs only if the one before returned 0.
    rc = ContLineOpen(cb);
    if (rc == 0) rc = StartLineThread(cb, cb.thrRecv, RecvThread, 1, "receive", "ZQSCThreadRecv");
    if (rc == 0) rc = StartLineThread(cb, cb.thrSend, SendThread, 2, "send", "ZQSCThreadSend");
    if (rc == 0) ContSetInline(cb, true);

    if (rc == 0) {
        // The first housekeeping runs in the first pass; the start is reported after it, so that an
        // opener finds the controller's configuration, removal and definitions already in place.
        cb.xfa = -static_cast<std::int64_t>(ContKey(cb.cfg.INTER3));
        Step(cb.xeps0, 300);
        while (cb.fexit.load() == 0) {
            const int st = cb.xstat.load();
            // The link test runs only while selected; the T3 check also runs while deselecting.
            if (st == SESSION_SELECTED) ContLinkTest(cb);
            if (st == SESSION_SELECTED || st == SESSION_DESELECTING) ContT3TO(cb);
            const std::int64_t now = TimeNow();
            if (cb.xfa + ContKey(cb.cfg.INTER3) < now) {
                ContHousekeeping(cb, now);
                cb.xfa = now;
            }
            ServeStatistics(cb);
            ContTellLost(cb);
            ContTraceCheck(cb);
            ContThreadReap(cb);
            report(0);
            // A parent process ID that no longer matches means the watched parent has ended.
            if (cb.watchParent != 0 && getppid() != cb.watchParent) {
                ContLog(cb, 1, "CT", "ContMain 3.90 Parent process %d ended", cb.watchParent);
                ContSetExit(cb);
                break;
            }
            Step(cb.xeps0, 390);
            // Waits INTER1 milliseconds, or less if an exit is requested.
            ContWaitExit(cb, ContKey(cb.cfg.INTER1));
        }
    }
    report(rc);  // a start that failed, or one that ended before its first pass

    // Stop: every thread is joined before the queues, trace and locks go.
    Step(cb.xeps0, 900);
    ServeStatistics(cb);  // a request made just before the stop is still honoured
    // Wakes the line threads and queue waiters before they are joined.
    ContSetExit(cb);
    ContSetInline(cb, false);
    if (cb.thrRecv.running) ThreadWait(cb.thrRecv);
    if (cb.thrSend.running) ThreadWait(cb.thrSend);
    ContThreadJoinAll(cb);
    ContLineClose(cb);
    // The open or start failure is kept only when no thread has stored an error first.
    if (rc < 0) {
        int expected = 0;
        cb.xerr.compare_exchange_strong(expected, rc);
    }
    // The result is read before ContClose: the first error of the run, or 0.
    const int result = cb.xerr.load();
    ContClose(cb);
    return result;
}
