// Tests of the communication trace: kinds, line formats, message traces with listings and dumps, the
// outlets (callback and TCP listener), the streams and their rotation, old-file removal.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../TestFiles.h"
#include "ZQSLib.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSTrace.h"
#include "ZQWResult.h"
#include "ZQWTime.h"

namespace fs = std::filesystem;

namespace {

// One record as delivered to the trace callback: its kind, level and text.
struct Rec {
    int kind;
    int level;
    std::string text;
};

// Trace callbacks can come from several threads at once (see the concurrency test), so appending
// and taking are done under the mutex.
struct Capture {
    std::mutex mutex;
    std::vector<Rec> recs;
    static void Fn(void* arg, const TraceRecord& r) {
        auto* c = static_cast<Capture*>(arg);
        std::lock_guard<std::mutex> g(c->mutex);
        c->recs.push_back({r.kind, r.level, r.text});
    }
    std::vector<Rec> Take() {
        std::lock_guard<std::mutex> g(mutex);
        // Moving the vector out leaves recs empty. Each Take therefore returns only what arrived
        // since the previous one.
        return std::move(recs);
    }
};

// A scratch directory per test.
struct TempDir {
    fs::path path;
    TempDir() {
        char tmpl[] = "/tmp/zqstraceXXXXXX";
        // mkdtemp replaces the XXXXXX and creates a new directory, so parallel tests never share
        // files.
        path = mkdtemp(tmpl);
    }
    ~TempDir() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(path, ec);
    }
    std::string str() const { return path.string(); }
};

// With both outputs at 0 no t or p trace files are opened. Callback tests then leave nothing on
// disk, and the other settings keep their defaults (TRCTLEVEL 5 by a later comment).
TraceSettings NoFiles() {
    TraceSettings s;
    s.trctout = 0;
    s.trcpout = 0;
    return s;
}

// Opens ts with the settings and a capturing callback.
void OpenWith(TraceSet& ts, Capture& cap, const TraceSettings& s) {
    // The callback has to be in place before TraceOpen, which already reports lines through it.
    ts.callback = Capture::Fn;
    ts.callbackArgument = &cap;
    ASSERT_EQ(TraceOpen(ts, s, "ZQ-Project SECS/HSMS Communication library [test]", {}), 0);
}

MessageHeader Header(int devid, int stream, int function, bool w, int stype, int srcid, int xid) {
    MessageHeader h;
    h.devid = static_cast<uint16_t>(devid);
    // The W bit is the top bit of the stream byte. For example stream 1 with W gives 0x81, and
    // stream 6 with W gives 0x86.
    h.stream = static_cast<uint8_t>(stream | (w ? 0x80 : 0));
    h.function = static_cast<uint8_t>(function);
    h.stype = static_cast<uint8_t>(stype);
    h.srcid = static_cast<uint16_t>(srcid);
    h.xid = static_cast<uint16_t>(xid);
    return h;
}

// Body L[2] <A "ABC"> <U1 5>.
std::vector<uint8_t> SampleBody() {
    std::vector<uint8_t> buf(256);
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf.data(), static_cast<int>(buf.size()), nullptr);
    MssgPut(&mo, 0, MssgMakeForm(MSSG_L), 2, nullptr);
    MssgPut(&mo, 0, MssgMakeForm(MSSG_A), MSSG_TEXT_OWN_LENGTH, "ABC");
    uint8_t five = 5;
    MssgPut(&mo, 0, MssgMakeForm(MSSG_U1), 1, &five);
    int n = MssgPutClose(&mo);
    // A failed close leaves an empty body. The callers check for that before using it.
    buf.resize(n > 0 ? n : 0);
    return buf;
}

}  // namespace

// ---- kinds -----------------------------------------------------------------------------------------

TEST(TraceKinds, NamesCodesAndClasses) {
    struct Case {
        int kind;
        const char* name;
        bool error;
        bool message;
    } cases[] = {
        {0, "CONTROL", false, false},    {1, "RECEIVE", false, true},     {2, "SEND", false, true},
        {3, "", false, false},           {4, "INITIALIZE", false, false}, {8, "SHUTDOWN", false, false},
        {9, "TERMINATE", false, false},  {11, "CONNECT", false, true},    {13, "", false, true},
        {19, "NOTCONNECT", false, true}, {20, "ILL_BLOCK", true, true},   {23, "T3TIMEOUT", true, true},
        {30, "NOMSSG_TO", true, true},   {35, "PROTOCOL", true, true},    {36, "SEND_S9F1", false, true},
        {39, "SEND_S9F9", false, true},  {40, "CONN_ERR", true, false},   {62, "", false, false},
        {63, "FORCEEND", false, false},
    };
    // The table expects kinds 3, 13 and 62 to have empty names. Message kinds include CONNECT and
    // NOTCONNECT, and error kinds include CONN_ERR, which is not a message kind.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind);
        EXPECT_STREQ(TraceKindName(c.kind), c.name);
        EXPECT_EQ(TraceIsErrorKind(c.kind), c.error);
        EXPECT_EQ(TraceIsMessageKind(c.kind), c.message);
    }
    struct Code {
        int code, kind;
    } codes[] = {{-19, 31},  {-7, 32},  {-14, 33}, {-980, 20}, {-983, 23},
                 {-989, 29}, {-990, 0}, {-5, 0},   {0, 0}};
    // Result codes map to trace kinds. For example -19 gives 31 and -980 gives 20, while codes
    // with no kind of their own (-990, -5, 0) give 0.
    for (const Code& c : codes) EXPECT_EQ(TraceKindOfCode(c.code), c.kind) << c.code;
}

// ---- line formatter --------------------------------------------------------------------------------

