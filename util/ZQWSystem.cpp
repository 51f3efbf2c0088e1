// Process-level helpers: last system error, the multi-thread switch and SysRun.
//
// SysRun never builds a new command text from the caller's: the command line is passed to /bin/sh as
// the argument of -c, once. A background command is started through a fixed outer script
// ("sh -c \"$1\" &") that receives the caller's text as its positional parameter, so the outer shell
// never parses it; the outer shell is reaped at once and the command runs on as an orphan of init.
#include "ZQWSystem.h"

#include <pthread.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>

#include "ZQWResult.h"

extern char** environ;

int SysPoll(struct pollfd* fds, int count, std::int64_t timeoutMs) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs < 0 ? 0 : timeoutMs);
    std::int64_t left = timeoutMs;
    for (;;) {
        int wait = left < 0 ? -1 : left > INT_MAX ? INT_MAX : static_cast<int>(left);
        int rc = poll(fds, static_cast<nfds_t>(count), wait);
        if (rc > 0) return rc;
        if (rc < 0 && errno != EINTR) return errno == 0 ? -1 : ZQWErrnoCode(errno);
        if (timeoutMs < 0) continue;  // interrupted, no limit: wait again
        auto now = Clock::now();
        if (now >= deadline) return 0;
        // Interrupted, or the wait was cut at INT_MAX ms: wait for what is left (rounded up).
        left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    }
}

namespace {
std::atomic<int> g_threadMode{0};

int WaitChild(pid_t pid, int* exitStatus) {
    int status = 0;
    for (;;) {
        pid_t r = waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return ZQWErrnoCode(errno);
    }
    if (exitStatus) {
        if (WIFEXITED(status))
            *exitStatus = WEXITSTATUS(status);
        else if (WIFSIGNALED(status))
            *exitStatus = 128 + WTERMSIG(status);
        else
            *exitStatus = -1;
    }
    return 0;
}
}  // namespace

namespace {
std::atomic<int> g_pid{0};
void ForgetPid() {
    g_pid.store(0, std::memory_order_relaxed);
}
}  // namespace

int SysProcessId() {
    int pid = g_pid.load(std::memory_order_relaxed);
    if (pid == 0) {
        static const int registered = pthread_atfork(nullptr, nullptr, ForgetPid);
        (void)registered;
        pid = static_cast<int>(getpid());
        g_pid.store(pid, std::memory_order_relaxed);
    }
    return pid;
}

int SysLastError() {
    int e = errno;
    return e < 0 ? -e : e;
}

int SysThreadMode(int mode) {
    if (mode == 0 || mode == 1) g_threadMode.store(mode);
    return g_threadMode.load();
}

int SysRun(int mode, std::string_view command, int* exitStatus) {
    bool background = (mode & SYSRUN_NOWAIT) != 0;
    auto isBlank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
    while (!command.empty() && isBlank(command.back())) command.remove_suffix(1);
    if (!command.empty() && command.back() == '&' &&
        !(command.size() >= 2 && command[command.size() - 2] == '&')) {  // "a && b" is no background mark
        background = true;
        command.remove_suffix(1);
        while (!command.empty() && isBlank(command.back())) command.remove_suffix(1);
    }
    while (!command.empty() && isBlank(command.front())) command.remove_prefix(1);
    if (command.empty()) return E_INVAL;

    std::string text(command);
    char sh[] = "/bin/sh";
    char name[] = "sh";
    char dashC[] = "-c";
    char outer[] = "sh -c \"$1\" &";
    char* argvWait[] = {name, dashC, text.data(), nullptr};
    char* argvBack[] = {name, dashC, outer, name, text.data(), nullptr};
    pid_t pid = 0;
    int rc = posix_spawn(&pid, sh, nullptr, nullptr, background ? argvBack : argvWait, environ);
    if (rc != 0) return ZQWErrnoCode(rc);
    int st = 0;
    int w = WaitChild(pid, background ? &st : exitStatus);
    if (background && exitStatus) *exitStatus = 0;
    return w;
}

int SysReadFile(const std::string& path, std::string& out, std::size_t limit) {
    out.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) return E_NOENT;
    int rc = 0;
    try {
        char buf[65536];
        while (out.size() < limit) {
            const std::size_t got = std::fread(buf, 1, std::min(sizeof buf, limit - out.size()), f);
            if (got == 0) break;
            out.append(buf, got);
        }
    } catch (const std::bad_alloc&) {
        rc = E_NOMEM;
    }
    if (rc == 0 && std::ferror(f) != 0) rc = E_IO;
    std::fclose(f);
    return rc;
}

std::string SysFileProblem(const std::string& path) {
    if (path.empty()) return "no file name is given";
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        const int e = errno;
        if (e == ENOENT) return "no such file";
        if (e == EACCES) return "permission denied";
        return std::strerror(e);
    }
    if (S_ISDIR(st.st_mode)) return "this is a folder, not a file";
    if (!S_ISREG(st.st_mode)) return "this is not a regular file";
    if (access(path.c_str(), R_OK) != 0) return "permission denied (not readable)";
    return "the file exists and is readable, but its content was not accepted";
}

std::int64_t SysFileTimeNs(const std::string& path) {
    struct stat st {};
    if (path.empty() || stat(path.c_str(), &st) != 0) return 0;
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
}
