// Rules of the message tree and its dialogs: reading an edited value (radix, width, counts), the node
// labels, the reply dialog's candidates and reply names, and the cut of extended trace lines.
#include <gtest/gtest.h>

#include <cstring>

#include "ZQGBridge.h"
#include "ZQGItems.h"
#include "ZQGTrace.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"

namespace {

// snprintf cuts the name to the field and always ends it. esize follows from the form built out of
// code and charset. count and value keep their defaults.
ZQSSItem Row(int code, int minc, int maxc, const char* name = "ITEM", int charset = 0) {
    ZQSSItem r;
    std::snprintf(r.name, sizeof r.name, "%s", name);
    r.form = int(MssgMakeForm(code, charset));
    r.esize = MssgElementSize(std::uint32_t(r.form));
    r.minc = minc;
    r.maxc = maxc;
    return r;
}

// The values' raw bytes are copied in host order, and count is the number of values.
template <typename T>
ZQSSItem WithValues(ZQSSItem r, std::initializer_list<T> values) {
    r.count = int(values.size());
    r.value.resize(values.size() * sizeof(T));
    std::memcpy(r.value.data(), values.begin(), r.value.size());
    r.vset = 1;
    return r;
}

// The value keeps the string's terminating zero. count is given separately and need not equal the
// text length.
ZQSSItem WithText(ZQSSItem r, const char* text, int count) {
    r.count = count;
    r.value.assign(text, text + std::strlen(text) + 1);
    r.vset = 1;
    return r;
}

// The expected bytes below show the rules. With "x1F,0x20,7" and a maximum of 2, both prefixes
// read as hex and the third token is dropped. "70000" in U2 keeps 70000 - 65536 = 4464, stored low
// byte first as 0x70,0x11. "-129" in I1 keeps its low byte, 0x7F (127). An I4 raised to its
// minimum of 3 gets 12 bytes.
TEST(GuiItems, EditedValueTokensRadixWidthAndCounts) {
    struct Case {
        const char* name;
        ZQSSItem row;
        const char* text;
        int count;
        std::vector<std::uint8_t> bytes;
        const char* shown;
    } cases[] = {
        {"hex tokens, count lowered to the maximum",
         Row(MSSG_U1, 1, 2),
         "x1F,0x20,7",
         2,
         {0x1F, 0x20},
         "31,32"},
        {"count raised to the minimum, missing elements 0",
         Row(MSSG_I4, 3, 5),
         "5",
         3,
         {5, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0},
         "5,0,0"},
        {"signed, cut to the width", Row(MSSG_I1, 0, 9), "-129, XfF", 2, {0x7F, 0xFF}, "127,-1"},
        {"unsigned decimal cut to the width", Row(MSSG_U2, 0, 9), "70000", 1, {0x70, 0x11}, "4464"},
        {"binary", Row(MSSG_B, 0, 9), "0X1ff,2", 2, {0xFF, 0x02}, "0xff,0x02"},
        {"no tokens at all", Row(MSSG_U1, 0, 4), "  ", 0, {}, ""},
        {"no tokens, minimum 2", Row(MSSG_TF, 2, 2), "", 2, {0, 0}, "0x00,0x00"},
        {"a token that is no number", Row(MSSG_U1, 0, 4), "abc,3", 2, {0, 3}, "0,3"},
        {"text: its length is the count", Row(MSSG_A, 0, 10), "hello", 5, {'h', 'e', 'l', 'l', 'o'}, "hello"},
        {"text longer than the maximum", Row(MSSG_A, 0, 3), "hello", 3, {'h', 'e', 'l', 'l', 'o'}, "hello"},
    };
    for (const Case& c : cases) {
        // Each row passes its own count, 0 for these rows, as the third argument.
        const GuiEditedValue v = GuiReadValue(c.row, c.text, c.row.count);
        EXPECT_EQ(v.count, c.count) << c.name;
        EXPECT_EQ(v.bytes, c.bytes) << c.name;
        EXPECT_EQ(v.text, c.shown) << c.name;
    }
    // Floating point: F4 elements and a token that is no number.
    const GuiEditedValue f = GuiReadValue(Row(MSSG_F4, 0, 4), "1.5,abc", 0);
    ASSERT_EQ(f.count, 2);
    float first = 0, second = 1;
    std::memcpy(&first, f.bytes.data(), 4);
    std::memcpy(&second, f.bytes.data() + 4, 4);
    EXPECT_EQ(first, 1.5f);
    EXPECT_EQ(second, 0.0f);
    // A file row keeps its count; the value is the file name.
    ZQSSItem file = Row(MSSG_B, 0, 100);
    // For a file row the passed count, 7, is kept, and the bytes hold the name itself.
    file.attr = MD_IF_FILE;
    const GuiEditedValue fv = GuiReadValue(file, "data.bin", 7);
    EXPECT_EQ(fv.count, 7);
    EXPECT_EQ(std::string(fv.bytes.begin(), fv.bytes.end()), "data.bin");
    // The value text is cut to 4000 characters.
    EXPECT_EQ(GuiReadValue(Row(MSSG_A, 0, MD_ANY), std::string(5000, 'x'), 0).text.size(), 4000u);
}

// The expected labels show the count forms. "(6)" means min equals max for text, "(0..20)" is a
// range and "(0..)" means no maximum. "(0|3)" marks an alternative. A non-text row with min equal
// to max shows no parentheses. A row without a value has no "=" part.
TEST(GuiItems, NodeLabels) {
    ZQSSItem alt = Row(MSSG_L, 0, 3, "ALTS");
    alt.attr = MD_IF_ALT;
    alt.count = 3;
    ZQSSItem list = Row(MSSG_L, 2, 2, "PAIR");
    list.count = 2;
    ZQSSItem any = Row(MSSG_U4, 0, MD_ANY, "ANY");
    ZQSSItem file = WithText(Row(MSSG_B, 0, 10, "FILE"), "blob.bin", 8);
    file.attr = MD_IF_FILE;
    struct Case {
        ZQSSItem row;
        const char* label;
    } cases[] = {
        {WithText(Row(MSSG_A, 6, 6, "MDLN"), "PK-EQ", 6), "A [5(6)]MDLN=\"PK-EQ\""},
        {WithText(Row(MSSG_A, 0, 20, "TEXT"), "ab\\101\\000", 8), "A [7(0..20)]TEXT=\"ab\\101\\000\""},
        {Row(MSSG_A, 0, 20, "UNSET"), "A [0(0..20)]UNSET"},
        {WithValues<std::uint32_t>(Row(MSSG_U4, 1, 4, "IDS"), {1, 4000000000u}),
         "U4[2(1..4)]IDS=1,4000000000"},
        {WithValues<std::int16_t>(Row(MSSG_I2, 2, 2, "PAIR"), {-2, 7}), "I2[2]PAIR=-2,7"},
        {WithValues<std::uint8_t>(Row(MSSG_TF, 1, 1, "ON"), {1}), "T [1]ON=0x01"},
        {WithValues<float>(Row(MSSG_F4, 1, 1, "F"), {1.5f}), "F4[1]F=  1.50000e+00"},
        {WithValues<std::int64_t>(Row(MSSG_I8, 0, MD_ANY, "BIG"), {-5}), "I8[1(0..)]BIG=-5"},
        {alt, "L [3(0|3)]ALTS"},
        {list, "L [2]PAIR"},
        {any, "U4[0(0..)]ANY"},
        {file, "B [8(0..10)]FILE=\"blob.bin\""},
        {WithText(Row(MSSG_K, 0, 9, "KANJI", MSSG_CS_SJIS), "x", 1), "M8[1(0..9)]KANJI=\"x\""},
    };
    for (const Case& c : cases) EXPECT_EQ(GuiItemLabel(c.row), c.label);
    // A true flag puts "! " before the name, and false puts two blanks.
    EXPECT_EQ(GuiMessageLabel("S1F1", true), "! S1F1");
    EXPECT_EQ(GuiMessageLabel("S1F2", false), "  S1F2");
    EXPECT_STREQ(GuiFormatName(int(MssgMakeForm(MSSG_K, 3))), "M ");
    // A form with no name gives two blanks.
    EXPECT_STREQ(GuiFormatName(077), "  ");
    EXPECT_EQ(
        GuiItemLabel(WithText(Row(MSSG_A, 0, MD_ANY, "LONG"), std::string(3000, 'x').c_str(), 3000)).size(),
        std::size_t(GUI_LABEL_MAX));
    EXPECT_EQ(GuiAllowedCounts(alt), "(0|3)");
    EXPECT_EQ(GuiAllowedCounts(Row(MSSG_A, 6, 6)), "(6)");
    EXPECT_EQ(GuiAllowedCounts(Row(MSSG_U1, 2, 2)), "");
    // A list with a fixed count cannot be edited, while an alternative list can.
    EXPECT_FALSE(GuiRowEditable(list));
    EXPECT_TRUE(GuiRowEditable(alt));
}

TEST(GuiItems, ReplyCandidatesOfAReceivedS1F1) {
    ZQSSInfo info;
    const char* names[] = {"S1F2", "S1F2_HOSTONLY", "S1F2_ALT", "S1F1", "S2F2"};
    // Only the first three entries carry S1F2's code. S1F1 and S2F2 are never offered for it.
    const int flags[] = {2, 1, 2 | 1, 3, 2};
    const int codes[] = {0x0102, 0x0102, 0x0102, 0x8101, 0x0202};
    for (int i = 0; i < 5; ++i) {
        SimName n{};
        std::snprintf(n.data(), n.size(), "%s", names[i]);
        info.messages.push_back(n);
        info.mflags.push_back(flags[i]);
        info.mcodes.push_back(codes[i]);
    }
    info.mssgCount = 5;
    const std::vector<std::string> tail = {"S1F0", "S9F1", "S9F3", "S9F5", "S9F7", "S9F9", "S9F11"};

    // Equipment with the direction check: the S1F2 the equipment may send, then the fixed entries.
    GuiReplyList l = GuiReplyCandidates(info, 0x0102, 1, false, false, true, "s1f2_alt");
    std::vector<std::string> want = {"S1F2     : S1F2", "S1F2     : S1F2_ALT"};
    want.insert(want.end(), tail.begin(), tail.end());
    want.push_back("Reject");
    EXPECT_EQ(l.entries, want);
    EXPECT_EQ(l.selected, 1);

    // Without the check every S1F2 is offered; on SECS-I there is no Reject; no suggestion, no choice.
    l = GuiReplyCandidates(info, 0x0102, 1, true, false, false, "");
    want = {"S1F2     : S1F2", "S1F2     : S1F2_HOSTONLY", "S1F2     : S1F2_ALT"};
    want.insert(want.end(), tail.begin(), tail.end());
    EXPECT_EQ(l.entries, want);
    EXPECT_EQ(l.selected, -1);

    // A suggestion without a definition selects its fixed entry.
    EXPECT_EQ(GuiReplyCandidates(info, 0x0102, 1, false, false, true, "S9F5").selected, 5);

    // GuiReplyName keeps the part after " : " and returns a plain entry unchanged. A name longer
    // than 31 characters is cut to 31.
    EXPECT_EQ(GuiReplyName("S1F2     : S1F2_ALT"), "S1F2_ALT");
    EXPECT_EQ(GuiReplyName("S9F7"), "S9F7");
    EXPECT_EQ(GuiReplyName("S1F2     : " + std::string(40, 'N')), std::string(31, 'N'));
}

TEST(GuiItems, TraceDropAndExtendedTraceCut) {
    // Up to 10000 lines nothing is dropped. Above that the excess is rounded up to whole
    // thousands: 10001 and 11000 drop 1000, 11001 drops 2000, and 25000 drops 15000.
    const int drops[][2] = {{0, 0}, {10000, 0}, {10001, 1000}, {11000, 1000}, {11001, 2000}, {25000, 15000}};
    for (const auto& d : drops) EXPECT_EQ(GuiTraceDrop(d[0]), d[1]) << d[0];

    // A 600-character line, CRLF included, keeps its first 505 characters and then gets " ..." and
    // CRLF. A 505-character line is kept whole.
    const std::string line600 = std::string(598, 'x') + "\r\n";
    EXPECT_EQ(BridgeExTraceCut(line600.c_str()), std::string(505, 'x') + " ...\r\n");
    const std::string line505 = std::string(503, 'y') + "\r\n";
    EXPECT_EQ(BridgeExTraceCut(line505.c_str()), line505);
}

}  // namespace