TEST(TraceFormat, MessageStatusAndErrorLines) {
    struct Case {
        int secsmode, devmode, kind;
        bool header;
        MessageHeader hd;
        int len;
        const char* name;
        const char* expect;
    };
    // The line context every case shares. The descriptor 7 ends the message lines. sysError 111 is
    // the third number in "(-107.-107.111)". The progress values appear as ".. on 1,2,3".
    TraceLine ln;
    ln.peer = "10.0.0.5";
    ln.port = 5000;
    ln.descriptor = 7;
    ln.sysError = 111;
    ln.progress[0] = 1;
    ln.progress[1] = 2;
    ln.progress[2] = 3;
    // srcid 0 and xid 0x12 show as SBT:0x0000.0012.
    MessageHeader data = Header(1, 1, 1, true, 0, 0, 0x12);
    MessageHeader secs1 = data;
    // Setting block 0x8001 gives the SECS-I form "E BLK: 1". The whole-message header keeps no
    // block number and is shown as 0 for 20 bytes, 1 under devmode 4, and 3 for a 500-byte
    // message.
    MssgHeaderSetBlock(secs1, 0x8001);
    MessageHeader secs1Whole = data;
    // A select response is expected as S0F3 with S-type 2. Its function value 3 comes back as
    // "Stat=3".
    MessageHeader selRsp = Header(0xFFFF, 0, 3, false, 2, 0x7FFF, 9);
    MessageHeader sep = Header(0xFFFF, 0, 0, false, 9, 0x7FFF, 10);
    // The length field changes label with its width. 12 prints as "LEN:  12", while 12000 prints
    // as "L: 12000", so the columns after it stay aligned.
    const Case cases[] = {
        {1, 0, TRACE_RECEIVE, true, data, 12, nullptr,
         "RECEIVE     LEN:  12 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0012 :     7"},
        {1, 0, TRACE_SEND, true, data, 12000, "ARE_YOU_THERE",
         "SEND        L: 12000 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0012 :     7:ARE_YOU_THERE"},
        {1, 0, TRACE_RECEIVE, true, selRsp, 0, nullptr,
         "RECEIVE     LEN:   0 DEV:0xffff   S0F3     P:0 S:2 SBT:0x7fff.0009 :     7:Select   Response "
         "(0xffff) "
         "Stat=3"},
        {1, 0, TRACE_SEND, true, sep, 0, nullptr,
         "SEND        LEN:   0 DEV:0xffff   S0F0     P:0 S:9 SBT:0x7fff.000a :     7:Separate Request  "
         "(0xffff)"},
        {1, 0, TRACE_CONNECTED, true, data, 0, nullptr,
         "CONNECT    [10.0.0.5       :5000] LEN:   0 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0012 :     7"},
        {1, 0, TRACE_RECEIVE, true, data, -19, nullptr,
         "[ERROR] RECEIVE     LEN: -19 DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0012 :     7:ILL_DEVICE"},
        {0, 0, TRACE_RECEIVE, true, secs1, 20, nullptr,
         "RECEIVE     LEN:  20 DEV:0x0001 W S1F1     E BLK:    1 SBT:0x0000.0012 :     7"},
        {0, 0, TRACE_SEND, true, secs1Whole, 20, nullptr,
         "SEND        LEN:  20 DEV:0x0001 W S1F1     E BLK:    0 SBT:0x0000.0012 :     7"},
        {0, 4, TRACE_SEND, true, secs1Whole, 20, nullptr,
         "SEND        LEN:  20 DEV:0x0001 W S1F1     E BLK:    1 SBT:0x0000.0012 :     7"},
        {0, 0, TRACE_SEND, true, secs1Whole, 500, nullptr,
         "SEND        LEN: 500 DEV:0x0001 W S1F1     E BLK:    3 SBT:0x0000.0012 :     7"},
        {1, 0, TRACE_ACCEPT, false, {}, 0, nullptr, "ACCEPT     [10.0.0.5       :  5000:    7]  OK."},
        {1,
         0,
         TRACE_CONNECT,
         false,
         {},
         -107,
         nullptr,
         "[ERROR] CONNECT    [10.0.0.5       :  5000:    7] (-107.-107.111) .. on 1,2,3"},
        {1,
         0,
         TRACE_RECEIVE,
         false,
         {},
         -108,
         nullptr,
         "[ERROR] RECEIVE    [10.0.0.5       :  5000:    7] (-108.-108.111) .. on 1,2,3"},
        {0, 0, TRACE_INITIALIZE, false, {}, 0, nullptr, "INITIALIZE [10.0.0.5              :    7]  OK."},
        {1, 0, TRACE_T7TIMEOUT, false, {}, 0, nullptr, "[ERROR] T7TIMEOUT  [10.0.0.5       :  5000:    7]"},
        {0,
         0,
         TRACE_T2TIMEOUT,
         false,
         {},
         -982,
         nullptr,
         "[ERROR] T2TIMEOUT  [10.0.0.5              :    7] (-982.-982.111) .. on 1,2,3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expect);
        // secsmode and devmode are read when the set is opened, so each case opens its own set.
        TraceSet ts;
        TraceSettings s = NoFiles();
        s.secsmode = c.secsmode;
        s.devmode = c.devmode;
        ASSERT_EQ(TraceOpen(ts, s, "banner", {}), 0);
        char out[512];
        int n = TraceFormatLine(ts, out, sizeof out, c.kind, c.header ? &c.hd : nullptr, ln, c.len, c.name);
        EXPECT_EQ(std::string(out), c.expect);
        // The return value is the length of the line written, without the terminator.
        EXPECT_EQ(n, static_cast<int>(std::strlen(c.expect)));
    }
}

TEST(TraceFormat, SecsOneCharacterLines) {
    char out[256];
    struct Case {
        int what;  // 0 char, 1 length
        int dir;
        uint8_t value;
        const char* expect;
    } cases[] = {
        {0, TRACE_CH_RECEIVE, 5, "Receive :05:ENQ"}, {0, TRACE_CH_SEND, 4, "Send    :04:EOT"},
        {0, TRACE_CH_SEND, 21, "Send    :15:NAK"},   {0, TRACE_CH_CONTROL, 0x41, "Control :41"},
        {0, TRACE_CH_RECEIVE, 6, "Receive :06:ACK"}, {1, TRACE_CH_RECEIVE, 12, "Receive :0c:LEN=  12"},
    };
    // The control characters ENQ, EOT, NAK and ACK get their names after the hex value. Other
    // values (0x41) are shown in hex only. A length line adds the value in decimal.
    for (const Case& c : cases) {
        if (c.what == 0)
            TraceFormatChar(out, sizeof out, c.dir, c.value);
        else
            TraceFormatLength(out, sizeof out, c.dir, c.value);
        EXPECT_STREQ(out, c.expect);
    }
    // A 10-byte SECS-I block header followed by two check bytes. It is shown as three 16-bit
    // words, the system bytes and the check value after the colon. Receive puts the length in
    // parentheses and Send between colons.
    const uint8_t block[] = {0x00, 0x01, 0x81, 0x01, 0x80, 0x01, 0x00, 0x00, 0x00, 0x12, 0x01, 0x16};
    TraceFormatBlock(out, sizeof out, TRACE_CH_RECEIVE, 10, block, sizeof block);
    EXPECT_STREQ(out, "Receive (0a:LEN=  10)    0x0001   0x8101   0x8001          0x0000.0012:0x0116");
    TraceFormatBlock(out, sizeof out, TRACE_CH_SEND, 10, block, sizeof block);
    EXPECT_STREQ(out, "Send    :0a:LEN=  10:    0x0001   0x8101   0x8001          0x0000.0012:0x0116");
    // A short block: what is missing shows as zero, nothing is read past the end.
    TraceFormatBlock(out, sizeof out, TRACE_CH_RECEIVE, 10, block, 3);
    // With 3 bytes, 0x00 0x01 0x81 become 0x0001 and 0x8100. Every later field shows as zero.
    EXPECT_STREQ(out, "Receive (0a:LEN=  10)    0x0001   0x8100   0x0000          0x0000.0000:0x0000");
}

// ---- message trace through the callback ------------------------------------------------------------

TEST(TraceMessage, LinesKindsAndLevelsByTraceType) {
    const std::vector<uint8_t> body = SampleBody();
    ASSERT_FALSE(body.empty());
    const MessageHeader hd = Header(1, 1, 3, true, 0, 0, 0x22);
    // The line the table expects at level 2 for a RECEIVE of this body. The trailing 0 is the
    // descriptor of the empty TraceLine.
    const std::string msg = "RECEIVE     LEN:  " + std::to_string(body.size()) +
                            " DEV:0x0001 W S1F3     P:0 S:0 SBT:0x0000.0022 :     0";
    struct Case {
        int trcttype;
        int trctlevel;
        std::vector<Rec> expect;  // kind, level, text ("*" prefix: text starts with)
        int trctsml = 0;
    };
    // The trcttype bits as the table expects them: 0x0001 adds a listing (kind 51, level 5),
    // 0x0400 drops its two-space indent, 0x0020 gives bracketed items, 0x0880 adds the looked-up
    // name to the message line and on a line of its own, and 0x0002 adds a dump with the header at
    // level 4 and the data at level 6.
    const Case cases[] = {
        {0x0000, 9, {{1, 2, msg}}},
        {0x0001, 9, {{1, 2, msg}, {51, 5, "  L[2]"}, {51, 5, "    A[3]=\"ABC\""}, {51, 5, "    U1[1]=5"}}},
        {0x0001, 4, {{1, 2, msg}}},  // listing at level 5 is above TRCTLEVEL 4
        {0x0401, 9, {{1, 2, msg}, {51, 5, "L[2]"}, {51, 5, "  A[3]=\"ABC\""}, {51, 5, "  U1[1]=5"}}},
        {0x0021,
         9,
         {{1, 2, msg},
          {51, 5, "  <L[2]"},
          {51, 5, "    <A[3] \"ABC\">"},
          {51, 5, "    <U1[1] 5>"},
          {51, 5, "  >"}}},
        {0x0880, 9, {{1, 2, msg + ":GET_IT"}, {51, 5, "  [GET_IT]"}}},
        {0x0021,  // TRCTSML: SML text whatever the style
         9,
         {{1, 2, msg},
          {51, 5, "  <L [2]"},
          {51, 5, "    <A [3] \"ABC\">"},
          {51, 5, "    <U1 [1] 5>"},
          {51, 5, "  >"}},
         1},
        {0x0002, 9, {{1, 2, msg}, {53, 4, "*  Head"}, {53, 6, "*  Data"}}},
        {0x0402, 9, {{1, 2, msg}, {53, 4, "*Head  "}, {53, 6, "*Data  "}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.trcttype);
        Capture cap;
        TraceSet ts;
        TraceSettings s = NoFiles();
        s.trcttype = c.trcttype;
        s.trctlevel = c.trctlevel;
        s.trctsml = c.trctsml;
        // Names only function 3. Returning 0 means no name, and any other message keeps its plain
        // line.
        ts.nameLookup = [](void*, int, const MessageHeader& h, const uint8_t*, int, char* name,
                           std::size_t size) {
            return h.function == 3 ? std::snprintf(name, size, "GET_IT") : 0;
        };
        OpenWith(ts, cap, s);
        TraceMessage(ts, TRACE_RECEIVE, &hd, body.data(), static_cast<int>(body.size()), 2, TraceLine{}, "t",
                     1);
        std::vector<Rec> got = cap.Take();
        ASSERT_EQ(got.size(), c.expect.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i].kind, c.expect[i].kind) << i;
            EXPECT_EQ(got[i].level, c.expect[i].level) << i;
            // A leading '*' asks only that the text begin with what follows, because dump lines
            // continue with bytes.
            if (c.expect[i].text[0] == '*')
                EXPECT_EQ(got[i].text.rfind(c.expect[i].text.substr(1), 0), 0u) << got[i].text;
            else
                EXPECT_EQ(got[i].text, c.expect[i].text);
        }
    }
}

