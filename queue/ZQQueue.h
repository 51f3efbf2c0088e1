// Inter-thread and inter-process message queues: open, close, wake, and the store they work on.
//
// A queue is a ring of fixed-size record slots with a write mark (slot last written) and a read mark
// (slot last taken). One party puts (QSend, ZQQSend.h), the other takes (QRecv, ZQQRecv.h). The store
// image is the same wherever it lives; all integers in it are 32-bit little-endian:
//   0   queue header (recsize at 8, reccount at 12)
//   32  write mark, 48 read mark (slot at 0, put time at 4)
//   64 + i * recsize   record header of slot i (state, slot, time, length, overflow), then its body
// The store lives in one of three places, chosen by the open mode:
//   - a file (no QM_MEMORY), which outlives the process; long records spill into "<name>.%06d";
//   - private memory (QM_MEMORY), one block per context; a second party of the same process is handed
//     the same context rather than opening the name again;
//   - a named shared memory section (QM_MEMORY | QM_SHARED), a POSIX shared-memory object named from
//     "ZQQ_%s" (see QSectionName). The section starts with a 512-byte control area holding a robust
//     process-shared mutex and condition variable and the table of attached processes; the image
//     follows it. The section lives while some process has it open: the last QClose removes its name
//     (or QReleaseName, once every other party has died). A party that died while attached is pruned
//     at the next open or close.
//
// Locks and waiting: every QSend, QRecv, QOpen initialisation and QClose runs under the queue lock: a
// private mutex for private memory queues, the robust mutex of the section for shared queues, and for
// file queues the robust mutex of a small companion section named from "ZQQL_%s" (removed with the last
// party, like a queue section). A lock whose holder died is repaired and taken; a lock that cannot be
// taken fails the operation (EQ_LOCK); no operation ever runs unlocked. Each put and each take signals
// the queue's condition variable, so QRecvWait (a record came) and QSendWait (a slot is free) wake at
// once, across processes for shared and file queues.
//
// Ownership and threads: a QueueContext belongs to the party that opened it. Any number of threads may
// call QSend, QRecv, QRecvWait and QWake on one open context at the same time; QClose must not run
// while another thread can still use the context (wake and join waiting threads first).
//
// Validated input: an existing file or section is checked against its header before any slot is
// touched: record size 32..65536, record count 1..2^31-1, marks inside the ring, and the section large
// enough for the ring it describes. A mismatch answers EQ_OPENREAD (file) or EQ_MAPVIEW (section).
// Slot indexes, record lengths and marks read from the store are checked on every operation (E_INVAL
// when out of range); offsets are computed in 64 bits.
//
// Errors: 0 or a positive count on success, a negative code (below, or E_* of ZQWResult.h) on failure.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ZQWResult.h"

// Open mode bits (bits 4 to 7 of QUEMODE, plus QM_NOCREATE for direct callers).
constexpr int QM_MEMORY = 0x80;      // the store is a memory block, not a file
constexpr int QM_SHARED = 0x40;      // with QM_MEMORY: a named shared section
constexpr int QM_FREEREAD = 0x20;    // a long record's overflow is removed once taken
constexpr int QM_LONGREC = 0x10;     // records longer than a slot body are kept whole in an overflow
constexpr int QM_NOCREATE = 0x8000;  // file queue: a missing file is an error (EQ_NOFILE)

// Put mode of QSend and take mode of QRecv.
constexpr int QM_OVERWRITE = 0x01;  // put: a full queue drops its oldest unread record
constexpr int QM_SKIPOLD = 0x02;    // take: records older than the last one taken are dropped unread
constexpr int QM_KEEPBUF = 0x8000;  // take: the caller's buffer is not cleared first

// Sizes.
constexpr int QUEUE_RECHEADER = 32;      // record header at the start of every slot
constexpr int QUEUE_MAXRECSIZE = 65536;  // larger slot sizes are cut to this
constexpr int QUEUE_NAMEMAX = 263;       // longest queue name (a file path)

