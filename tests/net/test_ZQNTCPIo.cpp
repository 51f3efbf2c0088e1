// Tests of reads and writes on loopback connections (time-outs in both units, peer close and reset,
// inter-piece limits, short sends continued, no SIGPIPE) and of the shared connection that lets one
// thread stop another's blocked read without closing the descriptor under it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "NetTestPair.h"
#include "ZQNTCPIo.h"
#include "ZQWResult.h"

using std::chrono::milliseconds;

TEST(NetRecv, TimeoutUnits) {
    LoopbackPair p;
    char b[8];
    struct Case {
        int timeout;
        long long minMs, maxMs;
    } cases[] = {{-150, 140, 5000}, {1, 990, 5000}};  // negative: milliseconds; positive: seconds
    for (const Case& c : cases) {
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(NetRecv(p.server, b, sizeof b, c.timeout), EZ_TIMEDOUT) << c.timeout;
        long long ms = ElapsedMs(start);
        EXPECT_GE(ms, c.minMs) << c.timeout;
        EXPECT_LT(ms, c.maxMs) << c.timeout;
    }
}

TEST(NetRecv, ReceivesAndCopiesThePeer) {
    LoopbackPair p;
    ASSERT_EQ(NetSend(p.client, "hello", 5), 5);
    char b[16];
    char peer[NET_PEER_MAX + 1] = "";
    int port = 0;
    EXPECT_EQ(NetRecv(p.server, b, sizeof b, -1000, peer, &port), 5);
    EXPECT_EQ(std::memcmp(b, "hello", 5), 0);
    EXPECT_STREQ(peer, "127.0.0.1");
    EXPECT_EQ(port, p.port());
    EXPECT_EQ(NetRecv(p.server, b, 0, -10), E_INVAL);
    EXPECT_EQ(NetRecv(p.server, b, -1, -10), E_INVAL);
}

TEST(NetRecv, NoLimitBlocksUntilDataArrives) {
    LoopbackPair p;
    char b = 0;
    auto reader = std::async(std::launch::async, [&] { return NetRecv(p.server, &b, 1, 0); });
    // Time-out 0 is no limit: without data the read does not return.
    EXPECT_EQ(reader.wait_for(milliseconds(200)), std::future_status::timeout);
    ASSERT_EQ(NetSend(p.client, "x", 1), 1);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 1);
    EXPECT_EQ(b, 'x');
}

TEST(NetRecv, PeerCloseAndResetGiveTheResetCode) {
    {
        LoopbackPair p;
        NetClose(p.client);
        char b[4];
        EXPECT_EQ(NetRecv(p.server, b, sizeof b, -1000), EZ_CONNRESET);
    }
    {
        LoopbackPair p;
        linger l{1, 0};  // close with a reset
        setsockopt(p.client.socket, SOL_SOCKET, SO_LINGER, &l, sizeof l);
        close(p.client.socket);
        p.client.socket = -1;
        char b[4];
        EXPECT_EQ(NetRecv(p.server, b, sizeof b, -1000), EZ_CONNRESET);
    }
}

TEST(NetRecvAll, InterPieceLimit) {
    LoopbackPair p;
    // Four pieces 80 ms apart with a 300 ms limit per piece: read whole although the total is longer.
    // The pauses are the pacing under test, not a wait for the reader.
    std::thread writer([&] {
        for (int i = 0; i < 4; ++i) {
            std::this_thread::sleep_for(milliseconds(80));
            NetSend(p.client, "ab", 2);
        }
    });
    char b[8];
    int got = -1;
    EXPECT_EQ(NetRecvAll(p.server, b, 8, -300, {}, nullptr, &got), 8);
    EXPECT_EQ(got, 8);
    EXPECT_EQ(std::memcmp(b, "abababab", 8), 0);
    writer.join();

    // A gap longer than the limit ends the read with a time-out; what arrived is counted.
    NetSend(p.client, "abc", 3);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetRecvAll(p.server, b, 8, -100, {}, nullptr, &got), EZ_TIMEDOUT);
    EXPECT_EQ(got, 3);
    EXPECT_LT(ElapsedMs(start), 5000);  // the gap ends it, not the 8 bytes that never come
}