TEST(TraceMessage, NamesFromTheControllersDefinitionTable) {
    TempDir dir;
    const fs::path sml = dir.path / "defs.sml";
    // The definition names S1F3 STATUS and marks it W and H. By the case comments, H is why it is
    // named only when the host sends it.
    std::ofstream(sml) << "S1F3:STATUS W H\n<L[1..5] SVIDS\n  <U4[1] SVID 1>\n>\n";
    MDCtlTable ct;
    MDLoadConfig cfg;
    cfg.trcttype = 0x81;
    cfg.mdmssg = sml.string();
    // Starting the table loads the definitions. The matching END after the loop releases them.
    ASSERT_EQ(MDMssgTable(MD_TABLE_START, &ct, &cfg, nullptr, nullptr), 0);

    std::vector<uint8_t> body(64);
    MssgObject mo;
    MssgPutOpen(&mo, 0, body.data(), static_cast<int>(body.size()), nullptr);
    MssgPut(&mo, 0, MssgMakeForm(MSSG_L), 1, nullptr);
    const uint32_t seven = 7;
    MssgPut(&mo, 0, MssgMakeForm(MSSG_U4), 1, &seven);
    // Builds L[1] <U4 7>, a body that fits the SVIDS list of the definition.
    body.resize(static_cast<std::size_t>(MssgPutClose(&mo)));

    struct Case {
        int kind, function;
        const char* tail;  // end of the message line
        bool nameLine;
    } cases[] = {
        {TRACE_SEND, 3, ":S1F3:STATUS", true},  // the host sends S1F3: defined for this direction
        {TRACE_RECEIVE, 3, ":S1F3", false},     // received from the peer: not defined that way
        {TRACE_SEND, 99, ":S1F99", false},      // unknown message: "S%dF%d"
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tail);
        Capture cap;
        TraceSet ts;
        TraceSettings s = NoFiles();
        // 0x0880 puts the name on the message line and also writes the separate "[name]" line
        // checked below.
        s.trcttype = 0x0880;
        s.trctlevel = 9;
        ts.nameLookup = TraceNameFromTable;
        ts.nameArgument = &ct;
        OpenWith(ts, cap, s);
        const MessageHeader hd = Header(1, 1, c.function, true, 0, 0, 1);
        TraceMessage(ts, c.kind, &hd, body.data(), static_cast<int>(body.size()), 1, TraceLine{}, "t", 1);
        std::vector<Rec> got = cap.Take();
        ASSERT_EQ(got.size(), c.nameLine ? 2u : 1u);
        const std::string& line = got[0].text;
        ASSERT_GE(line.size(), std::strlen(c.tail));
        EXPECT_EQ(line.substr(line.size() - std::strlen(c.tail)), c.tail) << line;
        if (c.nameLine) EXPECT_EQ(got[1].text, "  [S1F3:STATUS]");
    }
    MDMssgTable(MD_TABLE_END, &ct, &cfg, nullptr, nullptr);
}

