// The interoperability peer of tests/interop (node and the secs4js package): where it is, and what a
// test does when it cannot run. On a developer's machine without node or without `npm ci` the peer
// tests skip; scripts/test.sh sets PELKARA_REQUIRE_PEER=1 after installing both, and there a missing
// peer fails the test instead of letting it pass unrun.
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

inline bool PeerRequired() {
    const char* v = std::getenv("PELKARA_REQUIRE_PEER");
    return v != nullptr && *v != '\0' && *v != '0';
}

}  // namespace testpeer

// In a test body or SetUp: skips (or, where the peer is required, fails) when the peer cannot run.
#define PELKARA_REQUIRE_PEER_OR_SKIP()                                                     \
    do {                                                                                   \
        const std::string missing_ = testpeer::PeerMissing();                              \
        if (!missing_.empty()) {                                                           \
            if (testpeer::PeerRequired()) FAIL() << missing_ << " (PELKARA_REQUIRE_PEER)"; \
            GTEST_SKIP() << missing_;                                                      \
        }                                                                                  \
    } while (0)
