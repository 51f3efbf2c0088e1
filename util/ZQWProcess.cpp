// Child programs without a shell (see ZQWProcess.h): posix_spawnp with fixed file and signal actions,
// waits on a process descriptor (pidfd) with poll(), and the reaper thread.
//
// Ownership: the reaper owns its thread, its wake-up descriptor and the process descriptors of the
// children handed to it; it closes each descriptor when it has reaped the child. On a system without
// pidfd_open the waits fall back to waitpid with WNOHANG between pauses of at most 100 ms.
#include "ZQWProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "ZQWResult.h"
#include "ZQWSleep.h"

extern char** environ;

namespace {

constexpr int kFallbackPauseMs = 100;

// This returns -1 both when the system call is not available at build time and when it fails at
// run time. Callers then fall back to waitpid with pauses.
int PidFd(int pid) {
#ifdef SYS_pidfd_open
    return int(syscall(SYS_pidfd_open, pid, 0));
#else
    errno = ENOSYS;
    return -1;
#endif
}

int StatusOf(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // Example: a child killed by signal 9 gives 137. A stopped or continued status gives -1.
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

// waitpid without blocking: 1 reaped, 0 still running, negative code.
int TryReap(int pid, int* exitStatus) {
    int status = 0;
    for (;;) {
        // WNOHANG never blocks; a result of 0 means the child still runs.
        const pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            if (exitStatus) *exitStatus = StatusOf(status);
            return 1;
        }
        if (r == 0) return 0;
        // Interrupted calls are retried. Any other error, such as a pid that is not a child of
        // this process, is mapped through ZQWErrnoCode.
        if (errno == EINTR) continue;
        return ZQWErrnoCode(errno);
    }
}

class Reaper {
  public:
    // stop_ is set under the lock and the thread is woken, so its poll returns and the thread sees
    // the flag. Descriptors are closed only after the join, when no round can still use them.
    ~Reaper() {
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        Wake();
        if (thread_.joinable()) thread_.join();
        for (const Child& c : children_)
            if (c.fd >= 0) close(c.fd);
        if (wake_ >= 0) close(wake_);
    }

    void Add(int pid) {
        std::lock_guard<std::mutex> lk(m_);
        if (stop_) return;
        // The wake-up descriptor and the thread are made at the first Add. A child is still kept
        // when PidFd fails, with fd -1, so the rounds fall back to a timed poll.
        if (wake_ < 0) wake_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        children_.push_back(Child{pid, PidFd(pid)});
        if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
        // The wake makes a running poll return, so the new descriptor is included in the next
        // round.
        WakeLocked();
    }

  private:
    struct Child {
        int pid;
        int fd;  // -1: no process descriptor (fallback)
    };

    void Wake() {
        std::lock_guard<std::mutex> lk(m_);
        WakeLocked();
    }
    // This adds 1 to the eventfd counter; the caller must hold m_.
    void WakeLocked() {
        if (wake_ < 0) return;
        const std::uint64_t one = 1;
        (void)!write(wake_, &one, sizeof one);
    }

    void Run() {
        std::vector<pollfd> fds;
        std::vector<int> pids;
        for (;;) {
            bool fallback = false;
            {
                std::lock_guard<std::mutex> lk(m_);
                if (stop_) return;
                // Children that ended are reaped; the rest are waited for.
                children_.erase(std::remove_if(children_.begin(), children_.end(),
                                               [](const Child& c) {
                                                   // Any child whose wait returns non-zero is dropped
                                                   // here and its descriptor closed. That covers a wait
                                                   // that failed as well as one that reaped the child.
                                                   if (TryReap(c.pid, nullptr) == 0) return false;
                                                   if (c.fd >= 0) close(c.fd);
                                                   return true;
                                               }),
                                children_.end());
                // Index 0 is always the wake-up descriptor.
                fds.assign(1, pollfd{wake_, POLLIN, 0});
                for (const Child& c : children_) {
                    if (c.fd >= 0)
                        fds.push_back(pollfd{c.fd, POLLIN, 0});
                    else
                        fallback = true;
                }
            }
            // poll runs without the lock so that Add can proceed. A pidfd becomes readable when
            // its child ends. Any child without a pidfd makes the pause 100 ms instead of
            // unlimited.
            const int rc = poll(fds.data(), nfds_t(fds.size()), fallback ? kFallbackPauseMs : -1);
            // Any poll error other than EINTR ends the thread.
            if (rc < 0 && errno != EINTR) return;
            // Reading the eventfd resets its counter, so the next poll blocks again.
            if (fds[0].revents & POLLIN) {
                std::uint64_t n = 0;
                (void)!read(wake_, &n, sizeof n);
            }
        }
    }

