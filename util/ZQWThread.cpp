// Threads, in-process locks, the lock handle table and named cross-process mutexes.
//
// Named mutexes live in POSIX shared memory ("/pelkara.<name>"): one robust, recursive,
// process-shared pthread mutex per name. The first opener initialises it; openers serialise the
// initialisation with flock() on the shared-memory descriptor, so a half-made mutex is never used.
// A waiter that receives EOWNERDEAD marks the mutex consistent and holds it.
#include "ZQWThread.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>

#include "ZQWHandle.h"
#include "ZQWResult.h"

#if defined(__SANITIZE_THREAD__)
#define ZQW_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define ZQW_THREAD_SANITIZER 1
#endif
#endif
#ifdef ZQW_THREAD_SANITIZER
#include <sanitizer/tsan_interface.h>
#endif

// ---- threads ----

namespace {
struct ThreadStartRecord {
    ThreadEntry entry;
    void* argument;
};

void* ThreadTrampoline(void* p) {
    std::unique_ptr<ThreadStartRecord> rec(static_cast<ThreadStartRecord*>(p));
    rec->entry(rec->argument);
    return nullptr;
}
}  // namespace

int ThreadStart(ThreadHandle& handle, std::size_t stackSize, ThreadEntry entry, void* argument) {
    if (!entry || handle.running) return -1;
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) != 0) return -1;
    if (stackSize > 0) {
        if (stackSize < static_cast<std::size_t>(PTHREAD_STACK_MIN)) stackSize = PTHREAD_STACK_MIN;
        pthread_attr_setstacksize(&attr, stackSize);
    }
    auto* rec = new (std::nothrow) ThreadStartRecord{entry, argument};
    if (!rec) {
        pthread_attr_destroy(&attr);
        return -1;
    }
    pthread_t tid;
    int rc = pthread_create(&tid, &attr, ThreadTrampoline, rec);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        delete rec;
        return -1;
    }
    handle.id = static_cast<unsigned long>(tid);
    handle.running = true;
    return 0;
}

int ThreadWait(ThreadHandle& handle) {
    if (!handle.running) return E_BADF;
    int rc = pthread_join(static_cast<pthread_t>(handle.id), nullptr);
    handle.running = false;
    handle.id = 0;
    return rc == 0 ? 0 : ZQWErrnoCode(rc);
}

// ---- in-process locks ----

int LockInit(LockObject& lock) {
    lock.ready.store(true);
    return 0;
}

int LockDelete(LockObject& lock) {
    lock.ready.store(false);
    return 0;
}

int Lock(LockObject& lock, int mode) {
    if (!lock.ready.load()) return E_BADF;
    if (mode & LOCK_TRY) return lock.mutex.try_lock() ? 0 : -1;
    lock.mutex.lock();
    return 0;
}

int Unlock(LockObject& lock) {
    if (!lock.ready.load()) return E_BADF;
    lock.mutex.unlock();
    return 0;
}

namespace {
HandleTable<LockObject, 256> g_lockHandles;
}  // namespace

int LockCreate() {
    std::shared_ptr<LockObject> lock(new (std::nothrow) LockObject);
    if (!lock) return E_NOMEM;
    LockInit(*lock);
    return g_lockHandles.Add(std::move(lock));
}

int LockDestroy(int handle) {
    std::shared_ptr<LockObject> lock = g_lockHandles.Take(handle);
    if (!lock) return E_BADF;
    LockDelete(*lock);
    return 0;
}

int LockByHandle(int handle, int mode) {
    auto lock = g_lockHandles.Get(handle);
    return lock ? Lock(*lock, mode) : E_BADF;
}

int UnlockByHandle(int handle) {
    auto lock = g_lockHandles.Get(handle);
    return lock ? Unlock(*lock) : E_BADF;
}

// ---- named mutexes ----

struct NamedMutexShared {
    std::uint32_t magic;
    pthread_mutex_t mutex;
};

namespace {
constexpr std::uint32_t kMutexMagic = 0x5a51574d;  // "ZQWM"

std::string MutexObjectName(std::string_view name) {
    std::string out = "/pelkara.";
    for (char c : name) out += (c == '\\' || c == '/') ? '.' : c;
    if (out.size() > NAME_MAX - 1) {
        // Long names (file paths) are folded into a hash so that they fit a shared-memory name.
        std::uint64_t h = 1469598103934665603ull;
        for (char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
        char tail[24];
        snprintf(tail, sizeof tail, "#%016llx", static_cast<unsigned long long>(h));
        out.resize(NAME_MAX - 1 - strlen(tail));
        out += tail;
    }
    return out;
}

bool InitShared(NamedMutexShared* s) {
    pthread_mutexattr_t attr;
    if (pthread_mutexattr_init(&attr) != 0) return false;
    bool ok = pthread_mutexattr_setpshared(&attr, PTHREAD_PROCESS_SHARED) == 0 &&
              pthread_mutexattr_setrobust(&attr, PTHREAD_MUTEX_ROBUST) == 0 &&
              pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE) == 0 &&
              pthread_mutex_init(&s->mutex, &attr) == 0;
    pthread_mutexattr_destroy(&attr);
    if (ok) s->magic = kMutexMagic;
    return ok;
}
}  // namespace