TEST(TraceMessage, HexDumpShowsWireHeaderAndCutsBody) {
    std::vector<uint8_t> body(40);
    for (std::size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(0xA0 + i);
    const MessageHeader hd = Header(0x0102, 6, 11, true, 0, 0x0304, 0x0506);
    // 16 bytes per dump line by default. trctxdump cuts the body, and trcttype 0x000A gives lines
    // of 20 bytes. For example 40 bytes of 0xA0 + i end with 0xc0 to 0xc7 at 16 per line, and with
    // a line starting at 0xb4 at 20 per line.
    struct Case {
        int trcttype, xdump;
        std::size_t dataLines;
        const char* lastHas;  // text in the last data line
    } cases[] = {
        {0x0002, 0, 3, "c0 c1 c2 c3 c4 c5 c6 c7"},  // 40 bytes: 16 + 16 + 8
        {0x0002, 20, 2, "b0 b1 b2 b3"},             // cut to 20 bytes
        {0x000A, 0, 2, "b4 b5"},                    // wide lines: 20 + 20
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.trcttype * 1000 + c.xdump);
        Capture cap;
        TraceSet ts;
        TraceSettings s = NoFiles();
        s.trcttype = c.trcttype;
        s.trctxdump = c.xdump;
        s.trctlevel = 20;
        OpenWith(ts, cap, s);
        TraceMessage(ts, TRACE_SEND, &hd, body.data(), static_cast<int>(body.size()), 1, TraceLine{}, "t", 1);
        std::vector<Rec> got = cap.Take();
        // One message line and one header dump line, then the data lines.
        ASSERT_EQ(got.size(), 2 + c.dataLines);
        EXPECT_EQ(got[1].kind, 54);
        std::string head = got[1].text;  // the bytes in wire order; the mid-line gap depends on the width
        // Collapsing runs of spaces makes the check independent of how wide the mid-line gap is.
        head.erase(std::unique(head.begin(), head.end(), [](char a, char b) { return a == ' ' && b == ' '; }),
                   head.end());
        // The header bytes are expected in wire order: devid 01 02, stream 0x86 (6 with W),
        // function 0b, two zero type bytes, srcid 03 04, xid 05 06.
        EXPECT_NE(head.find("01 02 86 0b 00 00 03 04 05 06 :"), std::string::npos) << got[1].text;
        EXPECT_NE(got.back().text.find(c.lastHas), std::string::npos) << got.back().text;
    }
}

TEST(TraceMessage, FailuresErrorKindsAndLinktestLevels) {
    Capture cap;
    TraceSet ts;
    TraceSettings s = NoFiles();  // TRCTLEVEL 5
    OpenWith(ts, cap, s);
    const MessageHeader lt = Header(0xFFFF, 0, 0, false, 5, 0x7FFF, 1);
    const MessageHeader data = Header(1, 1, 1, true, 0, 0, 2);
    // The linktest S-type puts this line at level 6, which is above the default level 5.
    TraceMessage(ts, TRACE_SEND, &lt, nullptr, 0, 1, TraceLine{}, "t", 1);    // level 6: not shown
    TraceMessage(ts, TRACE_SEND, &data, nullptr, 0, 1, TraceLine{}, "t", 1);  // shown
    // A failing result changes the kind: E_NODEV is recorded as ILL_DEVICE while the text still
    // starts "[ERROR] RECEIVE".
    TraceMessage(ts, TRACE_RECEIVE, &data, nullptr, E_NODEV, 1, TraceLine{}, "t", 1);
    TraceMessage(ts, TRACE_UNEXP_MSSG, &data, nullptr, 0, 2, TraceLine{}, "t", 1);
    // Without a header the loss is written in the bracketed connection form, not as a message
    // line.
    TraceMessage(ts, TRACE_RECEIVE, nullptr, nullptr, -108, 2, TraceLine{}, "t", 1);       // connection loss
    TraceMessage(ts, TRACE_SEND | TRACE_TO_P, &data, nullptr, 0, 1, TraceLine{}, "t", 1);  // p only
    std::vector<Rec> got = cap.Take();
    // Four records: the linktest is filtered out by level, and the TRACE_TO_P send reaches no
    // callback here.
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0].kind, TRACE_SEND);
    EXPECT_EQ(got[1].kind, TRACE_ILL_DEVICE);
    EXPECT_EQ(got[1].text.rfind("[ERROR] RECEIVE", 0), 0u);
    EXPECT_EQ(got[2].kind, TRACE_UNEXP_MSSG);
    EXPECT_EQ(got[2].text.rfind("[ERROR] UNEXP_MSSG", 0), 0u);
    EXPECT_EQ(got[3].kind, TRACE_RECEIVE);
    EXPECT_EQ(got[3].text.rfind("[ERROR] RECEIVE    [", 0), 0u);
}

TEST(TraceMessage, StructureErrorEndsTheListing) {
    Capture cap;
    TraceSet ts;
    TraceSettings s = NoFiles();
    s.trctlevel = 9;
    OpenWith(ts, cap, s);
    // The list promises two items, but the text claims 5 bytes and only 2 follow.
    const uint8_t bad[] = {0x01, 0x02, 0x41, 0x05, 'A', 'B'};  // L[2] then A[5] with two bytes
    const MessageHeader hd = Header(1, 1, 1, false, 0, 0, 1);
    TraceMessage(ts, TRACE_RECEIVE, &hd, bad, sizeof bad, 4, TraceLine{}, "t", 1);
    std::vector<Rec> got = cap.Take();
    ASSERT_GE(got.size(), 3u);
    // The form is printed in octal: 0x41 >> 2 is 16, shown as 020. #item=2 counts the list as the
    // first item. The error line comes at level 1, so it shows even where the listing does not.
    EXPECT_EQ(got.back().text,
              "  MESSAGE STRUCTURE ERROR (-7) [Data size exceed total message size]  form=020 #item=2");
    EXPECT_EQ(got.back().level, 1);
}

