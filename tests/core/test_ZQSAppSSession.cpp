// Simulator session without a peer: the start's step codes and their console texts, start and stop
// lines, the information record and its item table, the stop while a stop runs, the automatic
// connect thread, the receive handler's reply decision and the build failure of an unknown name.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "../TestPort.h"
#include "CoreTestKit.h"
#include "ZQSAppS.h"

namespace fs = std::filesystem;

namespace {

std::mutex gMutex;
std::condition_variable gLineCv;
std::vector<std::string> gLines;

void Collect(int, const char* line) {
    std::lock_guard<std::mutex> lk(gMutex);
    std::string s = line;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    gLines.push_back(s);
    gLineCv.notify_all();
}

// The extended trace lines go with the display lines.
void CollectExTrace(int, const char* line) {
    Collect(0, line);
}

// Waits until a line holding `part` has been shown (the lines stay for Take).
bool WaitLine(const std::string& part, int ms = 15000) {
    std::unique_lock<std::mutex> lk(gMutex);
    return gLineCv.wait_for(lk, std::chrono::milliseconds(ms), [&] {
        for (const std::string& l : gLines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    });
}

std::vector<std::string> Take() {
    EXPECT_EQ(SimDisplayFlush(5000), 0);
    std::lock_guard<std::mutex> lk(gMutex);
    std::vector<std::string> out;
    out.swap(gLines);
    return out;
}

bool Has(const std::vector<std::string>& lines, const std::string& part) {
    for (const std::string& l : lines)
        if (l.find(part) != std::string::npos) return true;
    return false;
}

const char* const kSml = R"(S1F1 W
S1F2 E
<L[2]
  <A[0..20] MDLN "PELKARA">
  <A[0..20] SOFTREV "1.0">
>
S1F2 H
<L[0]
>
S2F41 W H
<L[2]
  <A[1..20] RCMD "START">
  <L[0..N] PARAMS
    <L[2]
      <A[1..20] CPNAME "LOT">
      <A[0..40] CPVAL "LOT001">
    >
  >
>
S2F42 E
<L[2]
  <B[1] HCACK 0>
  <L[0]
  >
>
S6F11 W E
<U4[1] CEID 100>
S6F13 W H
<L[3]
  <A[8] @TIME "YYYYMMDD">
  <B[0..100] @FILEDATA "data.bin">
  <U2[0..4] VALS 1,2>
>
)";

class Session : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        dir_ = fs::temp_directory_path() / ("pelkara_core_" + std::to_string(getpid()));
        fs::create_directories(dir_);
        port_ = FreePort();
        std::ofstream ini(dir_ / "sim.ini");
        ini << "[DEFAULT]\nDEVID = 1\nT3 = 2\nT5 = 1\nT6 = 2\nT7 = 5\nINTER0 = 20\nINTER1 = 50\nTRCTOUT = 0\n"
            << "TRCDIR = " << dir_.string() << "\nQUEDIR = " << dir_.string() << "\n"
            << "[SECSCOMMON]\nHOST = 127.0.0.1\nPORT = " << port_ << "\n"
            << "[HOST]\nSECSMODE = 0x41\n[EQUIP]\nSECSMODE = 0x15\n";
        std::ofstream(dir_ / "sim.sml") << kSml;
        std::ofstream(dir_ / "data.bin", std::ios::binary) << "0123456789";
    }
    static void TearDownTestSuite() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    void SetUp() override { Take(); }
    void TearDown() override {
        SimStop(SIM_STOP_QUIET, nullptr);
        EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
        SimSetScenarioHooks({});
        SimSetExTrace(0, 0, nullptr);  // the switch survives a restart
        Take();
    }

    static std::string Ini() { return (dir_ / "sim.ini").string(); }

    int Start(int options, const char* section, const char* sml = "sim.sml", const char* ssl = "",
              ZQSSInfo* info = nullptr, SimReceiveFn receive = nullptr, int* step = nullptr) {
        int st = -100;
        int rc = ZQSProc(options, &st, Ini().c_str(), sml, ssl, section, 0, info, Collect, nullptr, receive);
        if (step) *step = st;
        return rc;
    }

    static fs::path dir_;
    static int port_;
};
fs::path Session::dir_;
int Session::port_ = 0;

