// The controller's SECS-I line: over TCP in both connection roles (passive and active, with a lost
// connection reported once and made again), a serial port that cannot be opened or fails while in use,
// the character trace lines, transactions (reply, unexpected reply), and a stop that ends promptly in
// every state of the line. The peer is scripted byte by byte (tests/secs/test_Secs1Kit.h) on a raw
// pseudo-terminal or a loopback socket.
#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "ZQWResult.h"
#include "test_Secs1Kit.h"

using namespace secs1kit;

namespace {

// Trace lines of a side, for a failed test.
std::string TraceOf(hsmskit::Side& s) {
    std::string t;
    for (const auto& l : s.sink.Copy()) t += "  [" + std::to_string(l.kind) + "] " + l.text + "\n";
    return t;
}

// Whether the side reported a failure record with this code (from index `from` on).
bool WaitFailure(hsmskit::Side& s, int code, int from = 0, int ms = kWait) {
    std::unique_lock<std::mutex> lock(s.m);
    return s.cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        for (std::size_t i = std::size_t(from); i < s.events.size(); ++i)
            if (s.events[i].event == 0 && s.events[i].result == code) return true;
        return false;
    });
}

int CountFailures(hsmskit::Side& s, int code) {
    std::lock_guard<std::mutex> lock(s.m);
    int n = 0;
    for (const hsmskit::Event& e : s.events) n += e.event == 0 && e.result == code;
    return n;
}

// Answers every primary with W-bit with an empty secondary (on the receive-callback thread).
void AutoReply(hsmskit::Side& s, const hsmskit::Event& e) {
    if ((e.sf & 0x8000) == 0 || (e.sf & 1) == 0) return;
    CommSend(s.cb, 0, e.devid, (e.sf & 0x7FFF) + 1, e.xid, nullptr, 0, nullptr, nullptr);
}

// One exchange on a line: the peer's S1F1 W is answered by our side, and our S6F11 reaches the peer.
void Exchange(hsmskit::Side& ours, const Peer& peer, std::uint16_t theirDevice, std::uint32_t sys) {
    EXPECT_EQ(peer.SendBlock(Block(theirDevice, 0x81, 1, 0x8001, sys)), ACK);
    const Seen reply = peer.TakeBlock();
    EXPECT_EQ(reply.function(), 2);
    EXPECT_EQ(reply.sys(), sys);
    auto sent = SendAsync(ours, 0x060B, Pattern(300));
    const Seen b1 = peer.TakeBlock(), b2 = peer.TakeBlock();
    EXPECT_EQ(b1.word(), 0x0001);
    EXPECT_EQ(b2.word(), 0x8002);
    EXPECT_GE(Result(sent), 0);
}

// Our side on a serial line (a new pty) and the scripted peer on its other end, the line open.
struct SerialSide {
    commkit::TempDir dir;
    Pty pty;
    hsmskit::Side side;
    Peer peer{pty.master};
    explicit SerialSide(const std::string& keys) : side(dir, "serial", SerialKeys(pty.path, keys)) {}
    bool Open() { return pty.ok() && side.Open() == 0 && WaitLineOpen(side); }
};

}  // namespace

// Passive equipment: listens, takes the peer's connection, exchanges; a connection that breaks is
// reported once (E_IO) and the next connection is taken.
TEST(Secs1Tcp, PassiveEquipmentTakesConnectionsAgain) {
    commkit::TempDir dir;
    hsmskit::Side eq(dir, "equip", "SECSMODE=0x12\nPORT=0\nT2=2\nT4=5\n");  // SECS-I over TCP, equipment
    eq.onMessage = AutoReply;
    ASSERT_EQ(eq.Open(), 0);
    const int port = eq.Port();
    ASSERT_GT(port, 0) << TraceOf(eq);
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        hsmskit::Peer conn;
        ASSERT_TRUE(conn.Connect(port));
        Peer peer{conn.fd};
        Exchange(eq, peer, 0x0001, 0x100 + round);
        const int from = eq.Mark();
        conn.Close();
        EXPECT_TRUE(WaitFailure(eq, E_IO, from)) << TraceOf(eq);
    }
    EXPECT_EQ(CountFailures(eq, E_IO), 2);
    EXPECT_TRUE(eq.sink.WaitFor("ACCEPT", kWait));
    EXPECT_EQ(eq.Close(), 0);
}

