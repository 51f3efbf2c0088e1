// The interoperability peer of tests/interop (node and the secs4js package): where it is, and what a
// test does when it cannot run: it fails, saying what to install (scripts/test.sh installs both), so
// that an interoperability test never passes unrun.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <sstream>
#include <string>

namespace testpeer {

// The node program from PATH ("" when there is none).
inline std::string FindNode() {
    const char* path = std::getenv("PATH");
    std::stringstream dirs(path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin");
    std::string dir;
    while (std::getline(dirs, dir, ':')) {
        const std::string f = (dir.empty() ? "." : dir) + "/node";
        if (access(f.c_str(), X_OK) == 0) return f;
    }
    return "";
}

inline std::string InteropDir() {
    return std::string(PELKARA_SOURCE_DIR) + "/tests/interop";
}

// Why the peer cannot run here ("" when it can).
inline std::string PeerMissing() {
    if (FindNode().empty()) return "node is not installed";
    struct stat st {};
    if (stat((InteropDir() + "/node_modules/secs4js/package.json").c_str(), &st) != 0)
        return "tests/interop/node_modules is missing (npm ci in tests/interop)";
    return "";
}

}  // namespace testpeer

// In a test body or SetUp: fails when the peer cannot run.
#define PELKARA_REQUIRE_PEER()                                                                \
    do {                                                                                      \
        const std::string missing_ = testpeer::PeerMissing();                                 \
        if (!missing_.empty()) FAIL() << missing_ << " (bash scripts/test.sh installs both)"; \
    } while (0)
