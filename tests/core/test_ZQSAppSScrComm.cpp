// The scenario's communication statements against the simulator core, without a peer: messages are
// handed to the core's receive handler the way the library's receive-callback thread does, while the
// program runs on a thread of the test. The reserve table (RESV, CANCEL, RELS), WAIT and RECV with the
// system variables and !ER, the hand-over and who answers a reserved primary (taken, released or not,
// never taken; a message waiting behind a held one), the error word of statements that fail, and EXEC
// with a variable that holds shell syntax.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../TestPort.h"
#include "CoreTestKit.h"
#include "ZQSAppSScr.h"

namespace fs = std::filesystem;

namespace {

using corekit::Collect;
using corekit::Take;
using corekit::WaitLine;

std::mutex gMutex;  // gReplies
std::vector<ZQSSCBReply> gReplies;

int OnReceive(ZQSSCBReply* r) {
    std::lock_guard<std::mutex> lk(gMutex);
    gReplies.push_back(*r);
    return SIM_REPLY_NONE;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    return corekit::HasPart(lines, part);
}

// S6F11 <L[3] <U4 7> <U4 101> <L[1] <L[2] <U4 1> <L[1] <A "RUN">>>>>, as the wire carries it.
const std::vector<std::uint8_t> kS6F11 = {0x01, 0x03, 0xB1, 0x04, 0,    0,    0,    7,    0xB1, 0x04, 0,
                                          0,    0,    101,  0x01, 0x01, 0x01, 0x02, 0xB1, 0x04, 0,    0,
                                          0,    1,    0x01, 0x01, 0x41, 0x03, 'R',  'U',  'N'};

CommCallbackRecord Received(int sf, std::uint32_t xid, const std::vector<std::uint8_t>& body, bool wbit) {
    return corekit::Received(sf, xid, body.data(), int(body.size()), wbit);
}

class Comm : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("pelkara_scrcomm_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        std::ofstream(dir_ / "sim.ini")
            << "[DEFAULT]\nDEVID = 1\nT3 = 2\nINTER0 = 20\nINTER1 = 50\nTRCTOUT = 0\n"
            << "TRCDIR = " << dir_.string() << "\nQUEDIR = " << dir_.string() << "\n"
            << "[HOST]\nSECSMODE = 0x41\nHOST = 127.0.0.1\nPORT = " << FreePort() << "\n";
        fs::copy_file(std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml", dir_ / "sim.sml",
                      fs::copy_options::overwrite_existing);
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override {
        ScrInstall();
        ScrSetLimits({});
        int step = 0;
        ASSERT_EQ(
            ZQSProc(SIM_OPT_HOST | SIM_OPT_DIRCHECK | SIM_OPT_VERBOSE, &step, (dir_ / "sim.ini").c_str(),
                    "sim.sml", "", "HOST", 1, nullptr, Collect, nullptr, OnReceive),
            0)
            << step;
        SimAreas(nullptr, &sa_);
        Take();
        std::lock_guard<std::mutex> lk(gMutex);
        gReplies.clear();
    }
    void TearDown() override {
        ScrRequestAbort();
        if (engine_.joinable()) engine_.join();
        SimStop(SIM_STOP_QUIET, nullptr);
        EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
        Take();
    }

    // Loads the text and runs program MAIN on the engine thread. The hand-over waits 10 x INTER0 ms
    // per second of receive wait.
    void Run(const std::string& text, int recvWait = 1) {
        ASSERT_GE(ScrLoadText(*sa_, text), 0);
        sa_->recvWait.store(recvWait);
        ASSERT_EQ(ScrStart(0, nullptr, "MAIN"), 0);
        engine_ = std::thread([] {
            for (int i = 0; i < 1000 && ScrStep(0, nullptr) >= 0; ++i) {
            }
        });
    }
    void Join() {
        if (engine_.joinable()) engine_.join();
    }
    std::size_t Replies() {
        std::lock_guard<std::mutex> lk(gMutex);
        return gReplies.size();
    }
    std::int64_t Int(int i) const { return sa_->ivar[i]; }

    ZQSSSAcb* sa_ = nullptr;
    std::thread engine_;
    static fs::path dir_;
};
fs::path Comm::dir_;

TEST_F(Comm, WaitAndReceiveTakeTheReservedMessage) {
    Run("PROG MAIN\n"
        "  RESV S6F0\n"
        "  WAIT 5000\n"
        "  SET %11=!ER\n"
        "  RECV S6F11 %1=CEID %2=DATAID $1=V:1 %3=RPTID:1 %4=RPTS\n"  // items of repeated lists: NAME:n
        "  SET %5=!ER\n"
        "  RECV S6F11 %6=CEID;1\n"  // element 1 of a one-element item
        "  SET %6=!ER\n"
        "  RECV S6F11\n"  // no assignments
        "  SET %7=!ER\n"
        "  RECV S1F0 %8=CEID\n"  // another stream
        "  SET %8=!ER\n"
        "  RECV S0F11 %9=CEID\n"  // the function alone matches
        "  SET %9=!ER\n"
        "  RECV S6F11 %10=NOSUCH\n"
        "  SET %10=!ER\n"
        "  PRINT !SC !FC !SF !CD !MN !SX !XD !SD !DV\n"
        "  WAIT 1\n"  // releases the message taken above
        "END\n",
        5);
    ASSERT_TRUE(WaitLine("wait [5000msec] for message [S6F0]"));
    const auto t0 = std::chrono::steady_clock::now();
    CommCallbackRecord rec = Received(0x060B, 0x00010042, kS6F11, true);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(950))
        << "released, not timed out";
    Join();
    EXPECT_EQ(Replies(), 0u) << "a message the scenario took and released is not answered automatically";
    const auto lines = Take();
    // Taken by the waiting WAIT (at its first look, when the message came before it looked).
    EXPECT_TRUE(Has(lines, "received SECS message [S6F11]") ||
                Has(lines, "already SECS message received [S6F11]"));
    EXPECT_TRUE(Has(lines, "  6 11 0x060b S6F11 S6F11 0x00010042 66 1 1"));
    struct Case {
        int var;
        std::int64_t value;
    } cases[] = {{11, 0}, {1, 101}, {2, 7}, {3, 1}, {4, 1}, {5, 0}, {6, 1}, {7, 1}, {8, 1}, {9, 0}, {10, 1}};
    for (const Case& c : cases) EXPECT_EQ(Int(c.var), c.value) << "%" << c.var;
    EXPECT_STREQ(sa_->svar[1], "RUN");
    EXPECT_EQ(sa_->current.sysbytes, 0x00010042u);
    EXPECT_EQ(sa_->held.load(), 0);
}

