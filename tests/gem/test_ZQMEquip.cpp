// The GEM equipment runtime on the example model: the communication and control state machines, the
// standard message table (message in -> reply or decision out, as a table of cases run in order), the
// S6F11 and S5F1 it sends with their display lines, remote commands served by a scenario stand-in,
// timers and the WAIT DELAY retry.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ZQMEquip.h"
#include "ZQSMssg.h"
#include "ZQWResult.h"

namespace {

const std::string kExample = std::string(PELKARA_SOURCE_DIR) + "/examples/gem/model.gem";

struct Sent {
    int sfw;
    std::string body;  // GemItemText of the decoded body
    std::string note;
};

// The simulator's side: records what the equipment sends and shows, and whether a scenario serves.
struct FakeIo {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<Sent> sent;
    std::vector<std::string> lines;
    bool serving = false;

    static int Send(void* arg, int sfw, const std::uint8_t* body, int len, const std::string& note) {
        auto* io = static_cast<FakeIo*>(arg);
        GemItem it;
        std::string why;
        EXPECT_TRUE(GemItemDecode(body, len, it, why)) << why;
        std::lock_guard<std::mutex> lk(io->mu);
        io->sent.push_back({sfw, GemItemText(it), note});
        io->cv.notify_all();
        return 0;
    }
    static void Line(void* arg, const std::string& text) {
        auto* io = static_cast<FakeIo*>(arg);
        std::lock_guard<std::mutex> lk(io->mu);
        io->lines.push_back(text);
    }
    static bool Serving(void* arg) { return static_cast<FakeIo*>(arg)->serving; }

    std::vector<Sent> Take() {
        std::lock_guard<std::mutex> lk(mu);
        std::vector<Sent> s;
        s.swap(sent);
        return s;
    }
    // Waits until `n` messages were sent (deadline 5 s).
    bool WaitSent(std::size_t n) {
        std::unique_lock<std::mutex> lk(mu);
        return cv.wait_for(lk, std::chrono::seconds(5), [&] { return sent.size() >= n; });
    }
};

class GemEquipTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::vector<GemNote> notes;
        ASSERT_EQ(GemModelLoadFile(kExample, model_, notes), 0);
        ASSERT_TRUE(notes.empty());
        GemEquipIo io;
        io.arg = &io_;
        io.send = FakeIo::Send;
        io.line = FakeIo::Line;
        io.serving = FakeIo::Serving;
        g_ = GemEquipOpen(model_, io);
        ASSERT_NE(g_, nullptr);
    }
    void TearDown() override { GemEquipClose(g_); }

    // Answers one primary (body: a value, or none for a header-only message) and lets the reply go.
    // The reply as text, or "D<decision>".
    std::string Answer(int s, int f, const GemItem* body) {
        std::vector<std::uint8_t> in, reply;
        if (body) GemItemEncode(*body, in);
        const int rc = GemEquipAnswer(g_, MssgSF(s, f), in.data(), int(in.size()), reply);
        if (rc != GEM_REPLY_PASS) GemEquipReplied(g_);
        if (rc < 0) return "D" + std::to_string(rc);
        GemItem out;
        std::string why;
        if (!GemItemDecode(reply.data(), rc, out, why)) return "bad reply: " + why;
        return GemItemText(out, true);
    }
    std::string Answer(int s, int f, const GemItem& body) { return Answer(s, f, &body); }

    // Communicating and ON-LINE REMOTE.
    void Online() {
        GemEquipLink(g_, GEM_LINK_UP, 0);
        ASSERT_EQ(Answer(1, 13, GemList()), "[0, [\"PROCTOOL\", \"1.0\"]]");
        ASSERT_EQ(Answer(1, 17, nullptr), "0");
        io_.Take();
    }

    GemModel model_;
    FakeIo io_;
    GemEquip* g_ = nullptr;
};

