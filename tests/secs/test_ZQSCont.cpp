// Tests of the controller on its own: ContMain on a thread with private memory queues and a user
// block, as the API starts it. The test plays the API: it puts requests on the send queue and reads
// the send-result and receive queues.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

#include <chrono>
#include <cstring>
#include <string>
#include <vector>

#include "ZQSCont.h"
#include "ZQWResult.h"
#include "test_ZQSCommKit.h"

using commkit::TempDir;
using commkit::TraceSink;

namespace {

constexpr int kWaitMs = 15000;  // a deadline for what happens at machine speed, with room for TSan and load

// One controller on its own thread, with the queues the API would hand over.
struct Harness {
    TempDir dir;
    std::string ini;
    QueueContext qr, qs, qc;
    ContUserBlock user;
    ContControlBlock cb;
    TraceSink sink;
    ThreadHandle thread;
    ContStartArgs args;
    std::atomic<int> result{1};
    std::atomic<int> ready{1};
    std::mutex m;
    std::condition_variable cv;

    // Writes the section ZQS of the ini file and opens the three private memory queues.
    explicit Harness(const std::string& keys) {
        ini = dir.File("zqs.ini");
        commkit::WriteFile(ini, "[ZQS]\nDEVID=1\nQUEREC=64\nINTER0=50\nINTER1=50\nTRCTOUT=0\n" + keys);
        EXPECT_EQ(QOpen(&qr, 0xB0, dir.File("r"), 1024, 64), 0);
        EXPECT_EQ(QOpen(&qs, 0xB0, dir.File("s"), 1024, 64), 0);
        EXPECT_EQ(QOpen(&qc, 0xB0, dir.File("c"), 64, 64), 0);
    }
    ~Harness() {
        if (thread.running) {
            ContRequestExit(cb);
            ThreadWait(thread);
        }
    }

    static void Ready(void* argument, int r) {
        auto* h = static_cast<Harness*>(argument);
        {
            std::lock_guard<std::mutex> lock(h->m);
            h->ready = r;
        }
        h->cv.notify_all();
    }
    static void Body(void* argument) {
        auto* h = static_cast<Harness*>(argument);
        h->result = ContMain(h->cb, h->args);
    }

    // Starts the controller and waits for its start report.
    int Start(int acbuo = 0) {
        user.acbuo = acbuo;
        args.ini = ini;
        args.section = "ZQS";
        args.user = &user;
        args.qr = &qr;
        args.qs = &qs;
        args.qc = &qc;
        args.trace = TraceSink::Fn;
        args.traceArgument = &sink;
        args.ready = Ready;
        args.readyArgument = this;
        EXPECT_EQ(ThreadStart(thread, 0, Body, this), 0);
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return ready.load() != 1; });
        return ready.load();
    }

    int Put(int req, int opt, const MessageHeader& h = {}, const std::vector<std::uint8_t>& data = {},
            int len = -1) {
        std::vector<std::uint8_t> bytes(CONT_REC_EXTRA + data.size());
        auto* rec = reinterpret_cast<ContRecord*>(bytes.data());
        rec->req = static_cast<std::uint8_t>(req);
        rec->opt = static_cast<std::uint8_t>(opt);
        rec->len = len >= 0 ? len : static_cast<int>(data.size());
        rec->header = h;
        if (!data.empty()) std::memcpy(bytes.data() + CONT_REC_HEAD, data.data(), data.size());
        return QSend(&qs, 0, bytes.data(), data.empty() ? CONT_REC_HEAD : static_cast<int>(bytes.size()));
    }
    // The next record of a queue, or req -1 after the wait.
    static ContRecord Take(QueueContext& q, std::vector<std::uint8_t>* data = nullptr) {
        std::vector<std::uint8_t> buf(65536 + CONT_REC_EXTRA);
        ContRecord rec{};
        rec.req = 0xFF;
        const int n = QRecvWait(&q, QM_KEEPBUF, buf.data(), static_cast<int>(buf.size()), nullptr, kWaitMs);
        if (n < CONT_REC_HEAD) return rec;
        std::memcpy(&rec, buf.data(), sizeof rec);
        if (data != nullptr) data->assign(buf.begin() + CONT_REC_HEAD, buf.begin() + CONT_REC_HEAD + rec.len);
        return rec;
    }
    // Terminate: the reply 127 comes back and ContMain returns.
    int Stop() {
        Put(CQ_TERMINATE, 0);
        ContRecord r;
        do {
            r = Take(qc);
        } while (r.req != CQ_TERMINATE && r.req != 0xFF);
        EXPECT_EQ(r.req, CQ_TERMINATE);
        ThreadWait(thread);
        return result;
    }
};

