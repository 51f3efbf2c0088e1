// Tests of the HSMS connections: bad input from a scripted peer (each followed by a normal session on
// a new connection), the receive-loop timers T7, T8 and TORECV, the T6 expiry of a control
// transaction, connections that arrive while another is active (closed, turned away, or replacing the
// current one), a listening port shared by two controllers, and the active side's connect.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "test_ZQSContHsmsKit.h"

using commkit::TempDir;
using hsmskit::Bytes;
using hsmskit::Ctl;
using hsmskit::Data;
using hsmskit::Event;
using hsmskit::kWait;
using hsmskit::Peer;
using hsmskit::Side;

namespace {

void Echo(Side& s, const Event& e) {
    if ((e.sf & 0x8000) != 0 && (e.sf & 1) != 0) s.Send((e.sf & 0x7FFF) + 1, e.body, e.xid, e.devid);
}

struct Equip {
    TempDir dir;
    Side side;
    int port = 0;
    explicit Equip(const std::string& keys, const std::string& name = "equip") : side(dir, name, keys) {}
    void Start() {
        ASSERT_EQ(side.Open(), 0);
        port = side.Port();
        ASSERT_GT(port, 0);
    }
    std::unique_ptr<Peer> Connect(bool select = true) {
        auto p = std::make_unique<Peer>();
        const int mark = side.Mark();
        EXPECT_TRUE(p->Connect(port));
        EXPECT_TRUE(side.Wait(91, mark));
        if (select) {
            EXPECT_EQ(p->Select(), 0);
            EXPECT_TRUE(side.Wait(92, mark));
        }
        return p;
    }
};

// A normal session on a new connection: select, a primary with W-bit and its reply.
void NormalSession(Equip& e, const char* what) {
    auto p = e.Connect();
    ASSERT_TRUE(p->Send(Data(1, 0x8101, 0x900), {0x41, 0x02, 'o', 'k'})) << what;
    MessageHeader r;
    Bytes body;
    ASSERT_TRUE(p->Expect(0, r, &body)) << what;
    EXPECT_EQ(MssgSFCode(r), 0x0102) << what;
    EXPECT_EQ(MssgXidWord(r), 0x900u) << what;
    EXPECT_EQ(body, (Bytes{0x41, 0x02, 'o', 'k'})) << what;
    const int mark = e.side.Mark();
    ASSERT_TRUE(p->Send(Ctl(9, 0x901))) << what;
    EXPECT_TRUE(e.side.Wait(99, mark)) << what;
    EXPECT_TRUE(p->Ended()) << what;
}

// What the peer sends wrong, what our side reports, and whether the connection survives.
TEST(HsmsConn, BadInputFromThePeer) {
    Equip e("SECSMODE=0x11\nPORT=0\nXMSGSIZE=64\nT8=1\nDEVMODE=0x0000\n");
    e.side.onMessage = Echo;
    e.Start();
    auto prefix = [](std::uint32_t length, const MessageHeader& h) {
        Bytes b = hsmskit::Frame(h);
        b[0] = std::uint8_t(length >> 24);
        b[1] = std::uint8_t(length >> 16);
        b[2] = std::uint8_t(length >> 8);
        b[3] = std::uint8_t(length);
        return b;
    };
    const MessageHeader s1f1 = Data(1, 0x8101, 0x800);
    struct Case {
        Bytes bytes;
        bool closeAfter;         // the peer closes its side after writing
        std::vector<int> codes;  // events our side reports, in order
        const char* what;
    } cases[] = {
        {prefix(5, s1f1), false, {99}, "length below 10"},
        {prefix(0, s1f1), false, {99}, "length 0"},
        {[&] {
             Bytes b = prefix(10 + 50, s1f1);
             b.insert(b.end(), 3, 0x41);
             return b;
         }(),
         false,
         {88, 99},
         "fewer bytes than announced: T8"},
        {Bytes{0x00, 0x00, 0x00, 0x0C, 0x00, 0x01}, false, {88, 99}, "a header cut short: T8"},
        {Bytes{0xDE, 0xAD, 0xBE, 0xEF, 0x13, 0x37, 0x42, 0x00, 0xFF, 0x7E, 0x01, 0x02, 0x03, 0x04, 0x05},
         false,
         {88, 99},
         "random bytes announcing 3.7 GB"},
        {[&] {
             Bytes b = prefix(10 + 20, s1f1);
             b.insert(b.end(), 5, 0x41);
             return b;
         }(),
         true,
         {99},
         "closed in the middle of a message"},
        {Bytes{0x00, 0x00}, true, {99}, "closed in the middle of the length"},
    };
    for (const Case& c : cases) {
        auto p = e.Connect();
        const int mark = e.side.Mark();
        ASSERT_TRUE(p->Raw(c.bytes)) << c.what;
        if (c.closeAfter) p->Close();
        ASSERT_TRUE(e.side.Wait(99, mark, 4000)) << c.what;
        EXPECT_EQ(e.side.Codes(mark), c.codes) << c.what;
        if (!c.closeAfter) EXPECT_TRUE(p->Ended()) << c.what;
        EXPECT_TRUE(e.side.WaitState(0)) << c.what;
    }
    // A message longer than XMSGSIZE is read to its end: S9F11, delivered cut, the connection goes on.
    {
        auto p = e.Connect();
        const int mark = e.side.Mark();
        ASSERT_TRUE(p->Send(Data(1, 0x0105, 0x810), Bytes(70000, 0x33)));
        MessageHeader r;
        ASSERT_TRUE(p->Expect(0, r));
        EXPECT_EQ(MssgSFCode(r), 0x090B);
        Event ev;
        ASSERT_TRUE(e.side.Wait(0, mark, kWait, &ev, 0x0105));
        EXPECT_EQ(ev.result, E_2BIG);
        ASSERT_TRUE(p->Send(Ctl(5, 0x811)));
        ASSERT_TRUE(p->Expect(6, r));
        EXPECT_EQ(MssgXidWord(r), 0x811u);
        ASSERT_TRUE(p->Send(Ctl(9, 0x812)));
        ASSERT_TRUE(e.side.Wait(99, mark));
    }
    NormalSession(e, "after the bad input");
    // The failed reads were traced as receive errors.
    bool traced = false;
    for (const auto& l : e.side.sink.Copy()) traced |= l.text.rfind("[ERROR] RECEIVE", 0) == 0;
    EXPECT_TRUE(traced);
}

// T7: not selected in time ends the connection (87, 99); T7 < 1 switches it off. TORECV: no message at
// all while selected ends it (90, 99).
TEST(HsmsConn, ReceiveLoopTimers) {
    {
        Equip e("SECSMODE=0x11\nPORT=0\nT7=1\n");
        e.Start();
        auto p = e.Connect(false);
        const int mark = e.side.Mark() - 1;  // from the 91 on
        ASSERT_TRUE(e.side.Wait(99, mark, 3000));
        EXPECT_EQ(e.side.Codes(mark), (std::vector<int>{91, 87, 99}));
        EXPECT_TRUE(p->Ended());
        EXPECT_TRUE(e.side.sink.WaitFor("[ERROR] T7TIMEOUT ", kWait));
    }
    {
        Equip e("SECSMODE=0x11\nPORT=0\nT7=0\n");
        e.Start();
        auto p = e.Connect(false);
        EXPECT_FALSE(p->Ended(1500));
        EXPECT_EQ(e.side.State(), 1);
    }
    {
        Equip e("SECSMODE=0x11\nPORT=0\nTORECV=1\n");
        e.Start();
        auto p = e.Connect();
        const int mark = e.side.Mark();
        ASSERT_TRUE(e.side.Wait(99, mark, 3000));
        EXPECT_EQ(e.side.Codes(mark), (std::vector<int>{90, 99}));
        EXPECT_TRUE(p->Ended());
    }
}

// T6: a Linktest.req left unanswered ends with 86 and a Separate.req; DEVMODE 0x8000 keeps the
// connection.
TEST(HsmsConn, T6EndsAnUnansweredLinktest) {
    struct Case {
        const char* keys;
        bool separate;
    } cases[] = {{"", true}, {"DEVMODE=0x9800\n", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        Equip e(std::string("SECSMODE=0x11\nPORT=0\nT6=1\n") + c.keys);
        e.Start();
        auto p = e.Connect();
        const int mark = e.side.Mark();
        ASSERT_GE(e.side.Control(COMM_KIND_LINKTEST, COMM_SEND_TEST), 0);
        MessageHeader r;
        ASSERT_TRUE(p->Expect(5, r));
        ASSERT_TRUE(e.side.Wait(86, mark, 3000));
        if (c.separate) {
            ASSERT_TRUE(p->Expect(9, r));
            EXPECT_TRUE(e.side.Wait(99, mark));
            EXPECT_TRUE(p->Ended());
        } else {
            EXPECT_FALSE(p->Ended(300));
            EXPECT_EQ(e.side.State(), 3);
        }
    }
}

// A second connection while one is active: closed at once (default), or answered for T7 seconds
// (0x1000) without disturbing the session, or replacing it (0x100: 99 then 91).
TEST(HsmsConn, SurplusConnections) {
    {
        Equip e("SECSMODE=0x11\nPORT=0\n");
        e.Start();
        auto first = e.Connect();
        Peer second;
        ASSERT_TRUE(second.Connect(e.port));
        EXPECT_TRUE(second.Ended());
        EXPECT_EQ(e.side.State(), 3);
    }
    {
        Equip e("SECSMODE=0x1011\nPORT=0\nT7=1\nDEVMODE=0x0800\nLINKINT=0\n");
        e.side.onMessage = Echo;
        e.Start();
        auto first = e.Connect();
        // An open transaction of the first session.
        ASSERT_GE(e.side.Send(0x8101), 0);
        MessageHeader r;
        ASSERT_TRUE(first->Expect(0, r));
        const std::uint32_t open = MssgXidWord(r);
        EXPECT_EQ(e.side.cb.user.ntx.load(), 1);

        Peer second;
        ASSERT_TRUE(second.Connect(e.port));
        EXPECT_EQ(second.Select(0x1234), 3) << "connection exhausted";
        ASSERT_TRUE(second.Send(Ctl(5, 0x1235)));
        ASSERT_TRUE(second.Expect(7, r));
        EXPECT_EQ(r.function, 4);
        EXPECT_EQ(r.stream, 5) << "byte 2: the S-type rejected";
        EXPECT_EQ(MssgXidWord(r), 0x1235u);
        ASSERT_TRUE(second.Send(Ctl(9, 0x1236)));
        EXPECT_TRUE(second.Ended());
        // A silent one is closed after T7.
        Peer third;
        ASSERT_TRUE(third.Connect(e.port));
        const auto start = std::chrono::steady_clock::now();
        EXPECT_TRUE(third.Ended(3000));
        EXPECT_GE(commkit::MsSince(start), 800);

        // The first session is untouched: its transaction is still open and it goes on.
        EXPECT_EQ(e.side.cb.user.ntx.load(), 1);
        EXPECT_EQ(e.side.State(), 3);
        ASSERT_TRUE(first->Send(Data(1, 0x0102, open)));
        ASSERT_TRUE(first->Send(Data(1, 0x8101, 0x1237)));
        ASSERT_TRUE(first->Expect(0, r));
        EXPECT_EQ(MssgXidWord(r), 0x1237u);
        EXPECT_EQ(e.side.cb.user.ntx.load(), 0);
    }
    {
        // Eight turn-away slots: a ninth surplus connection is closed at once.
        Equip e("SECSMODE=0x1011\nPORT=0\nT7=10\n");
        e.Start();
        auto first = e.Connect();
        std::vector<std::unique_ptr<Peer>> more;
        for (int i = 0; i < 8; ++i) {
            more.push_back(std::make_unique<Peer>());
            ASSERT_TRUE(more.back()->Connect(e.port));
            EXPECT_EQ(more.back()->Select(0x2000 + std::uint32_t(i)), 3) << i;
        }
        Peer ninth;
        ASSERT_TRUE(ninth.Connect(e.port));
        EXPECT_TRUE(ninth.Ended(2000));
        for (auto& m : more) m->Close();
    }
    {
        Equip e("SECSMODE=0x0111\nPORT=0\n");
        e.side.onMessage = Echo;
        e.Start();
        auto first = e.Connect();
        const int mark = e.side.Mark();
        Peer second;
        ASSERT_TRUE(second.Connect(e.port));
        ASSERT_TRUE(e.side.Wait(91, mark));
        EXPECT_EQ(e.side.Codes(mark), (std::vector<int>{99, 91}));
        EXPECT_TRUE(first->Ended());
        EXPECT_EQ(second.Select(), 0);
        ASSERT_TRUE(second.Send(Data(1, 0x8101, 0x3001)));
        MessageHeader r;
        ASSERT_TRUE(second.Expect(0, r));
        EXPECT_EQ(MssgXidWord(r), 0x3001u);
    }
}

// Two controllers share one listening port: the first listens and hands each connection to the first
// of them that is not connected; a third connection finds none free. When the listening one closes,
// the other listens.
TEST(HsmsConn, SharedListeningPort) {
    const int port = hsmskit::FreePort();
    ASSERT_GT(port, 0);
    const std::string keys = "SECSMODE=0x20011\nPORT=" + std::to_string(port) + "\n";
    auto a = std::make_unique<Equip>(keys + "DEVID=1\n", "a");
    Equip b(keys + "DEVID=2\n", "b");
    a->side.onMessage = Echo;
    b.side.onMessage = Echo;
    ASSERT_EQ(a->side.Open(), 0);
    ASSERT_TRUE(a->side.sink.WaitFor("INITIALIZE", kWait));
    ASSERT_EQ(b.side.Open(), 0);
    a->port = b.port = port;

    auto p1 = a->Connect();
    const int bm = b.side.Mark();
    // The second controller joins the port when its receive thread has started: until then a
    // connection finds no free controller and is closed at once, and the peer tries again.
    Peer p2;
    for (int attempt = 0; attempt < 20; ++attempt) {
        p2.Close();
        ASSERT_TRUE(p2.Connect(port));
        if (b.side.Wait(91, bm, 200) || !p2.Ended()) break;
    }
    ASSERT_TRUE(b.side.Wait(91, bm));
    EXPECT_EQ(p2.Select(), 0);
    // Each session answers with its own device.
    MessageHeader r;
    ASSERT_TRUE(p1->Send(Data(1, 0x8101, 0x4001)));
    ASSERT_TRUE(p1->Expect(0, r));
    EXPECT_EQ(r.devid, 1);
    ASSERT_TRUE(p2.Send(Data(2, 0x8101, 0x4002)));
    ASSERT_TRUE(p2.Expect(0, r));
    EXPECT_EQ(r.devid, 2);
    EXPECT_EQ(b.side.cb.user.listenFd.load(), -1) << "only one of them listens";

    Peer p3;
    ASSERT_TRUE(p3.Connect(port));
    EXPECT_TRUE(p3.Ended()) << "no controller free";

    // The listening controller closes: its session ends, the other one listens and takes the next.
    a.reset();
    EXPECT_TRUE(p1->Ended());
    ASSERT_TRUE(b.side.sink.WaitFor("INITIALIZE", 10000));
    ASSERT_TRUE(p2.Send(Ctl(9, 0x4003)));
    ASSERT_TRUE(b.side.Wait(99, bm));
    const int m2 = b.side.Mark();
    Peer p4;
    ASSERT_TRUE(p4.Connect(port));
    ASSERT_TRUE(b.side.Wait(91, m2));
    EXPECT_EQ(p4.Select(), 0);
}

// The active side: connect, select with W-bit and device session id (SECSMODE 0x800, 0x400), a
// Select.req left unanswered ends with T7; a closed port is retried for T5 seconds and gives -961.
TEST(HsmsConn, ActiveConnect) {
    hsmskit::PeerListener listener;
    TempDir dir;
    Side host(dir, "host",
              "SECSMODE=0xC41\nHOST=127.0.0.1\nT7=1\nPORT=" + std::to_string(listener.port) + "\n");
    ASSERT_EQ(host.Open(), 0);
    ASSERT_EQ(host.Control(COMM_KIND_CONNECT), 0);
    Peer p(listener.Accept());
    ASSERT_GE(p.fd, 0);
    ASSERT_TRUE(host.Wait(91, 0));
    EXPECT_EQ(host.Control(COMM_KIND_CONNECT), E_ILSEQ) << "already connected";
    const int mark = host.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT), 0);
    MessageHeader r;
    ASSERT_TRUE(p.Expect(1, r));
    EXPECT_EQ(r.stream, 0x80) << "W-bit";
    EXPECT_EQ(r.devid, 1) << "session id: the device";
    EXPECT_EQ(r.srcid, 0x7FFF);
    EXPECT_EQ(host.State(), 2);
    ASSERT_TRUE(host.Wait(99, mark, 3000));
    EXPECT_EQ(host.Codes(mark), (std::vector<int>{87, 99}));
    EXPECT_TRUE(p.Ended());