// The control characters of the protocol leave at once on a TCP line: a round of S1F1 W and the
// automatic S1F2 takes machine time, never the peer's delayed acknowledgement (40 ms and more).
TEST(Secs1Tcp, ControlCharactersLeaveAtOnce) {
    commkit::TempDir dir;
    hsmskit::Side eq(dir, "equip", "SECSMODE=0x12\nPORT=0\n");
    eq.onMessage = AutoReply;
    ASSERT_EQ(eq.Open(), 0);
    const int port = eq.Port();
    ASSERT_GT(port, 0) << TraceOf(eq);
    hsmskit::Peer conn;
    ASSERT_TRUE(conn.Connect(port));
    const int one = 1;  // the scripted peer's own characters leave at once too
    ASSERT_EQ(setsockopt(conn.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one), 0);
    Peer peer{conn.fd};
    EXPECT_EQ(peer.SendBlock(Block(0x0001, 0x81, 1, 0x8001, 0x300)), ACK);  // the first round warms up
    EXPECT_FALSE(peer.TakeBlock().raw.empty());
    const auto start = Clock::now();
    for (std::uint32_t i = 1; i <= 5; ++i) {
        EXPECT_EQ(peer.SendBlock(Block(0x0001, 0x81, 1, 0x8001, 0x300 + i)), ACK);
        EXPECT_EQ(peer.TakeBlock().sys(), 0x300 + i);
    }
    EXPECT_LT(commkit::MsSince(start), 150) << TraceOf(eq);
}

// Active host: connects to HOST:PORT; after the peer has closed, the loss is reported and the next
// connect comes 10 seconds after the previous attempt (not at once, and not never).
TEST(Secs1Tcp, ActiveHostConnectsAgainAfterTheRetryPause) {
    commkit::TempDir dir;
    hsmskit::PeerListener lis;
    ASSERT_GT(lis.port, 0);
    hsmskit::Side host(dir, "host",  // SECS-I over TCP, host, active
                       "SECSMODE=0x42\nHOST=127.0.0.1\nT2=2\nPORT=" + std::to_string(lis.port) + "\n");
    host.onMessage = AutoReply;
    const auto start = Clock::now();
    ASSERT_EQ(host.Open(), 0);
    {
        hsmskit::Peer conn(lis.Accept());
        ASSERT_GE(conn.fd, 0);
        Peer peer{conn.fd};
        Exchange(host, peer, 0x8001, 0x200);
    }
    EXPECT_TRUE(WaitFailure(host, E_IO)) << TraceOf(host);
    hsmskit::Peer again(lis.Accept(15000));
    ASSERT_GE(again.fd, 0) << TraceOf(host);
    EXPECT_GE(commkit::MsSince(start), 9500);
    Peer peer{again.fd};
    Exchange(host, peer, 0x8001, 0x201);
    EXPECT_EQ(host.Close(), 0);
}

// A port that cannot be opened stops the controller with E_IO (E_INVAL without SDEVICE); a port that
// fails while in use (the other end of the line is gone) is reported once and ends the line.
TEST(Secs1SerialLine, PortFailures) {
    commkit::TempDir dir;
    {
        hsmskit::Side s(dir, "missing", SerialKeys("/dev/pelkara-no-such-port"));
        ASSERT_EQ(s.Open(), 0);
        EXPECT_TRUE(WaitFailure(s, E_IO)) << TraceOf(s);
        EXPECT_TRUE(s.sink.WaitFor("[ERROR] INITIALIZE", kWait)) << TraceOf(s);
        EXPECT_LT(s.Send(0x060B), 0);
    }
    {
        auto pty = std::make_unique<Pty>();
        ASSERT_TRUE(pty->ok());
        hsmskit::Side s(dir, "lost", SerialKeys(pty->path));
        ASSERT_EQ(s.Open(), 0);
        ASSERT_TRUE(WaitLineOpen(s));
        pty.reset();  // both ends of the test's side go: the line hangs up
        EXPECT_TRUE(WaitFailure(s, E_IO)) << TraceOf(s);
        EXPECT_TRUE(s.sink.WaitFor("] Stop", kWait));  // the controller has stopped
        EXPECT_LT(s.Send(0x060B), 0);
        EXPECT_EQ(CountFailures(s, E_IO), 1);
    }
}

