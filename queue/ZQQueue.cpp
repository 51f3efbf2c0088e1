// Queue open, close and wake; the lock and event of each kind of store; store access for ZQQSend and
// ZQQRecv. Layout, ownership and errors: see ZQQueue.h.
//
// Shared sections (queue sections and the lock sections of file queues) are POSIX shared-memory
// objects. Opening and closing one runs under flock() on its descriptor, which serialises creation,
// validation and the party table between processes; after taking it the opener checks that its
// descriptor still names the object (the last party may have removed the name meanwhile) and starts
// over when not. A section is published (its magic written) only once fully initialised; a section
// whose creator died before that is initialised again by the next opener.
#include "ZQQueue.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZQWTime.h"

namespace {

constexpr std::uint32_t kQueueOpenMark = 0x5a515151;  // "ZQQQ"
constexpr std::uint32_t kSyncMagic = 0x5a515153;      // "ZQQS"
constexpr std::uint32_t kSyncVersion = 1;
constexpr std::uint32_t kKindQueue = 1;     // shared memory queue: the image follows the control area
constexpr std::uint32_t kKindFileLock = 2;  // lock and event of a file queue: control area only
constexpr std::size_t kSyncBytes = 512;     // control area in front of a section's image
constexpr int kMaxParties = 64;
constexpr std::uint64_t kImageHead = 64;  // queue header and the two marks
constexpr std::uint64_t kImageTail = 4;   // spare bytes after the last slot

std::atomic<int> gOverflowRetryPause{500};

}  // namespace

// Control area of a queue: the lock, the event, the wake generation and, in a section, the processes
// that have it open. In a section it sits at offset 0; a private memory queue allocates it alone.
struct QueueSync {
    std::uint32_t magic;  // kSyncMagic once initialised (sections)
    std::uint32_t version;
    std::uint32_t kind;
    std::uint32_t wakeGen;           // bumped by QWake; under the mutex
    std::uint64_t imageSize;         // bytes of image after the control area
    std::int32_t pids[kMaxParties];  // attached processes; under flock of the section
    pthread_mutex_t mutex;
    pthread_cond_t cond;
};
static_assert(sizeof(QueueSync) <= kSyncBytes);

namespace {

// ---- little-endian fields of the store image ----

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint32_t Get32(const std::uint8_t* p) {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<std::uint32_t>(p[i]) << (8 * i);
    return v;
}
void Put64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}
std::uint64_t Get64(const std::uint8_t* p) {
    std::uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v |= static_cast<std::uint64_t>(p[i]) << (8 * i);
    return v;
}

void EncodeMark(const QueueMark& m, std::uint8_t* p) {
    std::memset(p, 0, 16);
    Put32(p, static_cast<std::uint32_t>(m.slot));
    Put32(p + 4, static_cast<std::uint32_t>(m.time));
}
QueueMark DecodeMark(const std::uint8_t* p) {
    return QueueMark{static_cast<std::int32_t>(Get32(p)), static_cast<std::int32_t>(Get32(p + 4))};
}

void EncodeRecordHeader(const QueueRecordHeader& h, std::uint8_t* p) {
    std::memset(p, 0, QUEUE_RECHEADER);
    p[0] = h.state;
    Put32(p + 4, static_cast<std::uint32_t>(h.slot));
    Put32(p + 8, static_cast<std::uint32_t>(h.time));
    Put32(p + 12, static_cast<std::uint32_t>(h.length));
    Put64(p + 16, h.overflow);
}
QueueRecordHeader DecodeRecordHeader(const std::uint8_t* p) {
    QueueRecordHeader h;
    h.state = p[0];
    h.slot = static_cast<std::int32_t>(Get32(p + 4));
    h.time = static_cast<std::int32_t>(Get32(p + 8));
    h.length = static_cast<std::int32_t>(Get32(p + 12));
    h.overflow = Get64(p + 16);
    return h;
}

// Queue header and both marks (slot -1) of a new store.
void EncodeNewHead(int recsize, int reccount, std::uint8_t* p) {
    std::memset(p, 0, kImageHead);
    Put32(p + 8, static_cast<std::uint32_t>(recsize));
    Put32(p + 12, static_cast<std::uint32_t>(reccount));
    EncodeMark(QueueMark{}, p + 32);
    EncodeMark(QueueMark{}, p + 48);
}

