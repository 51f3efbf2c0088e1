// Tests of the communication API: opening checks, configuration-only opens, sessions with the
// controller as a thread, the receive path with its events and state bookkeeping, the callbacks, the
// wait of CommSend for its result (against a scripted controller on named queues), transaction words,
// handles, the re-read of a changed file, and 1000 opens and closes without leftovers.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ZQSComm.h"
#include "ZQWResult.h"
#include "test_ZQSCommKit.h"

using commkit::TempDir;
using commkit::TraceSink;

namespace {

constexpr const char* kBase = "[ZQS]\nDEVID=1 2\nINTER0=50\nINTER1=50\nTRCTOUT=0\nQUEREC=64\n";

// An ini file in a scratch directory and a block to open on it.
struct Session {
    TempDir dir;
    std::string ini;
    CommControlBlock cb;
    explicit Session(const std::string& keys) {
        ini = dir.File("zqs.ini");
        commkit::WriteFile(ini, kBase + keys);
    }
    int Open(int mode, CommCallback recv = nullptr, void* ra = nullptr, CommCallback send = nullptr,
             void* sa = nullptr, TraceCallback trace = nullptr, void* ta = nullptr) {
        return CommOpen(cb, mode, ini.c_str(), "ZQS", recv, ra, send, sa, trace, ta);
    }
};

// The controller's side of the three named queues, for sessions whose controller the test plays.
struct ScriptedController {
    LibConfig cfg;
    QueueContext qr, qs, qc;
    explicit ScriptedController(const std::string& ini) {
        EXPECT_EQ(LibReadConfig(cfg, ini, "ZQS"), 0);
        const int mode = cfg.QUEMODE & 0xF0;
        EXPECT_EQ(QOpen(&qr, mode, LibQueueFileName(cfg, 0), cfg.QUESIZE, cfg.QUEREC), 0);
        EXPECT_EQ(QOpen(&qs, mode, LibQueueFileName(cfg, 1), cfg.QUESIZE, cfg.QUEREC), 0);
        EXPECT_EQ(QOpen(&qc, mode, LibQueueFileName(cfg, 2), 64, cfg.QUEREC), 0);
    }
    static int Put(QueueContext& q, int req, int rtn, const MessageHeader& h,
                   const std::vector<std::uint8_t>& data = {}) {
        std::vector<std::uint8_t> bytes(CONT_REC_EXTRA + data.size());
        auto* rec = reinterpret_cast<ContRecord*>(bytes.data());
        rec->req = static_cast<std::uint8_t>(req);
        rec->rtn = static_cast<std::int16_t>(rtn);
        rec->len = static_cast<int>(data.size());
        rec->header = h;
        if (!data.empty()) std::memcpy(bytes.data() + CONT_REC_HEAD, data.data(), data.size());
        return QSend(&q, 0, bytes.data(), data.empty() ? CONT_REC_HEAD : static_cast<int>(bytes.size()));
    }
    // The next request the API put (req 0xFF when none).
    ContRecord Take(std::vector<std::uint8_t>* data = nullptr) {
        std::vector<std::uint8_t> buf(70000);
        ContRecord rec{};
        rec.req = 0xFF;
        const int n = QRecv(&qs, QM_KEEPBUF, buf.data(), static_cast<int>(buf.size()));
        if (n < CONT_REC_HEAD) return rec;
        std::memcpy(&rec, buf.data(), sizeof rec);
        if (data != nullptr) data->assign(buf.begin() + CONT_REC_HEAD, buf.begin() + CONT_REC_HEAD + rec.len);
        return rec;
    }
};

MessageHeader Header(int devid, int sf, std::uint32_t xid) {
    MessageHeader h{};
    h.devid = static_cast<std::uint16_t>(devid);
    MssgSetSFCode(h, sf);
    MssgSetXidWord(h, xid);
    return h;
}

// ---- opening ----------------------------------------------------------------------------------------

TEST(CommOpen, ChecksRefuseAndLeaveTheBlockClosed) {
    struct Case {
        const char* keys;
        int mode;
        int expected;
        const char* what;
    } cases[] = {
        {"", 0, E_INVAL, "controller mode 0"},
        {"", COMM_XMODE_PROGRAM, E_INVAL, "private memory queues need the thread mode"},
        {"QUEMODE=0xC0\n", COMM_XMODE_THREAD, E_INVAL, "shared queues forbid the thread mode"},
    };
    for (const Case& c : cases) {
        Session s(c.keys);
        EXPECT_EQ(s.Open(c.mode), c.expected) << c.what;
        EXPECT_EQ(s.cb.mark.load(), 0u) << c.what;
        EXPECT_EQ(CommLastError(s.cb), c.expected) << c.what;
    }
    Session noDevice("");
    commkit::WriteFile(noDevice.ini, "[ZQS]\nTRCTOUT=0\n");
    EXPECT_EQ(noDevice.Open(COMM_XMODE_THREAD), E_INVAL);
    Session missing("");
    missing.ini = missing.dir.File("none.ini");
    EXPECT_EQ(missing.Open(COMM_XMODE_THREAD), E_NOENT);
    EXPECT_EQ(missing.cb.mark.load(), 0u);
}

TEST(CommOpen, ConfigurationOnlyOpen) {
    Session s("DEVID=3\n");
    ASSERT_EQ(s.Open(COMM_OPEN_CONFIG | COMM_XMODE_THREAD), 0);
    EXPECT_EQ(s.cb.mark.load(), COMM_CONFIG_MARK);
    std::int32_t ids[8];
    EXPECT_EQ(CommGetInfo(s.cb, 19, ids, sizeof ids), 3);
    EXPECT_EQ(ids[0], 1);
    EXPECT_EQ(ids[1], 2);
    EXPECT_EQ(ids[2], 3);
    char text[300];
    EXPECT_GT(CommGetInfo(s.cb, 152, text, sizeof text), 0);
    EXPECT_STREQ(text, "ZQS");
    EXPECT_EQ(CommGetInfo(s.cb, 33, nullptr, 0), 45);
    EXPECT_EQ(CommGetInfo(s.cb, 2, nullptr, 0), 1);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
    EXPECT_EQ(s.cb.mark.load(), 0u);
    EXPECT_EQ(CommClose(s.cb, 0), E_BADF);
}

// ---- a session with the controller as a thread ------------------------------------------------------

// Requests go in, results come back, the terminate handshake completes: the API's trace shows the
// reply, the controller's process log its end, and the close takes far less than its 10 s limit.
TEST(CommSession, ThreadModeRequestsAndTerminateHandshake) {
    Session s("TRCUOUT=2\nTRCPOUT=2\n");
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD), 0);
    EXPECT_EQ(s.cb.mark.load(), LIB_OPEN_MARK);
    EXPECT_EQ(CommOpen(s.cb, COMM_XMODE_THREAD, s.ini.c_str(), "ZQS", nullptr, nullptr, nullptr, nullptr,
                       nullptr, nullptr),
              E_BUSY);
    EXPECT_EQ(s.cb.mark.load(), LIB_OPEN_MARK);

    const std::uint8_t body[4] = {0x21, 0x02, 0x00, 0x01};
    struct Case {
        int mode;
        int sf;
        int expected;
        const char* what;
    } cases[] = {
        {0x0000, 0x8101, E_ILSEQ, "data while not selected"},
        {0x0100, 0, E_INVAL, "connect in passive mode"},
        {0x0200, 0, E_ILSEQ, "Select.req while not connected"},
        {0x0800, 0, E_ILSEQ, "Deselect.req while not selected"},
        {0x0900, 0, E_ILSEQ, "Separate.req while not connected"},
        {0x010E00, 0, E_BADF, "test Linktest.req: no connection to write on"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(CommSend(s.cb, c.mode, 1, c.sf, 0, c.mode == 0 ? body : nullptr, c.mode == 0 ? 4 : 0,
                           nullptr, nullptr),
                  c.expected)
            << c.what;
    EXPECT_EQ(CommLastError(s.cb), E_BADF);
    EXPECT_GT(CommSendComment(s.cb, 0, "a comment", "/src/app.c", 12), 0);
    std::uint8_t buf[64];
    EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, buf, sizeof buf, nullptr), E_NODATA);
    EXPECT_EQ(CommStatus(s.cb), 0);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommClose(s.cb, 0), 0);
    EXPECT_LT(commkit::MsSince(start), 8000);  // not the 10 s that a missing terminate reply costs
    EXPECT_EQ(s.cb.mark.load(), 0u);
    const std::string u = ReadFile(s.dir.File("th0001u.trc"));
    EXPECT_NE(u.find("CommClose  2.20 Send shutdown request."), std::string::npos);
    EXPECT_NE(u.find("CommClose  4.90 Concluded .. req:127"), std::string::npos);
    EXPECT_NE(u.find("Communication library [ZQS:23.063(64bit)"), std::string::npos);
    const std::string p = ReadFile(s.dir.File("th0001p.trc"));
    EXPECT_NE(p.find("ContClose Send terminate reply"), std::string::npos);
    EXPECT_NE(p.find("ContClose 8.00 Last closing process end"), std::string::npos);
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0101, 0, nullptr, 0, nullptr, nullptr), E_BADF);
}