TEST_F(Session, StepTexts) {
    struct Case {
        int step, result;
        const char* text;
    } cases[] = {
        {1, -9, "ERROR : SECS Communication initialize error (-9)"},
        {2, -2, "ERROR : SECS Message initialize error (-2)"},
        {3, -1, "ERROR : Unmatch Host/Equip type"},
        {4, -12, "ERROR : Simulator information table assign error (-12)"},
        {5, -2, "ERROR : Script file access error (-2)"},
        {6, -6, "ERROR : Message table create  error (-6)"},
        {7, -7, "ERROR : Message item table create  error (-7)"},
        {8, -8, "ERROR : Scenario script table create error (-8)"},
        {9, -2, "ERROR : ZQSProc error (-2,9)"},
        {11, -1, "ERROR : ZQSProc error (-1,11)"},
        {12, -12, "ERROR : Memory allocation error (-12)"},
        {14, -2, "ERROR : .ini file not found (-2)"},
    };
    for (const Case& c : cases) EXPECT_EQ(SimStepText(c.step, c.result), c.text);
}

TEST_F(Session, FailedStartsReportTheirStep) {
    struct Case {
        const char* what;
        int options;
        const char* ini;  // null: the fixture's
        const char* section;
        const char* sml;
        const char* ssl;
        int rc, step;
    } cases[] = {
        {"missing ini file", SIM_OPT_HOST | SIM_OPT_CONSOLE, "/nonexistent/x.ini", "HOST", "sim.sml", "", -2,
         14},
        {"host start on an equipment section", SIM_OPT_HOST | SIM_OPT_CONSOLE, nullptr, "EQUIP", "sim.sml",
         "", -1, 3},
        {"equipment start on a host section", SIM_OPT_CONSOLE, nullptr, "HOST", "sim.sml", "", -1, 3},
        {"definition file missing", SIM_OPT_HOST | SIM_OPT_CONSOLE, nullptr, "HOST", "none.sml", "", -2, 2},
        {"scenario file missing", SIM_OPT_HOST | SIM_OPT_CONSOLE, nullptr, "HOST", "sim.sml", "none.ssl", -2,
         5},
    };
    for (const Case& c : cases) {
        int step = -100;
        const std::string ini = c.ini ? c.ini : Ini();
        const int rc = ZQSProc(c.options, &step, ini.c_str(), c.sml, c.ssl, c.section, 0, nullptr, Collect,
                               nullptr, nullptr);
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(step, c.step) << c.what;
        EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED) << c.what;
        // A failed start shows neither the start nor the stop line (the stop is quiet).
        auto lines = Take();
        EXPECT_FALSE(Has(lines, "Pelkara SECS Simulator")) << c.what;
    }
}

TEST_F(Session, StartStopAndInformationRecord) {
    ZQSSInfo info;
    int step = -100;
    // No section name on a host: section "HOST"; an empty scenario path starts without a scenario.
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_DIRCHECK, nullptr, "sim.sml", "", &info, nullptr, &step), 0);
    EXPECT_EQ(step, 0);
    EXPECT_EQ(SimStatus(), SIM_RUNNING);
    ZQSSCAcb* ca;
    SimAreas(&ca, nullptr);
    EXPECT_STREQ(ca->section, "HOST");
    auto lines = Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].rfind("Pelkara SECS Simulator Started [Ver.23.063(64bit) DATE:231101] .. [", 0), 0u)
        << lines[0];

    EXPECT_EQ(info.mode, SIM_MODE_HSMS | SIM_MODE_ACTIVE);
    EXPECT_STREQ(info.type, "HOST:HSMS-SS");
    EXPECT_EQ(std::string(info.conn), "127.0.0.1:" + std::to_string(port_));
    ASSERT_EQ(info.sectCount, 4);
    EXPECT_STREQ(info.sections[0].data(), "DEFAULT");
    EXPECT_STREQ(info.sections[1].data(), "SECSCOMMON");
    EXPECT_STREQ(info.sections[2].data(), "HOST");
    EXPECT_STREQ(info.sections[3].data(), "EQUIP");
    EXPECT_EQ(info.progCount, 0);
    ASSERT_EQ(info.mssgCount, 7);
    EXPECT_STREQ(info.messages[0].data(), "S1F1");
    EXPECT_EQ(info.mcodes[0], 0x8101);
    EXPECT_EQ(info.mflags[0], MD_ATTR_W | MD_ATTR_H | MD_ATTR_E);  // no letters: both sides
    EXPECT_EQ(info.mcodes[3], 0x8229);
    EXPECT_EQ(info.mflags[3], MD_ATTR_W | MD_ATTR_H);
    EXPECT_EQ(info.bufSize, 65536);
    EXPECT_EQ(int(info.mbuf.size()), 65536);

    // A second start while running is refused.
    int step2 = -100;
    EXPECT_EQ(Start(SIM_OPT_HOST, "HOST", "sim.sml", "", nullptr, nullptr, &step2), -1);
    EXPECT_EQ(step2, SIM_STEP_BUSY);

    ASSERT_EQ(SimStop(0, &info), 0);
    EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    lines = Take();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "Pelkara SECS Simulator Stopped");
    EXPECT_EQ(info.mssgCount, 0);  // the stop clears the record
    EXPECT_TRUE(info.items.empty());
    EXPECT_EQ(SimStop(0, nullptr), -1);  // nothing left to stop
}

