// Hostile and heavy peers for the console's fault tests: a raw HSMS peer (the scripted peer of the
// line tests) that pipelines a burst of primaries while it reads the replies, and the pieces the
// fault and chaos programs share.
//
// Ownership: every function owns the sockets and threads it makes and joins or closes them before it
// returns, also on failure.
#pragma once

#include <atomic>
#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "../secs/test_ZQSContHsmsKit.h"
#include "test_ConsoleKit.h"

namespace faultkit {

using hsmskit::Bytes;

// Connects to a passive console on `port` and selects: true when the Select.rsp said 0. A connection
// that arrives while the console still closes the one before is closed at once (single session): it
// is made again, a bounded number of times.
inline bool ConnectSelected(hsmskit::Peer& peer, int port, std::uint32_t sys = 0x7FFF0001) {
    constexpr int kAttempts = 100;
    for (int i = 0; i < kAttempts; ++i) {
        peer.Close();
        if (!peer.Connect(port)) return false;
        const int status = peer.Select(sys);
        if (status >= 0) return status == 0;
    }
    return false;
}

// Writes n S1F1 W (system bytes base + 1 .. base + n) on a selected connection from a writer thread,
// without waiting for any reply, while this thread reads the replies. The number of distinct S1F2
// replies to them that came within ms; other messages are skipped.
inline int PipelinedBurst(hsmskit::Peer& peer, int n, int ms, std::uint32_t base = 0x10000) {
    std::atomic<bool> writeFailed{false};
    std::thread writer([&] {
        for (int i = 1; i <= n; ++i)
            if (!peer.Send(hsmskit::Data(1, 0x8101, base + std::uint32_t(i)))) {
                writeFailed = true;
                return;
            }
    });
    std::set<std::uint32_t> answered;
    const auto start = std::chrono::steady_clock::now();
    while (static_cast<int>(answered.size()) < n) {
        const int left = ms - static_cast<int>(commkit::MsSince(start));
        if (left <= 0) break;
        MessageHeader h;
        if (peer.Read(h, nullptr, left) != 1) break;
        const std::uint32_t sys = MssgXidWord(h);
        if (h.stype == 0 && MssgSFCode(h) == 0x0102 && sys > base && sys <= base + std::uint32_t(n))
            answered.insert(sys);
    }
    if (static_cast<int>(answered.size()) < n) shutdown(peer.fd, SHUT_RDWR);  // frees a blocked writer
    writer.join();
    return writeFailed ? -static_cast<int>(answered.size()) - 1 : static_cast<int>(answered.size());
}

}  // namespace faultkit