GemItem U4(std::int64_t v) {
    return GemInt(MSSG_U4, v);
}
GemItem F4(double v) {
    return GemReal(MSSG_F4, v);
}
GemItem L(std::vector<GemItem> c = {}) {
    return GemList(std::move(c));
}
GemItem A(const char* t) {
    return GemText(t);
}

TEST_F(GemEquipTest, CommunicationStateMachine) {
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_WAITCRA);
    // Not communicating: only S1F13 is answered; the rest is aborted.
    EXPECT_EQ(Answer(1, 3, L()), "D-900");
    // The link comes up: the equipment asks with S1F13; a refusal waits, the reply time-out too.
    GemEquipLink(g_, GEM_LINK_UP, 0);
    auto sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sfw, MssgSF(1, 13) | MSSG_SF_WBIT);
    EXPECT_EQ(sent[0].body, "[PROCTOOL, 1.0]");
    GemEquipSecondary(g_, MssgSF(1, 14), nullptr, 0);  // no body: a refusal
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_WAITDELAY);
    // The host's own S1F13 establishes communication from any not-communicating state.
    EXPECT_EQ(Answer(1, 13, L()), "[0, [\"PROCTOOL\", \"1.0\"]]");
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_COMMUNICATING);
    // A lost link goes back to WAIT CRA; the next link sends S1F13 again and COMMACK 0 completes it.
    GemEquipLink(g_, GEM_LINK_DOWN, 0);
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_WAITCRA);
    GemEquipLink(g_, GEM_LINK_UP, 0);
    ASSERT_EQ(io_.Take().size(), 1u);
    GemEquipLink(g_, GEM_LINK_TIMEOUT, MssgSF(1, 13));
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_WAITDELAY);
    GemEquipLink(g_, GEM_LINK_DOWN, 0);
    GemEquipLink(g_, GEM_LINK_UP, 0);
    io_.Take();
    std::vector<std::uint8_t> ack;
    GemItemEncode(L({GemBinary(0), L({A("HOST"), A("1")})}), ack);
    GemEquipSecondary(g_, MssgSF(1, 14), ack.data(), int(ack.size()));
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_COMMUNICATING);
    // Disabled: S1F13 is refused (COMMACK 1), everything else aborted.
    EXPECT_EQ(GemEquipControl(g_, "disable"), 0);
    EXPECT_EQ(Answer(1, 13, L()), "[1, []]");
    EXPECT_EQ(Answer(1, 17, nullptr), "D-900");
    EXPECT_EQ(GemEquipControl(g_, "sideways"), E_INVAL);
}

TEST_F(GemEquipTest, WaitDelayRetriesAfterTheConstant) {
    ASSERT_EQ(GemEquipSet(g_, "EstablishCommunicationsTimeout", "1"), 0);
    GemEquipLink(g_, GEM_LINK_UP, 0);
    ASSERT_TRUE(io_.WaitSent(1));
    GemEquipLink(g_, GEM_LINK_TIMEOUT, MssgSF(1, 13));
    const auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(io_.WaitSent(2));  // the clock thread sends S1F13 again after the delay
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(900));
    EXPECT_EQ(GemEquipCommState(g_), GEM_COMM_WAITCRA);
}