std::mutex gGateMutex;
std::condition_variable gGate;
bool gOpen = false;
std::atomic<int> gAborts{0};

int BlockingAbort() {
    ++gAborts;
    std::unique_lock<std::mutex> lk(gGateMutex);
    gGate.wait(lk, [] { return gOpen; });
    return 0;
}

TEST_F(Session, StartWhileTheStopRunsIsRefused) {
    {
        std::lock_guard<std::mutex> lk(gGateMutex);
        gOpen = false;
    }
    gAborts = 0;
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST"), 0);
    SimScenarioHooks hooks;
    hooks.requestAbort = BlockingAbort;
    SimSetScenarioHooks(hooks);
    ASSERT_EQ(SimStop(0, nullptr), 0);
    int step = -100;
    EXPECT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST", "sim.sml", "", nullptr, nullptr, &step), -1);
    EXPECT_EQ(step, SIM_STEP_BUSY);
    EXPECT_EQ(SimStatus(), SIM_STOPPING);
    {
        std::lock_guard<std::mutex> lk(gGateMutex);
        gOpen = true;
    }
    gGate.notify_all();
    EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    EXPECT_EQ(gAborts.load(), 1);
    // Now the start proceeds.
    EXPECT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST"), 0);
}

TEST_F(Session, AutomaticConnectThreadOnlyForActiveHsms) {
    ZQSSCAcb* ca;
    SimAreas(&ca, nullptr);
    ASSERT_EQ(Start(SIM_OPT_AUTOCONNECT | SIM_OPT_CONSOLE, "EQUIP"), 0);
    EXPECT_FALSE(ca->connectThread.running);
    SimStop(SIM_STOP_QUIET, nullptr);
    ASSERT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);

    // Active host: the thread runs (nobody listens, so it keeps asking) and the stop ends it promptly.
    // Its first connect request shows as a CONNECT line of the extended trace.
    SimSetExTrace(1, SIM_XT_CONTROL, CollectExTrace);
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_AUTOCONNECT | SIM_OPT_CONSOLE, "HOST"), 0);
    EXPECT_TRUE(ca->connectThread.running);
    EXPECT_TRUE(WaitLine("CONNECT    [127.0.0.1", 10000)) << "no connect request";
    const auto t0 = std::chrono::steady_clock::now();
    SimStop(SIM_STOP_QUIET, nullptr);
    ASSERT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(8));
    EXPECT_FALSE(ca->connectThread.running);
}