TEST(TraceMessage, UserControlBitSilencesEverything) {
    Capture cap;
    TraceSet ts;
    std::atomic<int> uc{1};
    // While the flag is 1, message lines, comments and banners all give nothing. Writing 0 turns
    // tracing back on without reopening.
    ts.userControl = &uc;
    OpenWith(ts, cap, NoFiles());
    const MessageHeader hd = Header(1, 1, 1, false, 0, 0, 1);
    TraceMessage(ts, TRACE_RECEIVE, &hd, nullptr, 0, 1, TraceLine{}, "t", 1);
    TraceComment(ts, "app", 3, "hello");
    TraceBanner(ts, "t", 1, false);
    EXPECT_TRUE(cap.Take().empty());
    uc = 0;
    TraceComment(ts, "app", 3, "hello");
    std::vector<Rec> got = cap.Take();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].kind, TRACE_CONTROL);
    EXPECT_EQ(got[0].text, "hello");
}

// The lines of one message stay together when several threads trace at once.
TEST(TraceMessage, ConcurrentMessagesKeepTheirLinesTogether) {
    Capture cap;
    TraceSet ts;
    TraceSettings s = NoFiles();
    s.trctlevel = 9;
    OpenWith(ts, cap, s);
    const std::vector<uint8_t> body = SampleBody();
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const MessageHeader hd = Header(1, 1, 1 + t, false, 0, 0, t);
            for (int i = 0; i < 200; ++i)
                TraceMessage(ts, TRACE_SEND, &hd, body.data(), static_cast<int>(body.size()), 1, TraceLine{},
                             "t", 1);
        });
    }
    for (auto& th : threads) th.join();
    std::vector<Rec> got = cap.Take();
    // 4 threads × 200 messages × 4 lines each (the message line and the L, A and U1 listing
    // lines).
    ASSERT_EQ(got.size(), 4u * 200u * 4u);
    for (std::size_t i = 0; i < got.size(); i += 4) {
        ASSERT_EQ(got[i].kind, TRACE_SEND) << i;
        // Every group of four must be one SEND line followed by its three listing lines (kind 52
        // for a send). Lines from another thread inside a group would break this pattern.
        for (int k = 1; k < 4; ++k) ASSERT_EQ(got[i + k].kind, 52) << i;
    }
}

// ---- status change report --------------------------------------------------------------------------

TEST(TraceStatus, ChangeReportLines) {
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, NoFiles(), "b", {}), 0);
    // The expected lines: only a change of xstat or of a device writes anything. Unchanged values
    // show without an arrow (xstat=3) and changed ones as old->new (0x0002:1->3). No change gives
    // an empty string.
    const int ids[] = {1, 2, 3};
    struct Case {
        int xstat, prev;
        std::vector<uint8_t> devst, devss;
        bool perDevice;
        const char* expect;
    } cases[] = {
        {1, 0, {1, 1, 1}, {0, 0, 0}, false, "Status change [ -1] xstat=0->1"},
        {3, 3, {3, 1, 1}, {3, 1, 1}, true, ""},
        {3,
         3,
         {3, 3, 1},
         {3, 1, 1},
         true,
         "Status change [  1] xstat=3     devst=0x0001:3, 0x0002:1->3, 0x0003:1"},
        {3,
         1,
         {3, 1, 2},
         {1, 1, 1},
         true,
         "Status change [ -1] xstat=1->3  devst=0x0001:1->3, 0x0002:1, 0x0003:1->2"},
    };
    for (auto& c : cases) {
        int prev = c.prev;
        std::vector<uint8_t> devss = c.devss;
        std::string line =
            TraceStatusChange(ts, c.xstat, prev, c.devst.data(), devss.data(), ids, 3, c.perDevice);
        EXPECT_EQ(line, c.expect);
        // prev and devss are updated in place to the current state, so the next call reports only
        // what changes after this one.
        EXPECT_EQ(prev, c.xstat);
        EXPECT_EQ(devss, c.devst);
    }
    // A long device table stops once the line reaches 225 characters.
    std::vector<int> many(64);
    std::vector<uint8_t> st(64, 3), ss(64, 1);
    for (int i = 0; i < 64; ++i) many[i] = i + 1;
    int prev = 3;
    std::string line = TraceStatusChange(ts, 3, prev, st.data(), ss.data(), many.data(), 64, true);
    EXPECT_GE(line.size(), 225u);
    EXPECT_LT(line.size(), 225u + 20u);
}

// ---- streams, files and rotation -------------------------------------------------------------------

TEST(TraceFiles, StreamsHeaderLinesAndErrorStream) {
    TempDir dir;
    TraceSettings s;
    s.trcdir = dir.str();
    s.devid0 = 1;
    // Both t and p streams go to files. Errors also go to an e file. The names take th plus devid0
    // as four digits plus the stream letter, e.g. th0001t.trc; the configuration test with
    // SECSMODE 0x11 gets te0003t.trc instead.
    s.trctout = 2;
    s.trcpout = 2;
    s.trctattr = 0x010F;  // LF line ends
    Capture cap;
    TraceSet ts;
    ts.callback = Capture::Fn;
    ts.callbackArgument = &cap;
    // The strings after the banner are header text that is written into the t file when it opens.
    ASSERT_EQ(TraceOpen(ts, s, "ZQ-Project banner", {"ZQS.ini [ZQS]", "SECSMODE    =  0x00000001"}), 0);
    TraceBanner(ts, "t", 1, false);
    const MessageHeader hd = Header(1, 1, 1, true, 0, 0, 5);
    TraceMessage(ts, TRACE_RECEIVE, &hd, nullptr, 0, 1, TraceLine{}, "t", 1);
    // A too-big result goes to both t and e as MSSGTOOBIG. The successful line before it reaches
    // only t.
    TraceMessage(ts, TRACE_RECEIVE, &hd, nullptr, E_2BIG, 1, TraceLine{}, "t", 1);
    TraceLog(ts, TRACE_STREAM_P, "t", 1, 1, "CT", "process %d", 42);
    const std::vector<uint8_t> body = SampleBody();
    const MessageHeader s9 = Header(1, 9, 9, false, 0, 0x7FFF, 6);
    // TRACE_TO_P sends the S9F9 trace to the p stream instead of t. The expected "SX:" lines there
    // include the listing at one level above the message.
    TraceMessage(ts, TRACE_SEND_S9F9 | TRACE_TO_P, &s9, body.data(), static_cast<int>(body.size()), 1,
                 TraceLine{}, "t", 1);
    TraceBanner(ts, "t", 1, true);
    TraceClose(ts);

    const std::string t = ReadFile(dir.path / "th0001t.trc");
    const std::string e = ReadFile(dir.path / "th0001e.trc");
    const std::string p = ReadFile(dir.path / "th0001p.trc");
    EXPECT_NE(t.find("ZQ-Project banner Start"), std::string::npos);
    EXPECT_NE(t.find("ZQ-Project banner Stop"), std::string::npos);
    EXPECT_NE(t.find("RECEIVE     LEN:   0 DEV:0x0001"), std::string::npos);
    EXPECT_NE(t.find(":MSSGTOOBIG"), std::string::npos);
    EXPECT_EQ(t.find("process 42"), std::string::npos);
    EXPECT_NE(t.find("SECSMODE    =  0x00000001"), std::string::npos) << t;  // header-text table
    EXPECT_NE(e.find(":MSSGTOOBIG"), std::string::npos);
    EXPECT_EQ(e.find("DEV:0x0001 W S1F1     P:0 S:0 SBT:0x0000.0005 :     0\n"), std::string::npos);
    EXPECT_NE(p.find("process 42"), std::string::npos);
    EXPECT_NE(p.find(":SX:SEND_S9F9   LEN:"), std::string::npos) << p;         // the p stream instead of t
    EXPECT_NE(p.find(" 2:0001:SX:    A[3]=\"ABC\""), std::string::npos) << p;  // listing at level + 1
    EXPECT_EQ(t.find("SEND_S9F9"), std::string::npos);
    EXPECT_NE(p.find("ZQ-Project banner Start"), std::string::npos);
    std::vector<Rec> got = cap.Take();
    ASSERT_FALSE(got.empty());
    // The callback sees the start and stop banners as INFO records at both ends.
    EXPECT_EQ(got.front().kind, TRACE_INFO);
    EXPECT_EQ(got.back().kind, TRACE_INFO);
}

