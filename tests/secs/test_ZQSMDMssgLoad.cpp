// Tests of the definition loader: SML and CSV syntax, value notation, shared definitions, comments,
// skipped lines and their notes, area limits, sorting and the file/extension rules.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ZQSMDMssg.h"

namespace {

// PELKARA_SOURCE_DIR is a compile-time definition, so the fixtures are found no matter which
// directory the test runs from.
const std::string kData = std::string(PELKARA_SOURCE_DIR) + "/tests/secs/data/";

// One load's outcome: the table, the loader's return code and the notes it made about lines it
// changed or skipped.
struct Loaded {
    MDTable t;
    int rc = 0;
    std::vector<MDLoadNote> notes;
};

// Option 0 selects SML syntax. "mem.sml" is only the name the loader is given for the text, and a
// null cfg keeps the default area sizes.
std::unique_ptr<Loaded> LoadSml(const std::string& text, const MDLoadConfig* cfg = nullptr) {
    auto l = std::make_unique<Loaded>();
    l->rc = MDMssgLoadText(&l->t, 0, cfg, text, "mem.sml", &l->notes);
    return l;
}

// MD_OPT_CSV selects the CSV syntax for the same in-memory loader.
std::unique_ptr<Loaded> LoadCsv(const std::string& text, const MDLoadConfig* cfg = nullptr) {
    auto l = std::make_unique<Loaded>();
    l->rc = MDMssgLoadText(&l->t, MD_OPT_CSV, cfg, text, "mem.csv", &l->notes);
    return l;
}

const MDMssgDef& Msg(const MDTable& t, int i) {
    return t.mssgs[size_t(i)];
}
// A message's items are a contiguous run in mitems, starting at its first index and nitem long.
const MDMssgItem& Item(const MDTable& t, int msg, int k) {
    return t.mitems[size_t(t.mssgs[size_t(msg)].first + k)];
}
const MDItemDef& Def(const MDTable& t, const MDMssgItem& it) {
    return t.items[size_t(it.def)];
}
// Value set s of an item is vsz[s] bytes at offset vref[s] in the shared pool.
std::vector<uint8_t> Set(const MDTable& t, const MDMssgItem& it, int s) {
    const uint8_t* p = t.pool.data() + it.vref[s];
    return std::vector<uint8_t>(p, p + it.vsz[s]);
}
std::string Text(const MDTable& t, const MDMssgItem& it, int s) {
    auto v = Set(t, it, s);
    return std::string(v.begin(), v.end());
}
// Elements copies the set's bytes into host-order values through memcpy. Trailing bytes that do
// not fill a whole element are ignored.
template <typename T>
std::vector<T> Elements(const MDTable& t, const MDMssgItem& it, int s) {
    auto v = Set(t, it, s);
    std::vector<T> out(v.size() / sizeof(T));
    std::memcpy(out.data(), v.data(), out.size() * sizeof(T));
    return out;
}

// When no attribute letter follows the header, H and E are set, as the S1F3 case shows. Letters
// may be spaced, comma-separated or joined. Stream 127 and function 255 give sf 0x7FFF (127 << 8 |
// 255), and a lower-case name is stored upper case.
TEST(MDMssgLoad, HeaderLettersAndDefaults) {
    struct Case {
        const char* header;
        const char* name;
        int sf;
        int attr;
    } cases[] = {
        {"S1F1 W H", "S1F1", 0x0101, MD_ATTR_W | MD_ATTR_H},
        {"S1 F2 E", "S1F2", 0x0102, MD_ATTR_E},
        {"S1F3", "S1F3", 0x0103, MD_ATTR_H | MD_ATTR_E},
        {"s1f3:status d,w", "S1F3:STATUS", 0x0103, MD_ATTR_H | MD_ATTR_E | MD_ATTR_D | MD_ATTR_W},
        {"\"S127F255\" HE", "S127F255", 0x7FFF, MD_ATTR_H | MD_ATTR_E},
    };
    for (const Case& c : cases) {
        auto l = LoadSml(std::string(c.header) + "\n<L[0]\n>\n");
        ASSERT_EQ(l->rc, 0) << c.header;
        ASSERT_EQ(l->t.nmssg, 1) << c.header;
        EXPECT_STREQ(Msg(l->t, 0).name, c.name);
        EXPECT_EQ(Msg(l->t, 0).sf, c.sf) << c.header;
        EXPECT_EQ(Msg(l->t, 0).attr, c.attr) << c.header;
        // "<L[0]" with its closing ">" is one item: a list with count 0.
        ASSERT_EQ(Msg(l->t, 0).nitem, 1);
        EXPECT_EQ(Item(l->t, 0, 0).def, MD_DEF_LIST);
        EXPECT_EQ(Item(l->t, 0, 0).count, 0);
    }
}

// S0, S128, F256, a non-digit stream and an absent function number are each rejected with one
// note. The items after them are appended to S1F1, which ends with 3.
TEST(MDMssgLoad, BadHeadersAreSkippedAndItemsStayWithThePreviousMessage) {
    auto l = LoadSml(
        "S1F1 W\n<U1[1] A 1>\n"
        "S0F1 W\n<U1[1] B 2>\n"
        "S128F1\n<U1[1] C 3>\n"
        "S1F256\n"
        "SXF1\n"
        "S2F\n");
    ASSERT_EQ(l->rc, 0);
    ASSERT_EQ(l->t.nmssg, 1);
    EXPECT_EQ(Msg(l->t, 0).nitem, 3);
    int bad = 0;
    for (const auto& n : l->notes) bad += n.reason == "bad stream/function in message header";
    EXPECT_EQ(bad, 5);
    EXPECT_EQ(l->notes[0].line, 3);
}

// A quoted value is one set whose numbers fill the elements in order. Blank-separated values form
// separate sets. Elements with no value are zero up to the count.
TEST(MDMssgLoad, QuotedValueSetVersusSeveralSets) {
    auto l = LoadSml(
        "S1F3 W H\n"
        "<U2[3] SVID \"1,2\">\n"
        "<U2[3] SVID 1 2>\n"
        "<A[1..20] MDLN \"ABC DEF\">\n"
        "<U4[0..9] X \"5,x10,0x20\">\n"
        "<I1[0..4] N \"-1, -128 ,127\">\n"
        "<F4[2] R \"1.5,-2\">\n"
        "<I8[1] Y -5>\n");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    const auto& a = Item(t, 0, 0);
    EXPECT_EQ(a.count, 3);
    EXPECT_EQ(Elements<uint16_t>(t, a, 0), (std::vector<uint16_t>{1, 2, 0}));
    // The second set of the quoted item was never written, so it is empty.
    EXPECT_EQ(a.vsz[1], 0);
    const auto& b = Item(t, 0, 1);
    EXPECT_EQ(Elements<uint16_t>(t, b, 0), (std::vector<uint16_t>{1, 0, 0}));
    EXPECT_EQ(Elements<uint16_t>(t, b, 1), (std::vector<uint16_t>{2, 0, 0}));
    EXPECT_EQ(a.def, b.def);  // identical heads share one definition
    const auto& c = Item(t, 0, 2);
    EXPECT_STREQ(Def(t, c).name, "MDLN");
    EXPECT_EQ(Def(t, c).form, MSSG_A);
    EXPECT_EQ(Text(t, c, 0), "ABC DEF");
    // For a ranged A item, the count is the length of the first value: "ABC DEF" is 7 bytes.
    EXPECT_EQ(c.count, 7);
    const auto& d = Item(t, 0, 3);
    // "x10" and "0x20" both read as hexadecimal (16 and 32). With a range of 0..9, the count is
    // the three numbers given.
    EXPECT_EQ(Elements<uint32_t>(t, d, 0), (std::vector<uint32_t>{5, 16, 32}));
    EXPECT_EQ(d.count, 3);
    EXPECT_EQ(Elements<int8_t>(t, Item(t, 0, 4), 0), (std::vector<int8_t>{-1, -128, 127}));
    EXPECT_EQ(Elements<float>(t, Item(t, 0, 5), 0), (std::vector<float>{1.5f, -2.0f}));
    EXPECT_EQ(Elements<int64_t>(t, Item(t, 0, 6), 0), (std::vector<int64_t>{-5}));
}

// "BOOLEAN" is read as format B followed by the name F, so its value T is not a number and is
// stored as 0. The T format reads T as 1 and F as 0.
TEST(MDMssgLoad, BooleanPrefixReadsAsBinary) {
    auto l = LoadSml("S1F1\n<BOOLEAN[1] F T>\n<T[1] F T>\n<T[2] G \"T,F\">\n");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    const auto& a = Item(t, 0, 0);
    EXPECT_EQ(Def(t, a).form, MSSG_B);
    EXPECT_STREQ(Def(t, a).name, "F");
    EXPECT_EQ(Set(t, a, 0), (std::vector<uint8_t>{0}));
    const auto& b = Item(t, 0, 1);
    EXPECT_EQ(Def(t, b).form, MSSG_TF);
    EXPECT_EQ(Set(t, b, 0), (std::vector<uint8_t>{1}));
    EXPECT_EQ(Set(t, Item(t, 0, 2), 0), (std::vector<uint8_t>{1, 0}));
}

// The items kept are the outer L[2], RANGE, V, ALT, ANY, KANJI and LONG. The four broken heads are
// skipped with notes, and lines holding only ">" add no items.
TEST(MDMssgLoad, ListHeadsAndBounds) {
    auto l = LoadSml(
        "S1F1\n"
        "<L[2]\n"
        "  <L[1..5] RANGE\n"
        "    <U1[1] V>\n"
        "  >\n"
        "  <L[2|4] ALT\n"
        "  >\n"
        "  <L[N] ANY\n"
        "  <L BROKEN\n"
        "  <U1[3..2] BAD>\n"
        "  <X1[1] UNKNOWN>\n"
        "  <U1 NOBRACKET>\n"
        "  <K2[0..10] KANJI \"x\">\n"
        "  <A[0..N] LONG>\n");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    ASSERT_EQ(Msg(t, 0).nitem, 7);
    EXPECT_EQ(Item(t, 0, 0).def, MD_DEF_LIST);
    EXPECT_EQ(Item(t, 0, 0).count, 2);
    const auto& r = Item(t, 0, 1);
    EXPECT_STREQ(Def(t, r).name, "RANGE");
    EXPECT_EQ(Def(t, r).minc, 1);
    EXPECT_EQ(Def(t, r).maxc, 5);
    EXPECT_EQ(Def(t, r).flags, 0);
    // "[2|4]" lists alternative counts, marked MD_IF_ALT, and the item records 4.
    const auto& a = Item(t, 0, 3);
    EXPECT_EQ(Def(t, a).flags, MD_IF_ALT);
    EXPECT_EQ(a.count, 4);
    // "N" as the count means any number of elements: minc 0, maxc MD_ANY.
    const auto& n = Item(t, 0, 4);
    EXPECT_EQ(Def(t, n).minc, 0);
    EXPECT_EQ(Def(t, n).maxc, MD_ANY);
    const auto& k = Item(t, 0, 5);
    EXPECT_EQ(uint32_t(Def(t, k).form), MssgMakeForm(MSSG_K, 2));
    const auto& lg = Item(t, 0, 6);
    EXPECT_EQ(Def(t, lg).maxc, MD_ANY);
    EXPECT_EQ(lg.count, 0);  // an empty first value set records the smallest count
    std::vector<std::string> reasons;
    for (const auto& note : l->notes)
        if (note.skipped) reasons.push_back(note.reason);
    EXPECT_EQ(reasons, (std::vector<std::string>{"list head without count bracket", "bad bounds",
                                                 "unknown format", "no count brackets"}));
}

// A block comment may span lines, and the header after its close still counts. Comment markers
// inside quotes are text, and \" is a literal quote. An unclosed block comment at the end of the
// text still leaves S2F1 as a second message with rc 0.
TEST(MDMssgLoad, CommentsAndQuotes) {
    auto l = LoadSml(
        "/* a block comment\n"
        "   S9F9 spanning lines */ S1F1 W // trailing comment\n"
        "<A[0..40] URL \"http://x/*y*/\"> // comment\n"
        "<A[0..40] Q \"say \\\"hi\\\"\">\n"
        "<A[0..40] B /* inline */ \"v\">\n"
        "S2F1 /* open at the end");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    ASSERT_EQ(t.nmssg, 2);
    EXPECT_STREQ(Msg(t, 0).name, "S1F1");
    ASSERT_EQ(Msg(t, 0).nitem, 3);
    EXPECT_EQ(Text(t, Item(t, 0, 0), 0), "http://x/*y*/");
    EXPECT_EQ(Text(t, Item(t, 0, 1), 0), "say \"hi\"");
    EXPECT_EQ(Text(t, Item(t, 0, 2), 0), "v");
}

TEST(MDMssgLoad, ShiftJisSecondByteIsNoEscape) {
    // 0x95 0x5C is one Shift-JIS character whose second byte is a backslash.
    std::string text = "S1F1\n<A[0..10] X \"\x95\x5C\" 1>\n";
    auto l = LoadSml(text);
    ASSERT_EQ(l->rc, 0);
    const auto& it = Item(l->t, 0, 0);
    EXPECT_EQ(Text(l->t, it, 0), "\x95\x5C");
    // The second set "1" shows that the quote after 0x5C was taken as closing, not as escaped.
    EXPECT_EQ(Text(l->t, it, 1), "1");
}

TEST(MDMssgLoad, NamesAreUpperCasedAndCutByWholeCharacters) {
    // The file decides the rule: valid UTF-8 keeps its sequences whole, anything else is Shift-JIS.
    // E0 80 80 is an overlong form, so no UTF-8: the file is Shift-JIS, E0 80 is one character and
    // 80 61 another, whose second byte 'a' is no letter.
    const std::string n30(30, 'N');
    struct Case {
        const char* what;
        std::string message, item;  // as written
        bool sjis;
        std::string messageName, itemName;
    } cases[] = {
        {"utf-8",
         "s1f1:\xe3\x81\x82"
         "a",
         "x\xe3\x81\x82y", false,
         "S1F1:\xe3\x81\x82"
         "A",
         "X\xe3\x81\x82Y"},
        {"shift-jis",
         "s1f1:\x82\x61"
         "a",
         "x\x82\xa0y", true,
         "S1F1:\x82\x61"
         "A",
         "X\x82\xa0Y"},
        {"overlong",
         "s1f1:\xe0\x80\x80"
         "a",
         "xy", true,
         "S1F1:\xe0\x80\x80"
         "a",
         "XY"},
        {"utf-8 cut", "s1f1", n30 + "\xe3\x81\x82", false, "S1F1", n30},
        {"shift-jis cut", "s1f1:\x82\xa0", n30 + "\x82\xa0", true, "S1F1:\x82\xa0", n30},
    };
    // Each case checks the detected encoding flag, that only ASCII letters are upper-cased, and
    // that MDMssgFindName finds the name exactly as stored. In the cut cases, the 30 N's leave no
    // room for the trailing multibyte character, which is dropped whole and not split.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto l = LoadSml(c.message + "\n<A[0..10] " + c.item + " \"v\">\n");
        ASSERT_EQ(l->rc, 0);
        EXPECT_EQ(l->t.sjis, c.sjis);
        ASSERT_EQ(l->t.nmssg, 1);
        EXPECT_EQ(std::string(Msg(l->t, 0).name), c.messageName);
        EXPECT_EQ(std::string(Def(l->t, Item(l->t, 0, 0)).name), c.itemName);
        EXPECT_GE(MDMssgFindName(&l->t, c.messageName.c_str()), 0);
    }
}