TEST_F(Session, ItemTable) {
    ZQSSInfo info;
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST", "sim.sml", "", &info), 0);
    int row = -1;
    const int m = SimFindItem(&info, "s2f41", "rcmd", &row);
    ASSERT_EQ(m, 3);
    EXPECT_EQ(row, 1);
    EXPECT_EQ(SimFindItem(&info, "S9F99", "X", &row), -2);
    EXPECT_EQ(SimFindItem(&info, "S2F41", "NOPE", &row), -3);

    // Two definitions of one name (one per side) each have their own rows.
    ASSERT_STREQ(info.messages[1].data(), "S1F2");
    ASSERT_STREQ(info.messages[2].data(), "S1F2");
    EXPECT_EQ(info.mrows[1], 3);  // L[2] MDLN SOFTREV
    EXPECT_EQ(info.mrows[2], 1);  // L[0]
    EXPECT_EQ(info.items[std::size_t(info.mfirst[2])].count, 0);
    ASSERT_EQ(SimResetItems(&info, 2), 0);
    EXPECT_EQ(info.mrows[2], 1);

    // Default rows: L[2] <A RCMD "START"> <L PARAMS (1) <L[2] <A CPNAME> <A CPVAL>>>.
    const ZQSSItem* r = &info.items[std::size_t(info.mfirst[3])];
    ASSERT_EQ(info.mrows[3], 6);
    EXPECT_EQ(r[1].level, 1);
    EXPECT_STREQ(reinterpret_cast<const char*>(r[1].value.data()), "START");
    EXPECT_STREQ(r[2].name, "PARAMS");
    EXPECT_EQ(r[2].count, 1);

    int len = SimBuildItems(&info, "S2F41");
    const std::vector<std::uint8_t> expect = {0x01, 0x02, 0x41, 0x05, 'S',  'T',  'A', 'R', 'T',
                                              0x01, 0x01, 0x01, 0x02, 0x41, 0x03, 'L', 'O', 'T',
                                              0x41, 0x06, 'L',  'O',  'T',  '0',  '0', '1'};
    ASSERT_EQ(len, int(expect.size()));
    EXPECT_EQ(std::vector<std::uint8_t>(info.mbuf.begin(), info.mbuf.begin() + len), expect);

    // A value, then two parameter lists: the rows are rebuilt and RCMD keeps its value.
    ASSERT_EQ(SimSetItemValue(&info, m, 1, 4, "STOP", -1), 0);
    ASSERT_EQ(SimSetItemValue(&info, m, 2, 2, nullptr, 0), 0);
    ASSERT_EQ(info.mrows[3], 9);
    r = &info.items[std::size_t(info.mfirst[3])];
    EXPECT_STREQ(reinterpret_cast<const char*>(r[1].value.data()), "STOP");
    EXPECT_EQ(r[2].count, 2);
    len = SimBuildItems(&info, m);
    ASSERT_GT(len, 0);
    EXPECT_EQ(info.mbuf[4], 'S');
    EXPECT_EQ(info.mbuf[5], 'T');
    EXPECT_EQ(info.mbuf[8], 0x01);  // PARAMS
    EXPECT_EQ(info.mbuf[9], 0x02);

    // The rows of later messages moved with the change.
    EXPECT_EQ(info.mfirst[4], info.mfirst[3] + 9);
    ASSERT_EQ(SimResetItems(&info, m), 0);
    EXPECT_EQ(info.mrows[3], 6);

    // A numeric value is held within its bounds; the file item reads data.bin; @TIME is filled.
    const int m13 = SimFindItem(&info, "S6F13", "VALS", &row);
    ASSERT_GE(m13, 0);
    const std::uint16_t vals[6] = {7, 8, 9, 10, 11, 12};
    ASSERT_EQ(SimSetItemValue(&info, m13, row, 6, vals, sizeof vals), 0);
    EXPECT_EQ(info.items[std::size_t(info.mfirst[m13] + row)].count, 4);
    len = SimBuildItems(&info, m13);
    ASSERT_EQ(len, 2 + 10 + 12 + 10);
    EXPECT_EQ(info.mbuf[2], 0x41);
    EXPECT_EQ(info.mbuf[3], 8);
    const std::string date(reinterpret_cast<const char*>(&info.mbuf[4]), 8);
    EXPECT_EQ(date.find_first_not_of("0123456789"), std::string::npos) << date;
    EXPECT_EQ(info.mbuf[12], 0x21);
    EXPECT_EQ(info.mbuf[13], 10);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(&info.mbuf[14]), 10), "0123456789");
    EXPECT_EQ(info.mbuf[24], 0xA9);  // U2
    EXPECT_EQ(info.mbuf[25], 8);
}

TEST(SessionText, TimeTemplate) {
    const TimeParts t{2024, 3, 5, 9, 7, 2};
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"YYYYMMDD", "20240305"},
        {"YY/MM/DD hh:mm:ss", "24/03/05 09:07:02"},
        {"hh:mm", "09:07"},
        {"xYYYYy", "x2024y"},
        {"abcdefghijklmnopqrstuvwxyz0123456789", "abcdefghijklmnopqrstuvwxyz01234"},
    };
    for (const Case& c : cases) EXPECT_EQ(SimTimeText(c.in, t), c.out) << c.in;
}