// Result codes of the queue library.
constexpr int EQ_LOCK = E_BUSY;         // the queue lock cannot be taken
constexpr int EQ_NOSYNC = -1;           // file queue: its lock section can be neither opened nor created
constexpr int EQ_NOOVERFLOW = E_NOENT;  // memory queue: a long record has no overflow block
constexpr int EQ_OPENREAD = -101;       // existing queue file: header cannot be read or is not sane
constexpr int EQ_NOFILE = -102;         // queue file missing and QM_NOCREATE given
constexpr int EQ_NOSIZE = -103;         // new queue without a positive recsize or reccount
constexpr int EQ_CREATE = -104;         // queue file cannot be created
constexpr int EQ_INITHEAD = -105;       // new queue file: header cannot be written
constexpr int EQ_INITWMARK = -106;      // new queue file: write mark cannot be written
constexpr int EQ_INITRMARK = -107;      // new queue file: read mark cannot be written
constexpr int EQ_MEMORY = -112;         // private memory block cannot be obtained
constexpr int EQ_SECTION = -113;        // shared section cannot be created
constexpr int EQ_MAPVIEW = -114;        // shared section cannot be mapped or does not hold a sane queue
constexpr int EQ_LONGMEM = -155;        // heap block for a long record cannot be obtained
constexpr int EQ_RSEEK = -200;          // file read: position out of range
constexpr int EQ_RHEAD = -202;          // file read: header or mark
constexpr int EQ_RBODY = -204;          // file read: body
constexpr int EQ_WSEEK = -300;          // file write: position out of range
constexpr int EQ_WHEAD = -302;          // file write: header or mark
constexpr int EQ_WLONG = -303;          // file write: in-slot part of a long record
constexpr int EQ_WBODY = -304;          // file write: body
constexpr int EQ_OVOPEN = -410;         // overflow file cannot be opened
constexpr int EQ_OVSHORT = -411;        // overflow file shorter than the record
constexpr int EQ_OVCREATE = -420;       // overflow file cannot be created
constexpr int EQ_OVWRITE = -421;        // overflow file cannot be written

// Record header of one slot, as delivered by QRecv (host order; 32 bytes like the stored form).
struct QueueRecordHeader {
    std::uint8_t state = 0;  // 1 holds an unread record, 0 free
    std::uint8_t reserved0[3] = {};
    std::int32_t slot = 0;       // the slot's own index
    std::int32_t time = 0;       // put time, seconds since 1970 (low 32 bits)
    std::int32_t length = 0;     // length of the record as given to QSend
    std::uint64_t overflow = 0;  // private memory queue: reference of a long record's heap block
    std::uint64_t reserved1 = 0;
};
static_assert(sizeof(QueueRecordHeader) == 32);

// Write or read mark.
struct QueueMark {
    std::int32_t slot = -1;  // slot last written / last taken; -1 when none
    std::int32_t time = 0;   // put time of that record
};

struct QueueSync;  // lock, event and party table of a queue (ZQQueue.cpp)

// One party's handle on one queue. Zero-initialised means closed. Not copyable: a second party in the
// same process is handed a pointer to it.
struct QueueContext {
    QueueContext() = default;
    QueueContext(const QueueContext&) = delete;
    QueueContext& operator=(const QueueContext&) = delete;
    ~QueueContext();  // closes the queue when still open

    std::atomic<std::uint32_t> openMark{0};  // kQueueOpenMark while open
    int mode = 0;                            // open mode bits
    int recsize = 0;                         // slot size, record header included
    int reccount = 0;                        // number of slots
    int fd = -1;                             // file queue: the queue file
    std::uint8_t* store = nullptr;           // memory queue: the image
    QueueSync* sync = nullptr;               // lock and event
    void* section = nullptr;                 // shared section or lock section: the whole mapping
    std::size_t sectionSize = 0;
    int sectionFd = -1;  // descriptor of that section (kept for the open/close handshake)
    char name[QUEUE_NAMEMAX + 1] = {};
};

// Opens (creating when needed) the queue `name` with the given mode, slot size and slot count. An
// existing file or section keeps its own recsize and reccount. Returns 0 or a negative code; on
// failure everything made so far is released. E_BUSY when the context is already open; E_INVAL for
// an empty or too long name, QM_SHARED with QM_LONGREC in a memory queue, or a new slot size below 32.
int QOpen(QueueContext* q, int mode, std::string_view name, int recsize, int reccount);