// Items with the same name and head share one definition across messages. Definitions are sorted
// by name from MD_DEF_FIRST, so ALPHA comes before ZETA, and each index field matches its
// position. The unnamed L[2] heads use MD_DEF_LIST and add no definition.
TEST(MDMssgLoad, SharedSmlDefinitionsAndSorting) {
    auto l = LoadSml(
        "S1F1\n<L[2]\n<U4[1] ZETA 1>\n<A[0..8] ALPHA>\n"
        "S1F2\n<L[2]\n<A[0..8] ALPHA \"x\">\n<U4[1] ZETA 2>\n");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    EXPECT_EQ(t.litem, MD_DEF_FIRST + 2);
    EXPECT_STREQ(t.items[MD_DEF_FIRST].name, "ALPHA");
    EXPECT_STREQ(t.items[MD_DEF_FIRST + 1].name, "ZETA");
    EXPECT_EQ(t.items[MD_DEF_FIRST + 1].index, MD_DEF_FIRST + 1);
    // Item 0 is the list, so the named items of each message are at 1 and 2 and point to the
    // sorted positions.
    EXPECT_EQ(Item(t, 0, 1).def, MD_DEF_FIRST + 1);
    EXPECT_EQ(Item(t, 0, 2).def, MD_DEF_FIRST);
    EXPECT_EQ(Item(t, 1, 1).def, MD_DEF_FIRST);
    EXPECT_EQ(Item(t, 1, 2).def, MD_DEF_FIRST + 1);
}

