// Chaos against a running console, bounded to well under a minute (ctest label "chaos"): hostile
// SECS-I peers (garbage, an ENQ flood, bad blocks, a close in the middle of a block), an HSMS peer
// that never reads, a pipelined burst on a small receive queue while a scenario program runs,
// reconnect churn with connectors arriving together, and a trace folder on a tiny tmpfs that fills
// up. After each, a good peer completes an exchange and nothing it sent is lost.
//
// The tmpfs case mounts a file system and so needs root; without it the case is skipped with the
// reason printed (the only skip in the suite).
#include <gtest/gtest.h>
#include <sys/mount.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "../secs/test_Secs1Kit.h"
#include "test_ConsoleFaultKit.h"

namespace {

using namespace console_test;
using Clock = std::chrono::steady_clock;

std::string Dump(Program& p) {
    return "---- console ----\n" + p.Output();
}

// One S1F1 W / S1F2 exchange of a good SECS-I peer on a new connection: true when our block was
// acknowledged and the reply to it came.
bool Secs1GoodExchange(int port, std::uint32_t sys) {
    hsmskit::Peer tcp;
    if (!tcp.Connect(port)) return false;
    secs1kit::Peer line{tcp.fd};
    if (line.SendBlock(secs1kit::Block(1, 0x81, 1, 0x8001, sys)) != secs1kit::ACK) return false;
    const secs1kit::Seen reply = line.TakeBlock();
    return !reply.raw.empty() && reply.function() == 2 && reply.sys() == sys;
}

// One S1F1 W / S1F2 exchange of a good HSMS peer: connect, select, the reply to our primary.
bool HsmsGoodExchange(int port, std::uint32_t sys) {
    hsmskit::Peer peer;
    if (!faultkit::ConnectSelected(peer, port, sys - 1)) return false;
    return faultkit::PipelinedBurst(peer, 1, 10000, sys) == 1;
}

// Waits until the console shows the end of a connection after byte `from`.
bool Disconnected(Program& p, std::size_t from) {
    return p.WaitFor("STATUS: 999 : Not connected", 15000, from) != std::string::npos;
}

// Waits until every connection the console took has ended (as many "Not connected" lines as
// "Connected" lines).
bool Idle(Program& p) {
    for (std::size_t from = 0;;) {
        const std::string out = p.Output();
        const std::size_t up = LinesWith(out, "STATUS: 991 : Connected").size();
        const std::vector<std::string> down = LinesWith(out, "STATUS: 999 : Not connected");
        if (up == down.size()) return true;
        const std::size_t last = out.rfind("STATUS: 999 : Not connected");
        from = last == std::string::npos ? 0 : last + 1;
        if (p.WaitFor("STATUS: 999 : Not connected", 15000, from) == std::string::npos) return false;
    }
}

// Connectors that arrive together while the line is busy are all taken into the kernel's queue at
// once: none waits a second for a retransmitted SYN. The line then closes or takes them as always.
void ConnectorsArriveTogether(int port) {
    std::vector<hsmskit::Peer> together(8);
    for (hsmskit::Peer& p : together) {
        const auto t0 = Clock::now();
        ASSERT_TRUE(p.Connect(port));
        EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(900)) << "a SYN was dropped";
    }
}