std::mutex gReplyMutex;
std::vector<ZQSSCBReply> gReplies;
int gDecision = SIM_REPLY_NONE;

int OnReceive(ZQSSCBReply* r) {
    std::lock_guard<std::mutex> lk(gReplyMutex);
    gReplies.push_back(*r);
    return gDecision;
}

using corekit::Received;

TEST_F(Session, ReplyDecisionOfTheReceiveHandler) {
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_DIRCHECK, "HOST", "sim.sml", "", nullptr, OnReceive), 0);
    Take();

    // S1F1 with W-bit: the front end is asked; auto reply off leaves "reply to send" empty.
    CommCallbackRecord rec = Received(0x0101, 0x00010005, nullptr, 0, true);
    SimReceiveHandler(nullptr, &rec);
    ASSERT_EQ(gReplies.size(), 1u);
    EXPECT_EQ(gReplies[0].rcode, 0x0101);
    EXPECT_STREQ(gReplies[0].rname, "S1F1");
    EXPECT_STREQ(gReplies[0].sname, "S1F2");
    EXPECT_STREQ(gReplies[0].reply, "");
    EXPECT_EQ(gReplies[0].header.stream, 1);
    EXPECT_EQ(gReplies[0].header.function, 2);
    EXPECT_EQ(gReplies[0].bodySize, 65536 + 8);
    SimMessageRef last = SimLastPrimary();
    EXPECT_EQ(last.sf, 0x0101);
    EXPECT_EQ(last.sysbytes, 0x00010005u);
    auto lines = Take();
    ASSERT_EQ(lines.size(), 1u);  // -1000: nothing sent
    EXPECT_NE(lines[0].find("RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:0x0001.0005 : S1F1"),
              std::string::npos)
        << lines[0];

    // Auto reply on: the reply to send is filled. An unknown stream gives S9F3 as suggestion.
    SimSetOptions(SIM_OPT_DIRCHECK | SIM_OPT_AUTOREPLY);
    rec = Received(0x6301, 7, nullptr, 0, true);
    SimReceiveHandler(nullptr, &rec);
    ASSERT_EQ(gReplies.size(), 2u);
    EXPECT_STREQ(gReplies[1].sname, "S9F3");
    EXPECT_STREQ(gReplies[1].reply, "S9F3");
    EXPECT_EQ(gReplies[1].header.stream, 9);
    EXPECT_EQ(gReplies[1].header.function, 3);
    // Why it was not identified: one line after the reply's own, also without verbose mode.
    {
        const auto l = Take();
        ASSERT_FALSE(l.empty());
        EXPECT_NE(l.back().find("Not identified S99F1: S99F1 is not defined"), std::string::npos) << l.back();
    }

    // No W-bit, or a secondary: shown, never answered.
    rec = Received(0x0101, 8, nullptr, 0, false);
    SimReceiveHandler(nullptr, &rec);
    rec = Received(0x0102, 9, nullptr, 0, false);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_EQ(gReplies.size(), 2u);
    EXPECT_EQ(SimLastPrimary().sysbytes, 8u);  // a secondary does not replace the last primary

    // A reply longer than the buffer is refused.
    gDecision = 70000;
    rec = Received(0x0101, 10, nullptr, 0, true);
    Take();
    SimReceiveHandler(nullptr, &rec);
    lines = Take();
    EXPECT_TRUE(Has(lines, "Auto reply message creation error (-7)"));

    // An answer the library cannot send (not selected) is reported with a SEND error line.
    gDecision = 0;
    SimReceiveHandler(nullptr, &rec);
    lines = Take();
    EXPECT_TRUE(Has(lines, "Auto reply message sending error ("));
    EXPECT_TRUE(Has(lines, "SEND    : ERROR  ["));
    gDecision = SIM_REPLY_NONE;
    gReplies.clear();

    // Status events are CONTROL lines; a -999 outside HSMS-GS shows 0xffff.
    CommCallbackRecord ev{};
    ev.kind = COMM_CB_RECV;
    ev.event = 92;
    ev.devid = 1;
    SimReceiveHandler(nullptr, &ev);
    ev.event = 99;
    SimReceiveHandler(nullptr, &ev);
    lines = Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("CONTROL : STATUS: 992 : Selected   (0x0001)"), std::string::npos) << lines[0];
    EXPECT_NE(lines[1].find("CONTROL : STATUS: 999 : Not connected"), std::string::npos) << lines[1];
}