// Who answers a reserved primary: the scenario (taken, released or not) or the automatic reply (never
// taken). A message the program took does not hold up the receive handler until the program releases
// it: the next, unreserved primary is answered at once.
TEST_F(Comm, WhoAnswersAReservedPrimary) {
    using Clock = std::chrono::steady_clock;
    struct Case {
        const char* program;
        const char* ready;  // the trace line after which the message comes
        bool answered;
        bool atOnce;  // the handler returns before the receive wait runs out
    } cases[] = {
        {"  RESV S6F11\n  WAIT 5000\n  RESV S6F11\n  SLEEP 60000\n", "wait [5000msec]", false, true},
        {"  RESV S6F11\n  WAIT 5000\n  RELS\n  SLEEP 60000\n", "wait [5000msec]", false, true},
        {"  RESV S6F11\n  WAIT 5000\n  SLEEP 60000\n", "wait [5000msec]", false, true},    // not released
        {"  RESV S6F11\n  SLEEP 60000\n  WAIT 5000\n", "sleep   [60000ms]", true, false},  // never taken
    };
    // A receive wait of 5 s is 10 x 5 polls of INTER0 (20 ms): one second.
    constexpr auto kWait = std::chrono::milliseconds(1000);
    for (const Case& c : cases) {
        Run(std::string("PROG MAIN\n") + c.program + "END\n", 5);
        ASSERT_TRUE(WaitLine(c.ready)) << c.program;
        CommCallbackRecord rec = Received(0x060B, 0x00010043, kS6F11, true);
        const Clock::time_point t0 = Clock::now();
        SimReceiveHandler(nullptr, &rec);
        const auto took = Clock::now() - t0;
        EXPECT_EQ(took < kWait / 2, c.atOnce) << c.program;
        EXPECT_EQ(Replies() == 1, c.answered) << c.program;
        // An unreserved primary after it is answered without waiting for the program.
        CommCallbackRecord s1f1 = Received(0x0101, 0x00010044, {}, true);
        const Clock::time_point t1 = Clock::now();
        SimReceiveHandler(nullptr, &s1f1);
        EXPECT_LT(Clock::now() - t1, kWait / 2) << c.program;
        EXPECT_EQ(Replies(), c.answered ? 2u : 1u) << c.program;
        ScrRequestAbort();
        Join();
        Take();
        std::lock_guard<std::mutex> lk(gMutex);
        gReplies.clear();
    }
}

