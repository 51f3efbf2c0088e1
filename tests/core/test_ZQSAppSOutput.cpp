// Display lines of the simulator core: event lines (status, error, message), status and error texts,
// the message part, hex and structure listings, script trace lines, the extended trace filter and
// the output routine. The clock is fixed, so every line is compared whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSAppS.h"
#include "ZQWTime.h"

namespace {

// Guards both collected-line vectors; the two callbacks and the Take helpers lock it before they
// touch either vector.
std::mutex gMutex;
// gLines receives lines from the control area's display callback and gExLines from its
// extended-trace callback; Take and TakeEx drain them.
std::vector<std::string> gLines, gExLines;

// Display callback: the int argument is ignored and the line is stored with its CR LF, which Take
// checks and strips.
void Collect(int, const char* line) {
    std::lock_guard<std::mutex> lk(gMutex);
    gLines.push_back(line);
}
// Extended-trace callback: lines are kept whole, and TakeEx returns them unchanged, so
// expectations include the trailing CR LF.
void CollectEx(int, const char* line) {
    std::lock_guard<std::mutex> lk(gMutex);
    gExLines.push_back(line);
}

// 12:34:56.789 local time (the zone is UTC).
std::int64_t FixedClock() {
    // Subtracting the remainder by 86400000 (ms per day) drops to midnight UTC of that day;
    // (12*3600+34*60+56)*1000 = 45296000 ms adds 12:34:56, and 789 adds the milliseconds, so every
    // event line shows 123456.789.
    return 1700000000000LL - (1700000000000LL % 86400000LL) + ((12 * 3600 + 34 * 60 + 56) * 1000LL) + 789;
}

// Points the process's control area at the collectors and clears its options, so each test sees
// only the bare event text.
class Output : public ::testing::Test {
  protected:
    void SetUp() override {
        // The zone is set before the clock is installed so local time equals UTC; otherwise the
        // hour field of every line would depend on the host zone.
        setenv("TZ", "UTC0", 1);
        // Every time read goes to FixedClock until TearDown installs nullptr again.
        TimeSetSource(FixedClock);
        ZQSSCAcb* ca;
        // Only the control area is wanted here, so the script-area pointer is nullptr.
        SimAreas(&ca, nullptr);
        ca->display = Collect;
        ca->exCallback.store(CollectEx);
        // With no list, hex or verbose bit, event lines carry no listing lines and script lines
        // without 0x80 are hidden.
        ca->options.store(0);
        // Drains lines left over from an earlier test so each test starts from empty collections.
        Take();
    }
    // The clock source is process-wide, so it is restored for the tests that follow.
    void TearDown() override { TimeSetSource(nullptr); }