TEST_F(GemEquipTest, ControlStateMachine) {
    GemEquipLink(g_, GEM_LINK_UP, 0);
    ASSERT_EQ(Answer(1, 13, L()), "[0, [\"PROCTOOL\", \"1.0\"]]");
    std::string v;
    struct Step {
        const char* action;  // a primary "S1F17" / "S1F15" / "S1F1", or an operator switch
        const char* reply;   // expected reply ("" for an operator switch)
        int state;           // control state after it
    };
    const Step steps[] = {
        {"S1F1", "D-900", GEM_CONTROL_HOSTOFFLINE},  // off-line: SxF0
        {"S1F17", "0", GEM_CONTROL_REMOTE},          // ONLACK 0, the model's on-line substate
        {"S1F17", "2", GEM_CONTROL_REMOTE},          // already on-line
        {"LOCAL", "", GEM_CONTROL_LOCAL},
        {"S1F1", "[\"PROCTOOL\", \"1.0\"]", GEM_CONTROL_LOCAL},
        {"S1F15", "0", GEM_CONTROL_HOSTOFFLINE},  // OFLACK 0
        {"S1F15", "D-900", GEM_CONTROL_HOSTOFFLINE},
        {"OFFLINE", "", GEM_CONTROL_EQUIPOFFLINE},
        {"S1F17", "1", GEM_CONTROL_EQUIPOFFLINE},   // ONLACK 1: the operator holds it off-line
        {"ONLINE", "", GEM_CONTROL_ATTEMPTONLINE},  // S1F1 sent, waiting for S1F2
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.action);
        const std::string a = s.action;
        if (a[0] == 'S') {
            const int f = std::stoi(a.substr(3));
            EXPECT_EQ(Answer(1, f, nullptr), s.reply);
        } else {
            EXPECT_EQ(GemEquipControl(g_, a), 0);
        }
        EXPECT_EQ(GemEquipControlState(g_), s.state);
        ASSERT_EQ(GemEquipGet(g_, "ControlState", v), 0);
        EXPECT_EQ(v, std::to_string(s.state));
    }
    auto sent = io_.Take();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().sfw, MssgSF(1, 1) | MSSG_SF_WBIT);
    std::vector<std::uint8_t> s1f2;
    GemItemEncode(L({A("H"), A("1")}), s1f2);
    GemEquipSecondary(g_, MssgSF(1, 2), s1f2.data(), int(s1f2.size()));
    EXPECT_EQ(GemEquipControlState(g_), GEM_CONTROL_LOCAL);  // the substate last chosen
    ASSERT_EQ(GemEquipGet(g_, "PreviousControlState", v), 0);
    EXPECT_EQ(v, "2");
}