MessageHeader Header(int devid, int sf, std::uint32_t xid) {
    MessageHeader h{};
    h.devid = static_cast<std::uint16_t>(devid);
    MssgSetSFCode(h, sf);
    MssgSetXidWord(h, xid);
    return h;
}

// Every request is echoed with its result in order; what needs the line answers as for a line that
// is not connected.
TEST(ContSendThread, RequestsAreEchoedWithTheirResults) {
    Harness h("");
    ASSERT_EQ(h.Start(), 0);
    struct Case {
        int req, opt, len, expected;
        const char* what;
    } cases[] = {
        {50, CQ_OPT_ECHO, 0, E_INVAL, "unknown request"},
        {8, CQ_OPT_ECHO, 0, E_INVAL, "8 is no request"},
        {CQ_DATA, CQ_OPT_ECHO, 4, E_ILSEQ, "data needs the selected state"},
        {CQ_SELECT, CQ_OPT_ECHO, 0, E_ILSEQ, "Select.req needs state 1"},
        {CQ_DESELECT, CQ_OPT_ECHO, 0, E_ILSEQ, "Deselect.req needs state 3"},
        {CQ_SEPARATE, CQ_OPT_ECHO, 0, E_ILSEQ, "Separate.req needs a connection"},
        {CQ_SEPARATE, CQ_OPT_ECHO | CQ_OPT_NOCHECK, 0, E_BADF, "unchecked: no connection to write on"},
        {CQ_T_LINKTEST_REQ, CQ_OPT_ECHO, 0, E_BADF, "test Linktest.req: no connection"},
        {CQ_CONNECT, CQ_OPT_ECHO, 0, E_INVAL, "connect in passive mode"},
        {CQ_COMMENT, CQ_OPT_ECHO, 0, 0, "comment"},
    };
    std::uint32_t xid = 0x10;
    for (const Case& c : cases) {
        const MessageHeader hd = Header(1, 0x0101, ++xid);
        ASSERT_GT(h.Put(c.req, c.opt, hd, std::vector<std::uint8_t>(std::size_t(c.len), 0xAB)), 0);
        const ContRecord r = Harness::Take(h.qc);
        EXPECT_EQ(r.req, c.req) << c.what;
        EXPECT_EQ(r.rtn, c.expected) << c.what;
        EXPECT_EQ(MssgXidWord(r.header), xid) << c.what;
    }
    // A record without the echo bit is handled but not answered; the next one is.
    ASSERT_GT(h.Put(CQ_DATA, 0, Header(1, 0x0101, 1)), 0);
    ASSERT_GT(h.Put(99, CQ_OPT_ECHO), 0);
    EXPECT_EQ(Harness::Take(h.qc).req, 99);
    EXPECT_EQ(h.Stop(), 0);
}

// A record whose length field promises more data than it carries, or more than XMSGSIZE, never
// reaches a handler.
TEST(ContSendThread, RecordsWithBadLengthsAreRefused) {
    Harness h("XMSGSIZE=16\n");
    ASSERT_EQ(h.Start(), 0);
    ASSERT_GT(h.Put(CQ_DATA, CQ_OPT_ECHO, {}, std::vector<std::uint8_t>(4), 400), 0);
    EXPECT_EQ(Harness::Take(h.qc).rtn, E_INVAL);
    ASSERT_GT(h.Put(CQ_DATA, CQ_OPT_ECHO, {}, std::vector<std::uint8_t>(17)), 0);
    EXPECT_EQ(Harness::Take(h.qc).rtn, E_INVAL);
    ASSERT_GT(h.Put(CQ_DATA, CQ_OPT_ECHO, {}, std::vector<std::uint8_t>(16)), 0);
    EXPECT_EQ(Harness::Take(h.qc).rtn, E_ILSEQ);
    EXPECT_EQ(h.Stop(), 0);
}