    // Lines shown so far, without their CR LF.
    static std::vector<std::string> Take() {
        // Pending display output is flushed first and must report 0, so every queued line has
        // reached Collect before the vector is read.
        EXPECT_EQ(SimDisplayFlush(5000), 0);
        std::lock_guard<std::mutex> lk(gMutex);
        std::vector<std::string> out;
        for (std::string& s : gLines) {
            // A line shorter than the two end bytes, or not ending in CR LF, fails here before the
            // ending is cut off.
            EXPECT_GE(s.size(), 2u);
            EXPECT_EQ(s.substr(s.size() - 2), "\r\n") << s;
            out.push_back(s.substr(0, s.size() - 2));
        }
        gLines.clear();
        return out;
    }
    // Unlike Take, the extended-trace lines keep their line endings.
    static std::vector<std::string> TakeEx() {
        EXPECT_EQ(SimDisplayFlush(5000), 0);
        std::lock_guard<std::mutex> lk(gMutex);
        std::vector<std::string> out = gExLines;
        gExLines.clear();
        return out;
    }
};

// Each status code maps to one fixed text; the device id appears only for Selected, Separated and
// Deselected, Rejected shows the function and the system bytes as two 16-bit hex halves
// (0x00010002 gives 0x0001.0002), and -999 depends on the device value: 0x1FFFF drops the id,
// 0x10003 shows 0x0003, 0xFFFF reads Not connected.
TEST(OutputText, StatusTexts) {
    struct Case {
        int status, devid, function;
        unsigned sysbytes;
        const char* text;
    } cases[] = {
        {-951, 0, 0, 0, "No data"},
        {-961, 0, 0, 0, "Connect error"},
        {-980, 0, 0, 0, "Illegal block#"},
        {-981, 0, 0, 0, "T1 Timeout occur"},
        {-986, 0, 0, 0, "T6 Timeout occur"},
        {-988, 0, 0, 0, "T8 Timeout occur"},
        {-989, 0, 0, 0, "Retry over"},
        {-990, 0, 0, 0, "No message time out"},
        {-991, 0, 0, 0, "Connected"},
        {-992, 1, 0, 0, "Selected   (0x0001)"},
        {-996, 0x12, 0, 0, "Separated  (0x0012)"},
        {-997, 0, 4, 0x00010002, "Rejected (4) XId=0x0001.0002"},
        {-998, 2, 0, 0, "Deselected (0x0002)"},
        {-999, 0x1FFFF, 0, 0, "Separated"},
        {-999, 0x10003, 0, 0, "Separated  (0x0003)"},
        {-999, 0xFFFF, 0, 0, "Not connected"},
        {-970, 0, 0, 0, "Other error"},
    };
    // The status code is added to a failure message so the failing row can be found.
    for (const Case& c : cases)
        EXPECT_EQ(SimStatusText(c.status, c.devid, c.function, c.sysbytes), c.text) << c.status;
}

// SimErrorDetail returns the text that follows the error code and reports through the flag whether
// the event line gets a second line; -238 has one (the message part in StatusAndErrorEventLines)
// and -28 has none.
TEST(OutputText, ErrorDetails) {
    struct Case {
        int code;
        const char* text;
        bool second;
    } cases[] = {
        {-238, " : Sending time out", true},
        {-61, " : Illegal protocol sequence", true},
        {-28, " : No space on queue", false},
        {-19, " : No such device ID", true},
        {-14, " : Unexpected message receive", true},
        {-12, " : Memmory allocation", false},
        {-8, " : SECS-1 illegal check sum", true},
        {-7, " : Data size too large", true},
        {-22, "", false},
    };
    for (const Case& c : cases) {
        // The flag starts as the opposite of the expected value, so each case proves the function
        // writes it rather than leaving it alone.
        bool second = !c.second;
        EXPECT_STREQ(SimErrorDetail(c.code, &second), c.text);
        EXPECT_EQ(second, c.second) << c.code;
    }
}

// The line after a raw code: what the code means (no simulation runs: the HSMS reading).
TEST(OutputText, ResultWords) {
    struct Case {
        int code;
        const char* line;
    } cases[] = {
        {-8, "  error -8: the link is not selected: not connected yet, no Select yet, or it was separated"},
        {-42, "  error -42: not possible in this link state (not connected, or not selected)"},
        {-5, "  error -5: input/output error of the line or file"},
        {-2, "  error -2: not found"},
        {-239, "  error -239: Refuseed HSMS connection request"},
        {-77777, "  error -77777: no text for this code"},
    };
    // Each line has a two-blank indent and "error <code>: ", and a code with no text falls back to
    // "no text for this code".
    for (const Case& c : cases) EXPECT_EQ(SimResultLine(c.code), c.line) << c.code;
    // Link states are numbers; 0 and 3 are the two ends checked here.
    EXPECT_EQ(SimLinkStateWords(0), "not connected");
    EXPECT_EQ(SimLinkStateWords(3), "selected: messages can be sent");
}

TEST(OutputText, MessagePart) {
    // The 0x8000 bit of the code word shows as W, and the rest splits into stream and function
    // (0x8101 gives W S1F1); the name is padded to 8 and the XID prints as two 16-bit halves.
    EXPECT_EQ(SimMessagePart(0, 1, 0x8101, 0x00000001), "LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0001 : ");
    // 12000 does not fit the 4-wide LEN field, so the label shortens to "L:" and the number takes
    // 6 columns, keeping the line width.
    EXPECT_EQ(SimMessagePart(12000, 0x10, 0x062A, 0x12345678),
              "L: 12000 DEV:0x0010   S6F42    XID:0x1234.5678 : ");
    // A device of -1 prints in decimal, right-aligned in 6; 0x7FFF has no W bit and gives
    // S127F255.
    EXPECT_EQ(SimMessagePart(9999, -1, 0x7FFF, 0), "LEN:9999 DEV:    -1   S127F255 XID:0x0000.0000 : ");
    // Prefix: direction mark, time as six digits hhmmss, milliseconds as three digits, then the
    // kind word padded to 7.
    EXPECT_EQ(SimEventPrefix(SIM_LINE_RECEIVE, 123456, 7), "> 123456.007: RECEIVE : ");
    EXPECT_EQ(SimEventPrefix(SIM_LINE_SEND, 0, 0), "< 000000.000: SEND    : ");
    EXPECT_EQ(SimEventPrefix(SIM_LINE_CONTROL, 235959, 999), "@ 235959.999: CONTROL : ");
}

// Hex listing: 16 bytes a line in groups of four with wider gaps between groups, offsets in
// decimal, then a character column where unprintable bytes show as '.'.
TEST(OutputText, HexLines) {
    std::vector<std::uint8_t> body(17);
    for (int i = 0; i < 17; ++i) body[std::size_t(i)] = std::uint8_t(0x41 + i);
    // Byte 3 is set to 0x01 so the character column shows its '.' replacement.
    body[3] = 0x01;
    // The 10 head bytes print in groups of 4, 4 and 2 on a "Head:" line before the body.
    const std::uint8_t head[10] = {0, 1, 0x81, 1, 0, 0, 0, 0, 0, 7};
    std::vector<std::string> lines;
    SimHexLines(head, body.data(), int(body.size()), false, lines);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "  Head: 00 01 81 01  00 00 00 00   00 07");
    EXPECT_EQ(lines[1], "     0: 41 42 43 01  45 46 47 48   49 4a 4b 4c  4d 4e 4f 50:ABC.EFGH IJKLMNOP");
    // The character column's colon stays at 59 on the full line and on the one-byte last line, so
    // short lines are padded.
    EXPECT_EQ(lines[1].find(':', 7), 59u);
    EXPECT_EQ(lines[2], "    16: 51                                                 :Q");
    EXPECT_EQ(lines[2].find(':', 7), 59u);

