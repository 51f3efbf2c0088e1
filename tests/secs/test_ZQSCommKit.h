// Small fixtures shared by the tests of the communication API and the controller: a scratch
// directory with an operating-condition file, a trace-line sink that can be waited on, an injectable
// clock, and counts of the process's threads and of shared-memory objects.
#pragma once

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "../TestFiles.h"
#include "ZQSTrace.h"
#include "ZQWTime.h"

namespace commkit {

namespace fs = std::filesystem;

// A scratch directory, removed with everything in it.
struct TempDir {
    std::string path;
    TempDir() {
        char tmpl[] = "/tmp/zqscommXXXXXX";
        const char* p = mkdtemp(tmpl);
        path = p != nullptr ? p : "/tmp";
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
    // Names in the directory, sorted.
    std::vector<std::string> List() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(path)) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }
};

inline void WriteFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// Trace lines from the trace callback; a test waits for a line containing a text.
struct TraceSink {
    struct Line {
        int kind;
        std::string text;
    };
    std::mutex mutex;
    std::condition_variable cv;
    std::vector<Line> lines;

    static void Fn(void* argument, const TraceRecord& r) {
        auto* s = static_cast<TraceSink*>(argument);
        {
            std::lock_guard<std::mutex> lock(s->mutex);
            s->lines.push_back({r.kind, r.text});
        }
        s->cv.notify_all();
    }
    bool WaitFor(const std::string& text, int ms) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const Line& l : lines)
                if (l.text.find(text) != std::string::npos) return true;
            return false;
        });
    }
    std::vector<Line> Copy() {
        std::lock_guard<std::mutex> lock(mutex);
        return lines;
    }
};

// An injected wall clock (milliseconds since 1970) that a test moves forward.
struct FakeClock {
    static std::atomic<std::int64_t>& Now() {
        static std::atomic<std::int64_t> now{0};
        return now;
    }
    static std::int64_t Read() { return Now().load(); }
    FakeClock() {
        Now().store(std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
        TimeSetSource(Read);
    }
    ~FakeClock() { TimeSetSource(nullptr); }
    void Advance(int seconds) { Now().fetch_add(std::int64_t(seconds) * 1000); }
};

inline int ThreadCount() {
    int n = 0;
    for (const auto& e : fs::directory_iterator("/proc/self/task")) {
        (void)e;
        ++n;
    }
    return n;
}

// Shared-memory objects whose name contains `part`.
inline int ShmCount(const std::string& part) {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator("/dev/shm", ec))
        if (e.path().filename().string().find(part) != std::string::npos) ++n;
    return n;
}

// Elapsed milliseconds of a steady clock since `start`.
inline long long MsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
        .count();
}

}  // namespace commkit