// Checks the head of an existing store (header and marks) and, when imageSize is known, that the ring
// it describes fits. Gives recsize and reccount.
bool CheckHead(const std::uint8_t* p, std::uint64_t imageSize, int& recsize, int& reccount) {
    auto rs = static_cast<std::int32_t>(Get32(p + 8));
    auto rc = static_cast<std::int32_t>(Get32(p + 12));
    if (rs < QUEUE_RECHEADER || rs > QUEUE_MAXRECSIZE || rc < 1) return false;
    if (kImageHead + static_cast<std::uint64_t>(rs) * static_cast<std::uint64_t>(rc) > imageSize)
        return false;
    QueueMark w = DecodeMark(p + 32), r = DecodeMark(p + 48);
    if (w.slot < -1 || w.slot >= rc || r.slot < -1 || r.slot >= rc) return false;
    recsize = rs;
    reccount = rc;
    return true;
}

// The error of creating a new store with these sizes, or 0.
int NewStoreError(int recsize, int reccount) {
    if (recsize <= 0 || reccount <= 0) return EQ_NOSIZE;
    if (recsize < QUEUE_RECHEADER) return E_INVAL;
    return 0;
}

std::uint64_t ImageBytes(int recsize, int reccount) {
    return kImageHead + static_cast<std::uint64_t>(recsize) * static_cast<std::uint64_t>(reccount) +
           kImageTail;
}

}  // namespace

// ---- whole-buffer file I/O ----

