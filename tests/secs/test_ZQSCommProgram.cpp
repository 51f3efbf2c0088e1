// Tests of the communication API with the controller as the separate program zqsc (open mode 3) on
// shared-memory queues: a session with its terminate handshake, an event the program reports, a
// program that dies (seen at once, with or without callbacks), a program that cannot start or cannot
// open, and repeated sessions that leave no shared section and no child process behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "ZQSComm.h"
#include "ZQWResult.h"
#include "test_ZQSCommKit.h"
#include "test_ZQSContHsmsKit.h"

using commkit::TempDir;

namespace {

constexpr const char* kBase =
    "[ZQS]\nDEVID=1\nINTER0=50\nINTER1=50\nTRCTOUT=0\nQUEMODE=0xC0\nQUESIZE=2048\nQUEREC=32\n";

// zqsc is found in PATH: the build directory of the programs goes first.
class ProgramPath : public ::testing::Environment {
  public:
    void SetUp() override {
        const char* old = std::getenv("PATH");
        saved_ = old != nullptr ? old : "";
        setenv("PATH", (std::string(PELKARA_BINARY_DIR) + "/secs:" + saved_).c_str(), 1);
    }
    void TearDown() override { setenv("PATH", saved_.c_str(), 1); }

  private:
    std::string saved_;
};
const auto* const kPath = ::testing::AddGlobalTestEnvironment(new ProgramPath);

struct Session {
    TempDir dir;
    std::string ini;
    CommControlBlock cb;
    explicit Session(const std::string& keys) {
        ini = dir.File("zqs.ini");
        commkit::WriteFile(ini, kBase + keys);
    }
    int Open(CommCallback recv = nullptr, void* arg = nullptr) {
        return CommOpen(cb, COMM_XMODE_PROGRAM, ini.c_str(), "ZQS", recv, arg, nullptr, nullptr, nullptr,
                        nullptr);
    }
    // Shared sections of this session's queues (their names carry the directory).
    int Sections() const { return commkit::ShmCount(dir.path.substr(dir.path.find_last_of('/') + 1)); }
};

struct Events {
    std::mutex m;
    std::condition_variable cv;
    std::vector<CommCallbackRecord> recs;
    static void Fn(void* a, const CommCallbackRecord* r) {
        auto* e = static_cast<Events*>(a);
        std::lock_guard<std::mutex> lock(e->m);
        e->recs.push_back(*r);
        e->cv.notify_all();
    }
    bool WaitEvent(int event) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::seconds(10), [&] {
            for (const auto& r : recs)
                if (r.event == event) return true;
            return false;
        });
    }
};

// Whether the API reaped the child (looked at without reaping it here).
bool Reaped(pid_t pid) {
    siginfo_t info{};
    return waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0 && errno == ECHILD;
}

// Until done() holds (true) or ms have passed (false); what it waits for has no event of its own, so
// it looks again every 10 ms.
template <typename Fn>
bool WaitUntil(Fn done, int ms) {
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
        if (done()) return true;
        cv.wait_for(lock, std::chrono::milliseconds(10));
        return done();
    });
}

TEST(CommProgram, SessionAndTerminateHandshake) {
    Session s("TRCPOUT=2\n");
    ASSERT_FALSE(CommFindProgram("zqsc").empty());
    ASSERT_EQ(s.Open(), 0);
    const pid_t child = s.cb.child;
    ASSERT_GT(child, 0);
    EXPECT_GT(s.Sections(), 0);
    const std::uint8_t body[2] = {0x01, 0x00};
    EXPECT_EQ(CommSend(s.cb, 0, 1, 0x8101, 0, body, 2, nullptr, nullptr), E_ILSEQ);
    EXPECT_EQ(CommSend(s.cb, 0x0100, 1, 0, 0, nullptr, 0, nullptr, nullptr), E_INVAL);
    EXPECT_GT(CommSendComment(s.cb, 0, "through zqsc", __FILE__, __LINE__), 0);
    EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_NODATA);

    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommClose(s.cb, 0), 0);
    EXPECT_LT(commkit::MsSince(start), 8000);  // not the 10 s that a missing terminate reply costs
    EXPECT_TRUE(Reaped(child));
    EXPECT_EQ(s.Sections(), 0);
    const std::string p = ReadFile(s.dir.File("th0001p.trc"));
    EXPECT_NE(p.find("ContClose Send terminate reply"), std::string::npos);
}

// An event of the controller comes back on the receive queue: a SECS-I controller without SDEVICE
// cannot open its port, reports that and ends; the callback then hears that the controller has ended.
TEST(CommProgram, EventsComeBackOnTheReceiveQueue) {
    Session s("SECSMODE=0x20\n");
    Events ev;
    ASSERT_EQ(s.Open(Events::Fn, &ev), 0);
    ASSERT_TRUE(ev.WaitEvent(CQ_TERMINATE));
    std::lock_guard<std::mutex> lock(ev.m);
    ASSERT_GE(ev.recs.size(), 2u);
    EXPECT_EQ(ev.recs[0].event, 0);
    EXPECT_EQ(ev.recs[0].result, E_INVAL);
    EXPECT_EQ(ev.recs.back().result, E_NODATA);
    EXPECT_EQ(CommClose(s.cb, 0), 0);
}