// The item section defines name, format and count. A message row is name, attributes,
// stream/function and its first item, and each following row adds one item. The pad of commas
// places value sets in their fixed columns, a quoted cell being one set and the next cell another.
TEST(MDMssgLoad, CsvColumnsSectionsAndUnknownNames) {
    std::string pad(19, ',');  // columns 5..23 after an item in column 4
    std::string csv =
        "Pelkara definitions,,,\n"
        "ITEMDEFINESTART\n"
        "MDLN,A,0..20\n"
        "SVID,U2,3\n"
        "SVID,U2,3\n"
        "BAD,X1,1\n"
        "BADB,U1,4..1\n"
        "I8V,I8,1\n"
        "ITEMDEFINEEND\n"
        "MESSAGEDEFINESTART\n"
        "S1F3,W,S1F3,\"L,2\"\n"
        ",,,,SVID" +
        pad.substr(1) +
        ",\"1,2\",7\n"
        ",,,,mdln" +
        pad.substr(1) +
        ",\"A,B\"\n"
        "S1F4,E,S1F4,NOSUCH\n"
        "S1F5,HW,S1F5,\"L,1..3\",LIST\n"
        ",,,,I8V" +
        pad.substr(1) +
        ",\"1,2\"\n"
        "BIG,H,S200F1,\"L,0\"\n"
        ",,,\"L,0\"\n"
        "MESSAGEDEFINEEND\n";
    auto l = LoadCsv(csv);
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    EXPECT_EQ(t.litem, MD_DEF_FIRST + 5);  // no reuse: both SVID lines; plus one List
    ASSERT_EQ(t.nmssg, 3);
    EXPECT_EQ(Msg(t, 0).attr, MD_ATTR_W | MD_ATTR_H);
    EXPECT_EQ(Msg(t, 1).attr, MD_ATTR_E);
    EXPECT_EQ(Msg(t, 2).attr, MD_ATTR_H | MD_ATTR_W);
    // The list head, SVID and the lower-case "mdln", which matches MDLN because names are compared
    // in upper case.
    ASSERT_EQ(Msg(t, 0).nitem, 3);
    const auto& sv = Item(t, 0, 1);
    EXPECT_STREQ(Def(t, sv).name, "SVID");
    EXPECT_EQ(Elements<uint16_t>(t, sv, 0), (std::vector<uint16_t>{1, 2, 0}));
    EXPECT_EQ(Elements<uint16_t>(t, sv, 1), (std::vector<uint16_t>{7, 0, 0}));
    EXPECT_EQ(Text(t, Item(t, 0, 2), 0), "A,B");
    // An unknown item name still takes its place in the message, as MD_DEF_BINARY with an empty
    // first value set.
    const auto& unk = Item(t, 1, 0);
    EXPECT_EQ(unk.def, MD_DEF_BINARY);
    EXPECT_EQ(unk.vsz[0], 0);
    // A fifth cell after the list head names the list, here LIST with bounds 1..3.
    const auto& lst = Item(t, 2, 0);
    EXPECT_STREQ(Def(t, lst).name, "LIST");
    EXPECT_EQ(Def(t, lst).minc, 1);
    EXPECT_EQ(Def(t, lst).maxc, 3);
    // I8 in CSV: upper and lower 32 bits.
    EXPECT_EQ(Elements<int64_t>(t, Item(t, 2, 1), 0), (std::vector<int64_t>{(int64_t(1) << 32) | 2}));
    // S200F1 is skipped like a bad header; its list line goes to the previous message.
    EXPECT_EQ(Msg(t, 2).nitem, 3);
    std::vector<std::string> reasons;
    for (const auto& note : l->notes)
        if (note.skipped) reasons.push_back(note.reason);
    EXPECT_EQ(reasons,
              (std::vector<std::string>{"line outside a section", "unknown format", "bad bounds",
                                        "unknown item name", "bad stream/function in message header"}));
}