// A reserved message that comes while the program still holds the one before waits for it, with a
// line that says so; when the wait runs out it is answered as if it were not reserved.
TEST_F(Comm, ReservedMessageWaitsBehindAHeldOne) {
    Run("PROG MAIN\n  RESV S6F11\n  WAIT 5000\n  SLEEP 60000\nEND\n", 5);
    ASSERT_TRUE(WaitLine("wait [5000msec]"));
    CommCallbackRecord first = Received(0x060B, 0x00010045, kS6F11, true);
    SimReceiveHandler(nullptr, &first);
    EXPECT_EQ(Replies(), 0u) << "taken by the WAIT: the program's to answer";
    CommCallbackRecord second = Received(0x060B, 0x00010046, kS6F11, true);
    SimReceiveHandler(nullptr, &second);
    EXPECT_EQ(Replies(), 1u) << "never taken: answered automatically after the wait";
    const auto lines = Take();
    EXPECT_TRUE(Has(
        lines,
        "[S6F11] waits: the scenario still holds [S6F11] (no WAIT, RELS or RESV of it yet); at most 1 s"));
}

// An S9Fx from the peer is said in words (which message it refused, why); when it refuses the primary
// the continuous send loop waits on, the loop goes on instead of waiting for a reply that never comes.
TEST_F(Comm, RefusalByTheErrorStream) {
    ZQSSCAcb* ca = nullptr;
    SimAreas(&ca, nullptr);
    ca->replyOutstanding.store(0x0102);
    // S9F7 <B[10]> with the header of our S1F1 W (device 1, system bytes 0x00010009).
    const std::vector<std::uint8_t> s9f7 = {0x21, 0x0A, 0x00, 0x01, 0x81, 0x01,
                                            0x00, 0x00, 0x00, 0x01, 0x00, 0x09};
    CommCallbackRecord rec = Received(0x0907, 0x00020001, s9f7, false);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_EQ(ca->replyOutstanding.load(), 0) << "the loop no longer waits for S1F2";
    const auto lines = Take();
    EXPECT_TRUE(Has(lines, "Answered by S9F7 instead of [S1F2]: the loop goes on"));
    EXPECT_TRUE(Has(lines,
                    "S9F7 from the peer is about [S1F1] (system bytes 0x00010009): illegal data (the peer's "
                    "definitions do not match the message's items)"));
}

TEST_F(Comm, ErrorWordOfFailedStatements) {
    ScrSetLimits({});
    ASSERT_GE(ScrLoadText(*sa_, ""), 0);
    sa_->running.store(1);
    struct Case {
        const char* statement;
        int er;
        int minMs;
    } cases[] = {
        {"SEND S1F1", 2, 0},           // not selected: the send fails
        {"SEND S1F99", 2, 0},          // no such message
        {"SEND S1F1 NOSUCH=1", 2, 0},  // an item the message does not have
        {"WAIT 5000", 0, 0},           // nothing reserved: at once
        {"RECV S6F11 %1=CEID", 1, 0},  // the slot is empty
        {"RESV S9F1", 1, 0},           // RESV leaves !ER as it was
        {"WAIT 150", 3, 150},
    };
    for (const Case& c : cases) {
        const auto t0 = std::chrono::steady_clock::now();
        ScrExecText(c.statement);
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
        EXPECT_EQ(sa_->er.load(), c.er) << c.statement;
        EXPECT_GE(ms.count(), c.minMs) << c.statement;
        EXPECT_LT(ms.count(), 3000) << c.statement;
    }
    EXPECT_EQ(sa_->erCopy.load(), 3) << "the second error word keeps the last nonzero !ER";
    const auto lines = Take();
    EXPECT_TRUE(Has(lines, "SECS Message send error (")) << "a send failure is reported";
    EXPECT_TRUE(Has(lines, "SECS Message initialize error (S1F99:"));
}

