// tshark in tests: runs Debian's tshark on a capture and returns what it printed. The tests that
// decode our captures need it (scripts/setup.sh --tests installs it); a missing tshark is a failure,
// not a skip.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "TestSpawn.h"

constexpr const char* kTsharkPath = "/usr/bin/tshark";

// Runs tshark with the arguments (standard error dropped); its standard output, and its exit status
// in *status (-1 when it could not be started).
inline std::string Tshark(const std::vector<std::string>& args, int* status = nullptr) {
    std::vector<std::string> argv{kTsharkPath};
    argv.insert(argv.end(), args.begin(), args.end());
    SpawnedChild child;
    if (status) *status = -1;
    if (access(kTsharkPath, X_OK) != 0 || !SpawnPiped(argv, "/dev/null", "", child)) return "tshark missing";
    close(child.inFd);
    std::string out;
    char buf[65536];
    for (;;) {
        const ssize_t n = read(child.outFd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, std::size_t(n));
    }
    close(child.outFd);
    const int st = ReapChild(child.pid);
    if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    return out;
}

// The lines of `text`.
inline std::vector<std::string> TsharkLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

// What tshark reports as wrong in a capture decoded with the HSMS dissector on `port`: malformed
// frames, TCP analysis flags (lost, repeated or out-of-order segments, which wrong sequence numbers
// show), expert notes of warning level or worse, and bad IP or TCP checksums. Empty when clean.
inline std::string TsharkProblems(const std::string& file, int port) {
    return Tshark({"-r", file, "-d", "tcp.port==" + std::to_string(port) + ",hsms", "-o",
                   "tcp.check_checksum:TRUE", "-o", "ip.check_checksum:TRUE", "-Y",
                   "_ws.malformed || tcp.analysis.flags || _ws.expert.severity >= warning || "
                   "tcp.checksum.status == 0 || ip.checksum.status == 0"});
}
