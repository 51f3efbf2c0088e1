// The GEM model loader: the example model, a table of broken models (each with the line and the
// reason the loader must give), ids and formats, and the item tree's codec and text forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../TestFiles.h"
#include "ZQMModel.h"
#include "ZQSMssg.h"
#include "ZQWResult.h"

namespace {

// Checks the GEM model loader against the example model file and a table of broken models. Each
// broken model must still load with return 0 and give exactly one note, carrying the line and the
// reason. Other tests check ids: they match by value across integer formats but never match quoted
// text ids. A missing file returns E_NOENT. Items must encode to exact bytes and decode back,
// convert from text in each format, and refuse malformed bodies and over-deep nesting.
const std::string kExample = std::string(PELKARA_SOURCE_DIR) + "/examples/gem/model.gem";

// A clean load gives the declaration counts the host tests rely on. Lookups by name, by id text or
// by id item all reach the same index.
TEST(GemModel, ExampleLoadsWithoutFindings) {
    GemModel m;
    std::vector<GemNote> notes;
    ASSERT_EQ(GemModelLoadFile(kExample, m, notes), 0);
    for (const GemNote& n : notes) ADD_FAILURE() << GemNoteText(n);
    EXPECT_EQ(m.vars.size(), 11u);
    EXPECT_EQ(m.events.size(), 8u);
    ASSERT_EQ(m.alarms.size(), 1u);
    EXPECT_EQ(m.commands.size(), 5u);
    EXPECT_EQ(m.initialControl, GEM_CONTROL_HOSTOFFLINE);
    EXPECT_EQ(m.onlineControl, GEM_CONTROL_REMOTE);
    // Names and ids lead to the same declarations.
    const int temp = m.VarNamed("ChamberTemperature");
    ASSERT_GE(temp, 0);
    EXPECT_EQ(m.VarNamed("10"), temp);
    EXPECT_EQ(m.Var(GemInt(MSSG_U2, 10)), temp);  // ids compare by value, whatever their format
    EXPECT_EQ(m.vars[std::size_t(temp)].form, MSSG_F4);
    EXPECT_EQ(GemItemText(m.vars[std::size_t(temp)].value), "25");
    const int sp = m.VarNamed("TemperatureSetpoint");
    ASSERT_GE(sp, 0);
    EXPECT_TRUE(m.vars[std::size_t(sp)].ranged);
    EXPECT_EQ(m.vars[std::size_t(sp)].min, 20);
    EXPECT_EQ(m.vars[std::size_t(sp)].max, 400);
    const GemEvent& done = m.events[std::size_t(m.EventNamed("ProcessCompleted"))];
    ASSERT_EQ(done.dvs.size(), 2u);
    EXPECT_EQ(m.vars[std::size_t(done.dvs[0])].name, "ProcessTime");
    const GemAlarm& a = m.alarms[0];
    EXPECT_EQ(a.category, 4);
    EXPECT_EQ(m.events[std::size_t(a.setEvent)].name, "OverTemperatureSet");
    EXPECT_EQ(m.events[std::size_t(a.clearEvent)].name, "OverTemperatureCleared");
    // Command names compare without regard to case, as the duplicate RCMD case below also shows,
    // so start finds the START declaration.
    const GemCommand& start = m.commands[std::size_t(m.Command("start"))];
    ASSERT_EQ(start.params.size(), 1u);
    EXPECT_EQ(start.params[0].name, "RECIPE");
    EXPECT_TRUE(start.params[0].optional);
    EXPECT_EQ(start.function, "RCMD_START");
    // The reports a host defines from this model, with the events they are linked to.
    ASSERT_EQ(m.reports.size(), 4u);
    EXPECT_EQ(m.vars[std::size_t(m.reports[0].vars[1])].name, "ProcessTime");
    EXPECT_EQ(m.events[std::size_t(m.reports[1].events[1])].name, "ProcessStopped");
    EXPECT_TRUE(m.hostSetup);
}

// One faulty model text, the 1-based line of its only note, and a substring of that note's reason.
struct Broken {
    const char* text;
    int line;
    const char* reason;  // a part of the finding
};

// Each model has exactly one fault; the finding names its line and what is wrong.
const Broken kBroken[] = {
    {"SV 1 A X9\n", 1, "unknown format 'X9'"},
    {"SV 1 A U1\nDV 1 B U1\n", 2, "duplicate variable id 1"},
    {"SV 1 A U1\nSV 2 a U1\n", 2, "duplicate variable name 'a'"},
    {"EC 1 A U1 min=1 max=10 default=11\n", 1, "outside 1..10"},
    {"EC 1 A U1 min=10 max=1 default=5\n", 1, "min of A is larger than its max"},
    {"EC 1 A U1 min=1 default=5\n", 1, "needs both min= and max="},
    {"SV 1 A U1 value=300\n", 1, "outside the range of U1"},
    {"SV 1 A F4 value=warm\n", 1, "'warm' is not a number"},
    {"SV 1 A A4 value=\"too long\"\n", 1, "longer than 4 characters"},
    {"SV 1 A U1 colour=red\n", 1, "unknown key 'COLOUR'"},
    {"SV 1 A\n", 1, "SV needs an id, a name and a format"},
    {"SV 1 A L/L\n", 1, "unknown format 'L/L'"},
    {"\n\nCE 5 E dv=Missing\n", 3, "names unknown variable 'Missing'"},
    {"CE 5 E\nCE 5 F\n", 2, "duplicate CE id 5"},
    {"CE 5 E\nALARM 1 A category=4 set=6\n", 2, "unknown set event '6'"},
    {"ALARM 1 A category=200\n", 1, "category=1..127"},
    {"ALARM 1 A category=1 text=\"0123456789012345678901234567890123456789X\"\n", 1, "longer than 40"},
    {"RCMD GO param=X:Q9\n", 1, "must be NAME:FORMAT[:optional]"},
    {"RCMD GO\nRCMD go\n", 2, "duplicate RCMD 'go'"},
    {"MODEL CONTROL=SOMETIMES\n", 1, "CONTROL must be"},
    {"MODEL IDFORMAT=F4\n", 1, "IDFORMAT must be an integer format"},
    {"SV 1 A U1\nMODEL IDFORMAT=U2\n", 2, "IDFORMAT must come before the first id"},
    {"SV 1 A U1 value=\"open\n", 1, "double quote is not closed"},
    {"VARIABLE 1 A U1\n", 1, "unknown declaration 'VARIABLE'"},
    {"MODEL MDLN=012345678901234567890\n", 1, "MDLN is longer than 20"},
    {"MODEL HOSTSTART=LATER\n", 1, "HOSTSTART must be SETUP or NONE"},
    {"SV 1 A U1\n\nREPORT 1 vars=A,B\n", 3, "REPORT 1 names unknown variable 'B'"},
    {"SV 1 A U1\nREPORT 1 vars=A events=Gone\n", 2, "REPORT 1 names unknown event 'Gone'"},
    {"SV 1 A U1\nREPORT 1 vars=A\nREPORT 1 vars=1\n", 3, "duplicate report id 1 (line 2)"},
    {"REPORT 4 events=Gone\n", 1, "REPORT 4 needs vars="},
};

// Faults come back as notes, not as a load error, so each text must still return 0. GemNoteText
// must begin with the source name and line. Reasons match as substrings, and keys show
// upper-cased, e.g. colour appears as COLOUR.
TEST(GemModel, BrokenModelsNameLineAndReason) {
    for (const Broken& b : kBroken) {
        SCOPED_TRACE(b.text);
        GemModel m;
        std::vector<GemNote> notes;
        ASSERT_EQ(GemModelLoadText(b.text, "t.gem", m, notes), 0);
        ASSERT_EQ(notes.size(), 1u) << (notes.empty() ? "" : GemNoteText(notes[0]));
        EXPECT_EQ(notes[0].line, b.line);
        EXPECT_NE(notes[0].reason.find(b.reason), std::string::npos) << notes[0].reason;
        EXPECT_EQ(GemNoteText(notes[0]).rfind("t.gem:" + std::to_string(b.line) + ": ", 0), 0u);
    }
}

// IDFORMAT=U2 makes unquoted numeric ids U2, while the quoted "7" and the word TEMP are text ids.
// Text 7 finds index 0, and integer 7 in U4 finds index 2, the U2 id, by value. The same 7 as text
// and as a number is not a duplicate.
TEST(GemModel, IdsTextAndNumbersAndMissingFile) {
    GemModel m;
    std::vector<GemNote> notes;
    ASSERT_EQ(
        GemModelLoadText("MODEL IDFORMAT=U2\nSV \"7\" Seven A\nSV TEMP Temp F8\nSV 7 N U1\n", "t", m, notes),
        0);
    EXPECT_TRUE(notes.empty()) << GemNoteText(notes[0]);
    ASSERT_EQ(m.vars.size(), 3u);
    EXPECT_TRUE(m.vars[0].id.IsText());  // quoted: a text id, even of digits
    EXPECT_TRUE(m.vars[1].id.IsText());
    EXPECT_EQ(m.vars[2].id.form, MSSG_U2);
    EXPECT_EQ(m.Var(GemText("7")), 0);
    EXPECT_EQ(m.Var(GemInt(MSSG_U4, 7)), 2);
    // The missing file returns E_NOENT and adds one note to the notes left empty by the load
    // above.
    EXPECT_EQ(GemModelLoadFile("/nonexistent/model.gem", m, notes), E_NOENT);
    ASSERT_EQ(notes.size(), 1u);
}

// Items: encoded bytes of a nested value, decoded back; bodies the decoder refuses.
TEST(GemItem, CodecAndTexts) {
    // A nested value with a U4, text, binary, F4 and a one-element I1 list. It must encode to
    // exactly the bytes below and decode back. Text is quoted in the text form only when asked.
    const GemItem v = GemList({GemInt(MSSG_U4, 21), GemText("AB"), GemBinary(0x84), GemReal(MSSG_F4, 1.5),
                               GemList({GemInt(MSSG_I1, -1)})});
    std::vector<std::uint8_t> body;
    ASSERT_GT(GemItemEncode(v, body), 0);
    const std::vector<std::uint8_t> expect = {0x01, 0x05, 0xB1, 0x04, 0,    0,    0,    21,   0x41,
                                              0x02, 'A',  'B',  0x21, 0x01, 0x84, 0x91, 0x04, 0x3F,
                                              0xC0, 0,    0,    0x01, 0x01, 0x65, 0x01, 0xFF};
    EXPECT_EQ(body, expect);
    GemItem back;
    std::string why;
    ASSERT_TRUE(GemItemDecode(body.data(), int(body.size()), back, why)) << why;
    EXPECT_EQ(GemItemText(back), "[21, AB, 132, 1.5, [-1]]");
    EXPECT_EQ(GemItemText(back, true), "[21, \"AB\", 132, 1.5, [-1]]");

    const std::vector<std::vector<std::uint8_t>> bad = {
        {0x01, 0x02, 0xA5, 0x01, 0x01},        // list of two with one element
        {0xB1, 0x04, 0, 0},                    // item past the body
        {0xA5, 0x01, 0x01, 0xA5, 0x01, 0x02},  // two items
        {0xFD, 0x01, 0x00},                    // unknown format
    };
    for (const auto& b : bad) EXPECT_FALSE(GemItemDecode(b.data(), int(b.size()), back, why));
    // Deep nesting is refused, not followed.
    std::vector<std::uint8_t> deep;
    // GEM_ITEM_DEPTH + 2 nested pairs, closed by a final pair, build a body deeper than the limit.
    // The decoder must refuse it and give why.
    for (int i = 0; i < GEM_ITEM_DEPTH + 2; ++i) deep.insert(deep.end(), {0x01, 0x01});
    deep.insert(deep.end(), {0x01, 0x00});
    EXPECT_FALSE(GemItemDecode(deep.data(), int(deep.size()), back, why));
    EXPECT_EQ(why, "lists nested too deep");
}

// Each case parses text in a format named as in model files. Integers and B take hex, and several
// numbers make an array. Values out of range, negative for unsigned, or fractional for integer
// formats are refused. I8 takes its minimum but not one below.
TEST(GemItem, ValuesFromText) {
    struct Case {
        const char* form;
        const char* text;
        bool ok;
        const char* shown;
    };
    const Case cases[] = {
        {"U1", "255", true, "255"},
        {"U1", "256", false, ""},
        {"I1", "-128", true, "-128"},
        {"I2", "0x7fff", true, "32767"},
        {"F4", "150", true, "150"},
        {"F8", "1e3", true, "1000"},
        {"BOOLEAN", "TRUE", true, "1"},
        {"U4", "1 2 3", true, "1 2 3"},
        {"U4", "-1", false, ""},
        {"A16", "x y", true, "x y"},
        {"B", "0x84", true, "132"},
        {"U2", "1.5", false, ""},
        {"I8", "-9223372036854775808", true, "-9223372036854775808"},
        {"I8", "-9223372036854775809", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.form) + " " + c.text);
        const int form = GemFormOf(c.form);
        ASSERT_GE(form, 0);
        GemItem it;
        std::string why;
        EXPECT_EQ(GemItemFromText(form, c.text, it, why), c.ok) << why;
        if (c.ok) EXPECT_EQ(GemItemText(it), c.shown);
    }
    // GemFormOf ignores case and stores a sized format's length through its second argument, e.g.
    // a16 gives MSSG_A with 16. It returns -1 for an unknown name.
    int len = 0;
    EXPECT_EQ(GemFormOf("a16", &len), MSSG_A);
    EXPECT_EQ(len, 16);
    EXPECT_EQ(GemFormOf("Q"), -1);
}

}  // namespace