    // The connection again, answered this time.
    ASSERT_EQ(host.Control(COMM_KIND_CONNECT), 0);
    Peer q(listener.Accept());
    ASSERT_GE(q.fd, 0);
    const int m2 = host.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT), 0);
    ASSERT_TRUE(q.Expect(1, r));
    ASSERT_TRUE(q.Send(Ctl(2, MssgXidWord(r), r.devid)));
    ASSERT_TRUE(host.Wait(92, m2));
    EXPECT_EQ(host.State(), 3);
    EXPECT_EQ(host.cb.user.ntx.load(), 0);
    // The peer closes: 99.
    q.Close();
    ASSERT_TRUE(host.Wait(99, m2));
    EXPECT_TRUE(host.WaitState(0));

    // Nothing listens: retried every second for T5 seconds, then -961 and a CONN_ERR line.
    TempDir dir2;
    Side lone(dir2, "lone",
              "SECSMODE=0x41\nHOST=127.0.0.1\nT5=1\nPORT=" + std::to_string(hsmskit::FreePort()) + "\n");
    ASSERT_EQ(lone.Open(), 0);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(lone.Control(COMM_KIND_CONNECT), E_CONN_ERR);
    EXPECT_GE(commkit::MsSince(start), 900);
    EXPECT_TRUE(lone.sink.WaitFor("[ERROR] CONN_ERR", kWait));
    EXPECT_EQ(lone.State(), 0);
}