TEST_F(GemEquipTest, MessageTable) {
    Online();
    struct Case {
        int s, f;
        bool header;  // header only (no body)
        GemItem body;
        const char* reply;
    };
    const GemItem none;
    const Case cases[] = {
        {1, 1, true, none, "[\"PROCTOOL\", \"1.0\"]"},
        {1, 3, false, L({U4(4), U4(10), U4(999)}), "[0, 25, []]"},
        {1, 11, false, L({U4(10), U4(999)}), "[[10, \"ChamberTemperature\", \"degC\"], [999, \"\", \"\"]]"},
        {1, 21, false, L(), "[[201, \"ProcessTime\", \"ms\"], [202, \"RecipeName\", \"\"]]"},
        {1, 23, false, L({U4(21), U4(99)}), "[[21, [201, 202]], [99, []]]"},
        {2, 13, false, L({U4(100), U4(102)}), "[150, 250]"},
        {2, 15, false, L({L({U4(100), F4(200)})}), "0"},
        {2, 13, false, L({U4(100)}), "[200]"},
        {2, 15, false, L({L({U4(999), U4(1)})}), "1"},                       // EAC 1 unknown
        {2, 15, false, L({L({U4(100), F4(1000)})}), "3"},                    // EAC 3 out of range
        {2, 15, false, L({L({U4(101), A("ten")})}), "3"},                    // a text for a number
        {2, 15, false, L({L({U4(100), F4(300)}), L({U4(9), U4(1)})}), "1"},  // all or nothing
        {2, 13, false, L({U4(100)}), "[200]"},
        {2, 29, false, L({U4(101)}), "[[101, \"EstablishCommunicationsTimeout\", 1, 120, 10, \"s\"]]"},
        {2, 31, false, A("2024010203040500"), "0"},
        {2, 31, false, A("20241301000000"), "1"},  // TIACK 1: no such month
        {2, 33, false, L({U4(1), L({L({U4(1), L({U4(4), U4(201)})})})}), "0"},
        {2, 33, false, L({U4(1), L({L({U4(1), L({U4(4)})})})}), "3"},    // RPTID already defined
        {2, 33, false, L({U4(1), L({L({U4(2), L({U4(777)})})})}), "4"},  // unknown VID
        {2, 33, false, L({U4(1), L({L({U4(2)})})}), "2"},                // wrong shape
        {2, 33, false, L({U4(1), L({L({U4(2), L({U4(4)})}), L({U4(2), L({U4(10)})})})}), "3"},  // twice
        {2, 35, false, L({U4(1), L({L({U4(21), L({U4(1)})})})}), "0"},
        {2, 35, false, L({U4(1), L({L({U4(21), L({U4(1)})})})}), "3"},  // already linked
        {2, 35, false, L({U4(1), L({L({U4(99), L({U4(1)})})})}), "4"},  // unknown CEID
        {2, 35, false, L({U4(1), L({L({U4(20), L({U4(7)})})})}), "5"},  // unknown RPTID
        {2, 37, false, L({GemBool(true), L({U4(21)})}), "0"},
        {2, 37, false, L({GemBool(true), L({U4(99)})}), "1"},
        {6, 19, false, U4(1), "[0, 0]"},
        {6, 19, false, U4(5), "[]"},
        {6, 15, false, U4(21), "[1, 21, [[1, [0, 0]]]]"},
        {2, 41, false, L({A("FLY"), L()}), "[1, []]"},
        {2, 41, false, L({A("START"), L({L({A("RECIPE"), U4(5)})})}), "[3, [[\"RECIPE\", 3]]]"},
        {2, 41, false, L({A("START"), L({L({A("SPEED"), A("x")})})}), "[3, [[\"SPEED\", 1]]]"},
        {2, 15, false, L({L({U4(101), GemReal(MSSG_F8, 1e300)})}), "3"},  // no integer holds it
        {2, 41, false, L({A("START"), L()}), "[2, []]"},                  // no scenario serves it
        {5, 3, false, L({GemBinary(0x80), U4(1)}), "0"},
        {5, 3, false, L({GemBinary(0x80), U4(9)}), "1"},
        {5, 5, false, L(), "[[4, 1, \"Chamber over temperature\"]]"},
        {5, 7, true, none, "[[4, 1, \"Chamber over temperature\"]]"},
        {10, 3, false, L({GemBinary(1), A("hello")}), "0"},
        {10, 5, false, L({GemBinary(1), L({A("a"), A("b")})}), "0"},
        // Bad shapes: S9F7.
        {1, 1, false, L(), "D-907"},
        {1, 3, false, A("x"), "D-907"},
        {2, 15, false, L({U4(100)}), "D-907"},
        {2, 33, false, U4(1), "D-907"},
        {2, 37, false, L({A("yes")}), "D-907"},
        {2, 41, false, U4(1), "D-907"},
        {2, 41, false, L({A("START"), L({A("RECIPE")})}), "D-907"},
        {5, 3, false, L({U4(1)}), "D-907"},
        {6, 15, false, L(), "D-907"},
        {10, 3, false, L(), "D-907"},
    };
    int i = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE("case " + std::to_string(i++) + ": S" + std::to_string(c.s) + "F" + std::to_string(c.f));
        EXPECT_EQ(Answer(c.s, c.f, c.header ? nullptr : &c.body), c.reply);
    }
    // A primary the model does not know is the definitions' to answer.
    std::vector<std::uint8_t> reply;
    EXPECT_EQ(GemEquipAnswer(g_, MssgSF(7, 1), nullptr, 0, reply), GEM_REPLY_PASS);
    // Terminal texts reach the operator.
    std::lock_guard<std::mutex> lk(io_.mu);
    EXPECT_NE(std::find(io_.lines.begin(), io_.lines.end(), "GEM terminal 1: hello"), io_.lines.end());
    EXPECT_NE(std::find(io_.lines.begin(), io_.lines.end(), "GEM terminal 1: b"), io_.lines.end());
}

