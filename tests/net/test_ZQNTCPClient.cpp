// Tests of active connections on loopback: success, refusal, time-out, the look-once flag, the
// keep-socket flag and argument checks.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>

#include "NetTestPair.h"
#include "ZQNTCPClient.h"
#include "ZQWResult.h"

namespace {

// A port on 127.0.0.1 with nobody listening (taken from a listener that is closed again).
int ClosedPort() {
    NetListener l[1];
    const int ports[1] = {0};
    EXPECT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 1, ports), 0);
    int port = l[0].port;
    NetCloseListeners(l);
    return port;
}

}  // namespace

TEST(NetConnect, ConnectsAndFillsTheRecord) {
    NetListener l[1];
    const int ports[1] = {0};
    ASSERT_EQ(NetListen(l, NET_F_IPV4, "127.0.0.1", 4, ports), 0);
    for (int timeout : {0, 1000}) {  // blocking, and non-blocking with a wait
        NetConn c;
        ASSERT_EQ(NetSocket(c, NET_F_IPV4, "127.0.0.1"), 0);
        EXPECT_EQ(c.count, 1);
        EXPECT_STREQ(c.peer, "127.0.0.1");
        // An empty host text connects to the record's peer text.
        EXPECT_EQ(NetConnect(c, NET_F_IPV4, "", l[0].port, timeout), 0) << timeout;
        EXPECT_EQ(c.port, l[0].port);
        EXPECT_STREQ(c.peer, "127.0.0.1");
        EXPECT_EQ(fcntl(c.socket, F_GETFL) & O_NONBLOCK, 0);  // blocking again
        EXPECT_NE(fcntl(c.socket, F_GETFD) & FD_CLOEXEC, 0);
        NetConn s;
        EXPECT_EQ(NetAccept(l, 1000, s), 0);
        NetClose(s);
        NetClose(c);
    }
    NetCloseListeners(l);
}

TEST(NetConnect, RefusedPortTable) {
    int port = ClosedPort();
    struct Case {
        int flags;
        int timeout;
        int rc;
    } cases[] = {
        {NET_F_IPV4, 0, EZ_TIMEDOUT},                        // a failed blocking connect is a time-out
        {NET_F_IPV4, 20000, EZ_CONNREFUSED},                 // refused while waiting
        {NET_F_IPV4 | NET_F_NOWAIT, 20000, EZ_CONNREFUSED},  // looked at once
    };
    for (const Case& c : cases) {
        NetConn conn;
        ASSERT_EQ(NetSocket(conn, c.flags, "127.0.0.1"), 0);
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(NetConnect(conn, c.flags, "127.0.0.1", port, c.timeout), c.rc)
            << c.flags << "/" << c.timeout;
        EXPECT_LT(ElapsedMs(start), 10000);  // the refusal ends it, not the time-out
        EXPECT_EQ(conn.socket, -1);  // closed after the failure
    }
}

TEST(NetConnect, KeepSocketAfterFailure) {
    int port = ClosedPort();
    NetConn conn;
    ASSERT_EQ(NetSocket(conn, NET_F_IPV4, "127.0.0.1"), 0);
    int fd = conn.socket;
    EXPECT_EQ(NetConnect(conn, NET_F_IPV4 | NET_F_KEEPSOCKET, "127.0.0.1", port, 1000), EZ_CONNREFUSED);
    EXPECT_EQ(conn.socket, fd);
    EXPECT_EQ(NetClose(conn), 0);
}

TEST(NetConnect, TimesOutWhenNobodyAnswers) {
    FullListener full;
    ASSERT_FALSE(full.fillers.empty());
    NetConn conn;
    ASSERT_EQ(NetSocket(conn, NET_F_IPV4, "127.0.0.1"), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetConnect(conn, NET_F_IPV4, "127.0.0.1", full.port, 200), EZ_TIMEDOUT);
    long long ms = ElapsedMs(start);
    EXPECT_GE(ms, 190);
    EXPECT_LT(ms, 5000);
    EXPECT_EQ(conn.socket, -1);

    // Looking once at a connect that is still pending is a refusal, at once.
    ASSERT_EQ(NetSocket(conn, NET_F_IPV4, "127.0.0.1"), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(NetConnect(conn, NET_F_IPV4 | NET_F_NOWAIT, "127.0.0.1", full.port, 20000), EZ_CONNREFUSED);
    EXPECT_LT(ElapsedMs(start), 10000);  // not the 20 s of the time-out
}

TEST(NetConnect, BadPortAndNoSocket) {
    NetConn conn;
    EXPECT_EQ(NetConnect(conn, NET_F_IPV4, "127.0.0.1", 80, 100), E_BADF);
    for (int port : {0, -5, 65536}) {
        ASSERT_EQ(NetSocket(conn, NET_F_IPV4, "127.0.0.1"), 0);
        EXPECT_EQ(NetConnect(conn, NET_F_IPV4, "127.0.0.1", port, 100), E_INVAL) << port;
        EXPECT_EQ(conn.socket, -1);
    }
}

TEST(NetConnect, Ipv6Loopback) {
    NetListener l[1];
    const int ports[1] = {0};
    if (NetListen(l, NET_F_IPV6, "::1", 4, ports) != 0) GTEST_SKIP() << "no IPv6 loopback";
    NetConn c;
    ASSERT_EQ(NetSocket(c, NET_F_IPV6, "::1"), 0);
    EXPECT_EQ(NetConnect(c, NET_F_IPV6, "::1", l[0].port, 1000), 0);
    NetClose(c);
    NetCloseListeners(l);
}