// The peer sends Deselect.req while our Select.req waits for its answer: the Deselect.rsp says "not
// established" (1) and leaves the select in progress, so the Select.rsp that follows still selects.
TEST(HsmsConn, DeselectWhileOurSelectIsPending) {
    hsmskit::PeerListener listener;
    TempDir dir;
    Side host(dir, "host", "SECSMODE=0x41\nHOST=127.0.0.1\nPORT=" + std::to_string(listener.port) + "\n");
    ASSERT_EQ(host.Open(), 0);
    ASSERT_EQ(host.Control(COMM_KIND_CONNECT), 0);
    Peer p(listener.Accept());
    ASSERT_GE(p.fd, 0);
    const int mark = host.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT), 0);
    MessageHeader sel, r;
    ASSERT_TRUE(p.Expect(1, sel));
    ASSERT_TRUE(p.Send(Ctl(3, 0x501)));
    ASSERT_TRUE(p.Expect(4, r));
    EXPECT_EQ(r.function, 1) << "communication not established";
    EXPECT_EQ(MssgXidWord(r), 0x501u);
    EXPECT_EQ(host.State(), 2) << "the select is still in progress";
    ASSERT_TRUE(p.Send(Ctl(2, MssgXidWord(sel), sel.devid)));
    ASSERT_TRUE(host.Wait(92, mark));
    EXPECT_TRUE(host.WaitState(3));
    // Selected on both sides: a data message is delivered, not rejected.
    ASSERT_TRUE(p.Send(Data(1, 0x0101, 0x502)));
    EXPECT_TRUE(host.Wait(0, mark, kWait, nullptr, 0x0101));
    EXPECT_FALSE(host.sink.WaitFor("Illegal receive sequence", 0));
}

