// Fixtures of the SECS-I tests: a scripted peer that plays the other end of the line byte by byte on a
// descriptor (the master side of a pseudo-terminal, or a TCP socket), blocks built here independently
// of the code under test, and the operating-condition keys of our side.
//
// The peer runs on the test's thread. A send of ours blocks until its result comes back, so a test that
// scripts the receiving end of our send starts the send on its own thread (SendAsync) first.
#pragma once

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <vector>

#include "../TestPty.h"
#include "ZQSComm.h"
#include "test_ZQSContHsmsKit.h"

namespace secs1kit {

using Bytes = std::vector<std::uint8_t>;
using Clock = std::chrono::steady_clock;

constexpr std::uint8_t EOT = 0x04, ENQ = 0x05, ACK = 0x06, NAK = 0x15;
constexpr int kWait = 5000;  // longest wait for anything that should happen at machine speed

// Keys of our side on a serial line (the slave side of a pty); the test adds its own after them.
inline std::string SerialKeys(const std::string& device, const std::string& extra = "") {
    return "SECSMODE=0x00\nSDEVICE=" + device + "\nT1=100\nT2=1\nT4=2\nXRETRY=2\nINTER2=50\n" + extra;
}

// Waits until our side has opened its line (the trace line of the opening; the API shows a SECS-I
// link as open from the start).
inline bool WaitLineOpen(hsmskit::Side& side) {
    return side.sink.WaitFor("INITIALIZE ", kWait);
}

// A block as the line carries it: length byte, header, data, checksum (badSum: checksum + 1).
inline Bytes Block(std::uint16_t devid, std::uint8_t stream, std::uint8_t function, std::uint16_t word,
                   std::uint32_t sys, const Bytes& data = {}, bool badSum = false) {
    Bytes b{static_cast<std::uint8_t>(10 + data.size()),
            static_cast<std::uint8_t>(devid >> 8),
            static_cast<std::uint8_t>(devid),
            stream,
            function,
            static_cast<std::uint8_t>(word >> 8),
            static_cast<std::uint8_t>(word),
            static_cast<std::uint8_t>(sys >> 24),
            static_cast<std::uint8_t>(sys >> 16),
            static_cast<std::uint8_t>(sys >> 8),
            static_cast<std::uint8_t>(sys)};
    b.insert(b.end(), data.begin(), data.end());
    unsigned sum = 0;
    for (std::size_t i = 1; i < b.size(); ++i) sum += b[i];
    if (badSum) ++sum;
    b.push_back(static_cast<std::uint8_t>(sum >> 8));
    b.push_back(static_cast<std::uint8_t>(sum));
    return b;
}

// Fields of a block read from the line.
struct Seen {
    Bytes raw;
    int length() const { return raw.empty() ? -1 : raw[0]; }
    int devid() const { return raw[1] << 8 | raw[2]; }
    int stream() const { return raw[3]; }
    int function() const { return raw[4]; }
    int word() const { return raw[5] << 8 | raw[6]; }
    std::uint32_t sys() const {
        return std::uint32_t(raw[7]) << 24 | std::uint32_t(raw[8]) << 16 | std::uint32_t(raw[9]) << 8 |
               raw[10];
    }
    Bytes data() const { return Bytes(raw.begin() + 11, raw.end() - 2); }
    bool sumOk() const {
        unsigned sum = 0;
        for (std::size_t i = 1; i + 2 < raw.size(); ++i) sum += raw[i];
        return raw.size() >= 13 && ((sum & 0xFFFF) == unsigned(raw[raw.size() - 2] << 8 | raw.back()));
    }
};

inline Bytes Pattern(std::size_t n, std::uint8_t start = 0) {
    Bytes b(n);
    for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(start + i * 7);
    return b;
}

// The other end of the line.
struct Peer {
    int fd = -1;

    void Put(const Bytes& b) const { ASSERT_EQ(write(fd, b.data(), b.size()), ssize_t(b.size())); }
    void Put(std::uint8_t c) const { Put(Bytes{c}); }
    // One byte within ms, or -1.
    int Get(int ms = kWait) const {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        std::uint8_t c;
        return read(fd, &c, 1) == 1 ? c : -1;
    }
    // Whether nothing comes for ms.
    bool Quiet(int ms) const {
        pollfd p{fd, POLLIN, 0};
        return poll(&p, 1, ms) == 0;
    }
    // A whole block (length byte first), each byte within ms; empty when it did not come whole.
    Seen GetBlock(int ms = kWait) const {
        Seen s;
        const int len = Get(ms);
        if (len < 0) return s;
        s.raw.push_back(static_cast<std::uint8_t>(len));
        for (int i = 0; i < len + 2; ++i) {
            const int c = Get(ms);
            if (c < 0) return Seen{};
            s.raw.push_back(static_cast<std::uint8_t>(c));
        }
        return s;
    }
    // Bids, writes the block after EOT and returns the answer (ACK, NAK, or -1; -2 when no EOT came).
    int SendBlock(const Bytes& block, int ms = kWait) const {
        Put(ENQ);
        if (Get(ms) != EOT) return -2;
        Put(block);
        return Get(ms);
    }
    // Takes one block of ours: waits for the ENQ, answers EOT, reads the block, answers `answer`.
    Seen TakeBlock(std::uint8_t answer = ACK, int ms = kWait) const {
        if (Get(ms) != ENQ) return Seen{};
        Put(EOT);
        Seen s = GetBlock(ms);
        if (!s.raw.empty()) Put(answer);
        return s;
    }
};

// Our side's send on its own thread: the result of CommSend.
inline std::future<int> SendAsync(hsmskit::Side& side, int sf, Bytes body, int devid = -1) {
    return std::async(std::launch::async, [&side, sf, body, devid] { return side.Send(sf, body, 0, devid); });
}

// Waits for the result of an asynchronous send.
inline int Result(std::future<int>& f, int ms = kWait) {
    if (f.wait_for(std::chrono::milliseconds(ms)) != std::future_status::ready) return -100000;
    return f.get();
}

}  // namespace secs1kit