// A quoted "@FILENAME = ..." value, or the @FILEX form, marks the item MD_IF_FILE and stores file
// names as its value sets. A bare "@filename" without that form stays plain text with no flags.
TEST(MDMssgLoad, FileNameSetsAndFileItems) {
    auto l = LoadSml(
        "S1F1\n"
        "<B[0..100] DATA \"@FILENAME = \\\"blob.bin\\\"\">\n"
        "<A[0..100] @FILEX a.txt b.txt>\n"
        "<A[0..10] PLAIN \"@filename\">\n");
    ASSERT_EQ(l->rc, 0);
    const MDTable& t = l->t;
    const auto& a = Item(t, 0, 0);
    EXPECT_EQ(Def(t, a).flags & MD_IF_FILE, MD_IF_FILE);
    EXPECT_EQ(Text(t, a, 0), "blob.bin");
    EXPECT_EQ(a.count, 0);  // a file item records the smallest count
    // @FILEX takes each following word as a set: a.txt is set 0 and b.txt set 1.
    const auto& b = Item(t, 0, 1);
    EXPECT_EQ(Def(t, b).flags & MD_IF_FILE, MD_IF_FILE);
    EXPECT_EQ(Text(t, b, 1), "b.txt");
    EXPECT_EQ(Def(t, Item(t, 0, 2)).flags, 0);
}

