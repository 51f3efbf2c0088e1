// Tests of listening and accepting on loopback: several ports, accept time-outs, non-blocking
// listeners, the default backlog, address reuse, IPv6-only listeners and the peer texts.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "NetTestPair.h"
#include "ZQNTCPServer.h"
#include "ZQWResult.h"

TEST(NetListen, SeveralPortsAcceptOnEach) {
    NetListener l[3];
    const int ports[2] = {0, 0};
    ASSERT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 4, ports), 0);
    EXPECT_EQ(l[0].count, 2);
    EXPECT_EQ(l[0].flags, NET_F_IPV4);
    EXPECT_GT(l[0].port, 0);
    EXPECT_GT(l[1].port, 0);
    EXPECT_NE(l[0].port, l[1].port);
    EXPECT_EQ(l[2].socket, -1);
    for (int i : {1, 0}) {
        NetConn c;
        ASSERT_EQ(NetSocket(c, NET_F_IPV4, "127.0.0.1"), 0);
        ASSERT_EQ(NetConnect(c, NET_F_IPV4, "127.0.0.1", l[i].port, 1000), 0);
        NetConn s;
        char peer[NET_PEER_MAX + 1] = "x";
        int port = 0;
        ASSERT_EQ(NetAccept(l, 1000, s, peer, &port), 0);
        EXPECT_EQ(port, l[i].port);  // the port of the listener it came in on
        EXPECT_EQ(s.port, l[i].port);
        EXPECT_EQ(s.count, 1);
        EXPECT_STREQ(peer, s.peer);
        NetClose(s);
        NetClose(c);
    }
    EXPECT_EQ(NetCloseListeners(l), 0);
}

TEST(NetListen, BadArgumentsAndFailureClosesAll) {
    NetListener l[2];
    const int two[2] = {0, 0};
    const int bad[2] = {0, 70000};
    EXPECT_EQ(NetListen(std::span<NetListener>(l, 1), NET_F_IPV4, nullptr, 4, two), E_INVAL);
    EXPECT_EQ(NetListen(l, NET_F_IPV4, nullptr, 4, bad), E_INVAL);
    EXPECT_EQ(l[0].socket, -1);  // the first port's socket was closed again
    EXPECT_EQ(l[0].count, 0);
    // A port in use by a listener without address reuse cannot be bound twice.
    NetListener a[1], b[1];
    const int any[1] = {0};
    ASSERT_EQ(NetListen(a, NET_F_IPV4, "127.0.0.1", 4, any), 0);
    const int same[1] = {a[0].port};
    EXPECT_EQ(NetListen(b, NET_F_IPV4, "127.0.0.1", 4, same), EZ_ADDRINUSE);
    EXPECT_EQ(b[0].socket, -1);
    NetCloseListeners(a);
}

TEST(NetAccept, NothingPendingReturnsOneAfterTheTimeout) {
    NetListener l[1];
    const int ports[1] = {0};
    ASSERT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 4, ports), 0);
    NetConn s;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetAccept(l, 150, s), 1);
    long long ms = ElapsedMs(start);
    EXPECT_GE(ms, 140);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(s.socket, -1);
    NetCloseListeners(l);

    // Non-blocking listeners with time-out 0 look for 1 ms.
    ASSERT_EQ(NetListen(l, NET_F_IPV4 | NET_F_NOWAIT, "127.0.0.1", 4, ports), 0);
    EXPECT_NE(fcntl(l[0].socket, F_GETFL) & O_NONBLOCK, 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetAccept(l, 0, s), 1);
    EXPECT_LT(ElapsedMs(start), 5000);  // not a wait without limit
    NetConn c;
    ASSERT_EQ(NetSocket(c, NET_F_IPV4, "127.0.0.1"), 0);
    ASSERT_EQ(NetConnect(c, NET_F_IPV4, "127.0.0.1", l[0].port, 1000), 0);
    ASSERT_EQ(NetAccept(l, 1000, s), 0);
    EXPECT_EQ(fcntl(s.socket, F_GETFL) & O_NONBLOCK, 0);  // accepted sockets are blocking
    NetClose(s);
    NetClose(c);
    NetCloseListeners(l);
}