// The comment reaches the trace callback given at open, through the controller thread.
TEST(CommSession, CommentReachesTheTraceCallback) {
    Session s("");
    TraceSink sink;
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD, nullptr, nullptr, nullptr, nullptr, TraceSink::Fn, &sink), 0);
    EXPECT_TRUE(sink.WaitFor(" Start", 0));
    ASSERT_GT(CommSendComment(s.cb, 0, "checkpoint 7", "dir/file.cpp", 99), 0);
    EXPECT_TRUE(sink.WaitFor("checkpoint 7", 15000));
    EXPECT_EQ(CommClose(s.cb, 0), 0);
    EXPECT_TRUE(sink.WaitFor(" Stop", 0));
}

// A changed ini file takes effect in the running controller: with TRCTLEVEL 0 no line reaches the
// trace callback until the controller's housekeeping has read the file again.
TEST(CommSession, ControllerReadsAChangedFileWhileRunning) {
    commkit::FakeClock clock;
    Session s("INTER3=1\nTRCTLEVEL=0\n");
    TraceSink sink;
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD, nullptr, nullptr, nullptr, nullptr, TraceSink::Fn, &sink), 0);
    ASSERT_GT(CommSendComment(s.cb, 0, "before", "t.cpp", 1), 0);
    // Requests are handled in order: once this result is back, so is the comment.
    EXPECT_EQ(CommSend(s.cb, 0x0100, 1, 0, 0, nullptr, 0, nullptr, nullptr), E_INVAL);
    EXPECT_FALSE(sink.WaitFor("before", 0));

    commkit::WriteFile(s.ini, std::string(kBase) + "INTER3=1\nTRCTLEVEL=5\n");
    clock.Advance(5);
    bool seen = false;
    for (int i = 0; i < 50 && !seen; ++i) {
        ASSERT_GT(CommSendComment(s.cb, 0, "after", "t.cpp", 2), 0);
        seen = sink.WaitFor("after", 200);
    }
    EXPECT_TRUE(seen);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// Events and messages the controller puts on the receive queue: the results of CommRecv and the