// The text needs 2 messages and 4 message items (L, A, B, C). Its pool needs 10 bytes: one each
// for A and B plus four 2-byte U2 elements. One short in any area fails with that area's code.
TEST(MDMssgLoad, AreaLimits) {
    std::string text = "S1F1\n<L[2]\n<U1[1] A 1>\n<U1[1] B 2>\nS1F2\n<U2[4] C 1>\n";
    struct Case {
        int items, mssgs, mitems, pool;
        int rc;
    } cases[] = {
        {3, 10, 10, 100, E_DEFITEM},
        {10, 1, 10, 100, E_DEFMSSG},
        {10, 10, 3, 100, E_DEFMITEM},
        {10, 10, 10, 9, E_DEFDATA},
        {5, 2, 4, 10, 0},
    };
    for (const Case& c : cases) {
        MDLoadConfig cfg;
        cfg.mdmxitem = c.items;
        cfg.mdmxmssg = c.mssgs;
        cfg.mdmxmitem = c.mitems;
        cfg.mdmxpool = c.pool;
        auto l = LoadSml(text, &cfg);
        EXPECT_EQ(l->rc, c.rc) << c.items << " " << c.mssgs << " " << c.mitems << " " << c.pool;
        // The table is marked open only when the load succeeds, so a failed load never leaves a
        // usable table behind.
        EXPECT_EQ(l->t.op, c.rc == 0 ? MD_OPEN_MARK : 0u);
    }
}