TEST(NetSend, LargeWritesArriveWhole) {
    LoopbackPair p;
    std::vector<uint8_t> a(700000), b(500000);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = uint8_t(i * 7);
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(i * 13);
    std::vector<uint8_t> got(a.size() + b.size());
    std::thread reader(
        [&] { EXPECT_EQ(NetRecvAll(p.server, got.data(), int(got.size()), 5), int(got.size())); });
    iovec pieces[2] = {{a.data(), a.size()}, {b.data(), b.size()}};
    EXPECT_EQ(NetSendAllV(p.client, pieces), int(a.size() + b.size()));
    reader.join();
    EXPECT_EQ(std::memcmp(got.data(), a.data(), a.size()), 0);
    EXPECT_EQ(std::memcmp(got.data() + a.size(), b.data(), b.size()), 0);
    EXPECT_EQ(NetSendAll(p.client, a.data(), 0), E_INVAL);
    EXPECT_EQ(NetSend(p.client, a.data(), -1), E_INVAL);
}

TEST(NetSend, ClosedPeerGivesAnErrorNotASignal) {
    LoopbackPair p;
    NetClose(p.server);
    char b[1024] = {};
    int rc = 0;
    for (int i = 0; i < 100 && rc >= 0; ++i) rc = NetSend(p.client, b, sizeof b);
    EXPECT_EQ(rc, EZ_CONNRESET);
}

TEST(NetKeepAlive, SetsTheOption) {
    LoopbackPair p;
    for (int on : {1, 0, 3}) {
        EXPECT_EQ(NetKeepAlive(p.client, on), 0);
        int v = -1;
        socklen_t len = sizeof v;
        getsockopt(p.client.socket, SOL_SOCKET, SO_KEEPALIVE, &v, &len);
        EXPECT_EQ(v != 0, (on & 1) != 0) << on;
    }
}

TEST(NetSharedConn, StopWakesTheReaderAndClosesAfterItLetsGo) {
    LoopbackPair p;
    NetSharedConn shared;
    int fd = p.server.socket;
    ASSERT_EQ(shared.Attach(p.server), 0);
    EXPECT_EQ(p.server.socket, -1);
    EXPECT_TRUE(shared.Connected());
    EXPECT_EQ(shared.Socket(), fd);
    NetConn other;
    ASSERT_EQ(NetSocket(other, NET_F_IPV4, "127.0.0.1"), 0);
    EXPECT_EQ(shared.Attach(other), E_BUSY);
    NetClose(other);

    std::atomic<int> result{1};
    std::atomic<bool> borrowed{false}, release{false};
    std::mutex m;
    std::condition_variable cv;
    std::thread reader([&] {
        NetBorrow b(shared);
        ASSERT_TRUE(b.ok());
        {
            std::lock_guard lock(m);
            borrowed = true;
        }
        cv.notify_all();
        char c;
        result = NetRecv(b.conn(), &c, 1, 0);  // no limit: only Stop ends it
        std::unique_lock lock(m);
        cv.notify_all();
        cv.wait(lock, [&] { return release.load(); });
    });
    {
        std::unique_lock lock(m);
        cv.wait(lock, [&] { return borrowed.load(); });
    }
    // Whether the reader is in its wait yet or not: the shutdown ends it.
    EXPECT_EQ(shared.Stop(), 0);
    EXPECT_EQ(shared.Stop(), E_BADF);  // already ending
    {
        std::unique_lock lock(m);
        EXPECT_TRUE(cv.wait_for(lock, milliseconds(2000), [&] { return result.load() != 1; }));
    }
    EXPECT_EQ(result.load(), EZ_CONNRESET);
    // The reader still holds the connection: the descriptor is shut down but not closed.
    EXPECT_NE(fcntl(fd, F_GETFD), -1);
    EXPECT_FALSE(shared.Connected());
    NetConn c;
    EXPECT_EQ(shared.Borrow(c), E_BADF);
    EXPECT_FALSE(shared.WaitClosed(0));
    {
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
    reader.join();
    EXPECT_TRUE(shared.WaitClosed(1000));
    EXPECT_EQ(shared.Socket(), -1);
    // A new connection can be attached once the old one is closed.
    LoopbackPair q;
    EXPECT_EQ(shared.Attach(q.server), 0);
    EXPECT_EQ(shared.Stop(), 0);  // nobody borrows it: closed at once
    EXPECT_TRUE(shared.WaitClosed(0));
}