// state bookkeeping of the API (not mirrored).
TEST(CommRecv, EventsMessagesAndStates) {
    Session s("");
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD), 0);
    struct Case {
        int req, rtn, devid, len, result, state;
        const char* what;
    } cases[] = {
        {CQ_EV_CONNECTED, 0, 0xFFFF, 0, E_CONNECT, 1, "connected"},
        {CQ_EV_SELECTED, 0, 0xFFFF, 0, E_SELECT, 3, "selected"},
        {CQ_EV_MESSAGE, 0, 0x8001, 5, 5, 3, "a message: its length"},
        {CQ_EV_MESSAGE, E_NODEV, 9, 3, E_NODEV, 3, "a message with an unknown device"},
        {CQ_EV_MESSAGE, E_FAULT, 1, 3, E_FAULT, 3, "an unexpected reply"},
        {CQ_EV_S9F1, 0, 1, 12, 12, 3, "S9F1 notice: as a message"},
        {CQ_EV_T3, 0, 1, 0, E_T3TIMEDOUT, 3, "T3"},
        {CQ_EV_DESELECTED, 0, 0xFFFF, 0, E_DESELECT, 1, "deselected"},
        {CQ_EV_NOMSSG, 0, 0, 0, E_NOMSSGTO, 1, "no message within TORECV"},
        {CQ_EV_DISCONNECTED, 0, 0, 0, E_NOTCONNECT, 0, "disconnected"},
    };
    for (const Case& c : cases) {
        std::vector<std::uint8_t> data(std::size_t(c.len));
        for (std::size_t i = 0; i < data.size(); ++i) data[i] = std::uint8_t(i + 1);
        ASSERT_GT(ScriptedController::Put(s.cb.qr, c.req, c.rtn, Header(c.devid, 0x0203, 0x00070008), data),
                  0);
        int devid = -1, sf = -1;
        std::uint32_t xid = 0;
        std::uint8_t buf[4] = {};
        MessageHeader h{};
        EXPECT_EQ(CommRecv(s.cb, 0, &devid, &sf, &xid, buf, sizeof buf, &h), c.result) << c.what;
        EXPECT_EQ(CommStatus(s.cb), c.state) << c.what;
        EXPECT_EQ(devid, c.devid == 0xFFFF ? 0xFFFF : c.devid & 0x7FFF) << c.what;
        EXPECT_EQ(sf, 0x0203) << c.what;
        EXPECT_EQ(xid, 0x00070008u) << c.what;
        EXPECT_EQ(CommGetInfo(s.cb, 110, nullptr, 0), c.len) << c.what;
        EXPECT_EQ(s.cb.xopt0.load() & 1, c.req == CQ_EV_S9F1 ? 1u : 0u) << c.what;
        if (c.len >= 4) EXPECT_EQ(buf[3], 4) << "at most the buffer is copied";
    }
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// What the callbacks handed over, kept by the callback thread under the lock; the test reads copies.
struct Recorded {
    struct Copy {
        std::vector<CommCallbackRecord> recs;
        std::vector<std::vector<std::uint8_t>> bodies;
    };
    void Add(const CommCallbackRecord* r) {
        std::lock_guard<std::mutex> lock(m);
        got.recs.push_back(*r);
        got.bodies.emplace_back(r->body != nullptr ? r->body : nullptr,
                                r->body != nullptr ? r->body + std::max(0, r->result) : nullptr);
        cv.notify_all();
    }
    static void Fn(void* a, const CommCallbackRecord* r) { static_cast<Recorded*>(a)->Add(r); }
    // A copy once at least n records are there (fewer when they do not come within 15 s).
    Copy Wait(std::size_t n) {
        std::unique_lock<std::mutex> lock(m);
        cv.wait_for(lock, std::chrono::seconds(15), [&] { return got.recs.size() >= n; });
        return got;
    }