TEST(TraceFiles, OpenedFromTheConfigurationRecord) {
    TempDir dir;
    LibConfig cfg;
    cfg.SECSMODE = 0x11;  // equipment side
    cfg.TRCDIR = dir.str();
    cfg.devid = {3, 4};
    cfg.ndev = 2;
    cfg.TRCTATTR = 0x010F;
    cfg.TRCTLEVEL = 2;
    Capture cap;
    TraceSet ts;
    ts.callback = Capture::Fn;
    ts.callbackArgument = &cap;
    ASSERT_EQ(TraceOpenConfig(ts, cfg, "banner"), 0);
    TraceWrite(ts, "t", 1, 3, TRACE_CONTROL, "CT", "level three");
    // A level 3 line is above TRCTLEVEL 2 and goes nowhere, the callback included.
    EXPECT_TRUE(cap.Take().empty());  // above TRCTLEVEL 2
    cfg.TRCTLEVEL = 3;                // a re-read raises the level
    // Applying a changed record takes the new level at once and writes the settings again with the
    // :IN: tag. Opening wrote them with :ID:.
    TraceApplyConfig(ts, cfg);
    TraceWrite(ts, "t", 1, 3, TRACE_CONTROL, "CT", "level three again");
    EXPECT_EQ(cap.Take().size(), 1u);
    TraceClose(ts);
    const std::string t = ReadFile(dir.path / "te0003t.trc");
    EXPECT_TRUE(fs::exists(dir.path / "te0003e.trc"));
    EXPECT_FALSE(fs::exists(dir.path / "te0003p.trc"));                          // TRCPOUT 0
    EXPECT_NE(t.find(":ID:SECSMODE    =  0x00000011"), std::string::npos) << t;  // header-text table
    EXPECT_NE(t.find(":IN:SECSMODE    =  0x00000011"), std::string::npos) << t;  // dump after the re-read
    EXPECT_EQ(t.find("level three\n"), std::string::npos);
    EXPECT_NE(t.find("level three again"), std::string::npos);
}

TEST(TraceFiles, RotationAtASmallSize) {
    TempDir dir;
    TraceSettings s;
    s.trcdir = dir.str();
    s.devid0 = 2;
    s.secsmode = 0x11;  // equipment side
    // 0x42 selects a file with size rotation. Each file is closed near 2000 bytes and the next one
    // takes a numbered name (te0002t.0001.trc and so on).
    s.trctout = 0x42;   // file with size rotation
    s.trctsize = 2000;
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, s, "banner", {}), 0);
    const MessageHeader hd = Header(2, 1, 1, true, 0, 0, 5);
    for (int i = 0; i < 100; ++i) TraceMessage(ts, TRACE_SEND, &hd, nullptr, 0, 1, TraceLine{}, "t", 1);
    TraceClose(ts);
    int files = 0;
    for (const auto& ent : fs::directory_iterator(dir.path)) {
        const std::string n = ent.path().filename().string();
        if (TracePatternMatch("te0002t.????*.trc", n)) {
            ++files;
            // A file may exceed the size by up to one line, so 300 bytes of margin are allowed.
            EXPECT_LE(fs::file_size(ent.path()), 2000u + 300u) << n;
        }
    }
    // 100 message lines of about 80 characters are far more than one 2000-byte file holds, so at
    // least three files are expected.
    EXPECT_GE(files, 3);
}

// ---- old-file removal ------------------------------------------------------------------------------

TEST(TraceRemoval, PatternMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        bool match;
    } cases[] = {
        {"t??????.trc", "th0001t.trc", true},
        {"t??????.trc", "th0001t.trc.bak", false},
        {"t??????.trc", "th001t.trc", false},
        {"t??????.trc", "Th0001t.trc", false},
        {"??????.t??????.trc", "240101.th0001t.trc", true},
        {"t??????.??????.trc", "th0001t.240101.trc", true},
        {"t??????.????*.trc", "th0001t.0001.trc", true},
        {"t??????.????*.trc", "th0001t.12345.trc", true},
        {"t??????.????*.trc", "th0001t.001.trc", false},
        {"t??????.??????.????*.trc", "th0001t.240101.0002.trc", true},
        {"q??????.zqq.??????", "qh0001r.zqq.240101", true},
        {"q??????.zqq.??????", "qh0001r.zqq", false},
        {"??????", "240101", true},
        {"??????", "2401011", false},
        {"a*b*c", "aXbYc", true},
        {"a*", "abc", true},
        {"*.trc", "x.trc.trc", false},          // no backtracking: '*' stops at the first ".trc"
        {"t?.trc", "t\xe3\x81\x82.trc", true},  // one UTF-8 character
        {"t?.trc", "t\x82\xa0.trc", true},      // one Shift-JIS character
    };
    for (const Case& c : cases)
        EXPECT_EQ(TracePatternMatch(c.pattern, c.name), c.match) << c.pattern << " " << c.name;
}

TEST(TraceRemoval, DateArithmetic) {
    // Dates are yyyymmdd integers. The step back from March 1 gives Feb 29 in 2024 and Feb 28 in
    // 2023, and adding days crosses the year.
    EXPECT_EQ(TraceDateAdd(20240301, -1), 20240229);
    EXPECT_EQ(TraceDateAdd(20230301, -1), 20230228);
    EXPECT_EQ(TraceDateAdd(20240101, -3), 20231229);
    EXPECT_EQ(TraceDateAdd(20241231, 1), 20250101);
}

