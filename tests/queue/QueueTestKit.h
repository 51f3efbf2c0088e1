// Helpers of the queue tests: the three store kinds, unique queue names, a scratch directory, and
// record texts.
#pragma once

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <string>
#include <vector>

#include "ZQQueue.h"

namespace qkit {

struct Kind {
    const char* label;
    int mode;
};
// Test names and failure messages show the kind by its label.
inline void PrintTo(const Kind& k, std::ostream* os) {
    *os << k.label;
}
inline const Kind kPrivate{"private", QM_MEMORY};
inline const Kind kShared{"shared", QM_MEMORY | QM_SHARED};
inline const Kind kFile{"file", 0};
inline const Kind kAllKinds[] = {kPrivate, kShared, kFile};

inline std::string KindName(const testing::TestParamInfo<Kind>& info) {
    return info.param.label;
}

// Scratch directory removed (with its files) at the end of the test.
class ScratchDir {
  public:
    ScratchDir() {
        char tmpl[] = "/tmp/zqqtest.XXXXXX";
        path_ = mkdtemp(tmpl);
    }
    ~ScratchDir() {
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") unlink((path_ + "/" + n).c_str());
            }
            closedir(d);
        }
        rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::vector<std::string> Files() const {
        std::vector<std::string> out;
        if (DIR* d = opendir(path_.c_str())) {
            while (dirent* e = readdir(d)) {
                std::string n = e->d_name;
                if (n != "." && n != "..") out.push_back(n);
            }
            closedir(d);
        }
        return out;
    }

  private:
    std::string path_;
};

// A queue name of the kind that no other test (or test run) uses.
inline std::string QueueName(const Kind& kind, const ScratchDir& dir, const std::string& tag) {
    static std::atomic<int> counter{0};
    std::string unique = tag + "-" + std::to_string(getpid()) + "-" + std::to_string(counter++);
    if (kind.mode & QM_MEMORY) return "pelkara-test/" + unique;
    return dir.path() + "/q" + unique + ".zqq";
}

inline bool ShmExists(const std::string& object) {
    struct stat st {};
    return stat(("/dev/shm" + object).c_str(), &st) == 0;
}

inline bool FileExists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

inline long FileSize(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<long>(st.st_size) : -1;
}

// Puts a text record; returns QSend's result.
inline int PutText(QueueContext& q, const std::string& text, int mode = 0) {
    return QSend(&q, mode, text.data(), static_cast<int>(text.size()));
}

// Takes one record as text; `rc` receives QRecv's result. Empty text when nothing was delivered.
inline std::string TakeText(QueueContext& q, int* rc = nullptr, int mode = 0) {
    char buf[4096];
    int got = QRecv(&q, mode, buf, sizeof buf);
    if (rc) *rc = got;
    return got > 0 ? std::string(buf, static_cast<std::size_t>(got)) : std::string();
}

// Takes every record left, as texts, until the queue answers empty.
inline std::vector<std::string> Drain(QueueContext& q) {
    std::vector<std::string> out;
    for (;;) {
        int rc = 0;
        std::string t = TakeText(q, &rc);
        if (rc < 0) {
            EXPECT_EQ(rc, EZ_NODATA);
            return out;
        }
        out.push_back(t);
    }
}

inline std::vector<std::uint8_t> Pattern(int n, int seed) {
    std::vector<std::uint8_t> v(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i * 7 + seed);
    return v;
}

}  // namespace qkit