int MutexOpen(NamedMutex& mutex, bool create, std::string_view name) {
    if (mutex.open) MutexClose(mutex);
    std::string objName = MutexObjectName(name);
    int fd = shm_open(objName.c_str(), O_RDWR | (create ? O_CREAT : 0) | O_CLOEXEC, 0600);
    if (fd < 0) return -1;
    int result = -1;
    void* map = MAP_FAILED;
    if (flock(fd, LOCK_EX) == 0) {
        struct stat st {};
        bool sized = fstat(fd, &st) == 0 && (st.st_size >= static_cast<off_t>(sizeof(NamedMutexShared)) ||
                                             ftruncate(fd, sizeof(NamedMutexShared)) == 0);
        if (sized) map = mmap(nullptr, sizeof(NamedMutexShared), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
        if (map != MAP_FAILED) {
            auto* shared = static_cast<NamedMutexShared*>(map);
            if (shared->magic == kMutexMagic || InitShared(shared)) {
                mutex.shared = shared;
                mutex.open = true;
                mutex.name = objName;
                result = 0;
            } else {
                munmap(map, sizeof(NamedMutexShared));
            }
        }
        flock(fd, LOCK_UN);
    }
    close(fd);  // the mapping keeps the object alive
    return result;
}

namespace {

// A timed lock that took a mutex over from a dead holder (EOWNERDEAD). ThreadSanitizer's interceptor
// of pthread_mutex_timedlock records the lock only for a 0 result (its lock and trylock interceptors
// record EOWNERDEAD too), so the caller tells it here that the mutex is held; otherwise the caller's
// unlock would read as the unlock of an unlocked mutex.
void NoteTimedTakeover(pthread_mutex_t* m) {
#ifdef ZQW_THREAD_SANITIZER
    __tsan_mutex_post_lock(m, __tsan_mutex_try_lock, 0);
#else
    (void)m;
#endif
}

}  // namespace

int MutexLock(NamedMutex& mutex, int mode, int waitMs) {
    if (!mutex.open || !mutex.shared) return E_BADF;
    pthread_mutex_t* m = &mutex.shared->mutex;
    int rc;
    bool timed = false;
    if (mode & MUTEX_TRY) {
        rc = pthread_mutex_trylock(m);
        if (rc == EBUSY) return -1;
    } else if (waitMs > 0) {
        timespec until{};
        clock_gettime(CLOCK_REALTIME, &until);
        until.tv_sec += waitMs / 1000;
        until.tv_nsec += static_cast<long>(waitMs % 1000) * 1000000L;
        if (until.tv_nsec >= 1000000000L) {
            until.tv_sec += 1;
            until.tv_nsec -= 1000000000L;
        }
        rc = pthread_mutex_timedlock(m, &until);
        timed = true;
    } else {
        rc = pthread_mutex_lock(m);
    }
    if (rc == EOWNERDEAD) {
        // The holder died: the mutex is ours now; make it usable again.
        if (timed) NoteTimedTakeover(m);
        pthread_mutex_consistent(m);
        return 0;
    }
    if (rc == 0) return 0;
    int code = ZQWErrnoCode(rc);
    return code < 0 ? code : -1;
}

int MutexUnlock(NamedMutex& mutex) {
    if (!mutex.open || !mutex.shared) return E_BADF;
    int rc = pthread_mutex_unlock(&mutex.shared->mutex);
    return rc == 0 ? 0 : ZQWErrnoCode(rc);
}

int MutexClose(NamedMutex& mutex) {
    if (!mutex.open || !mutex.shared) return E_BADF;
    munmap(mutex.shared, sizeof(NamedMutexShared));
    mutex.shared = nullptr;
    mutex.open = false;
    mutex.name.clear();
    return 0;
}

int MutexRemove(std::string_view name) {
    std::string objName = MutexObjectName(name);
    return shm_unlink(objName.c_str()) == 0 ? 0 : ZQWErrnoCode(errno);
}