// A controller program that dies leaves a clear result: the waiting send ends, later calls answer
// that the session has ended, the receive callback hears event 127, and the close does not wait.
TEST(CommProgram, ProgramThatDiesLeavesAClearResult) {
    Session s("T3=30\n");
    Events ev;
    ASSERT_EQ(s.Open(Events::Fn, &ev), 0);
    const pid_t child = s.cb.child;
    ASSERT_GT(child, 0);
    ASSERT_EQ(kill(child, SIGKILL), 0);
    ASSERT_TRUE(ev.WaitEvent(CQ_TERMINATE));
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommSend(s.cb, 0x0200, 1, 0, 0, nullptr, 0, nullptr, nullptr), E_ACCES);
    EXPECT_LT(commkit::MsSince(start), 15000);  // not T3 (30 s)
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(CommClose(s.cb, 0), 0);
    EXPECT_LT(commkit::MsSince(start), 8000);  // not the 10 s of a terminate reply that never comes
    EXPECT_TRUE(Reaped(child));
    EXPECT_EQ(s.Sections(), 0);
}

// A selected session whose program is killed: the death is seen at once, with or without callbacks,
// and without any call of the application: state 0, the child reaped, the shared sections gone, the
// event 127 for a receive callback; then a send ends at once and the receive queue tells the end.
TEST(CommProgram, DeathIsSeenAtOnce) {
    for (bool callbacks : {false, true}) {
        const int port = hsmskit::FreePort();
        Session s("T3=30\nSECSMODE=0x11\nPORT=" + std::to_string(port) + "\n");
        Events ev;
        ASSERT_EQ(callbacks ? s.Open(Events::Fn, &ev) : s.Open(), 0);
        const pid_t child = s.cb.child;
        ASSERT_GT(child, 0);
        hsmskit::Peer peer;
        // zqsc listens soon after its start report.
        ASSERT_TRUE(WaitUntil(
            [&] {
                if (peer.Connect(port)) return true;
                peer.Close();
                return false;
            },
            10000));
        ASSERT_EQ(peer.Select(), 0);
        if (!callbacks) {  // the application polls: the events are already queued
            EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_CONNECT);
            EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_SELECT);
        }
        ASSERT_TRUE(WaitUntil([&] { return CommStatus(s.cb) == 3; }, 10000)) << callbacks;
        ASSERT_GT(s.Sections(), 0);

        // Unseen, the death would wait for the application's next call: the deadlines only allow for
        // a loaded machine.
        ASSERT_EQ(kill(child, SIGKILL), 0);
        EXPECT_TRUE(WaitUntil([&] { return CommStatus(s.cb) == 0; }, 5000)) << callbacks;
        EXPECT_TRUE(WaitUntil([&] { return Reaped(child); }, 5000)) << callbacks;
        EXPECT_TRUE(WaitUntil([&] { return s.Sections() == 0; }, 5000)) << callbacks;
        if (callbacks) EXPECT_TRUE(ev.WaitEvent(CQ_TERMINATE));
        const auto t = std::chrono::steady_clock::now();
        EXPECT_EQ(CommSend(s.cb, 0, 1, 0x8101, 0, nullptr, 0, nullptr, nullptr), E_ACCES) << callbacks;
        EXPECT_LT(commkit::MsSince(t), 5000);  // not T3 (30 s)
        if (!callbacks) {
            EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_NODATA);
            EXPECT_EQ(CommRecv(s.cb, 0, nullptr, nullptr, nullptr, nullptr, 0, nullptr), E_BADF);
        }
        EXPECT_EQ(CommClose(s.cb, 0), 0);
        EXPECT_EQ(s.Sections(), 0);
    }
}

// A controller that cannot open reports its failure to CommOpen, in either controller mode.
TEST(CommProgram, ControllerOpenFailureIsReported) {
    for (int mode : {COMM_XMODE_THREAD, COMM_XMODE_PROGRAM}) {
        Session s(mode == COMM_XMODE_THREAD ? "QUEMODE=0xB0\nTRCTOUT=2\nTRCDIR=/proc/none/x\n"
                                            : "TRCTOUT=2\nTRCDIR=/proc/none/x\n");
        const int rc =
            CommOpen(s.cb, mode, s.ini.c_str(), "ZQS", nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        EXPECT_LT(rc, 0) << mode;
        EXPECT_EQ(s.cb.mark.load(), 0u) << mode;
        EXPECT_EQ(s.Sections(), 0) << mode;
    }
    int status = 0;
    EXPECT_TRUE(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
}

TEST(CommProgram, MissingProgramIsNotFound) {
    Session s("");
    const std::string saved = std::getenv("PATH");
    setenv("PATH", s.dir.path.c_str(), 1);
    EXPECT_EQ(s.Open(), E_NOENT);
    setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(s.cb.mark.load(), 0u);
    EXPECT_EQ(s.Sections(), 0);
}

TEST(CommProgram, RepeatedSessionsLeaveNothingBehind) {
    Session s("");
    for (int i = 0; i < 20; ++i) {
        ASSERT_EQ(s.Open(), 0) << i;
        ASSERT_EQ(CommClose(s.cb, 0), 0) << i;
    }
    EXPECT_EQ(s.Sections(), 0);
    int status = 0;
    EXPECT_TRUE(waitpid(-1, &status, WNOHANG) < 0 && errno == ECHILD);
    EXPECT_EQ(s.dir.List(), std::vector<std::string>{"zqs.ini"});
}

}  // namespace