bool zqq::PreadAll(int fd, void* buf, std::size_t n, std::uint64_t offset) {
    auto* p = static_cast<std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t got = pread(fd, p, n, static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

bool zqq::PwriteAll(int fd, const void* buf, std::size_t n, std::uint64_t offset) {
    const auto* p = static_cast<const std::uint8_t*>(buf);
    while (n > 0) {
        ssize_t put = pwrite(fd, p, n, static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
        offset += static_cast<std::uint64_t>(put);
    }
    return true;
}

namespace {
using zqq::PreadAll;
using zqq::PwriteAll;

const std::uint8_t kZeros[QUEUE_MAXRECSIZE] = {};

std::uint64_t SlotOffset(const QueueContext& q, int slot) {
    return kImageHead + static_cast<std::uint64_t>(slot) * static_cast<std::uint64_t>(q.recsize);
}

// ---- lock and event ----

bool InitSync(QueueSync* s, bool shared) {
    pthread_mutexattr_t ma;
    pthread_condattr_t ca;
    if (pthread_mutexattr_init(&ma) != 0) return false;
    if (pthread_condattr_init(&ca) != 0) {
        pthread_mutexattr_destroy(&ma);
        return false;
    }
    bool ok = true;
    if (shared) {
        ok = pthread_mutexattr_setpshared(&ma, PTHREAD_PROCESS_SHARED) == 0 &&
             pthread_mutexattr_setrobust(&ma, PTHREAD_MUTEX_ROBUST) == 0 &&
             pthread_condattr_setpshared(&ca, PTHREAD_PROCESS_SHARED) == 0;
    }
    ok = ok && pthread_condattr_setclock(&ca, CLOCK_MONOTONIC) == 0;
    bool mutexMade = ok && pthread_mutex_init(&s->mutex, &ma) == 0;
    bool condMade = mutexMade && pthread_cond_init(&s->cond, &ca) == 0;
    if (mutexMade && !condMade) pthread_mutex_destroy(&s->mutex);
    pthread_condattr_destroy(&ca);
    pthread_mutexattr_destroy(&ma);
    return condMade;
}

// ---- sections ----

int FlockEx(int fd) {
    while (flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) return -1;
    }
    return 0;
}

// True when `fd` is still the object named `obj`.
bool StillNamed(int fd, const std::string& obj) {
    int fd2 = shm_open(obj.c_str(), O_RDWR | O_CLOEXEC, 0);
    if (fd2 < 0) return false;
    struct stat a {
    }, b{};
    bool same = fstat(fd, &a) == 0 && fstat(fd2, &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    close(fd2);
    return same;
}

// Opens (creating when missing) the object and takes its open/close lock. Returns the descriptor, or
// -1. The descriptor names the object at return.
int OpenSectionLocked(const std::string& obj) {
    for (int attempt = 0; attempt < 64; ++attempt) {
        int fd = shm_open(obj.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) return -1;
        if (FlockEx(fd) != 0) {
            close(fd);
            return -1;
        }
        if (StillNamed(fd, obj)) return fd;
        close(fd);  // the name went away under us: start over with the current object
    }
    return -1;
}

int LiveParties(QueueSync* s) {
    int n = 0;
    for (std::int32_t& pid : s->pids) {
        if (pid == 0) continue;
        if (kill(pid, 0) != 0 && errno == ESRCH) {
            pid = 0;  // a party that died without closing
            continue;
        }
        ++n;
    }
    return n;
}

bool AddParty(QueueSync* s) {
    for (std::int32_t& pid : s->pids) {
        if (pid == 0) {
            pid = static_cast<std::int32_t>(getpid());
            return true;
        }
    }
    return false;
}

void RemoveParty(QueueSync* s) {
    auto self = static_cast<std::int32_t>(getpid());
    for (std::int32_t& pid : s->pids) {
        if (pid == self) {
            pid = 0;
            return;
        }
    }
}

void UnmapSection(QueueContext& q) {
    if (q.section) munmap(q.section, q.sectionSize);
    if (q.sectionFd >= 0) close(q.sectionFd);  // also drops the flock
    q.section = nullptr;
    q.sectionSize = 0;
    q.sectionFd = -1;
    q.sync = nullptr;
    q.store = nullptr;
}

// Opens or creates the section `obj` and maps it whole; returns with its flock held. `fresh` tells
// that the section is new (or was left half-made) and has been given a zeroed image of imageBytes
// after an initialised control area; `freshError`, when not 0, is returned instead of creating.
// An existing section must be of the same kind and as large as its control area says.
int MapSection(QueueContext& q, const std::string& obj, std::uint32_t kind, std::uint64_t imageBytes,
               int freshError, int createCode, int mapCode, bool& fresh) {
    fresh = false;
    q.sectionFd = OpenSectionLocked(obj);
    if (q.sectionFd < 0) return createCode;
    struct stat st {};
    if (fstat(q.sectionFd, &st) != 0) return mapCode;
    auto size = static_cast<std::uint64_t>(st.st_size);
    if (size > 0 && size < kSyncBytes) return mapCode;
    if (size > 0) {
        void* map = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, q.sectionFd, 0);
        if (map == MAP_FAILED) return mapCode;
        q.section = map;
        q.sectionSize = size;
        q.sync = static_cast<QueueSync*>(map);
        if (q.sync->magic != 0) {
            if (q.sync->magic != kSyncMagic || q.sync->version != kSyncVersion || q.sync->kind != kind ||
                q.sync->imageSize != size - kSyncBytes)
                return mapCode;
            return 0;
        }
        // Never published: its creator died while making it. Make it again.
        munmap(map, size);
        q.section = nullptr;
        q.sectionSize = 0;
        q.sync = nullptr;
    }
    fresh = true;
    if (freshError != 0) return freshError;
    std::uint64_t total = kSyncBytes + imageBytes;
    if (ftruncate(q.sectionFd, 0) != 0 || ftruncate(q.sectionFd, static_cast<off_t>(total)) != 0)
        return createCode;
    void* map = mmap(nullptr, total, PROT_READ | PROT_WRITE, MAP_SHARED, q.sectionFd, 0);
    if (map == MAP_FAILED) return mapCode;
    q.section = map;
    q.sectionSize = total;
    q.sync = static_cast<QueueSync*>(map);
    if (!InitSync(q.sync, true)) return createCode;
    q.sync->version = kSyncVersion;
    q.sync->kind = kind;
    q.sync->imageSize = imageBytes;
    return 0;
}

// Registers this process as a party, publishes a fresh section and releases the flock.
int FinishSection(QueueContext& q, bool fresh, int failCode) {
    LiveParties(q.sync);
    if (!AddParty(q.sync)) return failCode;
    if (fresh) q.sync->magic = kSyncMagic;
    flock(q.sectionFd, LOCK_UN);
    return 0;
}

// Undoes a failed MapSection/FinishSection (flock held): a fresh section nobody else has is removed.
void AbandonSection(QueueContext& q, const std::string& obj, bool fresh) {
    if (fresh && q.sectionFd >= 0) shm_unlink(obj.c_str());
    UnmapSection(q);
}

// Leaves a section; the last party removes its name.
void DetachSection(QueueContext& q, const std::string& obj) {
    if (q.sectionFd >= 0 && q.sync && FlockEx(q.sectionFd) == 0) {
        RemoveParty(q.sync);
        if (LiveParties(q.sync) == 0 && StillNamed(q.sectionFd, obj)) shm_unlink(obj.c_str());
    }
    UnmapSection(q);
}

// Removes the name of a section that this process alone still has (the others died): 1 removed, else
// 0. The mapping stays until the section is detached.
int UnlinkIfAlone(QueueContext& q, const std::string& obj) {
    if (q.sectionFd < 0 || !q.sync || FlockEx(q.sectionFd) != 0) return 0;
    int removed = 0;
    const auto self = static_cast<std::int32_t>(getpid());
    const bool alone = LiveParties(q.sync) == 1 && std::find(std::begin(q.sync->pids), std::end(q.sync->pids),
                                                             self) != std::end(q.sync->pids);
    if (alone && StillNamed(q.sectionFd, obj) && shm_unlink(obj.c_str()) == 0) removed = 1;
    flock(q.sectionFd, LOCK_UN);
    return removed;
}

std::string ObjectName(std::string_view prefix, std::string_view name) {
    std::string s(prefix);
    for (char c : name) s += (c == '\\' || c == '/') ? '_' : c;
    constexpr std::size_t kMax = 255;  // POSIX shared-memory name, '/' included
    if (1 + s.size() <= kMax) return "/" + s;
    std::uint64_t h = 1469598103934665603ull;  // FNV-1a over the whole name
    for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    std::size_t keep = kMax - 1 - prefix.size() - 16 - 1;
    return "/" + std::string(prefix) + hex + "_" + s.substr(s.size() - keep);
}

std::string LockSectionName(std::string_view name) {
    return ObjectName("ZQQL_", name);
}

void ResetContext(QueueContext& q) {
    q.mode = 0;
    q.recsize = 0;
    q.reccount = 0;
    q.fd = -1;
    q.store = nullptr;
    q.sync = nullptr;
    q.section = nullptr;
    q.sectionSize = 0;
    q.sectionFd = -1;
    std::memset(q.name, 0, sizeof q.name);
}

// ---- the three kinds of store ----

int OpenPrivate(QueueContext& q, int recsize, int reccount) {
    if (int e = NewStoreError(recsize, reccount)) return e;
    std::uint64_t bytes = ImageBytes(recsize, reccount);
    q.store = static_cast<std::uint8_t*>(std::calloc(1, bytes));
    if (!q.store) return EQ_MEMORY;
    q.sync = new (std::nothrow) QueueSync{};
    if (!q.sync || !InitSync(q.sync, false)) {
        delete q.sync;
        std::free(q.store);
        q.sync = nullptr;
        q.store = nullptr;
        return EQ_MEMORY;
    }
    EncodeNewHead(recsize, reccount, q.store);
    q.recsize = recsize;
    q.reccount = reccount;
    return 0;
}

int OpenShared(QueueContext& q, int recsize, int reccount) {
    std::string obj = QSectionName(q.name);
    int freshError = NewStoreError(recsize, reccount);
    std::uint64_t image = freshError ? 0 : ImageBytes(recsize, reccount);
    bool fresh = false;
    int rc = MapSection(q, obj, kKindQueue, image, freshError, EQ_SECTION, EQ_MAPVIEW, fresh);
    if (rc == 0) {
        q.store = static_cast<std::uint8_t*>(q.section) + kSyncBytes;
        if (fresh) {
            EncodeNewHead(recsize, reccount, q.store);
            q.recsize = recsize;
            q.reccount = reccount;
        } else if (q.sync->imageSize < kImageHead) {
            rc = EQ_MAPVIEW;
        } else if ((rc = zqq::LockQueue(q)) == 0) {
            // The marks move under the queue lock; read them under it too.
            if (!CheckHead(q.store, q.sync->imageSize, q.recsize, q.reccount)) rc = EQ_MAPVIEW;
            zqq::UnlockQueue(q);
        }
    }
    if (rc == 0) rc = FinishSection(q, fresh, EQ_SECTION);
    if (rc != 0) AbandonSection(q, obj, fresh);
    return rc;
}

// Creates a new queue file under the lock: header, write mark, read mark; 64 bytes until a record.
int InitFile(QueueContext& q, int recsize, int reccount) {
    std::uint8_t head[kImageHead];
    EncodeNewHead(recsize, reccount, head);
    if (!PwriteAll(q.fd, head, 32, 0)) return EQ_INITHEAD;
    if (!PwriteAll(q.fd, head + 32, 16, 32)) return EQ_INITWMARK;
    if (!PwriteAll(q.fd, head + 48, 16, 48)) return EQ_INITRMARK;
    q.recsize = recsize;
    q.reccount = reccount;
    return 0;
}

int OpenQueueFile(QueueContext& q, int recsize, int reccount) {
    bool created = false;
    int rc = 0;
    q.fd = open(q.name, O_RDWR | O_CLOEXEC);
    if (q.fd < 0 && errno != ENOENT) return EQ_OPENREAD;
    if (q.fd < 0) {
        if (q.mode & QM_NOCREATE) return EQ_NOFILE;
        if (int e = NewStoreError(recsize, reccount)) return e;
        q.fd = open(q.name, O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (q.fd < 0) return EQ_CREATE;
        created = true;
        rc = InitFile(q, recsize, reccount);
    } else {
        struct stat st {};
        std::uint8_t head[kImageHead];
        if (fstat(q.fd, &st) == 0 && st.st_size == 0 && NewStoreError(recsize, reccount) == 0) {
            rc = InitFile(q, recsize, reccount);  // left empty by a creator that died
        } else if (!PreadAll(q.fd, head, sizeof head, 0) ||
                   !CheckHead(head, UINT64_MAX, q.recsize, q.reccount)) {
            rc = EQ_OPENREAD;
        }
    }
    if (rc != 0) {
        close(q.fd);
        q.fd = -1;
        if (created) unlink(q.name);
    }
    return rc;
}

int OpenFile(QueueContext& q, int recsize, int reccount) {
    std::string obj = LockSectionName(q.name);
    bool fresh = false;
    int rc = MapSection(q, obj, kKindFileLock, 0, 0, EQ_NOSYNC, EQ_NOSYNC, fresh);
    if (rc == 0) rc = FinishSection(q, fresh, EQ_NOSYNC);
    if (rc != 0) {
        AbandonSection(q, obj, fresh);
        return rc;
    }
    q.store = nullptr;
    rc = zqq::LockQueue(q);
    if (rc == 0) {
        rc = OpenQueueFile(q, recsize, reccount);
        zqq::UnlockQueue(q);
    }
    if (rc != 0) DetachSection(q, obj);
    return rc;
}

}  // namespace

// ---- public operations ----

QueueContext::~QueueContext() {
    if (zqq::IsOpen(this)) QClose(this);
}

int QOpen(QueueContext* q, int mode, std::string_view name, int recsize, int reccount) {
    if (!q) return E_INVAL;
    if (zqq::IsOpen(q)) return E_BUSY;
    if (name.empty() || name.size() > QUEUE_NAMEMAX || name.find('\0') != std::string_view::npos)
        return E_INVAL;
    bool memory = (mode & QM_MEMORY) != 0;
    bool shared = memory && (mode & QM_SHARED) != 0;
    if (shared && (mode & QM_LONGREC)) return E_INVAL;  // a heap block is invisible to other processes
    ResetContext(*q);
    std::memcpy(q->name, name.data(), name.size());
    q->mode = mode;
    recsize = std::min(recsize, QUEUE_MAXRECSIZE);
    int rc = !memory  ? OpenFile(*q, recsize, reccount)
             : shared ? OpenShared(*q, recsize, reccount)
                      : OpenPrivate(*q, recsize, reccount);
    if (rc != 0) {
        ResetContext(*q);
        return rc;
    }
    q->openMark.store(kQueueOpenMark, std::memory_order_release);
    return 0;
}

int QClose(QueueContext* q) {
    if (!zqq::IsOpen(q)) return E_BADF;
    bool locked = zqq::LockQueue(*q) == 0;
    if (locked && zqq::IsPrivate(*q)) {
        for (int slot = 0; slot < q->reccount; ++slot) {
            QueueRecordHeader h;
            if (zqq::ReadRecordHeader(*q, slot, h) == 0 && h.overflow != 0) zqq::FreeLongBlock(h.overflow);
        }
    }
    q->openMark.store(0, std::memory_order_release);
    if (locked) zqq::UnlockQueue(*q);
    if (zqq::IsPrivate(*q)) {
        pthread_cond_destroy(&q->sync->cond);
        pthread_mutex_destroy(&q->sync->mutex);
        delete q->sync;
        std::free(q->store);
    } else if (q->mode & QM_MEMORY) {
        DetachSection(*q, QSectionName(q->name));
    } else {
        close(q->fd);
        DetachSection(*q, LockSectionName(q->name));
    }
    ResetContext(*q);
    return 0;
}

int QReleaseName(QueueContext* q) {
    if (!zqq::IsOpen(q) || zqq::IsPrivate(*q)) return zqq::IsOpen(q) ? 0 : E_BADF;
    return UnlinkIfAlone(*q, (q->mode & QM_MEMORY) ? QSectionName(q->name) : LockSectionName(q->name));
}

int QWake(QueueContext* q) {
    if (!zqq::IsOpen(q)) return E_BADF;
    int rc = zqq::LockQueue(*q);
    if (rc != 0) return rc;
    ++q->sync->wakeGen;
    pthread_cond_broadcast(&q->sync->cond);
    zqq::UnlockQueue(*q);
    return 0;
}

std::string QSectionName(std::string_view name) {
    return ObjectName("ZQQ_", name);
}

int QSetOverflowRetryPause(int milliseconds) {
    return gOverflowRetryPause.exchange(milliseconds);
}

// ---- store access ----

namespace zqq {

// Every failing QSend and QRecv (other than an empty queue) passes its code through here; a place for
// a breakpoint or a counter. It does nothing else.
int Fail(int code) {
    return code;
}

bool IsOpen(const QueueContext* q) {
    return q && q->openMark.load(std::memory_order_acquire) == kQueueOpenMark;
}
bool IsFile(const QueueContext& q) {
    return (q.mode & QM_MEMORY) == 0;
}
bool IsPrivate(const QueueContext& q) {
    return (q.mode & (QM_MEMORY | QM_SHARED)) == QM_MEMORY;
}

int LockQueue(QueueContext& q) {
    int rc = pthread_mutex_lock(&q.sync->mutex);
    if (rc == EOWNERDEAD) {
        // A party died holding the lock: the store may hold a half-made put, which the marks do not
        // count yet. Repair the mutex and go on holding it.
        pthread_mutex_consistent(&q.sync->mutex);
        return 0;
    }
    return rc == 0 ? 0 : EQ_LOCK;
}

void UnlockQueue(QueueContext& q) {
    pthread_mutex_unlock(&q.sync->mutex);
}

void SignalQueue(QueueContext& q) {
    pthread_cond_broadcast(&q.sync->cond);
}

int WaitQueue(QueueContext& q, std::int64_t deadlineNs) {
    int rc;
    if (deadlineNs < 0) {
        rc = pthread_cond_wait(&q.sync->cond, &q.sync->mutex);
    } else {
        timespec until{static_cast<time_t>(deadlineNs / 1000000000),
                       static_cast<long>(deadlineNs % 1000000000)};
        rc = pthread_cond_timedwait(&q.sync->cond, &q.sync->mutex, &until);
    }
    if (rc == EOWNERDEAD) {
        pthread_mutex_consistent(&q.sync->mutex);
        return 0;
    }
    return (rc == 0 || rc == ETIMEDOUT || rc == EINTR) ? 0 : EQ_LOCK;
}

std::uint32_t WakeGeneration(const QueueContext& q) {
    return q.sync->wakeGen;
}

std::int64_t MonotonicNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

int ReadMarks(QueueContext& q, QueueMark& w, QueueMark& r) {
    std::uint8_t b[32];
    if (IsFile(q)) {
        if (!PreadAll(q.fd, b, sizeof b, 32)) return EQ_RHEAD;
    } else {
        std::memcpy(b, q.store + 32, sizeof b);
    }
    w = DecodeMark(b);
    r = DecodeMark(b + 16);
    if (w.slot < -1 || w.slot >= q.reccount || r.slot < -1 || r.slot >= q.reccount) return E_INVAL;
    return 0;
}

int WriteMark(QueueContext& q, bool readMark, const QueueMark& m) {
    std::uint8_t b[16];
    EncodeMark(m, b);
    std::uint64_t at = readMark ? 48 : 32;
    if (IsFile(q)) return PwriteAll(q.fd, b, sizeof b, at) ? 0 : EQ_WHEAD;
    std::memcpy(q.store + at, b, sizeof b);
    return 0;
}

int ReadRecordHeader(QueueContext& q, int slot, QueueRecordHeader& h) {
    if (slot < 0 || slot >= q.reccount) return E_INVAL;
    std::uint8_t b[QUEUE_RECHEADER];
    if (IsFile(q)) {
        if (!PreadAll(q.fd, b, sizeof b, SlotOffset(q, slot))) return EQ_RHEAD;
    } else {
        std::memcpy(b, q.store + SlotOffset(q, slot), sizeof b);
    }
    h = DecodeRecordHeader(b);
    return 0;
}

int WriteRecordHeader(QueueContext& q, int slot, const QueueRecordHeader& h) {
    if (slot < 0 || slot >= q.reccount) return E_INVAL;
    std::uint8_t b[QUEUE_RECHEADER];
    EncodeRecordHeader(h, b);
    if (IsFile(q)) return PwriteAll(q.fd, b, sizeof b, SlotOffset(q, slot)) ? 0 : EQ_WHEAD;
    std::memcpy(q.store + SlotOffset(q, slot), b, sizeof b);
    return 0;
}

int WriteBody(QueueContext& q, int slot, const std::uint8_t* data, int n, int code) {
    int body = BodySize(q);
    if (slot < 0 || slot >= q.reccount || n < 0 || n > body) return E_INVAL;
    std::uint64_t at = SlotOffset(q, slot) + QUEUE_RECHEADER;
    if (IsFile(q)) {
        if (n > 0 && !PwriteAll(q.fd, data, static_cast<std::size_t>(n), at)) return code;
        if (body > n && !PwriteAll(q.fd, kZeros, static_cast<std::size_t>(body - n), at + n)) return code;
        return 0;
    }
    if (n > 0) std::memcpy(q.store + at, data, static_cast<std::size_t>(n));
    std::memset(q.store + at + n, 0, static_cast<std::size_t>(body - n));
    return 0;
}

int ReadBody(QueueContext& q, int slot, std::uint8_t* buf, int n) {
    if (slot < 0 || slot >= q.reccount || n < 0 || n > BodySize(q)) return E_INVAL;
    if (n == 0) return 0;
    std::uint64_t at = SlotOffset(q, slot) + QUEUE_RECHEADER;
    if (IsFile(q)) return PreadAll(q.fd, buf, static_cast<std::size_t>(n), at) ? 0 : EQ_RBODY;
    std::memcpy(buf, q.store + at, static_cast<std::size_t>(n));
    return 0;
}

void OverflowName(const QueueContext& q, int slot, char* out, std::size_t size) {
    std::snprintf(out, size, "%s.%06d", q.name, slot);
}

std::uint64_t NewLongBlock(const std::uint8_t* data, int n) {
    auto* p = static_cast<std::uint8_t*>(std::malloc(8 + static_cast<std::size_t>(n)));
    if (!p) return 0;
    Put64(p, static_cast<std::uint64_t>(n));
    std::memcpy(p + 8, data, static_cast<std::size_t>(n));
    return reinterpret_cast<std::uintptr_t>(p);
}

int LongBlockCopy(std::uint64_t ref, std::uint8_t* buf, int n) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(static_cast<std::uintptr_t>(ref));
    auto k = static_cast<int>(std::min<std::uint64_t>(static_cast<std::uint64_t>(n), Get64(p)));
    if (k > 0) std::memcpy(buf, p + 8, static_cast<std::size_t>(k));
    return k;
}

void FreeLongBlock(std::uint64_t ref) {
    std::free(reinterpret_cast<void*>(static_cast<std::uintptr_t>(ref)));
}

int OverflowRetryPause() {
    return gOverflowRetryPause.load();
}

std::uint32_t Now32() {
    return static_cast<std::uint32_t>(TimeNow());
}

}  // namespace zqq