TEST_F(GemEquipTest, EventReportsAndAlarmsAreSentAfterTheReply) {
    Online();
    ASSERT_EQ(Answer(2, 33, L({U4(1), L({L({U4(1), L({U4(4), U4(201)})})})})), "0");
    ASSERT_EQ(Answer(2, 35, L({U4(1), L({L({U4(21), L({U4(1)})})})})), "0");
    ASSERT_EQ(Answer(2, 37, L({GemBool(true), L()})), "0");
    ASSERT_EQ(GemEquipSet(g_, "ProcessTime", "2013"), 0);
    ASSERT_EQ(GemEquipRaise(g_, "ProcessCompleted"), 0);
    auto sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].sfw, MssgSF(6, 11) | MSSG_SF_WBIT);
    EXPECT_EQ(sent[0].body, "[1, 21, [[1, [0, 2013]]]]");
    EXPECT_EQ(sent[0].note, "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=2013]");
    EXPECT_EQ(GemEquipRaise(g_, "21"), 0);  // by id; DATAID counts up
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].body, "[2, 21, [[1, [0, 2013]]]]");
    EXPECT_EQ(GemEquipRaise(g_, "NoSuchEvent"), E_NOENT);

    // Alarm: S5F1 only when enabled, ALCD bit 0x80 when set, and its set/clear events.
    ASSERT_EQ(GemEquipAlarm(g_, "OverTemperature", true), 0);
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);  // CE 31 only: the alarm is not enabled
    EXPECT_EQ(sent[0].note, "CE 31 OverTemperatureSet: no reports");
    std::string v;
    ASSERT_EQ(GemEquipGet(g_, "AlarmsSet", v), 0);
    EXPECT_EQ(v, "[1]");
    ASSERT_EQ(Answer(5, 3, L({GemBinary(0x80), U4(1)})), "0");
    ASSERT_EQ(GemEquipAlarm(g_, "1", false), 0);
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].sfw, MssgSF(5, 1) | MSSG_SF_WBIT);
    EXPECT_EQ(sent[0].body, "[4, 1, Chamber over temperature]");
    EXPECT_EQ(sent[0].note, "ALARM 1 OverTemperature CLEARED (ALCD 0x04): Chamber over temperature");
    EXPECT_EQ(sent[1].note, "CE 32 OverTemperatureCleared: no reports");
    ASSERT_EQ(GemEquipAlarm(g_, "1", true), 0);
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].body, "[132, 1, Chamber over temperature]");

    // Going on-line again raises ControlStateRemote after the S1F18; off-line nothing is sent.
    ASSERT_EQ(Answer(1, 15, nullptr), "0");
    io_.Take();
    std::vector<std::uint8_t> reply;
    ASSERT_GT(GemEquipAnswer(g_, MssgSF(1, 17), nullptr, 0, reply), 0);
    EXPECT_TRUE(io_.Take().empty());  // held until the reply went out
    GemEquipReplied(g_);
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].note, "CE 12 ControlStateRemote: no reports");
    ASSERT_EQ(GemEquipControl(g_, "OFFLINE"), 0);
    sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);  // EquipmentOffLine, raised on the way out
    EXPECT_EQ(sent[0].note, "CE 10 EquipmentOffLine: no reports");
    ASSERT_EQ(GemEquipRaise(g_, "ProcessCompleted"), 0);
    EXPECT_TRUE(io_.Take().empty());
}