namespace {

void Touch(const fs::path& p, int yyyymmdd) {
    fs::create_directories(p.parent_path());
    std::ofstream(p) << "x";
    // TimeMake takes yyyymmdd and hhmmss. Noon keeps the file well inside its day.
    const std::int64_t t = TimeMake(yyyymmdd, 120000);
    timespec ts[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    // Access and modification times both become that moment, so removal sees the file as belonging
    // to that date.
    utimensat(AT_FDCWD, p.c_str(), ts, 0);
}

}  // namespace

TEST(TraceRemoval, FilesByNamingAndAge) {
    // Today 2024-03-10, TRCDELDAY 3: cut-off 2024-03-07; files of the 6th go, the 7th stay.
    struct Case {
        int naming;
        std::vector<std::string> old, young, other;
    };
    // Each case gives a naming scheme, the names due for removal, the names to keep because they
    // are too young, and names the scheme does not match, which stay however old they are. Schemes
    // 1 and 5 keep the date as a directory.
    const Case cases[] = {
        {0, {"th0001t.trc", "te0002p.trc"}, {"th0001e.trc"}, {"th0001t.trc.txt", "xh0001t.trc"}},
        {2, {"240306.th0001t.trc"}, {"240307.th0001t.trc"}, {"th0001t.trc"}},
        {3, {"th0001t.240306.trc"}, {"th0001t.240310.trc"}, {"th0001t.trc"}},
        {4, {"th0001t.0001.trc", "th0001t.0002.trc"}, {"th0001t.0003.trc"}, {"th0001t.trc"}},
        {6, {"240306.th0001t.0001.trc"}, {"240310.th0001t.0002.trc"}, {"240306.th0001t.trc"}},
        {7, {"th0001t.240306.0001.trc"}, {"th0001t.240310.0001.trc"}, {"th0001t.240306.trc"}},
        {1, {"240306/th0001t.trc"}, {"240310/th0001t.trc"}, {"240306x/th0001t.trc"}},
        {5, {"240305/th0001t.0001.trc"}, {"240307/th0001t.0001.trc"}, {"240305/th0001t.trc"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.naming);
        TempDir trc, que;
        // Old files are dated the 6th and young ones the 7th, one on each side of the 2024-03-07
        // cut-off.
        for (const auto& n : c.old) Touch(trc.path / n, 20240306);
        for (const auto& n : c.young) Touch(trc.path / n, 20240307);
        for (const auto& n : c.other) Touch(trc.path / n, 20240101);
        // The numbered queue copy counts as one removal, hence old.size() + 1 in the expected
        // count. The unnumbered queue file stays.
        Touch(que.path / "qh0001r.zqq.000001", 20240301);
        Touch(que.path / "qh0001r.zqq", 20240301);  // the queue file itself stays
        TraceSet ts;
        TraceSettings s = NoFiles();
        // The naming scheme sits in bits 4 and up of trctout, e.g. naming 2 gives 0x20.
        s.trctout = c.naming << 4;
        s.trcdir = trc.str();
        s.quedir = que.str();
        s.trcdelday = -3;  // at once
        ASSERT_EQ(TraceOpen(ts, s, "b", {}), 0);
        // Sets the day and time of the last removal before the first pass, so each pass is judged
        // against it.
        TraceSetRemovalDay(ts, 20240310, 100000);
        EXPECT_EQ(TraceRemoveOldFiles(ts, 20240310, 100000), static_cast<int>(c.old.size()) + 1);
        for (const auto& n : c.old) EXPECT_FALSE(fs::exists(trc.path / n)) << n;
        for (const auto& n : c.young) EXPECT_TRUE(fs::exists(trc.path / n)) << n;
        for (const auto& n : c.other) EXPECT_TRUE(fs::exists(trc.path / n)) << n;
        EXPECT_FALSE(fs::exists(que.path / "qh0001r.zqq.000001"));
        EXPECT_TRUE(fs::exists(que.path / "qh0001r.zqq"));
        // Removing the last file of a date directory also removes the directory. A directory that
        // still holds an unmatched file stays.
        if (c.naming == 1) EXPECT_FALSE(fs::exists(trc.path / "240306"));  // emptied date directory
        if (c.naming == 5) EXPECT_TRUE(fs::exists(trc.path / "240305"));   // still holds a file
    }
}

TEST(TraceRemoval, OncePerDayAfterTheConfiguredTime) {
    // Each step: (today, hhmmss) of a housekeeping pass and whether the removal runs.
    struct Step {
        int today, hhmmss;
        bool runs;
    };
    struct Case {
        int delday, deltime;
        int openDay, openTime;
        std::vector<Step> steps;
    };
    // A negative result means no removal was made. delday 0 never removes. delday 3 removes once
    // on a later day, first after deltime: at 00:00:01 but not at 00:00:00 when deltime is 0, and
    // only the first time that day. A negative delday removes on the opening day at once, even
    // before deltime.
    const Case cases[] = {
        {0, 0, 20240310, 90000, {{20240311, 10000, false}, {20240320, 10000, false}}},  // never
        {3,
         0,
         20240310,
         90000,
         {{20240310, 100000, false}, {20240311, 0, false}, {20240311, 1, true}, {20240311, 230000, false}}},
        {3,
         120000,
         20240310,
         90000,
         {{20240310, 110000, false}, {20240310, 120001, true}, {20240310, 130000, false}}},
        {-3,
         120000,
         20240310,
         90000,
         {{20240310, 90000, true}, {20240310, 130000, false}, {20240311, 130000, true}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.delday * 1000000 + c.deltime);
        TempDir trc;
        TraceSet ts;
        TraceSettings s = NoFiles();
        s.trcdir = trc.str();
        s.quedir = trc.str();
        s.trcdelday = c.delday;
        s.trcdeltime = c.deltime;
        ASSERT_EQ(TraceOpen(ts, s, "b", {}), 0);
        TraceSetRemovalDay(ts, c.openDay, c.openTime);
        for (const Step& st : c.steps)
            EXPECT_EQ(TraceRemoveOldFiles(ts, st.today, st.hhmmss) >= 0, st.runs)
                << st.today << " " << st.hhmmss;
    }
}

// ---- trace listener --------------------------------------------------------------------------------

namespace {

struct Server {
    int fd = -1;
    int port = 0;
    Server() {
        // Port 0 lets the kernel pick a free loopback port, which getsockname then reads back.
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        listen(fd, 4);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~Server() {
        if (fd >= 0) close(fd);
    }
    int Accept(int timeoutMs) {
        pollfd p{fd, POLLIN, 0};
        // Returns -1 when no connection comes within the time, so a test fails instead of hanging.
        if (poll(&p, 1, timeoutMs) <= 0) return -1;
        return accept(fd, nullptr, nullptr);
    }
};

// Reads until `lines` line ends arrived (or the text `until` is seen) or the time is over.
std::string ReadLines(int fd, int lines, int timeoutMs, const char* until = nullptr) {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto done = [&] {
        if (until != nullptr) return got.find(until) != std::string::npos;
        return std::count(got.begin(), got.end(), '\n') >= lines;
    };
    while (!done() && std::chrono::steady_clock::now() < end) {
        pollfd p{fd, POLLIN, 0};
        // Polling in 50 ms steps lets the loop check its deadline even when no data comes. End of
        // stream or an error stops it early.
        if (poll(&p, 1, 50) <= 0) continue;
        char buf[4096];
        ssize_t n = read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<std::size_t>(n));
    }
    return got;
}

TraceSettings ListenerSettings(int port) {
    TraceSettings s = NoFiles();
    s.trcthost = "127.0.0.1";
    s.trctport = port;
    s.inter3 = 0;  // retry before the next line
    return s;
}

}  // namespace

TEST(TraceListener, ReceivesEveryPassingLine) {
    Server srv;
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, ListenerSettings(srv.port), "banner", {}), 0);
    const int c = srv.Accept(2000);
    ASSERT_GE(c, 0);
    const MessageHeader hd = Header(1, 1, 1, true, 0, 0, 5);
    TraceMessage(ts, TRACE_RECEIVE, &hd, nullptr, 0, 2, TraceLine{}, "t", 1);
    TraceWrite(ts, "t", 1, 6, TRACE_CONTROL, "CT", "too deep");  // above TRCTLEVEL 5: not sent
    TraceComment(ts, "app", 1, "a comment");
    const std::string got = ReadLines(c, 2, 3000);
    close(c);
    std::istringstream in(got);
    std::string l1, l2;
    std::getline(in, l1);
    std::getline(in, l2);
    // Lines are expected as a timestamp, then the level and the kind, then the text. The RECEIVE
    // is level 2, kind 1, and the comment is level 1, kind 0 (CONTROL).
    const std::regex head(R"(^\d{6}\.\d{6}\.\d{3}: 2: 1:RECEIVE     LEN:   0 DEV:0x0001 W S1F1 .*)");
    EXPECT_TRUE(std::regex_match(l1, head)) << l1;
    EXPECT_TRUE(std::regex_match(l2, std::regex(R"(^\d{6}\.\d{6}\.\d{3}: 1: 0:a comment$)"))) << l2;
    EXPECT_EQ(got.find("too deep"), std::string::npos);
    // The listener still counts as connected after the lines are sent.
    EXPECT_TRUE(TraceListenerConnected(ts));
}

TEST(TraceListener, DeadListenerNeverBlocksAndIsRetried) {
    int port;
    {
        // Once this scope ends the port has no listener, so every connect is refused.
        Server gone;  // a port nobody listens on once this closes
        port = gone.port;
    }
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, ListenerSettings(port), "banner", {}), 0);
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 20000; ++i) TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", "line to nobody");
    // A writer that waited for connects would take a connect per line.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    // Flushing waits up to 5 s for the listener side to settle. Only then are the connected flag
    // and the dropped count read.
    ASSERT_TRUE(TraceListenerFlush(ts, 5000));
    EXPECT_FALSE(TraceListenerConnected(ts));
    EXPECT_GT(TraceListenerDropped(ts), 0);
    TraceClose(ts);
}