TEST(NetListen, BacklogZeroMeansEight) {
    NetListener l[1];
    const int ports[1] = {0};
    ASSERT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 0, ports), 0);
    // Start 12 connects and never accept: the accept queue takes 8 (the system may add one more).
    NetConn c[12];
    pollfd p[12];
    for (int i = 0; i < 12; ++i) {
        ASSERT_EQ(NetSocket(c[i], NET_F_IPV4, "127.0.0.1"), 0);
        NetConnect(c[i], NET_F_IPV4 | NET_F_NOWAIT | NET_F_KEEPSOCKET, "127.0.0.1", l[0].port, 0);
        p[i] = pollfd{c[i].socket, POLLOUT, 0};
    }
    // Collect completions until none has come for 200 ms.
    int connected = 0;
    bool done[12] = {};
    for (;;) {
        pollfd wait[12];
        int idx[12], n = 0;
        for (int i = 0; i < 12; ++i)
            if (!done[i]) wait[n] = p[i], idx[n++] = i;
        if (n == 0 || poll(wait, n, 200) <= 0) break;
        for (int k = 0; k < n; ++k) {
            if (!wait[k].revents) continue;
            int err = 0;
            socklen_t len = sizeof err;
            getsockopt(c[idx[k]].socket, SOL_SOCKET, SO_ERROR, &err, &len);
            done[idx[k]] = true;
            if ((wait[k].revents & POLLOUT) && err == 0) ++connected;
        }
    }
    for (NetConn& conn : c) NetClose(conn);
    EXPECT_GE(connected, 8);
    EXPECT_LE(connected, 9);
    NetCloseListeners(l);
}

TEST(NetListen, ReusesAnAddressLeftInTimeWait) {
    int port;
    {
        LoopbackPair p;
        port = p.port();
        NetClose(p.server);  // the server side closes first and keeps the port in TIME_WAIT
        char b;
        NetRecv(p.client, &b, 1, -500);
    }
    NetListener l[1];
    const int ports[1] = {port};
    EXPECT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 4, ports), 0);
    NetCloseListeners(l);
}

TEST(NetListen, Ipv6ListenersAreIpv6Only) {
    NetListener v6[1], v4[1];
    const int any[1] = {0};
    if (NetListen(v6, NET_F_IPV6, nullptr, 4, any) != 0) GTEST_SKIP() << "no IPv6";
    // The IPv4 any-address on the same port is still free.
    const int same[1] = {v6[0].port};
    EXPECT_EQ(NetListen(v4, NET_F_IPV4, nullptr, 4, same), 0);
    NetCloseListeners(v4);
    NetCloseListeners(v6);
}

TEST(NetAccept, PeerTexts) {
    int old = NetGetOptions();
    {
        LoopbackPair p;  // numeric peer texts
        EXPECT_STREQ(p.server.peer, "127.0.0.1");
    }
    {
        LoopbackPair p(NET_F_IPV6);
        if (p.server.socket >= 0) EXPECT_STREQ(p.server.peer, "0::1");
    }
    // With the reverse lookup on, the host name replaces the address when the system knows one.
    sockaddr_in lo{};
    lo.sin_family = AF_INET;
    lo.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    char name[NI_MAXHOST];
    if (getnameinfo(reinterpret_cast<sockaddr*>(&lo), sizeof lo, name, sizeof name, nullptr, 0,
                    NI_NAMEREQD) == 0) {
        NetListener l[1];
        const int ports[1] = {0};
        ASSERT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 4, ports), 0);
        NetSetOptions(NET_OPT_NUMERIC, 0);
        NetConn c, s;
        ASSERT_EQ(NetSocket(c, NET_F_IPV4, "127.0.0.1"), 0);
        ASSERT_EQ(NetConnect(c, NET_F_IPV4, "127.0.0.1", l[0].port, 1000), 0);
        ASSERT_EQ(NetAccept(l, 1000, s), 0);
        EXPECT_STREQ(s.peer, name);
        NetClose(s);
        NetClose(c);
        NetCloseListeners(l);
    }
    NetSetOptions(~0, old);
}