  private:
    std::mutex m;
    std::condition_variable cv;
    Copy got;
};

// The receive-callback thread hands every record to the callback; CommRecv from another thread is
// refused while it runs.
TEST(CommRecv, ReceiveCallbackThread) {
    struct Got : Recorded {
        CommControlBlock* block = nullptr;
        int closeInside = 1;  // written before Add, read after Wait: ordered by the lock
        static void Fn(void* a, const CommCallbackRecord* r) {
            auto* g = static_cast<Got*>(a);
            // Closing from inside a callback would wait for this very thread: refused.
            if (g->closeInside == 1) g->closeInside = CommClose(*g->block, 0);
            g->Add(r);
        }
    } got;
    Session s("");
    got.block = &s.cb;
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD, Got::Fn, &got), 0);
    EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BUSY);
    ASSERT_GT(ScriptedController::Put(s.cb.qr, CQ_EV_CONNECTED, 0, Header(0xFFFF, 0, 0)), 0);
    ASSERT_GT(ScriptedController::Put(s.cb.qr, CQ_EV_MESSAGE, 0, Header(1, 0x8101, 0x20), {0x01, 0x00}), 0);
    ASSERT_GT(ScriptedController::Put(s.cb.qr, CQ_EV_S9F7, 0, Header(1, 0x0907, 0x21),
                                      std::vector<std::uint8_t>(12)),
              0);
    const Recorded::Copy c = got.Wait(3);
    ASSERT_GE(c.recs.size(), 3u);
    EXPECT_EQ(c.recs[0].kind, COMM_CB_RECV);
    EXPECT_EQ(c.recs[0].event, CQ_EV_CONNECTED);
    EXPECT_EQ(c.recs[0].result, 0);
    EXPECT_EQ(c.recs[1].event, 0);
    EXPECT_EQ(c.recs[1].result, 2);
    EXPECT_EQ(c.recs[1].sf, 0x8101);
    EXPECT_EQ(c.bodies[1], (std::vector<std::uint8_t>{0x01, 0x00}));
    EXPECT_EQ(c.recs[2].event, CQ_EV_S9F7);
    EXPECT_EQ(c.recs[2].result, 12);
    EXPECT_EQ(got.closeInside, E_BUSY);
    EXPECT_EQ(CommStatus(s.cb), 1);
    // A data message needs the selected state while a receive callback is registered.
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0101, 0, nullptr, 0, nullptr, nullptr), E_NOEXEC);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// ---- CommSend against a scripted controller on named (shared memory) queues -------------------------