    std::mutex m_;
    std::vector<Child> children_;
    int wake_ = -1;
    bool stop_ = false;
    std::thread thread_;
};

Reaper& TheReaper() {
    // This is a function-local static: it is built at the first ProcReapLater and destroyed at
    // exit, when its destructor joins the thread.
    static Reaper reaper;
    return reaper;
}

}  // namespace

void ProcSpawnAttributes(posix_spawnattr_t* attributes) {
    // The SETSIGMASK and SETSIGDEF flags below make the mask and the default-handling set take
    // effect; without the flags both are ignored.
    posix_spawnattr_init(attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGTERM);
    sigaddset(&defaults, SIGPIPE);
    posix_spawnattr_setsigmask(attributes, &none);
    posix_spawnattr_setsigdefault(attributes, &defaults);
    posix_spawnattr_setflags(attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

int ProcSpawn(const std::vector<std::string>& argv, int* pid) {
    return ProcSpawnIo(argv, ProcIo{}, pid);
}

int ProcSpawnIo(const std::vector<std::string>& argv, const ProcIo& io, int* pid) {
    if (argv.empty() || argv[0].empty()) return E_INVAL;
    std::vector<char*> args;
    // argv is copied because posix_spawnp takes non-const char pointers. args points into copy,
    // which must outlive the spawn.
    std::vector<std::string> copy = argv;
    for (std::string& a : copy) args.push_back(a.data());
    args.push_back(nullptr);

    // Our environment with the caller's entries in place of the same names.
    std::vector<std::string> env = io.env;
    std::vector<char*> envp;
    for (std::string& e : env) envp.push_back(e.data());
    for (char** e = environ; e && *e; ++e) {
        const char* eq = std::strchr(*e, '=');
        // nameLen includes the '='. So a caller entry PATHX=1 does not replace PATH, but PATH=/x
        // does. An inherited entry without '=' is compared whole.
        const std::size_t nameLen = eq ? std::size_t(eq - *e) + 1 : std::strlen(*e);
        const bool replaced = std::any_of(env.begin(), env.end(), [&](const std::string& mine) {
            return mine.size() >= nameLen && mine.compare(0, nameLen, *e, nameLen) == 0;
        });
        if (!replaced) envp.push_back(*e);
    }
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (io.in >= 0)
        posix_spawn_file_actions_adddup2(&fa, io.in, 0);
    else
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    if (io.out >= 0) posix_spawn_file_actions_adddup2(&fa, io.out, 1);
    // File actions run in order, so standard error is joined to the standard output that was
    // already redirected above.
    if (io.errToOut) posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Every descriptor from 3 up is closed in the child, including io.in and io.out after their
    // dup2.
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    posix_spawnattr_t at;
    ProcSpawnAttributes(&at);
    pid_t child = 0;
    const int rc = posix_spawnp(&child, copy[0].c_str(), &fa, &at, args.data(), envp.data());
    posix_spawnattr_destroy(&at);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns the error number itself instead of setting errno.
    if (rc != 0) return ZQWErrnoCode(rc);
    if (pid) *pid = int(child);
    return 0;
}

int ProcExitStatus(int waitStatus) {
    return StatusOf(waitStatus);
}

int ProcWait(int pid, int timeoutMs, int* exitStatus) {
    if (pid <= 0) return E_INVAL;
    int rc = TryReap(pid, exitStatus);
    // If the child has already ended, or the wait failed, the call returns before any descriptor
    // is opened.
    if (rc != 0) return rc < 0 ? rc : 0;
    // A zero time-out is a single check.
    if (timeoutMs == 0) return E_TIMEDOUT;
    const int fd = PidFd(pid);
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    for (;;) {
        int left = -1;
        if (timeoutMs >= 0) {
            const auto ms =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                    .count();
            left = int(std::max<long long>(ms, 0));
        }
        if (fd >= 0) {
            pollfd p{fd, POLLIN, 0};
            const int pr = poll(&p, 1, left);
            if (pr < 0 && errno != EINTR) {
                close(fd);
                return ZQWErrnoCode(errno);
            }
        } else {
            SysSleep(left < 0 ? kFallbackPauseMs : std::min(left, kFallbackPauseMs));
        }
        rc = TryReap(pid, exitStatus);
        // left == 0 marks the round after the deadline, which ends with one last check. Example
        // with no pidfd and 250 ms: pauses of 100, 100, 50 and 0 ms, then E_TIMEDOUT.
        if (rc != 0 || left == 0) {
            if (fd >= 0) close(fd);
            if (rc < 0) return rc;
            return rc == 1 ? 0 : E_TIMEDOUT;
        }
    }
}

void ProcReapLater(int pid) {
    // Pids of zero or less are ignored.
    if (pid > 0) TheReaper().Add(pid);
}