// A port that nothing listens on: bound once to find a free number, then closed again.
int ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    return ntohs(a.sin_port);
}

TEST(ContSendThread, ActiveConnectWithoutPeerFails) {
    Harness h("SECSMODE=0x41\nHOST=127.0.0.1\nT5=1\nPORT=" + std::to_string(ClosedPort()) + "\n");
    ASSERT_EQ(h.Start(), 0);
    ASSERT_GT(h.Put(CQ_CONNECT, CQ_OPT_ECHO), 0);
    EXPECT_EQ(Harness::Take(h.qc).rtn, E_CONN_ERR);
    EXPECT_EQ(h.Stop(), 0);
}

// Requests left on the send queue by an earlier run are never sent.
TEST(ContMain, StaleRecordsAreDiscardedAtStart) {
    Harness h("");
    for (int i = 0; i < 3; ++i) ASSERT_GT(h.Put(50 + i, CQ_OPT_ECHO), 0);
    ASSERT_EQ(h.Start(), 0);
    ASSERT_GT(h.Put(60, CQ_OPT_ECHO), 0);
    EXPECT_EQ(Harness::Take(h.qc).req, 60);
    EXPECT_EQ(h.Stop(), 0);
}

// The terminate handshake: 127 in, 127 back, every thread joined, the block closed.
TEST(ContMain, TerminateHandshakeClosesEverything) {
    Harness h("");
    ASSERT_EQ(h.Start(), 0);
    EXPECT_EQ(h.cb.mark.load(), LIB_OPEN_MARK);
    EXPECT_EQ(h.cb.sexec.load(), 3);
    EXPECT_EQ(h.Stop(), 0);
    EXPECT_EQ(h.cb.sexec.load(), 0);
    EXPECT_EQ(h.cb.mark.load(), 0u);
    EXPECT_EQ(ContClose(h.cb), E_BADF);
    EXPECT_EQ(ContThreadCount(h.cb), 0);
}

// Auxiliary threads (connection and turn-away threads) are joined before the controller closes.
TEST(ContMain, AuxiliaryThreadsAreJoinedBeforeClose) {
    Harness h("");
    ASSERT_EQ(h.Start(), 0);
    static std::atomic<int> ended{0};
    ended = 0;
    auto entry = [](void* argument) {
        auto* cb = static_cast<ContControlBlock*>(argument);
        while (!ContWaitExit(*cb, 1000)) {
        }
        ended.fetch_add(1);
    };
    for (int i = 0; i < 3; ++i) ASSERT_EQ(ContThreadStart(h.cb, "aux", entry, &h.cb), 0);
    EXPECT_EQ(ContThreadCount(h.cb), 3);
    EXPECT_EQ(h.Stop(), 0);
    EXPECT_EQ(ended.load(), 3);
    EXPECT_EQ(ContThreadCount(h.cb), 0);
}

// With bit 0x0001 of the user control word the controller works but writes no line at all.
TEST(ContMain, QuietUserControlWordSilencesEveryLine) {
    for (int quiet : {0, UCW_QUIET}) {
        Harness h("TRCPOUT=2\n");
        ASSERT_EQ(h.Start(quiet), 0);
        std::vector<std::uint8_t> comment(CONT_COMMENT_NAME + 6, 0);
        std::memcpy(comment.data(), "src.c", 5);
        std::memcpy(comment.data() + CONT_COMMENT_NAME, "hello", 5);
        ASSERT_GT(h.Put(CQ_COMMENT, CQ_OPT_ECHO, Header(0, 0, 42), comment), 0);
        EXPECT_EQ(Harness::Take(h.qc).rtn, 0);
        EXPECT_EQ(h.Stop(), 0);
        const auto lines = h.sink.Copy();
        const std::string p = ReadFile(h.dir.File("th0001p.trc"));
        if (quiet != 0) {
            EXPECT_TRUE(lines.empty());
            EXPECT_EQ(p.find("Wakeup processing thread"), std::string::npos);
        } else {
            ASSERT_GE(lines.size(), 2u);
            EXPECT_EQ(lines.front().kind, TRACE_INFO);
            EXPECT_NE(lines.front().text.find(" Start"), std::string::npos);
            bool found = false;
            for (const auto& l : lines) found |= l.kind == TRACE_CONTROL && l.text == "hello";
            EXPECT_TRUE(found);
            EXPECT_NE(p.find("Wakeup processing thread"), std::string::npos);
            EXPECT_NE(p.find("ContClose Send terminate reply"), std::string::npos);
        }
    }
}