TEST(CommSend, WaitsForItsOwnResult) {
    Session s("QUEMODE=0xC0\nSRCID0=0x7777\nSRCID1=0x7777\nT3=30\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    // The controller assigned the system bytes (SRCID0 equals SRCID1): they come back with the result.
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, 0, Header(1, 0x8101, 0x77770042)), 0);
    MessageHeader h{};
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x8101, 0, nullptr, 0, &h, nullptr), 0x77770042);
    EXPECT_EQ(h.xid, 0x42);
    EXPECT_EQ(CommGetInfo(s.cb, 134, nullptr, 0), 0x42);
    EXPECT_EQ(c.Take().req, CQ_DATA);
    // A result record of another request is dropped; a negative result is normalised.
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_SELECT, 0, Header(0xFFFF, 0, 1)), 0);
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, EZ_CONNRESET, Header(1, 0x0102, 5)), 0);
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0102, 5, nullptr, 0, nullptr, nullptr), E_CONNRESET);
    EXPECT_EQ(CommLastError(s.cb), E_CONNRESET);
    // With mode 0x0002 only the result with the request's own header counts.
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, -5, Header(1, 0x0102, 6)), 0);
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, 0, Header(1, 0x0102, 7)), 0);
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_MATCHHDR, 1, 0x0102, 7, nullptr, 0, nullptr, nullptr), 7);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

TEST(CommSend, BreakOffWordAndTerminateReply) {
    Session s("QUEMODE=0xC0\nT3=30\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    s.cb.fbrk = 2;
    // A result already there is still taken.
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, 0, Header(1, 0x0104, 9)), 0);
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0104, 9, nullptr, 0, nullptr, nullptr), 9);
    // Otherwise the wait ends after one INTER0 pause, far inside T3.
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0104, 10, nullptr, 0, nullptr, nullptr), E_TIMEDOUT);
    EXPECT_LT(commkit::MsSince(start), 15000);  // not T3 (30 s)
    // A send that does not wait is not affected.
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_NOWAIT, 1, 0x0104, 11, nullptr, 0, nullptr, nullptr), 11);
    s.cb.fbrk = 0;
    // The controller's terminate reply ends the session.
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_TERMINATE, 0, {}), 0);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0104, 12, nullptr, 0, nullptr, nullptr), E_TIMEDOUT);
    EXPECT_LT(commkit::MsSince(start), 15000);  // not T3 (30 s)
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0104, 13, nullptr, 0, nullptr, nullptr), E_ACCES);
    EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BADF);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// Transaction words, device IDs and headers as CommSend builds them (build-only mode sends nothing).