TEST(TraceListener, ReconnectsAfterTheListenerComesBack) {
    Server srv;
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, ListenerSettings(srv.port), "banner", {}), 0);
    int c = srv.Accept(2000);
    ASSERT_GE(c, 0);
    // Closing the accepted socket ends this connection. The tracer has to notice and connect
    // again.
    close(c);  // the listener goes away: the next write fails and closes the connection
    // Each probe is flushed so the tracer tries to send, and connects again, between accept
    // attempts.
    for (int i = 0; i < 50 && (c = srv.Accept(100)) < 0; ++i) {
        TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", "probe");
        TraceListenerFlush(ts, 1000);
    }
    ASSERT_GE(c, 0);  // connected again
    // Flushing first ensures that the line below goes through the new connection and not into the
    // one that was closed.
    ASSERT_TRUE(TraceListenerFlush(ts, 2000));
    TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", "after reconnect");
    const std::string got = ReadLines(c, 0, 3000, "after reconnect");
    EXPECT_NE(got.find("after reconnect"), std::string::npos) << got;
    close(c);
}

TEST(TraceListener, SlowListenerNeverBlocksTheWriters) {
    Server srv;
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, ListenerSettings(srv.port), "banner", {}), 0);
    const int c = srv.Accept(2000);  // accepted, never read
    ASSERT_GE(c, 0);
    const std::string text(1000, 'x');
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::thread> writers;
    for (int t = 0; t < 4; ++t)
        writers.emplace_back([&] {
            // 4 × 5000 lines of 1000 bytes each, about 20 MB, far more than socket buffers hold
            // for a peer that never reads. The lines that do not fit are counted as dropped.
            for (int i = 0; i < 5000; ++i) TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", text);
        });
    for (auto& w : writers) w.join();  // a writer blocked on the full socket would never return
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
    EXPECT_GT(TraceListenerDropped(ts), 0);
    const auto closing = std::chrono::steady_clock::now();
    TraceClose(ts);  // joins the listener thread although the peer still does not read
    EXPECT_LT(std::chrono::steady_clock::now() - closing, std::chrono::seconds(10));
    close(c);
}

// A re-read that moves the listener while other threads trace: no line is lost to a freed listener and
// the new one receives what follows.
TEST(TraceListener, RetargetedWhileWritersRun) {
    Server first, second;
    TraceSet ts;
    ASSERT_EQ(TraceOpen(ts, ListenerSettings(first.port), "banner", {}), 0);
    const int c1 = first.Accept(2000);
    ASSERT_GE(c1, 0);
    std::atomic<bool> run{true};
    std::vector<std::thread> writers;
    for (int t = 0; t < 3; ++t)
        writers.emplace_back([&] {
            while (run.load()) TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", "busy");
        });
    // Applying new settings moves the listener to the second server while three writers keep
    // tracing through the same set.
    TraceApply(ts, ListenerSettings(second.port));
    const int c2 = second.Accept(2000);
    ASSERT_GE(c2, 0);
    run = false;
    for (auto& w : writers) w.join();
    // Written after the writers have stopped, this line has to reach the second connection.
    TraceWrite(ts, "t", 1, 1, TRACE_CONTROL, "CT", "to the second");
    EXPECT_NE(ReadLines(c2, 0, 3000, "to the second").find("to the second"), std::string::npos);
    TraceClose(ts);
    close(c1);
    close(c2);
}