// At trace level 6 every character of the exchange is traced: the receiving side (kind 13) and the
// sending side (kind 14) in the formats of the character lines.
TEST(Secs1SerialLine, CharacterTraceLines) {
    SerialSide line("TRCTLEVEL=6\n");
    ASSERT_TRUE(line.Open());
    hsmskit::Side& s = line.side;
    const Peer& peer = line.peer;
    EXPECT_EQ(peer.SendBlock(Block(0x8001, 0x06, 11, 0x8001, 0x01020304, Pattern(3))), ACK);
    auto sent = SendAsync(s, 0x060C, {});
    EXPECT_FALSE(peer.TakeBlock().raw.empty());
    EXPECT_GE(Result(sent), 0);
    struct Want {
        int kind;
        const char* text;
    } wants[] = {
        {TRACE_SECS1_RECV, "Receive :05:ENQ"},
        {TRACE_SECS1_RECV, "Send    :04:EOT"},
        {TRACE_SECS1_RECV, "Receive :0d:LEN=  13"},
        {TRACE_SECS1_RECV, "Receive (0d:LEN=  13)    0x8001   0x060b   0x8001          0x0102.0304:0x"},
        {TRACE_SECS1_RECV, "Send    :06:ACK"},
        {TRACE_SECS1_SEND, "Send    :05:ENQ"},
        {TRACE_SECS1_SEND, "Receive :04:EOT"},
        {TRACE_SECS1_SEND, "Send    :0a:LEN=  10:    0x0001   0x060c   0x8000          0x"},
        {TRACE_SECS1_SEND, "Receive :06:ACK"},
    };
    const auto lines = s.sink.Copy();
    for (const Want& w : wants) {
        bool found = false;
        for (const auto& l : lines) found |= l.kind == w.kind && l.text.rfind(w.text, 0) == 0;
        EXPECT_TRUE(found) << w.text << "\n" << TraceOf(s);
    }
}

// A reply to our S1F1 W closes its transaction; a reply that matches none is delivered as unexpected
// (E_FAULT) and, with DEVMODE 0x0800 clear, answered with S9F7.
TEST(Secs1SerialLine, RepliesAndUnexpectedReplies) {
    SerialSide line("DEVMODE=0x0000\n");
    ASSERT_TRUE(line.Open());
    hsmskit::Side& s = line.side;
    const Peer& peer = line.peer;
    auto sent = SendAsync(s, 0x8101, {});
    const Seen primary = peer.TakeBlock();
    ASSERT_FALSE(primary.raw.empty());
    EXPECT_GE(Result(sent), 0);
    const int from = s.Mark();
    EXPECT_EQ(peer.SendBlock(Block(0x8001, 0x01, 2, 0x8001, primary.sys())), ACK);
    hsmskit::Event reply;
    ASSERT_TRUE(s.Wait(0, from, kWait, &reply, 0x0102));
    EXPECT_EQ(reply.result, 0);

    EXPECT_EQ(peer.SendBlock(Block(0x8001, 0x01, 2, 0x8001, primary.sys() + 1)), ACK);  // matches nothing
    ASSERT_TRUE(WaitFailure(s, E_FAULT, from));
    const Seen s9f7 = peer.TakeBlock();
    EXPECT_EQ(s9f7.stream(), 9);
    EXPECT_EQ(s9f7.function(), 7);
    const std::uint32_t other = primary.sys() + 1;
    EXPECT_EQ(s9f7.data(), (Bytes{0x21, 10, 0x80, 0x01, 0x01, 0x02, 0x80, 0x01, std::uint8_t(other >> 24),
                                  std::uint8_t(other >> 16), std::uint8_t(other >> 8), std::uint8_t(other)}));
}