TEST_F(GemEquipTest, RemoteCommandsAreDecidedByTheScenario) {
    Online();
    io_.serving = true;
    // The scenario stand-in: serves one command, checks its parameters, answers HCACK 4.
    std::thread server([&] {
        GemWork w;
        ASSERT_EQ(GemEquipTakeWork(g_, w, 5000), 1);
        EXPECT_TRUE(w.command);
        EXPECT_EQ(w.function, "RCMD_START");
        ASSERT_EQ(w.values.size(), 1u);
        EXPECT_EQ(w.names[0], "RECIPE");
        EXPECT_EQ(w.values[0], "R1");
        EXPECT_EQ(GemEquipRaise(g_, "ProcessStarted"), 0);  // held until the S2F42 went out
        GemEquipAck(g_, GEM_HCACK_LATER);
        GemEquipWorkDone(g_);
    });
    ASSERT_EQ(Answer(2, 33, L({U4(1), L({L({U4(2), L({U4(202)})})})})), "0");
    ASSERT_EQ(Answer(2, 35, L({U4(1), L({L({U4(20), L({U4(2)})})})})), "0");
    ASSERT_EQ(Answer(2, 37, L({GemBool(true), L({U4(20)})})), "0");
    ASSERT_EQ(GemEquipSet(g_, "RecipeName", "R1"), 0);
    std::vector<std::uint8_t> in, reply;
    GemItemEncode(L({A("start"), L({L({A("RECIPE"), A("R1")})})}), in);
    const int rc = GemEquipAnswer(g_, MssgSF(2, 41), in.data(), int(in.size()), reply);
    server.join();
    ASSERT_GT(rc, 0);
    GemItem out;
    std::string why;
    ASSERT_TRUE(GemItemDecode(reply.data(), rc, out, why));
    EXPECT_EQ(GemItemText(out), "[4, []]");
    EXPECT_TRUE(io_.Take().empty());
    GemEquipReplied(g_);
    auto sent = io_.Take();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].note, "CE 20 ProcessStarted: RPT 2 [RecipeName=R1]");

    // ON-LINE LOCAL refuses remote commands: HCACK 2.
    ASSERT_EQ(GemEquipControl(g_, "LOCAL"), 0);
    EXPECT_EQ(Answer(2, 41, L({A("STOP"), L()})), "[2, []]");
}

TEST_F(GemEquipTest, TimersFallDueInOrder) {
    ASSERT_EQ(GemEquipAfter(g_, 60, "Second"), 0);
    ASSERT_EQ(GemEquipAfter(g_, 20, "First"), 0);
    ASSERT_EQ(GemEquipAfter(g_, 40, "Gone"), 0);
    EXPECT_EQ(GemEquipCancel(g_, "gone"), 1);
    GemWork w;
    ASSERT_EQ(GemEquipTakeWork(g_, w, 5000), 1);
    EXPECT_FALSE(w.command);
    EXPECT_EQ(w.function, "First");
    GemEquipWorkDone(g_);
    ASSERT_EQ(GemEquipTakeWork(g_, w, 5000), 1);
    EXPECT_EQ(w.function, "Second");
    GemEquipWorkDone(g_);
    EXPECT_EQ(GemEquipTakeWork(g_, w, 10), 0);
}

TEST_F(GemEquipTest, OperatorSetsAndReadsValues) {
    std::string why, v;
    struct Case {
        const char* var;
        const char* text;
        int rc;
        const char* value;
    };
    const Case cases[] = {
        {"ChamberTemperature", "87.5", 0, "87.5"},
        {"10", "90", 0, "90"},
        {"TemperatureSetpoint", "401", E_2BIG, "150"},
        {"TemperatureSetpoint", "hot", E_INVAL, "150"},
        {"ProcessState", "1", 0, "1"},
        {"ProcessState", "300", E_INVAL, "1"},
        {"RecipeName", "Etch 5", 0, "Etch 5"},
        {"Nothing", "1", E_NOENT, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.var) + "=" + c.text);
        EXPECT_EQ(GemEquipSet(g_, c.var, c.text, &why), c.rc) << why;
        if (c.rc != E_NOENT) {
            ASSERT_EQ(GemEquipGet(g_, c.var, v), 0);
            EXPECT_EQ(v, c.value);
        }
    }
    ASSERT_EQ(GemEquipGet(g_, "Clock", v), 0);
    EXPECT_EQ(v.size(), 16u);
    const auto state = GemEquipStateLines(g_);
    ASSERT_GE(state.size(), 2u);
    EXPECT_NE(state[1].find("control HOST OFF-LINE"), std::string::npos) << state[1];
    const auto vars = GemEquipVarLines(g_);
    EXPECT_EQ(vars.size(), model_.vars.size());
}

}  // namespace