TEST(MDMssgLoad, FilesAndExtensions) {
    MDTable t;
    // A missing file returns E_NOENT and leaves the table unopened.
    EXPECT_EQ(MDMssgLoad(&t, 0, nullptr, (kData + "does-not-exist.sml").c_str()), E_NOENT);
    EXPECT_EQ(t.op, 0u);
    // The extension decides: the CSV fixture loads as CSV although option bits say SML.
    ASSERT_EQ(MDMssgLoad(&t, 0, nullptr, (kData + "md_basic.csv").c_str()), 0);
    EXPECT_GT(t.nmssg, 0);
    int csvMessages = t.nmssg;
    MDTable s;
    // The .sml extension wins over MD_OPT_CSV, and both fixtures describe the same messages in the
    // same order.
    ASSERT_EQ(MDMssgLoad(&s, MD_OPT_CSV, nullptr, (kData + "md_basic.sml").c_str()), 0);
    EXPECT_EQ(s.nmssg, csvMessages);
    for (int i = 0; i < s.nmssg; i++) {
        EXPECT_STREQ(s.mssgs[size_t(i)].name, t.mssgs[size_t(i)].name);
        EXPECT_EQ(s.mssgs[size_t(i)].sf, t.mssgs[size_t(i)].sf);
        EXPECT_EQ(s.mssgs[size_t(i)].nitem, t.mssgs[size_t(i)].nitem);
    }
    // Without a path: MDMSSG in the format of TRCTTYPE bits 8-9 (the extension still decides).
    MDLoadConfig cfg;
    cfg.mdmssg = kData + "md_basic.sml";
    // Bits 8-9 of TRCTTYPE would name the syntax, but the .sml extension of MDMSSG still decides
    // and it loads as SML.
    cfg.trcttype = 0x200;
    MDTable u;
    ASSERT_EQ(MDMssgLoad(&u, 0, &cfg, nullptr), 0);
    EXPECT_EQ(u.nmssg, csvMessages);
    // Forced syntax: the SML file read as CSV yields nothing.
    MDTable v;
    // MDMssgLoadCSV forces CSV. SML lines match no CSV section, so the load succeeds with zero
    // messages.
    ASSERT_EQ(MDMssgLoadCSV(&v, 0, nullptr, (kData + "md_basic.sml").c_str()), 0);
    EXPECT_EQ(v.nmssg, 0);
    // Unloading clears the open mark.
    EXPECT_EQ(MDMssgUnload(&u, 0), 0);
    EXPECT_EQ(u.op, 0u);
}