TEST_F(Session, ConsoleModeRepliesOnlyAutomatically) {
    ASSERT_EQ(
        Start(SIM_OPT_HOST | SIM_OPT_CONSOLE | SIM_OPT_DIRCHECK, "HOST", "sim.sml", "", nullptr, OnReceive),
        0);
    Take();
    CommCallbackRecord rec = Received(0x0101, 3, nullptr, 0, true);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_TRUE(gReplies.empty());
    auto lines = Take();
    EXPECT_EQ(lines.size(), 1u);  // auto reply off: nothing is sent

    SimSetOptions(SIM_OPT_DIRCHECK | SIM_OPT_AUTOREPLY);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_TRUE(gReplies.empty());
    lines = Take();
    EXPECT_TRUE(Has(lines, "Auto reply message sending error ("));  // S1F2 attempted, not selected
}

TEST_F(Session, UnknownMessageNameIsABuildFailure) {
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST"), 0);
    Take();
    MessageHeader hd;
    EXPECT_EQ(SimSendMessage(0, 0x0101, &hd, nullptr, nullptr, -1, "S1F99"), 2);
    EXPECT_EQ(SimSendMessage(SIM_SEND_PREPARE, 0x0101, &hd, nullptr, nullptr, -1, "S1F99"), -2);
    // Prepare only on a link that is not selected: the header is made for a communication test.
    std::vector<std::uint8_t> buf(static_cast<std::size_t>(SimBufferSize()));
    EXPECT_EQ(SimSendMessage(SIM_SEND_PREPARE, 0x0229, &hd, nullptr, buf.data(), -1, "S2F41"), 26);
    EXPECT_EQ(hd.devid, 1);
    EXPECT_EQ(hd.stream, 0x82);
    EXPECT_EQ(hd.function, 41);
    // The messages of a code that this side (HOST) may send.
    std::vector<std::string> names;
    EXPECT_EQ(SimMessagesOfCode(0x8102, false, 100, names), 1);
    EXPECT_EQ(names, std::vector<std::string>{"S1F2"});
    EXPECT_EQ(SimMessagesOfCode(0x0102, true, 100, names), 2);
    EXPECT_EQ(SimMessagesOfCode(0x0102, true, 1, names), 1);
    // Nothing was sent or shown.
    EXPECT_TRUE(Take().empty());
}

TEST(SessionText, ReserveMatching) {
    ZQSSSAcb* sa;
    SimAreas(nullptr, &sa);
    auto reserve = [&](std::vector<int> codes) {
        for (std::size_t i = 0; i < codes.size(); ++i) sa->reserve[i][0].store(codes[i]);
        sa->reserveCount.store(int(codes.size()));
    };
    struct Case {
        std::vector<int> table;
        int code, index;
    } cases[] = {
        {{0x0600}, 0x060B, 0},          // S6F0: any function of stream 6
        {{0x0600, 0x060B}, 0x060B, 1},  // the exact entry wins over an earlier wildcard
        {{0x000B}, 0x060B, 0},          // S0F11: function 11 of any stream
        {{0x0000, 0x0600}, 0x060B, 1},  // S0F0 only in the last pass
        {{0x0000}, 0x7F01, 0},          // S0F0 reserves everything
        {{0x0000}, 0x0000, -1},         // code 0 never matches
        {{0x0101, 0x0600}, 0x0102, -1}, {{}, 0x0101, -1},
    };
    for (const Case& c : cases) {
        reserve(c.table);
        EXPECT_EQ(SimReserveMatch(*sa, c.code), c.index) << std::hex << c.code;
    }
    reserve({});
}