    // 20 bytes per line: the character column moves to 71.
    std::vector<std::uint8_t> wide(20, 0x20);
    lines.clear();
    // A null head gives no Head line; the true flag selects 20 bytes a line, grouped by five as
    // the prefix check shows.
    SimHexLines(nullptr, wide.data(), 20, true, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].size(), 72u);  // the blanks of the character column are trailing blanks
    EXPECT_EQ(lines[0][71], ':');
    EXPECT_EQ(lines[0].substr(0, 26), "     0: 20 20 20 20 20  20");
}

// SimExTraceChar gives the mark of a trace kind when its mode bit is set, and 0 otherwise.
TEST(OutputText, ExtendedTraceFilter) {
    struct Case {
        int kind, bit;
        char c;
    } cases[] = {
        {0, 0x0008, '!'},  {1, 0x0001, '>'},  {2, 0x0001, '<'},  {51, 0x0002, '>'}, {52, 0x0002, '<'},
        {53, 0x0004, '>'}, {54, 0x0004, '<'}, {13, 0x0040, '>'}, {14, 0x0040, '<'}, {4, 0x0010, '@'},
        {11, 0x0010, '@'}, {19, 0x0010, '@'}, {30, 0x0010, '@'}, {40, 0x0010, '@'}, {12, 0x0020, 'S'},
        {15, 0x0020, 'S'}, {18, 0x0020, 'S'}, {36, 0x0080, 'A'}, {39, 0x0080, 'A'}, {21, 0x0100, 'T'},
        {28, 0x0100, 'T'}, {20, 0x0200, 'E'}, {29, 0x0200, 'E'}, {31, 0x0200, 'E'}, {35, 0x0200, 'E'},
        {62, 0x8000, '#'}, {3, 0x8000, '#'},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(SimExTraceChar(c.kind, c.bit), c.c) << c.kind;
        // Every other bit set but the kind's own still yields 0, so each kind listed depends on
        // exactly one mode bit.
        EXPECT_EQ(SimExTraceChar(c.kind, 0xFFFF & ~c.bit), 0) << c.kind;
    }
}

// Codes in the -9xx range print "STATUS:" with the absolute value; other codes print "ERROR
// [code.0.0]" and the detail text; five calls give six lines because -238 adds the message part.
TEST_F(Output, StatusAndErrorEventLines) {
    SimEventLine(SIM_LINE_RECEIVE, 1, 0, 0, nullptr, nullptr, -986);
    SimEventLine(SIM_LINE_RECEIVE, 1, 0, 0, nullptr, nullptr, -951);
    SimEventLine(SIM_LINE_SEND, 1, 0x8101, 0x00020003, nullptr, nullptr, -238);
    SimEventLine(SIM_LINE_SEND, 1, 0x8101, 0, nullptr, nullptr, -28);
    SimEventLine(SIM_LINE_RECEIVE, 1, 0x8229, 0x00010007, nullptr, nullptr, -983);
    auto lines = Take();
    ASSERT_EQ(lines.size(), 6u);
    // A reply time-out names the primary it waited for.
    EXPECT_EQ(lines[5],
              "@ 123456.789: CONTROL : STATUS: 983 : T3 Timeout occur .. no reply to S2F41 XID:0x0001.0007");
    // The T6 status is shown under CONTROL with '@' although it was passed as a RECEIVE line,
    // while No data keeps RECEIVE.
    EXPECT_EQ(lines[0], "@ 123456.789: CONTROL : STATUS: 986 : T6 Timeout occur");
    EXPECT_EQ(lines[1], "> 123456.789: RECEIVE : STATUS: 951 : No data");
    EXPECT_EQ(lines[2], "< 123456.789: SEND    : ERROR  [-238.0.0] : Sending time out");
    // The continuation line is indented by 24 blanks, the width of the event prefix, and shows the
    // message part of the failed send.
    EXPECT_EQ(lines[3], std::string(24, ' ') + "LEN:   0 DEV:0x0001 W S1F1     XID:0x0002.0003 : ");
    EXPECT_EQ(lines[4], "< 123456.789: SEND    : ERROR  [-28.0.0] : No space on queue");
}