TEST(MDMssgLoad, LongLinesAreReadInPieces) {
    // A line of 2000 characters is read as pieces of 1023: the item line is cut, the rest is
    // a line of its own that matches nothing.
    std::string value(2000, 'x');
    auto l = LoadSml("S1F1\n<A[0..4000] V \"" + value + "\">\n");
    ASSERT_EQ(l->rc, 0);
    const auto& it = Item(l->t, 0, 0);
    // The item head "<A[0..4000] V \"" is 15 characters, so a 1023-character piece leaves 1008 x's
    // as the value.
    EXPECT_LT(it.count, 1023);
    EXPECT_GT(it.count, 1000);
}

// The two tables are compared position by position: messages, then the flat mitems array, with
// each item's definition fields and every value set checked byte for byte.
TEST(MDMssgLoad, ExampleFilesAgree) {
    // The example definitions exist in both syntaxes: the same messages, items, bounds and values.
    std::string dir = std::string(PELKARA_SOURCE_DIR) + "/examples/";
    MDTable s, c;
    ASSERT_EQ(MDMssgLoad(&s, 0, nullptr, (dir + "pelkara.sml").c_str()), 0);
    ASSERT_EQ(MDMssgLoad(&c, 0, nullptr, (dir + "pelkara.csv").c_str()), 0);
    ASSERT_EQ(s.nmssg, c.nmssg);
    ASSERT_EQ(s.lmitem, c.lmitem);
    for (int i = 0; i < s.nmssg; i++) {
        EXPECT_STREQ(Msg(s, i).name, Msg(c, i).name);
        EXPECT_EQ(Msg(s, i).sf, Msg(c, i).sf);
        EXPECT_EQ(Msg(s, i).attr, Msg(c, i).attr) << Msg(s, i).name;
    }
    for (int k = 0; k < s.lmitem; k++) {
        const MDMssgItem& a = s.mitems[size_t(k)];
        const MDMssgItem& b = c.mitems[size_t(k)];
        const MDItemDef& da = Def(s, a);
        const MDItemDef& db = Def(c, b);
        EXPECT_STREQ(da.name, db.name) << k;
        EXPECT_EQ(da.form, db.form) << da.name;
        EXPECT_EQ(da.minc, db.minc) << da.name;
        EXPECT_EQ(da.maxc, db.maxc) << da.name;
        EXPECT_EQ(da.flags, db.flags) << da.name;
        EXPECT_EQ(a.count, b.count) << da.name;
        for (int v = 0; v < MD_NSETS; v++) EXPECT_EQ(Set(s, a, v), Set(c, b, v)) << da.name << " set " << v;
    }
}

}  // namespace