// The first housekeeping runs in the first pass of the control loop (before the start report):
// with a negative TRCDELDAY old trace and queue files are gone once the controller has started.
TEST(ContMain, FirstHousekeepingRunsAtOnce) {
    Harness h("TRCDELDAY=-2\n");
    const std::string oldTrace = h.dir.File("th0009t.trc");
    const std::string oldQueue = h.dir.File("qh0001r.zqq.000003");
    const std::string newTrace = h.dir.File("th0008t.trc");
    for (const std::string& f : {oldTrace, oldQueue, newTrace}) commkit::WriteFile(f, "x");
    const time_t old = time(nullptr) - 10 * 86400;
    utimbuf times{old, old};
    utime(oldTrace.c_str(), &times);
    utime(oldQueue.c_str(), &times);
    ASSERT_EQ(h.Start(), 0);
    EXPECT_NE(access(oldTrace.c_str(), F_OK), 0);
    EXPECT_NE(access(oldQueue.c_str(), F_OK), 0);
    EXPECT_EQ(access(newTrace.c_str(), F_OK), 0);
    EXPECT_EQ(h.Stop(), 0);
}

// A changed ini file is read again while the controller runs: TRCTLEVEL 0 keeps every line from
// the trace callback until the re-read raises it.
TEST(ContMain, ChangedIniFileTakesEffectWhileRunning) {
    commkit::FakeClock clock;
    Harness h("INTER3=1\nTRCTLEVEL=0\n");
    ASSERT_EQ(h.Start(), 0);
    auto comment = [&](const char* text) {
        std::vector<std::uint8_t> d(CONT_COMMENT_NAME + std::strlen(text) + 1, 0);
        std::memcpy(d.data() + CONT_COMMENT_NAME, text, std::strlen(text));
        return h.Put(CQ_COMMENT, 0, {}, d);
    };
    ASSERT_GT(comment("before"), 0);
    ASSERT_GT(h.Put(99, CQ_OPT_ECHO), 0);  // the comment has been handled once this comes back
    ASSERT_EQ(Harness::Take(h.qc).req, 99);
    EXPECT_FALSE(h.sink.WaitFor("before", 0));

    commkit::WriteFile(h.ini,
                       "[ZQS]\nDEVID=1\nQUEREC=64\nINTER0=50\nINTER1=50\nTRCTOUT=0\nINTER3=1\nTRCTLEVEL=5\n");
    clock.Advance(5);
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_GT(comment("after"), 0);
        seen = h.sink.WaitFor("after", 200);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(ContKey(h.cb.cfg.TRCTLEVEL), 5);
    EXPECT_EQ(h.Stop(), 0);
}

// A SECS-I controller whose port cannot be opened (no SDEVICE) reports the failure on the receive
// queue and ends by itself, still answering with its terminate reply.
TEST(ContMain, SecsIWithoutPortReportsAndEnds) {
    Harness h("SECSMODE=0x20\n");
    ASSERT_EQ(h.Start(), 0);
    const ContRecord ev = Harness::Take(h.qr);
    EXPECT_EQ(ev.req, CQ_EV_MESSAGE);
    EXPECT_EQ(ev.rtn, E_INVAL);
    EXPECT_EQ(ev.len, 0);
    EXPECT_EQ(Harness::Take(h.qc).req, CQ_TERMINATE);
    ThreadWait(h.thread);
    EXPECT_EQ(h.cb.mark.load(), 0u);
}