TEST_F(Comm, ReserveTable) {
    ASSERT_GE(ScrLoadText(*sa_, ""), 0);
    sa_->running.store(1);
    auto table = [&] {
        std::vector<int> t;
        for (int i = 0; i < sa_->reserveCount.load(); ++i) t.push_back(sa_->reserve[i][0].load());
        return t;
    };
    struct Case {
        const char* statements;
        std::vector<int> table;
    } cases[] = {
        {"RESV S6F0 s1f1 S1F1 S128F1 S1F256 X1 S1 S1F", {0x0600, 0x0101}},  // invalid codes are ignored
        {"RESV S6F0 S1F1|CANCEL S6F11", {0x0101}},                          // the entry an S6F11 would match
        {"RESV S6F0 S6F11 S1F1|CANCEL S6F11", {0x0600, 0x0101}},            // the exact entry first
        {"RESV S6F0 S1F1|CANCEL ALL", {}},
        {"RESV S0F0 S2F41|RELS S7F1", {0x0229}},               // S7F1 matches S0F0
        {"RESV S2F41|SET $1=S1F1|RESV $1", {0x0229, 0x0101}},  // codes are substituted
    };
    for (const Case& c : cases) {
        ScrExecText("CANCEL ALL");
        std::stringstream ss(c.statements);
        for (std::string st; std::getline(ss, st, '|');) ScrExecText(st);
        EXPECT_EQ(table(), c.table) << c.statements;
    }
    // At most 64 entries.
    ScrExecText("CANCEL ALL");
    for (int f = 1; f <= 70; ++f) ScrExecText("RESV S1F" + std::to_string(f));
    EXPECT_EQ(sa_->reserveCount.load(), 64);
    // RELS releases a held message; RESV of the held code too.
    sa_->held.store(0x0101);
    ScrExecText("RESV S1F1");
    EXPECT_EQ(sa_->held.load(), 0);
    sa_->held.store(0x0102);
    ScrExecText("RELS");
    EXPECT_EQ(sa_->held.load(), 0);
}

TEST_F(Comm, ExecKeepsEveryValueOneArgument) {
    const fs::path work = fs::temp_directory_path() / ("pelkara_exec_" + std::to_string(getpid()));
    fs::create_directories(work);
    const fs::path script = work / "args.sh";
    std::ofstream(script)
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"$(dirname \"$0\")/args.out\"\n";
    fs::permissions(script, fs::perms::owner_all);
    ASSERT_GE(ScrLoadText(*sa_, ""), 0);
    sa_->running.store(1);
    const std::string x = (work / "x").string();
    ScrExecText("SET $1==\"; touch " + x + "\" $2==\"$(touch " + x + ")\"");
    ScrExecText("EXEC \"" + script.string() + " $1 plain $2 $$1\"");
    std::ifstream in(work / "args.out");
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_EQ(got.str(), "; touch " + x + "\nplain\n$(touch " + x + ")\n$1\n");
    EXPECT_FALSE(fs::exists(work / "x"));
    fs::remove(work / "args.out");

    // In the background ('&' written in the statement): the statement returns at once.
    ScrExecText("EXEC \"" + script.string() + " bg &\"");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!fs::exists(work / "args.out") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(fs::exists(work / "args.out"));

    // A waiting EXEC ends with the program on an abort request, and so does the child: it gets
    // SIGTERM (then SIGKILL) and is reaped before the statement returns, so nothing is left running.
    const fs::path sleeper = work / "sleeper.sh";
    std::ofstream(sleeper) << "#!/bin/sh\necho $$ > \"$(dirname \"$0\")/sleeper.pid\"\n"
                              "exec sleep 30 >/dev/null 2>&1\n";
    fs::permissions(sleeper, fs::perms::owner_all);
    Run("PROG MAIN\n  EXEC \"" + sleeper.string() + "\"\n  PRINT after\nEND\n");
    ASSERT_TRUE(WaitLine("exec   " + sleeper.string()));
    const auto pidDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int pid = 0;
    while (pid <= 0 && std::chrono::steady_clock::now() < pidDeadline) {
        std::ifstream(work / "sleeper.pid") >> pid;
        if (pid <= 0) std::this_thread::yield();
    }
    ASSERT_GT(pid, 0);
    const auto t0 = std::chrono::steady_clock::now();
    ScrRequestAbort();
    Join();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
    EXPECT_EQ(ScrEndReason(), SCR_END_ABORT);
    EXPECT_FALSE(Has(Take(), "  after"));
    EXPECT_TRUE(kill(pid, 0) != 0 && errno == ESRCH) << "the child " << pid << " is still there";
    std::error_code ec;
    fs::remove_all(work, ec);
}

}  // namespace