// With a header but no body, exactly one line comes out, ending in the message name.
TEST_F(Output, MessageLineWithListings) {
    // S1F1 of length 0 with W-bit from device 1: no definitions, so the name is the code.
    MessageHeader hd;
    hd.devid = 1;
    hd.stream = 0x81;
    hd.function = 1;
    hd.xid = 1;
    SimEventLine(SIM_LINE_RECEIVE, 1, 0x8101, 1, &hd, nullptr, 0);
    EXPECT_EQ(Take(), std::vector<std::string>{
                          "> 123456.789: RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0001 : S1F1"});

    // With list and hex display: L[2] <A "AB"> <L[0]>.
    const std::uint8_t body[] = {0x01, 0x02, 0x41, 0x02, 'A', 'B', 0x01, 0x00};
    ZQSSCAcb* ca;
    SimAreas(&ca, nullptr);
    // List and hex options add the structure lines after the message line, then the Head and hex
    // lines.
    ca->options.store(SIM_OPT_LIST | SIM_OPT_HEX);
    // The header is changed so the Head line shows 06 0c; the code word 0x060C has no W bit, so
    // the W column is blank.
    hd.stream = 0x06;
    hd.function = 0x0C;
    SimEventLine(SIM_LINE_SEND, 1, 0x060C, 1, &hd, body, sizeof body);
    auto lines = Take();
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], "< 123456.789: SEND    : LEN:   8 DEV:0x0001   S6F12    XID:0x0000.0001 : S6F12");
    EXPECT_EQ(lines[1].rfind("  L", 0), 0u) << lines[1];
    EXPECT_NE(lines[2].find("\"AB\""), std::string::npos) << lines[2];
    EXPECT_EQ(lines[2].rfind("    A", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("    L", 0), 0u) << lines[3];
    // The device 1 gives 00 01 at the start and the XID 1 ends the head as 00 01.
    EXPECT_EQ(lines[4], "  Head: 00 01 06 0c  00 00 00 00   00 01");
    // Eight body bytes still pad the character column's colon to position 59.
    EXPECT_EQ(lines[5], "     0: 01 02 41 02  41 42 01 00                           :..A.AB..");
    EXPECT_EQ(lines[5].find(':', 7), 59u);
}

TEST_F(Output, StructureListingClosesListsInSml) {
    // L[2] <L[1] <U1 5>> <L[0]>, style 2 (SML) closes every list with ">".
    const std::uint8_t body[] = {0x01, 0x02, 0x01, 0x01, 0xA5, 0x01, 0x05, 0x01, 0x00};
    MessageHeader hd;
    hd.stream = 1;
    hd.function = 2;
    // Style 2 is selected by ORing MssgStyleOption(2) into the line kind; each nesting level
    // indents two more blanks.
    SimListMessage(SIM_LINE_RECEIVE | MssgStyleOption(2), body, sizeof body, &hd);
    auto lines = Take();
    // Eight lines: the name, three list openings, the U1 item and three closing lines.
    ASSERT_EQ(lines.size(), 8u);
    EXPECT_EQ(lines[0], "  S1F2");  // name line: no definitions
    EXPECT_EQ(lines[1].rfind("  <L", 0), 0u) << lines[1];
    EXPECT_EQ(lines[2].rfind("    <L", 0), 0u) << lines[2];
    EXPECT_EQ(lines[3].rfind("      <U1", 0), 0u) << lines[3];
    EXPECT_EQ(lines[4], "    >");  // the inner list closes at its own level
    EXPECT_EQ(lines[5].rfind("    <L", 0), 0u) << lines[5];
    EXPECT_EQ(lines[6], "      >");  // an empty list closes at once, one level deeper
    EXPECT_EQ(lines[7], "  >");

    // Without closing lines (flag 0x8000) and without the name line (0x400).
    SimListMessage(SIM_LINE_RECEIVE | MssgStyleOption(2) | 0x8000 | 0x400, body, sizeof body, &hd);
    // Four lines left: the three list openings and the U1 item.
    EXPECT_EQ(Take().size(), 4u);

    // A broken body ends with the structure error line.
    const std::uint8_t bad[] = {0x01, 0x02, 0x41, 0x09, 'A'};
    // Only the name line is turned off here, so the list's own line comes first and the error line
    // second.
    SimListMessage(SIM_LINE_RECEIVE | 0x400, bad, sizeof bad, &hd);
    lines = Take();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].rfind("  MESSAGE STRUCTURE ERROR (-7) [Item size exceed total message size]", 0), 0u)
        << lines[1];
}