namespace {

// The findings of a load: "line: reason" for each, skipped lines marked.
std::vector<std::string> Findings(const Loaded& l) {
    std::vector<std::string> out;
    for (const auto& n : l.notes)
        out.push_back(std::to_string(n.line) + (n.skipped ? ": skipped: " : ": ") + n.reason);
    return out;
}

// U1 and I1 values wrap modulo 256 (300 gives 44, and -200 + 256 gives 56), while an out-of-range
// B value is clamped to 0xff. A number with trailing junk keeps its leading digits, and
// hexadecimal into I1 gives the bit pattern. Lists nest by their counts, not by '>'.
TEST(MDMssgLoad, LintFindsWhatTheLoadTakesOtherThanWritten) {
    struct Case {
        const char* body;  // after the header line "S1F1"
        std::vector<std::string> findings;
    } cases[] = {
        {"<U1[1] V 300>\n", {"2: U1 value '300' does not fit 0..255: it is taken as 44"}},
        {"<I1[1] V -200>\n", {"2: I1 value '-200' does not fit -128..127: it is taken as 56"}},
        {"<B[1] V 0x1FF>\n", {"2: B value '0x1FF' does not fit 0x00..0xff: it is taken as 0xff"}},
        {"<U2[1] V 12ab>\n", {"2: U2 value '12ab' is not a number: it is taken as 12"}},
        {"<U4[0..2] V \"1,2,3\">\n", {"2: 3 numbers for at most 2 elements: the last 1 are dropped"}},
        {"<I1[1] V 0xFF>\n", {}},  // hexadecimal gives the bit pattern
        {"<U8[1] V 18446744073709551615>\n", {}},
        {"<T[1] V X>\n", {"2: Boolean value 'X' is neither T nor F: it is taken as F"}},
        {"<F4[1] V 1e40>\n", {"2: F4 value '1e40' does not fit F4: it is taken as inf"}},
        {"<A[0..3] V \"TOOLONGVALUE\">\n",
         {"2: A text of 12 bytes is longer than its largest count 3: only the first 3 are sent"}},
        {"<A[0..20] V \"open\n",
         {"2: a double quote is not closed: the rest of the line is read as one value"}},
        {"<L[2]\n<U1[1] A 1>\n>\n",
         {"4: '>' closes the list of line 2 after 1 item, but that list is read with 2: items nest by the "
          "list "
          "counts, not by '>'",
          "2: the message ends before this list has its 2 elements: 1 missing"}},
        {"<L[1]\n<U1[1] A 1>\n>\n>\n", {"5: '>' closes no open list"}},
        {"<U1[1] A 1>\n<U1[1] B 2>\n",
         {"3: a second item at the top level: the message body is the item of line 2, this one is not sent"}},
        {"<J[0..8] V \"\xEF\xBD\xB1\xEF\xBD\xB2\">\n", {}},  // half-width katakana
        {"<J[0..8] V \"\xE3\x81\x82\">\n",
         {"2: skipped: J value has a character without a JIS-8 form: '\xE3\x81\x82' (JIS-8 holds ASCII and "
          "half-width katakana)"}},
        {"<L[2]\n<U1[1] A 1>\n<U1[1] B 2>\n>\n", {}},
    };
    for (const Case& c : cases) {
        auto l = LoadSml(std::string("S1F1\n") + c.body);
        ASSERT_EQ(l->rc, 0) << c.body;
        EXPECT_EQ(Findings(*l), c.findings) << c.body;
    }
}

TEST(MDMssgLoad, CsvLintCountsListsAndPairs) {
    const std::string head = "ITEMDEFINESTART\nV,U1,1\nW,I8,1\nITEMDEFINEEND\nMESSAGEDEFINESTART\n";
    // Twenty commas lead from the item cell to the first value-set column.
    const std::string values(20, ',');  // from the item column to the first value set
    struct Case {
        std::string body;
        std::vector<std::string> findings;
    } cases[] = {
        {"S1F1,H,S1F1,\"L,2\"\n,,,,V" + values + "1\n",
         {"6: the message ends before this list has its 2 elements: 1 missing"}},
        {"S1F1,H,S1F1,V" + values + "300\n", {"6: U1 value '300' does not fit 0..255: it is taken as 44"}},
        {"S1F1,H,S1F1,W" + values + "\"1,2\"\n", {}},  // CSV I8: upper and lower halves
    };
    // The same lint runs for CSV: a list row short of its count and U1 300 taken as 44. An I8 pair
    // "1,2" is read as the upper and lower halves and so gives no finding.
    for (const Case& c : cases) {
        auto l = LoadCsv(head + c.body + "MESSAGEDEFINEEND\n");
        ASSERT_EQ(l->rc, 0) << c.body;
        EXPECT_EQ(Findings(*l), c.findings) << c.body;
    }
}

TEST(MDMssgLoad, JItemsOfUtf8FilesCarryJis8) {
    auto l = LoadSml("S1F1\n<J[0..8] V \"A\xEF\xBD\xB1\xC2\xA5\">\n");
    ASSERT_EQ(l->rc, 0);
    // In a UTF-8 file, a J value is stored in JIS-8. ASCII stays as it is, the three-byte
    // half-width sequence becomes the single byte 0xB1, and the two-byte sequence becomes '\\'.
    EXPECT_EQ(Set(l->t, Item(l->t, 0, 0), 0), (std::vector<uint8_t>{'A', 0xB1, '\\'}));
    // The count is the 3 converted bytes, not the 6 bytes written in the file.
    EXPECT_EQ(Item(l->t, 0, 0).count, 3);
}

}  // namespace