TEST(CommSend, TransactionWordsAndHeaders) {
    Session s("QUEMODE=0xC0\nXIDMIN=1\nXIDMAX=3\nSRCID0=0x0010\nSECSMODE=0x211\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    for (std::uint32_t expected : {0x00100001u, 0x00100002u, 0x00100003u, 0x00100001u})
        EXPECT_EQ(CommSend(s.cb, COMM_SEND_BUILD, 1, 0x8101, 0, nullptr, 0, nullptr, nullptr),
                  static_cast<int>(expected));
    // A secondary keeps the caller's word; so does a primary with 0x8000.
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_BUILD, 1, 0x0102, 0x00AB00CD, nullptr, 0, nullptr, nullptr),
              0x00AB00CD);
    EXPECT_EQ(
        CommSend(s.cb, COMM_SEND_BUILD | COMM_SEND_KEEPXID, 1, 0x8101, 0x55, nullptr, 0, nullptr, nullptr),
        0x55);
    // Device 0, not configured, becomes the first configured one; on the equipment side with 15-bit
    // IDs the R-bit is set.
    MessageHeader h{};
    CommSend(s.cb, COMM_SEND_BUILD, 0, 0x8101, 0, nullptr, 0, &h, nullptr);
    EXPECT_EQ(h.devid, 0x8001);
    EXPECT_EQ(h.stream, 0x81);
    EXPECT_EQ(h.function, 1);
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_BUILD, 7, 0x8101, 0, nullptr, 0, nullptr, nullptr), E_NODEV);
    EXPECT_EQ(c.Take().req, 0xFF);  // nothing was sent
    // Wire order on request.
    CommSend(s.cb, COMM_SEND_BUILD | COMM_SEND_WIRE | COMM_SEND_KEEPXID, 2, 0x0101, 0x01020304, nullptr, 0,
             &h, nullptr);
    const auto* w = reinterpret_cast<const std::uint8_t*>(&h);
    EXPECT_EQ(w[0], 0x80);
    EXPECT_EQ(w[1], 0x02);
    EXPECT_EQ(w[6], 0x01);
    EXPECT_EQ(w[9], 0x04);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// A transaction word with its top bit set does not fit a result that is negative only on failure:
// the send succeeds with the result 0 and the word is in the header out; nothing counts as an error.
TEST(CommSend, TransactionWordsWithTheTopBitSet) {
    Session s("QUEMODE=0xC0\nT3=30\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    struct Case {
        std::uint32_t word;
        int result;
    } cases[] = {{0x7FFFFFFFu, 0x7FFFFFFF}, {0x80000000u, 0}, {0xFFFFFFFFu, 0}};
    for (const Case& k : cases) {
        // A reply keeps the peer's word: built only, and sent (the controller's result record).
        MessageHeader h{};
        EXPECT_EQ(CommSend(s.cb, COMM_SEND_BUILD, 1, 0x0102, k.word, nullptr, 0, &h, nullptr), k.result)
            << std::hex << k.word;
        EXPECT_EQ(MssgXidWord(h), k.word);
        ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, 0, Header(1, 0x0102, k.word)), 0);
        h = MessageHeader{};
        EXPECT_EQ(CommSend(s.cb, 0, 1, 0x0102, k.word, nullptr, 0, &h, nullptr), k.result)
            << std::hex << k.word;
        EXPECT_EQ(MssgXidWord(h), k.word);
        EXPECT_EQ(c.Take().req, CQ_DATA);
    }
    EXPECT_EQ(CommLastError(s.cb), 0);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// A body longer than XMSGSIZE is refused and nothing is sent; the record of a normal send carries the