// A listener that accepts every connection and closes it at once, while a Select.req follows each
// connect as the automatic connect does: each connect is reported as 91 and then 99, and the state
// always comes back to 0 (however the close of the peer meets the end of the connect or the Select),
// so that a next connect can be made.
TEST(HsmsConn, AcceptThenCloseStorm) {
    hsmskit::PeerListener listener;
    std::atomic<bool> stop{false};
    std::atomic<int> accepted{0};
    std::thread closer([&] {
        while (!stop.load()) {
            const int fd = listener.Accept(100);
            if (fd < 0) continue;
            close(fd);
            accepted.fetch_add(1);
        }
    });
    TempDir dir;
    // The default queue size: a thousand events in a second may run ahead of the callback thread.
    Side host(dir, "host",
              "SECSMODE=0x41\nHOST=127.0.0.1\nQUEREC=1024\nPORT=" + std::to_string(listener.port) + "\n");
    ASSERT_EQ(host.Open(), 0);
    constexpr int kConnects = 500;
    int failed = 0;
    for (int i = 0; i < kConnects && failed == 0; ++i) {
        const int rc = host.Control(COMM_KIND_CONNECT);
        host.Control(COMM_KIND_SELECT);  // sent or not, as the close allows
        if (rc != 0 || !host.WaitState(0)) failed = i + 1;
        EXPECT_EQ(rc, 0) << "connect " << i + 1;
    }
    stop.store(true);
    closer.join();
    EXPECT_EQ(failed, 0);
    // Every connection reported once, connected before disconnected.
    ASSERT_TRUE(host.WaitCount(99, 0, kConnects));
    std::vector<int> pairs;
    for (int c : host.Codes())
        if (c == 91 || c == 99) pairs.push_back(c);
    EXPECT_EQ(pairs.size(), std::size_t(2 * kConnects));
    for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
        ASSERT_EQ(pairs[i], 91) << "record " << i;
        ASSERT_EQ(pairs[i + 1], 99) << "record " << i + 1;
    }
}