// The low bits of the kind pick the mark (1 gives '!', 3 a blank, 0 '#'); without 0x80 and without
// the verbose option the line is hidden.
TEST_F(Output, ScriptLines) {
    ZQSSCAcb* ca;
    ZQSSSAcb* sa;
    SimAreas(&ca, &sa);
    SimScriptLine(1, "hidden without verbose");
    EXPECT_TRUE(Take().empty());
    SimScriptLine(0x80 | 1, "  10: send    [S1F1]\xFF..  ");
    SimScriptLine(0x80 | 3, "printed");
    SimScriptLine(0x80 | 0, "notice");
    auto lines = Take();
    ASSERT_EQ(lines.size(), 3u);
    // Trailing blanks are cut and the 0xFF byte shows as a blank.
    EXPECT_EQ(lines[0], "! 123456.789:   10: send    [S1F1] ..");
    EXPECT_EQ(lines[1], "  123456.789: printed");
    EXPECT_EQ(lines[2], "# 123456.789: notice");
    ca->options.store(SIM_OPT_VERBOSE);
    SimScriptLine(1, "verbose");
    EXPECT_EQ(Take().size(), 1u);
    // displayOn is part of the shared script area, so it is set back to 1 below for later tests.
    sa->displayOn.store(0);  // TRACE off suppresses everything
    SimScriptLine(0x81, "off");
    EXPECT_TRUE(Take().empty());
    sa->displayOn.store(1);
}

// SimOutput formats like printf and adds CR LF unless the text already ends in LF; over-long text
// is cut, and literal and formatted text are cut at different lengths (4139 and 4095 here).
TEST_F(Output, OutputRoutine) {
    SimOutput(0, "a %d", 5);
    SimOutput(0, "ends in LF\n");
    auto* const literal = &SimOutput;  // SIM_OUT_LITERAL: the text is no format
    literal(SIM_OUT_LITERAL, "100%d literal");
    std::string longText(5000, 'x');
    literal(SIM_OUT_LITERAL, longText.c_str());
    SimOutput(0, "%s", longText.c_str());
    EXPECT_EQ(SimDisplayFlush(5000), 0);
    std::vector<std::string> raw;
    {
        std::lock_guard<std::mutex> lk(gMutex);
        // The lines are taken raw because Take would fail on raw[1], which ends in a bare LF, and
        // would hide the endings being checked.
        raw.swap(gLines);
    }
    ASSERT_EQ(raw.size(), 5u);
    EXPECT_EQ(raw[0], "a 5\r\n");
    EXPECT_EQ(raw[1], "ends in LF\n");
    EXPECT_EQ(raw[2], "100%d literal\r\n");
    EXPECT_EQ(raw[3].size(), 4139u + 2);
    EXPECT_EQ(raw[4].size(), 4095u + 2);

    // Extended trace lines go to their own callback, filtered by the mode.
    ZQSSCAcb* ca;
    SimAreas(&ca, nullptr);
    // Mode bit 0x0001 passes kinds 1 and 2 by the filter table, so the kind 6 record below is
    // dropped.
    ca->exTrace.store(1);
    ca->exMode.store(0x0001);
    TraceRecord r;
    r.kind = 2;
    r.time = 101010;
    r.msec = 5;
    r.text = "sent line";
    SimExTraceHandler(ca, r);
    r.kind = 6;
    SimExTraceHandler(ca, r);
    // Kind 2 gets '<', the record's own time and milliseconds, the kind number and the text.
    EXPECT_EQ(TakeEx(), std::vector<std::string>{"< 101010.005: 2:sent line\r\n"});
    // Extended trace lines do not also reach the normal display callback.
    EXPECT_TRUE(Take().empty());
    // The control area is shared across tests, so the extended trace is switched off again.
    ca->exTrace.store(0);
}

}  // namespace