TEST_F(Session, ScenarioHandOver) {
    int step = 0;
    ASSERT_EQ(ZQSProc(SIM_OPT_HOST | SIM_OPT_DIRCHECK | SIM_OPT_AUTOREPLY, &step, Ini().c_str(), "sim.sml",
                      "", "HOST", 1, nullptr, Collect, nullptr, OnReceive),
              0);
    ZQSSSAcb* sa;
    SimAreas(nullptr, &sa);
    // What the engine's load and RESV would have done: a slot buffer, a running program, S6F0.
    sa->rbody.assign(std::size_t(SimBufferSize()), 0);
    sa->reserve[0][0].store(0x0600);
    sa->reserveCount.store(1);
    sa->running.store(1);
    gReplies.clear();

    // The scenario takes the message (WAIT) and releases it: no automatic answer.
    std::thread wait([&] {
        {
            std::unique_lock<std::mutex> lk(sa->handMutex);
            sa->handWake.wait_for(lk, std::chrono::seconds(10), [&] { return sa->held.load() != 0; });
        }
        {
            std::lock_guard<std::mutex> lk(sa->slotMutex);
            sa->taken.store(sa->held.load());
            sa->current.sf = sa->rsf;
            sa->current.sysbytes = sa->rsysbytes;
            sa->held.store(0);
        }
        { std::lock_guard<std::mutex> lk(sa->handMutex); }
        sa->handWake.notify_all();
    });
    const std::uint8_t body[] = {0xA5, 0x04, 0, 0, 0, 100};  // U4 100
    CommCallbackRecord rec = Received(0x060B, 0x00010042, body, sizeof body, true);
    SimReceiveHandler(nullptr, &rec);
    wait.join();
    EXPECT_TRUE(gReplies.empty());
    EXPECT_EQ(sa->taken.load(), 0x060B);
    EXPECT_EQ(sa->current.sysbytes, 0x00010042u);

    // Nobody releases it: after the wait (10 polls of INTER0 for !TW 1) it is answered normally and
    // stays held for a later WAIT.
    const auto t0 = std::chrono::steady_clock::now();
    rec = Received(0x060B, 0x00010043, body, sizeof body, true);
    SimReceiveHandler(nullptr, &rec);
    EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(150));
    ASSERT_EQ(gReplies.size(), 1u);
    EXPECT_STREQ(gReplies[0].rname, "S6F11");
    EXPECT_EQ(sa->held.load(), 0x060B);
    EXPECT_EQ(sa->rsysbytes, 0x00010043u);
    EXPECT_EQ(sa->rlen, int(sizeof body));
    sa->running.store(0);
    gReplies.clear();
}

TEST_F(Session, ContinuousSendStopsOnASendFailure) {
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST"), 0);
    Take();
    ASSERT_EQ(SimContinuousStart(), 0);
    // Not selected: the first send fails and ends the loop.
    ASSERT_TRUE(WaitLine("SEND    : ERROR  ["));
    auto lines = Take();
    ASSERT_TRUE(Has(lines, "Message for send      [        1."));
    EXPECT_TRUE(Has(lines, "SEND    : ERROR  ["));
    EXPECT_FALSE(Has(lines, "Waitting for"));
    SimStop(SIM_STOP_QUIET, nullptr);  // joins the loop
    ASSERT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    EXPECT_EQ(SimContinuousActive(), 0);
}

TEST_F(Session, ReloadMessages) {
    std::ofstream(dir_ / "other.sml") << "S5F1 W E\n<B[1] ALCD 300>\nS5F2 H\n<B[1] ACKC5 0>\nS5X2\n";
    ZQSSInfo info;
    ASSERT_EQ(Start(SIM_OPT_HOST | SIM_OPT_CONSOLE, "HOST", "sim.sml", "", &info), 0);
    ASSERT_EQ(info.mssgCount, 7);
    // Each load tells what it made of the file, right after the start line at the start.
    const std::string sim = (dir_ / "sim.sml").string(), other = (dir_ / "other.sml").string();
    auto lines = Take();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[1], "Message definitions: 7 messages loaded from " + sim + ", 0 lines skipped");
    ASSERT_EQ(SimReloadMessages("other.sml", &info), 0);
    EXPECT_EQ(Take(),
              std::vector<std::string>{"Message definitions: 2 messages loaded from " + other +
                                       ", 1 line skipped, 1 finding on lines taken other than written: "
                                       "see 'zqstool sml --lint " +
                                       other + "'"});
    ASSERT_EQ(info.mssgCount, 2);
    EXPECT_STREQ(info.messages[1].data(), "S5F2");
    EXPECT_EQ(info.mrows[1], 1);
    // No path: the file loaded at the start.
    ASSERT_EQ(SimReloadMessages(nullptr, &info), 0);
    EXPECT_EQ(info.mssgCount, 7);
    EXPECT_EQ(SimReloadMessages("missing.sml", &info), -2);
}

}  // namespace