// Closes the context: frees long-record blocks (memory queue), unmaps, closes, and removes the name of a
// shared section or lock section when no other party has it open. The queue file stays on disk.
// Returns 0; E_BADF when not open.
int QClose(QueueContext* q);

// Removes now the name of the shared section (or of a file queue's lock section) when every other
// party has died: this party keeps using the queue until QClose, and no name is left behind should
// it never get there. 1 removed; 0 other parties alive, a private queue, or no longer named; E_BADF
// when not open.
int QReleaseName(QueueContext* q);

// Wakes every thread waiting in QRecvWait or QSendWait on this queue (in every process): each returns
// at once (EZ_NODATA, E_NOSPC), so that it can look at its stop word. Returns 0; E_BADF when not open.
int QWake(QueueContext* q);

// POSIX shared-memory object name of the shared section of a queue name: "/ZQQ_" and the name with
// every '\' and '/' changed to '_'. A name too long for a POSIX name (255 bytes with the '/') keeps its
// tail and carries a 64-bit hash of the whole name instead of its head.
std::string QSectionName(std::string_view name);

// Pause between the four attempts to read a file queue's overflow file (500 ms by default). Returns
// the previous value. For tests.
int QSetOverflowRetryPause(int milliseconds);

#include "ZQQRecv.h"
#include "ZQQSend.h"

// ---- store access shared by ZQQSend and ZQQRecv; every call expects the queue lock held ----
namespace zqq {

int Fail(int code);  // the error hook of failing operations; returns code
bool IsOpen(const QueueContext* q);
int LockQueue(QueueContext& q);  // 0 or EQ_LOCK
void UnlockQueue(QueueContext& q);
void SignalQueue(QueueContext& q);  // wakes the waiters after a put
// Waits on the queue's event until woken or until the monotonic deadline (nanoseconds, <0: no limit).
// Returns 0 with the lock held again, or EQ_LOCK when the lock was lost (then not held).
int WaitQueue(QueueContext& q, std::int64_t deadlineNs);
std::uint32_t WakeGeneration(const QueueContext& q);
std::int64_t MonotonicNs();

inline int BodySize(const QueueContext& q) {
    return q.recsize - QUEUE_RECHEADER;
}
inline int NextSlot(const QueueContext& q, int slot) {
    return slot + 1 >= q.reccount ? 0 : slot + 1;
}
bool IsFile(const QueueContext& q);
bool IsPrivate(const QueueContext& q);

int ReadMarks(QueueContext& q, QueueMark& w, QueueMark& r);  // E_INVAL for a mark outside the ring
int WriteMark(QueueContext& q, bool readMark, const QueueMark& m);
int ReadRecordHeader(QueueContext& q, int slot, QueueRecordHeader& h);
int WriteRecordHeader(QueueContext& q, int slot, const QueueRecordHeader& h);
// Writes n (<= body size) bytes into the body of the slot and zeros after them; `code` on failure.
int WriteBody(QueueContext& q, int slot, const std::uint8_t* data, int n, int code);
int ReadBody(QueueContext& q, int slot, std::uint8_t* buf, int n);
// Whole-buffer pread/pwrite at offset, retried on EINTR and short transfers; false on error or end of file.
bool PreadAll(int fd, void* buf, std::size_t n, std::uint64_t offset);
bool PwriteAll(int fd, const void* buf, std::size_t n, std::uint64_t offset);

// Name of the overflow file of a slot: "<queue name>.%06d".
void OverflowName(const QueueContext& q, int slot, char* out, std::size_t size);
// Private memory queue: long-record heap blocks (length word, then the record).
std::uint64_t NewLongBlock(const std::uint8_t* data, int n);
int LongBlockCopy(std::uint64_t ref, std::uint8_t* buf, int n);  // bytes copied
void FreeLongBlock(std::uint64_t ref);
int OverflowRetryPause();
std::uint32_t Now32();

}  // namespace zqq