TEST(ConsoleChaos, HostileSecs1Peers) {
    Scratch sc("chaos_secs1");
    std::ofstream(sc.Ini(), std::ios::app) << "[S1EQ]\nSECSMODE = 0x12\nT1 = 100\nT2 = 1\nT4 = 2\n";
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-a", "-i", sc.Ini(), "-s", "S1EQ", "+m", "sim.sml", "+s", "sim.ssl"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << Dump(eq);
    std::mt19937 random(31);
    secs1kit::Bytes garbage(20000);
    for (std::uint8_t& b : garbage) b = static_cast<std::uint8_t>(random());
    const secs1kit::Bytes good = secs1kit::Block(1, 0x81, 1, 0x8001, 0x100);
    struct Attack {
        const char* name;
        std::function<void(secs1kit::Peer&)> run;
    } attacks[] = {
        {"garbage", [&](secs1kit::Peer& l) { l.Put(garbage); }},
        {"ENQ flood", [&](secs1kit::Peer& l) { l.Put(secs1kit::Bytes(5000, secs1kit::ENQ)); }},
        {"bad checksum",
         [&](secs1kit::Peer& l) {
             EXPECT_EQ(l.SendBlock(secs1kit::Block(1, 0x81, 1, 0x8001, 0x101, {}, true)), secs1kit::NAK);
         }},
        {"length byte too small",
         [&](secs1kit::Peer& l) {
             l.Put(secs1kit::ENQ);
             EXPECT_EQ(l.Get(), secs1kit::EOT);
             l.Put(secs1kit::Bytes{3, 1, 2, 3, 4, 5});
         }},
        {"block number out of order",
         [&](secs1kit::Peer& l) {
             // Block 2 of a message whose block 1 never came.
             l.SendBlock(secs1kit::Block(1, 0x81, 1, 0x8002, 0x102, {0x01, 0x00}));
         }},
        {"close mid-block",
         [&](secs1kit::Peer& l) {
             l.Put(secs1kit::ENQ);
             EXPECT_EQ(l.Get(), secs1kit::EOT);
             l.Put(secs1kit::Bytes(good.begin(), good.begin() + 6));
         }},
    };
    std::uint32_t sys = 0x200;
    {
        SCOPED_TRACE("connectors while a peer holds the line");
        hsmskit::Peer holder;
        ASSERT_TRUE(holder.Connect(sc.Port()));
        ConnectorsArriveTogether(sc.Port());
    }
    for (const Attack& a : attacks) {
        SCOPED_TRACE(a.name);
        {
            hsmskit::Peer tcp;
            ASSERT_TRUE(tcp.Connect(sc.Port())) << Dump(eq);
            secs1kit::Peer line{tcp.fd};
            a.run(line);
        }  // closed: the console accepts the next connection
        EXPECT_TRUE(Secs1GoodExchange(sc.Port(), ++sys)) << Dump(eq);
    }
    EXPECT_EQ(eq.Output().find("Receive queue full"), std::string::npos) << Dump(eq);
    EXPECT_EQ(eq.Output().find("T2 Timeout"), std::string::npos) << "no close is taken for a T2 time-out\n"
                                                                 << Dump(eq);
    EXPECT_EQ(eq.Stop(10000), 0) << Dump(eq);
}

