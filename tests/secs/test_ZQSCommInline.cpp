// The fast path of thread mode: data messages that leave from the caller's thread (inline send), messages
// handed to the receive callback by the thread that read them (COMM_OPEN_RECVINLINE), and the trace
// callback switch. What these tests hold to: nothing is lost, the callback sees messages in the order
// of the wire and never twice at once, a message never overtakes one queued ahead of it, and the peer
// sees the same bytes as through the send thread.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSComm.h"
#include "test_ZQSContHsmsKit.h"

namespace {

using namespace hsmskit;

constexpr int kS1F1W = 0x8101;
constexpr int kS1F2 = 0x0102;

// A passive equipment side and a peer that has selected it.
struct Line {
    commkit::TempDir dir;
    Side side;
    Peer peer;
    explicit Line(const std::string& keys = "") : side(dir, "equip", "SECSMODE=0x15\nPORT=0\n" + keys) {}
    ::testing::AssertionResult Start(int mode) {
        if (side.Open(mode) != 0) return ::testing::AssertionFailure() << "open";
        const int port = side.Port();
        if (port <= 0 || !peer.Connect(port)) return ::testing::AssertionFailure() << "connect";
        if (peer.Select() != 0) return ::testing::AssertionFailure() << "select";
        if (!side.WaitState(3)) return ::testing::AssertionFailure() << "state 3";
        return ::testing::AssertionSuccess();
    }
    bool OnCallbackThread() const {
        return side.cb.thrRecv.running && side.cb.thrRecv.id == static_cast<unsigned long>(pthread_self());
    }
};

// Waits until `done` holds (the trace callback runs on every line, so its sink wakes the wait).
template <typename F>
bool WaitUntil(Side& s, F done, int ms = kWait) {
    const auto start = std::chrono::steady_clock::now();
    while (!done()) {
        if (commkit::MsSince(start) > ms) return false;
        std::unique_lock<std::mutex> lock(s.sink.mutex);
        s.sink.cv.wait_for(lock, std::chrono::milliseconds(5));
    }
    return true;
}

// Pipelined primaries answered from the receive callback, queued and inline: every primary reaches the
// callback once and in wire order, every reply reaches the peer in the same order with the primary's
// system bytes, and with inline receive the callback ran on the reading thread.
TEST(CommInline, PipelinedPrimariesAnsweredInOrder) {
    constexpr int kCount = 48;  // within the receive queue's QUEREC (64) records for the queued run
    for (const int mode : {0, COMM_OPEN_RECVINLINE}) {
        SCOPED_TRACE(mode == 0 ? "queued" : "inline");
        std::atomic<int> inlineCalls{0};
        std::atomic<int> busy{0}, overlap{0};
        Line l;
        l.side.onMessage = [&](Side& s, const Event& e) {
            if (busy.fetch_add(1) != 0) overlap.fetch_add(1);
            if (!l.OnCallbackThread()) inlineCalls.fetch_add(1);
            const Bytes reply = {0x21, 0x01, std::uint8_t(e.xid)};
            EXPECT_GE(CommSend(s.cb, 0, e.devid, kS1F2, e.xid, reply.data(), int(reply.size()), nullptr, nullptr),
                      0);
            busy.fetch_sub(1);
        };
        ASSERT_TRUE(l.Start(mode));
        const int mark = l.side.Mark();
        Bytes all;
        for (int i = 0; i < kCount; ++i) {
            const Bytes f = Frame(Data(1, kS1F1W, 0x1000u + std::uint32_t(i)));
            all.insert(all.end(), f.begin(), f.end());
        }
        ASSERT_TRUE(l.peer.Raw(all));
        for (int i = 0; i < kCount; ++i) {
            MessageHeader h;
            Bytes body;
            ASSERT_EQ(l.peer.Read(h, &body), 1) << "reply " << i;
            EXPECT_EQ(MssgSFCode(h), kS1F2);
            EXPECT_EQ(MssgXidWord(h), 0x1000u + std::uint32_t(i));
            ASSERT_EQ(body.size(), 3u);
            EXPECT_EQ(body[2], std::uint8_t(0x1000u + std::uint32_t(i)));
        }
        ASSERT_TRUE(l.side.WaitCount(0, mark, kCount));
        std::vector<std::uint32_t> seen;
        {
            std::lock_guard<std::mutex> lock(l.side.m);
            for (std::size_t i = std::size_t(mark); i < l.side.events.size(); ++i)
                if (l.side.events[i].event == 0) seen.push_back(l.side.events[i].xid);
        }
        ASSERT_EQ(seen.size(), std::size_t(kCount));
        for (int i = 0; i < kCount; ++i) EXPECT_EQ(seen[std::size_t(i)], 0x1000u + std::uint32_t(i));
        EXPECT_EQ(overlap.load(), 0);
        if (mode == 0)
            EXPECT_EQ(inlineCalls.load(), 0);
        else
            EXPECT_GT(inlineCalls.load(), 0);
    }
}

// A message read while earlier ones wait on the receive queue is queued behind them, not delivered
// inline ahead of them; once the queue is empty the next one is delivered inline again.
TEST(CommInline, MessageQueuedAheadIsDeliveredFirst) {
    std::atomic<int> hold{1};
    std::mutex gateMutex;
    std::condition_variable gateCv;
    bool gateOpen = false;
    std::vector<std::pair<std::uint32_t, bool>> order;  // system bytes, delivered on the callback thread
    std::mutex orderMutex;
    Line l;
    CommRecvInlineHold(l.side.cb, &hold);
    l.side.onMessage = [&](Side&, const Event& e) {
        {
            std::lock_guard<std::mutex> lock(orderMutex);
            order.push_back({e.xid, l.OnCallbackThread()});
        }
        if (e.xid == 1) {
            std::unique_lock<std::mutex> lock(gateMutex);
            gateCv.wait_for(lock, std::chrono::milliseconds(kWait), [&] { return gateOpen; });
        }
    };
    ASSERT_TRUE(l.Start(COMM_OPEN_RECVINLINE));
    auto delivered = [&] {
        std::lock_guard<std::mutex> lock(orderMutex);
        return order.size();
    };
    // 1 goes to the callback thread (held back) and waits there; 2 and 3 queue behind it.
    ASSERT_TRUE(l.peer.Send(Data(1, 0x0101, 1)));
    ASSERT_TRUE(WaitUntil(l.side, [&] { return delivered() == 1; }));
    ASSERT_TRUE(l.peer.Send(Data(1, 0x0101, 2)));
    ASSERT_TRUE(l.peer.Send(Data(1, 0x0101, 3)));
    ASSERT_TRUE(WaitUntil(l.side, [&] { return l.side.cb.user.recvQueued.load() == 3; }));
    // Inline receive allowed again, but 4 finds records ahead of it: it must queue as well.
    hold.store(0);
    ASSERT_TRUE(l.peer.Send(Data(1, 0x0101, 4)));
    ASSERT_TRUE(WaitUntil(l.side, [&] { return l.side.cb.user.recvQueued.load() == 4; }));
    {
        std::lock_guard<std::mutex> lock(gateMutex);
        gateOpen = true;
    }
    gateCv.notify_all();
    ASSERT_TRUE(WaitUntil(l.side, [&] { return delivered() == 4 && l.side.cb.user.recvQueued.load() == 0; }));
    // Nothing ahead now: 5 is handed over by the thread that read it.
    ASSERT_TRUE(l.peer.Send(Data(1, 0x0101, 5)));
    ASSERT_TRUE(WaitUntil(l.side, [&] { return delivered() == 5; }));
    std::lock_guard<std::mutex> lock(orderMutex);
    const std::vector<std::pair<std::uint32_t, bool>> want = {
        {1, true}, {2, true}, {3, true}, {4, true}, {5, false}};
    EXPECT_EQ(order, want);
    l.side.onMessage = nullptr;
}

// Requests of the API that wait on the send queue keep their place: a comment put before a data message
// is in the trace before the message's SEND line, and the message still reaches the peer.
TEST(CommInline, QueuedCommentStaysAheadOfTheNextMessage) {
    Line l;
    ASSERT_TRUE(l.Start(COMM_OPEN_RECVINLINE));
    for (int i = 0; i < 20; ++i) {
        const std::string text = "marker " + std::to_string(i);
        ASSERT_GE(CommSendComment(l.side.cb, 0, text.c_str(), "test", __LINE__), 0);
        ASSERT_GE(l.side.Send(0x0106, {}, 0x2000u + std::uint32_t(i)), 0);
        MessageHeader h;
        ASSERT_EQ(l.peer.Read(h), 1);
        EXPECT_EQ(MssgXidWord(h), 0x2000u + std::uint32_t(i));
        ASSERT_TRUE(l.side.sink.WaitFor(text, kWait));
        const std::vector<commkit::TraceSink::Line> lines = l.side.sink.Copy();
        std::size_t comment = lines.size(), send = lines.size();
        char sbt[32];
        std::snprintf(sbt, sizeof sbt, "SBT:0x0000.%04x", 0x2000 + i);
        for (std::size_t k = 0; k < lines.size(); ++k) {
            if (comment == lines.size() && lines[k].text.find(text) != std::string::npos) comment = k;
            if (send == lines.size() && lines[k].kind == TRACE_SEND && lines[k].text.find(sbt) != std::string::npos)
                send = k;
        }
        ASSERT_LT(send, lines.size()) << sbt;
        EXPECT_LT(comment, send) << text;
    }
    EXPECT_EQ(l.side.cb.user.sendQueued.load(), 0);
}

// The trace callback switch: off, no line reaches the callback; on again, lines do.
TEST(CommInline, TraceOutletSwitch) {
    Line l;
    ASSERT_TRUE(l.Start(0));
    EXPECT_EQ(CommTraceOutlet(l.side.cb, 0), 1);
    const std::size_t before = l.side.sink.Copy().size();
    ASSERT_GE(l.side.Send(0x0106, {}, 0x3001), 0);
    MessageHeader h;
    ASSERT_EQ(l.peer.Read(h), 1);
    ASSERT_GE(CommSendComment(l.side.cb, 0, "while off", "test", __LINE__), 0);
    ASSERT_TRUE(WaitUntil(l.side, [&] { return l.side.cb.user.sendQueued.load() == 0; }));
    EXPECT_EQ(CommTraceOutlet(l.side.cb, 1), 0);
    ASSERT_GE(CommSendComment(l.side.cb, 0, "while on", "test", __LINE__), 0);
    ASSERT_TRUE(l.side.sink.WaitFor("while on", kWait));
    const std::vector<commkit::TraceSink::Line> lines = l.side.sink.Copy();
    for (std::size_t k = before; k < lines.size(); ++k) {
        EXPECT_EQ(lines[k].text.find("while off"), std::string::npos);
        EXPECT_EQ(lines[k].text.find("SBT:0x0000.3001"), std::string::npos) << lines[k].text;
    }
}

}  // namespace