// body, the echo bit, the test options and, for a Reject, 0x100 + reason.
TEST(CommSend, RecordsOnTheSendQueue) {
    Session s("QUEMODE=0xC0\nXMSGSIZE=100\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    std::vector<std::uint8_t> body(101, 0x5A);
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_NOWAIT, 1, 0x0101, 0, body.data(), 101, nullptr, nullptr), E_2BIG);
    EXPECT_EQ(c.Take().req, 0xFF);
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_NOWAIT, 1, 0x0101, 0, body.data(), -1, nullptr, nullptr), E_INVAL);

    const std::uint8_t topt[8] = {1, 4, 0, 0, 10, 0, 0, 0};
    ASSERT_GE(CommSend(s.cb, COMM_SEND_NOWAIT, 1, 0x0101, 0, body.data(), 100, nullptr, topt), 0);
    std::vector<std::uint8_t> data;
    ContRecord r = c.Take(&data);
    EXPECT_EQ(r.req, CQ_DATA);
    EXPECT_EQ(r.opt, CQ_OPT_ECHO);
    EXPECT_EQ(r.len, 100);
    EXPECT_EQ(data, std::vector<std::uint8_t>(100, 0x5A));
    EXPECT_EQ(r.xopt.xmod, 1);
    EXPECT_EQ(r.xopt.xpr1[0], 10);

    ASSERT_GE(CommSend(s.cb, COMM_SEND_NOWAIT | 0x0700, 1, 0x0003, 0, nullptr, 0, nullptr, nullptr), 0);
    r = c.Take();
    EXPECT_EQ(r.req, CQ_REJECT);
    EXPECT_EQ(r.rtn, 0x103);
    struct Kind {
        int mode, req;
    } kinds[] = {{0x0100, CQ_CONNECT},          {0x0200, CQ_SELECT},           {0x0800, CQ_DESELECT},
                 {0x0900, CQ_SEPARATE},         {0x010200, CQ_T_SELECT_REQ},   {0x010C00, CQ_T_SELECT_RSP},
                 {0x010D00, CQ_T_DESELECT_RSP}, {0x010800, CQ_T_DESELECT_REQ}, {0x010E00, CQ_T_LINKTEST_REQ},
                 {0x010F00, CQ_T_LINKTEST_RSP}};
    for (const Kind& k : kinds) {
        ASSERT_GE(CommSend(s.cb, COMM_SEND_NOWAIT | k.mode, 1, 0, 0, nullptr, 0, nullptr, nullptr), 0)
            << k.mode;
        EXPECT_EQ(c.Take().req, k.req) << k.mode;
    }
    EXPECT_EQ(CommSend(s.cb, COMM_SEND_NOWAIT | 0x0C00, 1, 0, 0, nullptr, 0, nullptr, nullptr), E_INVAL);

    // The comment record: line number, source name and text.
    ASSERT_GT(CommSendComment(s.cb, 0, "abc", "/x/y/source.cpp", 321), 0);
    r = c.Take(&data);
    EXPECT_EQ(r.req, CQ_COMMENT);
    EXPECT_EQ(r.header.xid, 321);
    EXPECT_EQ(r.len, 3 + 33);
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data()), "source.cpp");
    EXPECT_STREQ(reinterpret_cast<const char*>(data.data() + 32), "abc");
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