// The stop ends promptly whatever the line is doing: idle, between the blocks of a message, inside a
// block (waiting for T2), dropping the characters of a noisy line, sending to a peer that never
// answers the line bid, listening for a connection, or waiting to connect again. The timers are long,
// so no wait ends by itself.
TEST(Secs1Line, StopIsPromptInEveryState) {
    struct Case {
        const char* name;
        std::string keys;                         // "" a serial line, else the keys of a TCP line
        std::function<void(const Peer&)> script;  // brings the line into the state
        bool noisy;                               // the peer keeps writing characters
        bool sending = false;                     // a send of ours bids for the line, unanswered
    } cases[] = {
        {"serial, idle", "", [](const Peer&) {}, false},
        {"serial, between blocks", "",
         [](const Peer& p) { EXPECT_EQ(p.SendBlock(Block(0x8001, 6, 11, 0x0001, 1, Pattern(244))), ACK); },
         false},
        {"serial, inside a block", "",
         [](const Peer& p) {
             p.Put(ENQ);
             EXPECT_EQ(p.Get(), EOT);
             p.Put(Bytes{30, 0x80});
         },
         false},
        {"serial, noisy line", "",
         [](const Peer& p) {
             p.Put(ENQ);
             EXPECT_EQ(p.Get(), EOT);
             p.Put(255);
         },
         true},
        {"serial, sending to a silent peer", "", [](const Peer&) {}, false, true},
        {"TCP, listening", "SECSMODE=0x12\nPORT=0\n", [](const Peer&) {}, false},
        {"TCP, waiting to connect again", "SECSMODE=0x42\nHOST=127.0.0.1\nPORT=1\n", [](const Peer&) {},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        commkit::TempDir dir;
        Pty pty;
        ASSERT_TRUE(pty.ok());
        const std::string keys = SerialKeys(pty.path) + "T1=200\nT2=30\nT4=60\n" + c.keys;
        auto side = std::make_unique<hsmskit::Side>(dir, "side", keys);
        ASSERT_EQ(side->Open(), 0);
        ASSERT_TRUE(WaitLineOpen(*side));
        if (c.keys.find("HOST") != std::string::npos) ASSERT_TRUE(side->sink.WaitFor("CONNECT", kWait));
        Peer peer{pty.master};
        c.script(peer);
        std::future<int> sent;
        if (c.sending) {
            sent = SendAsync(*side, 0x0101, {});
            ASSERT_EQ(peer.Get(), ENQ);
        }
        // A noisy line: a character every 20 ms, so that the line is never quiet for T1.
        std::mutex m;
        std::condition_variable cv;
        bool stop = !c.noisy;
        std::thread noise([&] {
            std::unique_lock<std::mutex> lock(m);
            while (!cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return stop; })) peer.Put(0x55);
        });
        const auto start = Clock::now();
        EXPECT_EQ(side->Close(), 0);
        EXPECT_LT(commkit::MsSince(start), 1500) << TraceOf(*side);
        if (c.sending) EXPECT_LT(Result(sent), 0);
        {
            std::lock_guard<std::mutex> lock(m);
            stop = true;
        }
        cv.notify_all();
        noise.join();
    }
}

// A SECS-I line cannot hold its peer off: while the application does not take its receive queue, a
// message that finds no room within a second is lost. Each loss is counted in the statistics of its
// stream and function, and one notice line per burst tells the application how many were lost.
TEST(Secs1SerialLine, FullReceiveQueueLossIsCountedAndTold) {
    SerialSide line("QUEREC=2\nSTATISINFO=1\nDEVMODE=0x0001\n");
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    line.side.onMessage = [&](hsmskit::Side&, const hsmskit::Event&) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(kWait * 4), [&] { return release; });
    };
    ASSERT_TRUE(line.Open());
    hsmskit::Side& s = line.side;
    constexpr int kSent = 6;
    for (std::uint32_t sys = 1; sys <= kSent; ++sys)
        ASSERT_EQ(line.peer.SendBlock(Block(1, 0x01, 1, 0x8001, sys)), ACK) << sys;
    {
        std::lock_guard<std::mutex> lock(m);
        release = true;
    }
    cv.notify_all();
    hsmskit::Event note;
    ASSERT_TRUE(s.Wait(CQ_EV_NOTE, 0, kWait, &note)) << TraceOf(s);
    const std::string text(note.body.begin(), note.body.end());
    ContStatRecord r{};
    ASSERT_EQ(CommStatGet(s.cb, 1, 0x0101, &r), 0);
    EXPECT_GE(r.lost, 1);
    EXPECT_EQ(text, "Receive queue full: " + std::to_string(r.lost) +
                        " received messages or events lost (QUEREC=2)");
    ASSERT_TRUE(s.WaitCount(0, 0, kSent - r.lost)) << text;
    EXPECT_EQ(r.primary, kSent) << "every message read off the line is counted as received";
}