// One equipment console with a receive queue of 8 records runs a scenario program throughout (the
// inline receive path is closed); the HSMS peers come one after the other.
TEST(ConsoleChaos, HsmsPeersAgainstABusyEquipment) {
    Scratch sc("chaos_hsms");
    std::ofstream(sc.Ini(), std::ios::app) << "[CHAOS]\nSECSMODE = 0x15\nQUEREC = 8\nT3 = 45\n";
    std::ofstream(sc.Path("s.ssl")) << "PROG MAIN\n  RESV S1F13\n  WAIT 120000\n  SEND S1F14\nEND\n";
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-i", sc.Ini(), "-s", "CHAOS", "+m", "sim.sml", "+s", "s.ssl", "+r", "MAIN"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("start program [MAIN]")) << Dump(eq);
    std::uint32_t sys = 0x1000000;

    {
        SCOPED_TRACE("a peer that never reads");
        const std::size_t mark = eq.Size();
        hsmskit::Peer deaf;
        ASSERT_TRUE(deaf.Connect(sc.Port()));
        const int small = 4096;  // a small window: the console's replies soon wait for us
        setsockopt(deaf.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
        ASSERT_EQ(deaf.Select(++sys), 0) << Dump(eq);
        // Primaries until the console stops taking them (its replies fill our window): bounded by
        // count and time, never by a blocking write.
        int sent = 0;
        const auto until = Clock::now() + std::chrono::seconds(3);
        while (sent < 20000 && Clock::now() < until) {
            const hsmskit::Bytes f = hsmskit::Frame(hsmskit::Data(1, 0x8101, ++sys));
            if (send(deaf.fd, f.data(), f.size(), MSG_NOSIGNAL | MSG_DONTWAIT) != ssize_t(f.size())) break;
            ++sent;
        }
        EXPECT_GT(sent, 100);
        deaf.Close();
        ASSERT_TRUE(Disconnected(eq, mark)) << Dump(eq);
        ASSERT_TRUE(Idle(eq)) << Dump(eq);
        EXPECT_TRUE(HsmsGoodExchange(sc.Port(), sys += 16)) << Dump(eq);
    }
    {
        SCOPED_TRACE("pipelined burst on a small queue");
        const std::size_t mark = eq.Size();
        hsmskit::Peer peer;
        ASSERT_TRUE(faultkit::ConnectSelected(peer, sc.Port(), ++sys)) << Dump(eq);
        constexpr int kBurst = 1000;
        EXPECT_EQ(faultkit::PipelinedBurst(peer, kBurst, 40000, sys), kBurst) << Dump(eq);
        sys += kBurst + 1;
        EXPECT_EQ(eq.Output().find("Receive queue full", mark), std::string::npos) << Dump(eq);
        peer.Close();
        ASSERT_TRUE(Disconnected(eq, mark)) << Dump(eq);
    }
    {
        SCOPED_TRACE("reconnect churn");
        for (int i = 0; i < 20; ++i) {
            const std::size_t mark = eq.Size();
            hsmskit::Peer p;
            ASSERT_TRUE(faultkit::ConnectSelected(p, sc.Port(), ++sys)) << "cycle " << i << "\n" << Dump(eq);
            p.Close();
            ASSERT_TRUE(Disconnected(eq, mark)) << Dump(eq);
        }
        for (int i = 0; i < 20; ++i) {  // bare connects, one after the other, closed at once
            hsmskit::Peer p;
            ASSERT_TRUE(p.Connect(sc.Port())) << "bare " << i;
        }
        {
            hsmskit::Peer holder;
            ASSERT_TRUE(faultkit::ConnectSelected(holder, sc.Port(), ++sys)) << Dump(eq);
            ConnectorsArriveTogether(sc.Port());
        }
        ASSERT_TRUE(Idle(eq)) << Dump(eq);
        EXPECT_TRUE(HsmsGoodExchange(sc.Port(), sys += 4)) << Dump(eq);
    }
    // The program ends on S1F13: the run ends 0, and nothing was lost on the way.
    {
        hsmskit::Peer peer;
        ASSERT_TRUE(faultkit::ConnectSelected(peer, sc.Port(), ++sys)) << Dump(eq);
        ASSERT_TRUE(peer.Send(hsmskit::Data(1, 0x810D, ++sys), {0x01, 0x00}));
        MessageHeader h;
        EXPECT_TRUE(peer.Expect(0, h)) << Dump(eq);
    }
    EXPECT_EQ(eq.Wait(20000), 0) << Dump(eq);
}

// A trace folder on a 16 KB tmpfs: the trace fills it, the console says so once, no file is started
// while writes fail, at most TRCKEEP files of a stream are kept, and the exchanges go on; when there
// is room again, the console says that too.
std::string Listing(const std::string& dir) {
    std::string out = "---- " + dir + " ----\n";
    for (const auto& e : fs::directory_iterator(dir))
        out += e.path().filename().string() + " " + std::to_string(e.file_size()) + "\n";
    return out;
}

TEST(ConsoleChaos, TraceFolderOnAFullDisk) {
    Scratch sc("chaos_trace");
    const std::string dir = sc.Path("tiny");
    fs::create_directories(dir);
    if (geteuid() != 0) GTEST_SKIP() << "mounting a tmpfs for the full-disk case needs root";
    if (mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=16k,mode=0700") != 0) {
        // Root without the right to mount (a restricted container) truly lacks the feature; any other
        // failure of the mount is a fault of the test's set-up.
        const int err = errno;
        if (err == EPERM)
            GTEST_SKIP() << "this root may not mount a tmpfs on " << dir << ": " << std::strerror(err);
        FAIL() << "mount of a tmpfs on " << dir << " failed: " << std::strerror(err);
    }
    struct Unmount {
        std::string dir;
        ~Unmount() { umount2(dir.c_str(), MNT_DETACH); }
    } unmount{dir};
    std::ofstream(sc.Ini(), std::ios::app)
        << "[CHAOS]\nSECSMODE = 0x15\nTRCDIR = " << dir << "\nTRCTOUT = 0x42\nTRCTSIZE = 8000\nTRCKEEP = 3\n";
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-a", "-i", sc.Ini(), "-s", "CHAOS", "+m", "sim.sml", "+s", "sim.ssl"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << Dump(eq);
    hsmskit::Peer peer;
    ASSERT_TRUE(faultkit::ConnectSelected(peer, sc.Port())) << Dump(eq);
    // Two files of 8 KB fill the disk, long before 400 exchanges are traced.
    EXPECT_EQ(faultkit::PipelinedBurst(peer, 400, 30000, 0x100000), 400) << Dump(eq);
    ASSERT_TRUE(eq.Saw("cannot be written (-28: no space left on the device)")) << Dump(eq) << Listing(dir);
    EXPECT_EQ(faultkit::PipelinedBurst(peer, 200, 30000, 0x200000), 200) << Dump(eq);
    EXPECT_EQ(LinesWith(eq.Output(), "cannot be written").size(), 1u) << "told once\n" << Dump(eq);
    int files = 0, empty = 0;
    for (const auto& e : fs::directory_iterator(dir)) {
        ++files;
        if (e.file_size() == 0) ++empty;
    }
    EXPECT_LE(files, 2 * 3 + 2) << "at most TRCKEEP files of each of t and e, and the ones being written";
    EXPECT_EQ(empty, 0) << "no empty files while writes fail\n" << Listing(dir);
    // Room again: the trace goes on, and says so.
    ASSERT_EQ(mount("tmpfs", dir.c_str(), "tmpfs", MS_REMOUNT, "size=1m,mode=0700"), 0)
        << std::strerror(errno);
    EXPECT_EQ(faultkit::PipelinedBurst(peer, 20, 30000, 0x300000), 20) << Dump(eq);
    EXPECT_TRUE(eq.Saw("Trace files in " + dir + " are written again")) << Dump(eq);
    peer.Close();
    EXPECT_EQ(eq.Stop(10000), 0) << Dump(eq);
}

}  // namespace