TEST(CommSend, SecsIControlRequestsSendNothing) {
    Session s("QUEMODE=0xC0\nSECSMODE=0x20\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    EXPECT_EQ(CommStatus(s.cb), 3);  // a SECS-I link needs no selection
    EXPECT_EQ(CommSend(s.cb, 0x0200, 1, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(CommSend(s.cb, 0x0900, 1, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    EXPECT_EQ(c.Take().req, 0xFF);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// The result thread hands results to the send-result callback; a control request's success counts
// as its event code.
TEST(CommSend, SendResultCallback) {
    Recorded got;
    Session s("QUEMODE=0xC0\nSECSMODE=0x41\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES, nullptr, nullptr, Recorded::Fn, &got), 0);
    // With a send-result callback CommSend does not wait.
    EXPECT_EQ(CommSend(s.cb, 0x0100, 1, 0, 0, nullptr, 0, nullptr, nullptr), 0);
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_CONNECT, 0, Header(0xFFFF, 0, 0)), 0);
    const Recorded::Copy first = got.Wait(1);
    ASSERT_GE(first.recs.size(), 1u);
    EXPECT_EQ(first.recs[0].kind, COMM_CB_SEND);
    EXPECT_EQ(first.recs[0].event, CQ_CONNECT);
    EXPECT_EQ(first.recs[0].result, E_CONNECT);
    EXPECT_EQ(CommStatus(s.cb), 1);
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_DATA, E_ILSEQ, Header(1, 0x0101, 3)), 0);
    ASSERT_GT(ScriptedController::Put(c.qc, CQ_TERMINATE, 0, {}), 0);
    const Recorded::Copy all = got.Wait(3);
    ASSERT_GE(all.recs.size(), 3u);
    EXPECT_EQ(all.recs[1].result, E_ILSEQ);
    EXPECT_EQ(all.recs[2].event, CQ_TERMINATE);
    EXPECT_EQ(all.recs[2].result, E_NODATA);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// ---- configuration re-read, handles, repeated opens -------------------------------------------------

TEST(CommSend, ChangedFileIsReadAgainAfterInter3) {
    commkit::FakeClock clock;
    Session s("QUEMODE=0xC0\nINTER3=10\nT3=20\n");
    ScriptedController c(s.ini);
    ASSERT_EQ(s.Open(COMM_XMODE_QUEUES), 0);
    commkit::WriteFile(s.ini, std::string(kBase) + "QUEMODE=0xC0\nINTER3=10\nT3=33\nXIDMAX=5\n");
    CommSend(s.cb, COMM_SEND_BUILD, 1, 0x0101, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(CommGetInfo(s.cb, 33, nullptr, 0), 20);  // not yet: INTER3 has not passed
    clock.Advance(11);
    CommSend(s.cb, COMM_SEND_BUILD, 1, 0x0101, 0, nullptr, 0, nullptr, nullptr);
    EXPECT_EQ(CommGetInfo(s.cb, 33, nullptr, 0), 33);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

TEST(CommHandles, OpenUseAndClose) {
    TempDir dir;
    const std::string ini = dir.File("zqs.ini");
    commkit::WriteFile(ini, kBase);
    EXPECT_EQ(CommStatusH(0), E_BADF);
    EXPECT_EQ(CommSendH(65, 0, 1, 0x0101, 0, nullptr, 0, nullptr, nullptr), E_BADF);
    std::vector<int> handles;
    for (int i = 0; i < COMM_HANDLES; ++i) {
        const int h = CommOpenH(COMM_OPEN_CONFIG | 2, ini.c_str(), "ZQS", nullptr, nullptr, nullptr, nullptr,
                                nullptr, nullptr);
        ASSERT_GE(h, 1);
        ASSERT_LE(h, COMM_HANDLES);
        handles.push_back(h);
    }
    EXPECT_EQ(CommOpenH(COMM_OPEN_CONFIG | 2, ini.c_str(), "ZQS", nullptr, nullptr, nullptr, nullptr, nullptr,
                        nullptr),
              E_NOSPC);
    EXPECT_EQ(CommGetInfo(handles[5], 4, nullptr, 0), 2);
    ASSERT_NE(CommBlock(handles[5]), nullptr);
    for (int h : handles) EXPECT_EQ(CommCloseH(h, 0), 0);
    EXPECT_EQ(CommCloseH(handles[0], 0), E_BADF);
    EXPECT_EQ(CommGetInfo(handles[0], 4, nullptr, 0), E_BADF);
    // A full session through a handle.
    const int h = CommOpenH(COMM_XMODE_THREAD, ini.c_str(), "ZQS", nullptr, nullptr, nullptr, nullptr,
                            nullptr, nullptr);
    ASSERT_GE(h, 1);
    EXPECT_EQ(CommSendH(h, 0x0200, 1, 0, 0, nullptr, 0, nullptr, nullptr), E_ILSEQ);
    EXPECT_EQ(CommStatusH(h), 0);
    EXPECT_EQ(CommCloseH(h, 0), 0);
}

// 1000 opens and closes of a thread-mode session leave no thread and no file behind (the sanitizer
// build also checks that nothing leaks).
TEST(CommSession, OpenAndClose1000Times) {
    Session s("");
    const auto files = s.dir.List();
    // The thread baseline is taken after a first session, so that helper threads a runtime starts once
    // (the thread sanitizer's, for one) do not count as left behind.
    ASSERT_EQ(s.Open(COMM_XMODE_THREAD), 0);
    ASSERT_EQ(CommClose(s.cb, 0), 0);
    const int threads = commkit::ThreadCount();
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(s.Open(COMM_XMODE_THREAD), 0) << i;
        if (i % 100 == 0) EXPECT_GT(commkit::ThreadCount(), threads);
        ASSERT_EQ(CommClose(s.cb, 0), 0) << i;
    }
    EXPECT_EQ(commkit::ThreadCount(), threads);
    EXPECT_EQ(s.dir.List(), files);
}

}  // namespace