// A port that cannot be listened on is retried for T7 seconds; then the failure is reported (a
// record 0 with its code) and the controller stops.
TEST(HsmsConn, ListenFailureStopsTheController) {
    hsmskit::PeerListener taken;
    TempDir dir;
    Side equip(dir, "equip", "SECSMODE=0x11\nT7=1\nPORT=" + std::to_string(taken.port) + "\n");
    ASSERT_EQ(equip.Open(), 0);
    Event ev;
    ASSERT_TRUE(equip.Wait(0, 0, 4000, &ev));
    EXPECT_EQ(ev.result, E_ADDRINUSE);
    EXPECT_TRUE(equip.Wait(CQ_TERMINATE, 0, 4000)) << "the controller has ended";
    EXPECT_TRUE(equip.sink.WaitFor("[ERROR] INITIALIZE", 0));
}

// Per-device mode: a Select.req of a second device left unanswered times out by its transaction (T7,
// 87) while the first device stays selected and the connection goes on.
TEST(HsmsConn, PerDeviceSelectTransactionTimesOut) {
    hsmskit::PeerListener listener;
    TempDir dir;
    Side host(
        dir, "host",
        "SECSMODE=0x8441\nDEVID=1 2\nHOST=127.0.0.1\nT7=1\nPORT=" + std::to_string(listener.port) + "\n");
    ASSERT_EQ(host.Open(), 0);
    ASSERT_EQ(host.Control(COMM_KIND_CONNECT), 0);
    Peer p(listener.Accept());
    ASSERT_GE(p.fd, 0);
    ASSERT_EQ(host.Control(COMM_KIND_SELECT, 0, 1), 0);
    MessageHeader r;
    ASSERT_TRUE(p.Expect(1, r));
    ASSERT_TRUE(p.Send(Ctl(2, MssgXidWord(r), r.devid)));
    ASSERT_TRUE(host.Wait(92, 0));
    const int mark = host.Mark();
    ASSERT_EQ(host.Control(COMM_KIND_SELECT, 0, 2), 0);
    ASSERT_TRUE(p.Expect(1, r));
    EXPECT_EQ(r.devid, 2);
    EXPECT_EQ(CommDeviceStatus(host.cb, 2), 2);
    Event ev;
    ASSERT_TRUE(host.Wait(87, mark, 3000, &ev));
    EXPECT_EQ(ev.h.stype, 1);
    EXPECT_EQ(ev.h.devid, 2);
    EXPECT_EQ(CommDeviceStatus(host.cb, 2), 1);
    EXPECT_EQ(CommDeviceStatus(host.cb, 1), 3);
    EXPECT_FALSE(p.Ended(300));
    EXPECT_TRUE(host.sink.WaitFor("[ERROR] T7TIMEOUT   LEN:   0 DEV:0x0002", 0));
}

}  // namespace