TEST(ContMain, OpenFailuresAreReported) {
    {
        Harness h("");
        h.ini = h.dir.File("missing.ini");
        EXPECT_EQ(h.Start(), E_NOENT);
        ThreadWait(h.thread);
    }
    {
        Harness h("DEVID=\n");
        commkit::WriteFile(h.ini, "[ZQS]\nTRCTOUT=0\n");
        EXPECT_EQ(h.Start(), E_INVAL);  // no device id and DEVMODE bit 0 clear
        ThreadWait(h.thread);
    }
    {
        Harness h("");
        h.args.qc = nullptr;
        auto start = [&] {
            h.args.ini = h.ini;
            h.args.section = "ZQS";
            h.args.user = &h.user;
            h.args.qr = &h.qr;
            h.args.qs = &h.qs;
            h.args.ready = Harness::Ready;
            h.args.readyArgument = &h;
            return ContMain(h.cb, h.args);
        };
        EXPECT_EQ(start(), E_FAULT);  // private memory queues need the API's contexts
        EXPECT_EQ(h.cb.mark.load(), 0u);
    }
}

// Statistics: counting rules, copies and the trace lines.
TEST(ContStat, CountsPrimariesRepliesAndStream9) {
    auto t = std::make_unique<ContStatTable>();
    ContStatRecord r;
    EXPECT_EQ(ContStatGet(*t, STAT_SENT, 0x0101, r), -2);
    ContStatCount(*t, STAT_SENT, Header(1, 0x8101, 1), nullptr, 0, 1000);  // S1F1 W sent
    ContStatCount(*t, STAT_RECV, Header(1, 0x0102, 1), nullptr, 0, 1250);  // its reply
    ContStatCount(*t, STAT_RECV, Header(1, 0x0102, 2), nullptr, 0, 1300);  // a reply nobody waits for
    ASSERT_EQ(ContStatGet(*t, STAT_SENT, 0x0101, r), 0);
    EXPECT_EQ(r.primary, 1);
    EXPECT_EQ(r.secondary, 1);
    EXPECT_EQ(r.async, 1);
    EXPECT_EQ(r.totalMs, 250);
    EXPECT_EQ(ContStatGet(*t, STAT_RECV, 0x0101, r), -3);  // exists, no counts

    // S9F5 received about a sent S2F41 counts in the sent table under S2F41.
    std::uint8_t body[12] = {0x21, 10};
    MssgHeaderToWire(Header(1, 0x8229, 7), body + 2);
    ContStatCount(*t, STAT_RECV, Header(1, 0x0905, 3), body, sizeof body, 2000);
    ContStatCount(*t, STAT_SENT, Header(1, 0x8229, 7), nullptr, 0, 2000);
    ASSERT_EQ(ContStatGet(*t, STAT_SENT, 0x0229, r), 0);
    EXPECT_EQ(r.s9[2], 1u);

    std::vector<std::string> lines;
    ContStatLines(*t, false, "\n", lines);
    ASSERT_GE(lines.size(), 6u);
    EXPECT_EQ(lines[0], "\n..");
    EXPECT_EQ(lines[1], "[Sent Primary Message Information]");
    EXPECT_EQ(lines[3],
              "    1   1:       1:       1:    1    0:    0    0    0    0    0    0    0:       250ms (   "
              "250.0ms)");
    ContStatClear(*t);
    EXPECT_EQ(ContStatGet(*t, STAT_SENT, 0x0101, r), -3);
}

// The statistics requests of the user control word are served by the control loop, each bit cleared.
TEST(ContMain, StatisticsRequestsAreServedAndCleared) {
    Harness h("STATISINFO=1\nTRCTOUT=2\n");
    ASSERT_EQ(h.Start(), 0);
    std::shared_ptr<ContStatTable> t;
    {
        std::lock_guard<std::mutex> lock(h.user.statMutex);
        t = h.user.stats;
    }
    ASSERT_NE(t, nullptr);
    ContStatCount(*t, STAT_SENT, Header(1, 0x8101, 1), nullptr, 0, 1);
    h.user.acbuo.fetch_or(UCW_STATTEXT | UCW_STATCLEAR);
    EXPECT_EQ(h.Stop(), 0);
    EXPECT_EQ(h.user.acbuo.load() & (UCW_STATTEXT | UCW_STATCLEAR), 0);
    const std::string trace = ReadFile(h.dir.File("th0001t.trc"));
    EXPECT_NE(trace.find("[Sent Primary Message Information]"), std::string::npos);
    EXPECT_NE(trace.find("[Received Primary Message Information]"), std::string::npos);
    EXPECT_EQ(trace.find("    1   1:"), std::string::npos);  // cleared before it was written
}

}  // namespace
