// Tests of the text forms of items: heads and values per style, listing lines (indentation,
// quotes, continuation, Boolean per style, hexadecimal column, escapes, nesting limit, structure
// errors) and reading items back from their text, including round trips of whole bodies.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "ZQSMssg.h"

namespace {

struct Put {
    uint32_t form;
    int count;
    const void* data;
};

// Writes the items in order into an 8192-byte buffer, each with the same options, and shrinks the
// buffer to the length MssgPutClose returns. A failed MssgPut records a test failure, but writing
// goes on with the next item.
std::vector<uint8_t> Build(const std::vector<Put>& puts, int options = 0) {
    std::vector<uint8_t> buf(8192);
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf.data(), int(buf.size()), nullptr);
    for (const auto& p : puts) EXPECT_EQ(MssgPut(&mo, options, p.form, p.count, p.data), 0);
    buf.resize(size_t(MssgPutClose(&mo)));
    return buf;
}

// One listing: for each line, the depth MssgGetList returned and the text. Then the code that
// ended the listing and, for any end other than E_NODATA, the structure-error text.
struct Listing {
    std::vector<std::pair<int, std::string>> lines;  // depth, text
    int end = 0;                                     // E_NODATA or the error
    std::string error;                               // structure-error line
};

// Lists a body one line per MssgGetList call. A return of zero or more is that line's depth, and a
// negative return ends the listing. linesz is the whole line buffer, terminator included, so the
// tests can make lines run out of room.
Listing List(const std::vector<uint8_t>& body, int options, int linesz = 1024) {
    Listing out;
    MssgObject g;
    EXPECT_EQ(MssgGetOpen(&g, 0, body.data(), int(body.size()), nullptr), 0);
    std::vector<char> line(static_cast<size_t>(linesz));
    // The cap of 10000 calls keeps a listing that never reports an end from hanging the test.
    for (int i = 0; i < 10000; ++i) {
        int rc = MssgGetList(&g, options, nullptr, nullptr, line.data(), linesz);
        if (rc < 0) {
            out.end = rc;
            // E_NODATA is the normal end, so only other codes get their structure-error line.
            if (rc != E_NODATA) {
                char err[128];
                MssgStructureError(&g, rc, false, err, sizeof err);
                out.error = err;
            }
            break;
        }
        // The line is read up to its terminator, so only what MssgGetList wrote into the buffer is
        // kept.
        out.lines.emplace_back(rc, line.data());
    }
    MssgGetClose(&g);
    return out;
}

// Joins the texts, each followed by a newline, and drops the depths. This gives one string for
// whole-listing checks and readable failure messages.
std::string Texts(const Listing& l) {
    std::string s;
    for (const auto& [d, t] : l.lines) s += t + "\n";
    return s;
}

// Heads per style. Style 0 puts the count in brackets and the name after it, and ends value items
// with '='. Style 1 shows a count only for lists, puts the name after a comma, writes numeric
// forms as size then letter ("4U"), and ends value items with a blank. Style 2 adds a leading '<'.
// Style 4 writes lists as "<L,2" and other items as style 0 does. With MSSG_LIST_ALTNAMES a K form
// made with a number lists under another letter plus that number, and a number of 0 adds no digit
// ("M[3]").
TEST(MssgItemHead, Styles) {
    struct Case {
        int style;
        uint32_t form;
        const char* name;
        int count;
        int options;
        const char* want;
    } cases[] = {
        {0, MSSG_L, "", 2, 0, "L[2]"},
        {0, MSSG_L, "LIST", 2, 0, "L[2]LIST"},
        {0, MSSG_A, "MDLN", 5, 0, "A[5]MDLN="},
        {0, MSSG_U4, nullptr, 1, 0, "U4[1]="},
        {1, MSSG_L, "", 2, 0, "L2"},
        {1, MSSG_L, "LIST", 2, 0, "L2,LIST"},
        {1, MSSG_A, "MDLN", 5, 0, "A,MDLN "},
        {1, MSSG_U4, "", 3, 0, "4U "},
        {1, MSSG_I1, "", 3, 0, "1S "},
        {1, MSSG_F8, "", 3, 0, "8F "},
        {2, MSSG_L, "", 2, 0, "<L[2]"},
        {2, MSSG_L, "LIST", 2, 0, "<L[2]LIST"},
        {2, MSSG_A, "MDLN", 5, 0, "<A[5]MDLN "},
        {2, MSSG_TF, "", 1, 0, "<T[1] "},
        {4, MSSG_L, "", 2, 0, "<L,2"},
        {4, MSSG_L, "LIST", 2, 0, "<L,2,LIST"},
        {4, MSSG_A, "MDLN", 5, 0, "A[5]MDLN="},
        {3, MSSG_L, "", 2, 0, "L[2]"},  // unknown style behaves as style 0
        {0, MSSG_K, "", 3, 0, "K[3]="},
        {0, MssgMakeForm(MSSG_K, 2), "", 3, 0, "K[3]="},
        {0, MssgMakeForm(MSSG_K, 2), "", 3, MSSG_LIST_ALTNAMES, "M2[3]="},
        {0, MssgMakeForm(MSSG_K, 2), "X", 3, MSSG_LIST_ALTNAMES, "M2[3]X="},
        {0, MssgMakeForm(MSSG_K, 0), "", 3, MSSG_LIST_ALTNAMES, "M[3]="},
        {1, MssgMakeForm(MSSG_K, 9), "", 3, MSSG_LIST_ALTNAMES, "K9 "},
        {1, MssgMakeForm(MSSG_K, 9), "X", 3, MSSG_LIST_ALTNAMES, "K9,X "},
        {2, MssgMakeForm(MSSG_K, 8), "X", 3, MSSG_LIST_ALTNAMES, "<M8[3]X "},
        {4, MssgMakeForm(MSSG_K, 2), "", 3, MSSG_LIST_ALTNAMES, "W2[3]="},
    };
    for (const auto& c : cases) {
        char line[64] = "";
        // The third argument is the position to write at, and the return is the position reached.
        // That return is where MssgItemValues starts in NamedItemInStyles, so it must equal the
        // head's length.
        int n = MssgItemHead(line, sizeof line, 0, c.name, c.form, c.options, c.style, c.count);
        EXPECT_STREQ(line, c.want) << c.style << " " << c.want;
        EXPECT_EQ(n, int(std::strlen(c.want)));
    }
}

// Boolean items list as hex bytes in styles 0 and 1 and as T,F in styles 2 and 4. Text is
// double-quoted. It takes single quotes when it holds a double quote, and no quotes when it holds
// both kinds. Style 2 closes every item with '>', empty ones included. F4 shows 8 digits after the
// point and F8 shows 17.
TEST(MssgGetList, ValuesPerStyle) {
    const uint8_t tf[] = {1, 0};
    const float f4[] = {-1.5f};
    const double f8[] = {1.0};
    const int8_t i1[] = {-1};
    const uint64_t u8[] = {~0ull};
    struct Case {
        int style;
        Put put;
        const char* want;
    } cases[] = {
        {0, {MSSG_TF, 2, tf}, "T[2]=0x01,0x00"},
        {1, {MSSG_TF, 2, tf}, "T 0x01,0x00"},
        {2, {MSSG_TF, 2, tf}, "<T[2] T,F>"},
        {4, {MSSG_TF, 2, tf}, "T[2]=T,F"},
        {0, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "ABCDE"}, "A[5]=\"ABCDE\""},
        {2, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "ABCDE"}, "<A[5] \"ABCDE\">"},
        {1, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "ABCDE"}, "A \"ABCDE\""},
        {0, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "say \"hi\""}, "A[8]='say \"hi\"'"},
        {0, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "it's \"x\""}, "A[8]=it's \"x\""},
        {2, {MSSG_A, 0, ""}, "<A[0] \"\">"},
        {2, {MSSG_U1, 0, nullptr}, "<U1[0] >"},
        {0, {MSSG_B, 2, "\x0a\xff"}, "B[2]=0x0a,0xff"},
        {0, {MSSG_F4, 1, f4}, "F4[1]=-1.50000000e+00"},
        {0, {MSSG_F8, 1, f8}, "F8[1]=1.00000000000000000e+00"},
        {1, {MSSG_I1, 1, i1}, "1S -1"},
        {4, {MSSG_U8, 1, u8}, "U8[1]=18446744073709551615"},
        {0, {MSSG_K, MSSG_TEXT_OWN_LENGTH, "ab"}, "K[2]=\"ab\""},
    };
    for (const auto& c : cases) {
        // Each case is a body of one item, so exactly one line must come back, followed by
        // E_NODATA.
        auto l = List(Build({c.put}), MssgStyleOption(c.style));
        ASSERT_EQ(l.lines.size(), 1u) << c.want;
        EXPECT_EQ(l.lines[0].second, c.want);
        EXPECT_EQ(l.end, E_NODATA);
    }
}

TEST(MssgItemValues, NamedItemInStyles) {
    char line[64] = "";
    int n = MssgItemHead(line, sizeof line, 0, "MDLN", MSSG_A, 0, 0, 5);
    // Values are appended at n, right after the head. For style 2 the closing '>' comes with them.
    MssgItemValues(line, sizeof line, n, MSSG_A, 0, 5, "ABCDE", nullptr);
    EXPECT_STREQ(line, "A[5]MDLN=\"ABCDE\"");
    n = MssgItemHead(line, sizeof line, 0, "MDLN", MSSG_A, 0, 2, 5);
    MssgItemValues(line, sizeof line, n, MSSG_A, 2, 5, "ABCDE", nullptr);
    EXPECT_STREQ(line, "<A[5]MDLN \"ABCDE\">");
}

// Depth follows list counts. L[2] holds U1 and L[1], and L[1] holds the second U1. After that L[2]
// is complete, so L[0] and A drop back to depth 0. Each level indents two spaces.
TEST(MssgGetList, IndentationFollowsLists) {
    const uint8_t one = 1, two = 2;
    auto body = Build({{MSSG_L, 2, nullptr},
                       {MSSG_U1, 1, &one},
                       {MSSG_L, 1, nullptr},
                       {MSSG_U1, 1, &two},
                       {MSSG_L, 0, nullptr},
                       {MSSG_A, MSSG_TEXT_OWN_LENGTH, "x"}});
    auto l = List(body, 0);
    EXPECT_EQ(Texts(l), "L[2]\n  U1[1]=1\n  L[1]\n    U1[1]=2\nL[0]\nA[1]=\"x\"\n");
    std::vector<int> depths;
    for (const auto& [d, t] : l.lines) depths.push_back(d);
    EXPECT_EQ(depths, (std::vector<int>{0, 1, 1, 2, 0, 0}));
}

TEST(MssgGetList, ContinuationLines) {
    uint8_t u1[30];
    for (int i = 0; i < 30; ++i) u1[i] = uint8_t(i + 1);
    std::string text(150, 'a');
    text[100] = 'b';
    auto body =
        Build({{MSSG_L, 2, nullptr}, {MSSG_U1, 30, u1}, {MSSG_A, MSSG_TEXT_OWN_LENGTH, text.c_str()}});
    // With MSSG_LIST_CONT an item that does not fit goes on over more lines instead of being cut
    // with "...".
    auto l = List(body, MSSG_LIST_CONT);
    ASSERT_EQ(l.lines.size(), 5u);
    EXPECT_EQ(l.lines[1].second, "  U1[30]=1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16,17,18,19,20");
    // Values of the continuation line start under the first values.
    EXPECT_EQ(l.lines[2].second, "        ,21,22,23,24,25,26,27,28,29,30");
    // "  U1[30]=" is 9 characters, so the first value sits at column 9. The continuation has 8
    // blanks and a comma, which puts "21" at column 9 too.
    EXPECT_EQ(l.lines[2].second.find("21"), l.lines[1].second.find("1,"));
    // The text breaks after exactly 100 characters, which the 'b' at index 100 marks. The
    // continuation's opening quote lines up at column 9, under the first line's quote.
    EXPECT_EQ(l.lines[3].second, "  A[150]=\"" + std::string(100, 'a') + "\"");
    EXPECT_EQ(l.lines[4].second, "         \"b" + std::string(49, 'a') + "\"");
    // Continuation lines report the depth of the item they continue.
    EXPECT_EQ(l.lines[2].first, 1);
    EXPECT_EQ(l.lines[4].first, 1);

    // Style 2 closes the item on its last line only.
    l = List(Build({{MSSG_U1, 30, u1}}), MSSG_LIST_CONT | MssgStyleOption(2));
    ASSERT_EQ(l.lines.size(), 2u);
    EXPECT_EQ(l.lines[0].second.back(), '0');
    // "<U1[30] " is 8 characters, so 7 blanks plus the comma put "21" at column 8.
    EXPECT_EQ(l.lines[1].second, "       ,21,22,23,24,25,26,27,28,29,30>");
}

TEST(MssgGetList, LineOutOfRoom) {
    uint8_t u1[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
    // A 24-byte line holds "U1[10]=1,2,3,4,5,..." (20 characters): the values that fit, then "..."
    // for the rest.
    auto l = List(Build({{MSSG_U1, 10, u1}}), 0, 24);
    EXPECT_EQ(l.lines[0].second, "U1[10]=1,2,3,4,5,...");
    std::string text(50, 'z');
    l = List(Build({{MSSG_A, MSSG_TEXT_OWN_LENGTH, text.c_str()}}), 0, 40);
    // 7 head characters + 26 'z' + " ...\"" gives 38 characters, which leaves room for the
    // terminator in 40 bytes.
    EXPECT_EQ(l.lines[0].second, "A[50]=\"" + std::string(26, 'z') + " ...\"");
    // Continuation lines too short for one more element end the item instead of repeating.
    for (int sz : {1, 8, 12}) {
        // Two items at these sizes must give at most four lines and a normal end.
        l = List(Build({{MSSG_U1, 10, u1}, {MSSG_A, MSSG_TEXT_OWN_LENGTH, text.c_str()}}), MSSG_LIST_CONT,
                 sz);
        EXPECT_EQ(l.end, E_NODATA);
        EXPECT_LE(l.lines.size(), 4u) << sz;
    }
    // Whatever the limit, the line stays inside its buffer.
    for (int sz = 1; sz < 40; ++sz) {
        l = List(Build({{MSSG_L, 1, nullptr}, {MSSG_A, MSSG_TEXT_OWN_LENGTH, text.c_str()}}),
                 MSSG_LIST_HEX | MssgStyleOption(2), sz);
        // Length below sz means the text and its terminator both fit in the buffer.
        for (const auto& [d, t] : l.lines) EXPECT_LT(int(t.size()), sz);
    }
}

TEST(MssgGetList, HexColumn) {
    uint8_t b20[20];
    for (int i = 0; i < 20; ++i) b20[i] = uint8_t(i);
    uint8_t u1[30] = {};
    auto body = Build({{MSSG_L, 3, nullptr}, {MSSG_U1, 1, "\x07"}, {MSSG_B, 20, b20}, {MSSG_U1, 30, u1}});
    // MSSG_LIST_HEX adds the item's offset in the body and its bytes from column 60 on.
    auto l = List(body, MSSG_LIST_HEX);
    ASSERT_EQ(l.lines.size(), 4u);
    // "L[3]" plus 56 blanks puts the colon at column 60. The offset field is six wide.
    EXPECT_EQ(l.lines[0].second, "L[3]" + std::string(56, ' ') + ":[     0] 01 03");
    EXPECT_EQ(l.lines[1].second, "  U1[1]=7" + std::string(51, ' ') + ":[     2] a5 01 07");
    // Offsets add up item sizes: L at 0 takes 2 bytes, so U1 is at 2. U1 takes 3 bytes, so B is at
    // 5. Only 16 bytes show, in two groups of 8, then " ... ".
    EXPECT_EQ(l.lines[2].second.substr(60),
              ":[     5] 21 14 00 01 02 03 04 05  06 07 08 09 0a 0b 0c 0d ... ");
    // A long value list is cut back to its last comma before column 54 and marked.
    const std::string& u = l.lines[3].second;
    std::string zeros = "0";
    for (int i = 0; i < 21; ++i) zeros += ",0";
    // 22 zeros make 43 characters. After the 9-character head that reaches 52, " ..." brings it to
    // 56, and blanks pad it to column 60.
    EXPECT_EQ(u.substr(0, 60), "  U1[30]=" + zeros + " ...    ");
    // B at 5 takes 2 + 20 bytes, so the U1 item starts at 27.
    EXPECT_EQ(u.substr(60, 10), ":[    27] ");

    l = List(body, MSSG_LIST_HEX | MSSG_LIST_HEX20 | MSSG_LIST_HEXRIGHT);
    // MSSG_LIST_HEX20 shows 20 bytes in groups of 10, and MSSG_LIST_HEXRIGHT moves the column to
    // 74.
    EXPECT_EQ(l.lines[2].second.substr(74),
              ":[     5] 21 14 00 01 02 03 04 05 06 07  08 09 0a 0b 0c 0d 0e 0f 10 11 ... ");

    // A long text is cut at the column less 5.
    std::string text(80, 't');
    l = List(Build({{MSSG_A, MSSG_TEXT_OWN_LENGTH, text.c_str()}}), MSSG_LIST_HEX);
    // 7 head characters plus 48 't' reach 55, which is column 60 less 5.
    EXPECT_EQ(l.lines[0].second.substr(0, 60), "A[80]=\"" + std::string(48, 't') + " ... ");
}

TEST(MssgGetList, OctalEscapesAndTrailingBlanks) {
    // The A item holds 8 bytes from a 4-character text. The plain listing shows them as the 4
    // characters and 4 trailing blanks.
    auto body = Build({{MSSG_A, 8, "AB\001\377"}, {MSSG_J, MSSG_TEXT_OWN_LENGTH, "\xb1\x01"}});
    auto l = List(body, MSSG_LIST_OCTAL);
    // Octal listing writes each escaped byte as a backslash and three octal digits. It drops the
    // trailing blanks, and the count shown is that of the listed text: 2 + 4 + 4 = 10. In the J
    // item the 0xb1 byte stays as it is, and only the control byte is escaped: 1 + 4 = 5.
    EXPECT_EQ(Texts(l), "A[10]=\"AB\\001\\377\"\nJ[5]=\"\xb1\\001\"\n");
    l = List(body, 0);
    EXPECT_EQ(l.lines[0].second, std::string("A[8]=\"AB\001\377    \""));
}

// For a display that shows text: whole UTF-8 or Shift-JIS characters of an A item stay, bytes that
// start no whole character (and C1 controls) keep their escapes. One row per text (the count shown is
// that of the text as listed, as for the escapes).
TEST(MssgGetList, TextCharactersForADisplay) {
    struct Case {
        const char* text;
        const char* listed;
    } cases[] = {
        {"\xe8\xa3\x85\xe7\xbd\xae", "A[6]=\"\xe8\xa3\x85\xe7\xbd\xae\""},  // UTF-8 kept
        {"\x91\x95\x92\x75", "A[4]=\"\x91\x95\x92\x75\""},                  // Shift-JIS kept
        {"\x91\x95\xff", "A[6]=\"\x91\x95\\377\""},                         // a stray byte escaped
        {"a\xc2\x85"
         "b",
         "A[10]=\"a\\302\\205b\""},      // C1 control escaped
        {"ab\xe8", "A[6]=\"ab\\350\""},  // a lead byte alone
    };
    for (const Case& c : cases) {
        // MSSG_LIST_CHARS only acts together with MSSG_LIST_OCTAL here. The count in each row is
        // the escaped length, e.g. 2 + 4 + 4 = 10 for the C1 case.
        auto l = List(Build({{MSSG_A, MSSG_TEXT_OWN_LENGTH, c.text}}), MSSG_LIST_OCTAL | MSSG_LIST_CHARS);
        ASSERT_FALSE(l.lines.empty()) << c.listed;
        EXPECT_EQ(l.lines[0].second, c.listed);
    }
    // Without the option the bytes are escaped as before.
    auto l = List(Build({{MSSG_A, MSSG_TEXT_OWN_LENGTH, "\xe8\xa3\x85"}}), MSSG_LIST_OCTAL);
    // Three bytes each become four characters: 12.
    EXPECT_EQ(l.lines[0].second, "A[12]=\"\\350\\243\\205\"");
}

TEST(MssgGetList, NestingBeyondThirtyTwoLevelsEnds) {
    // 33 nested lists each hold one item, the innermost holding an empty U1.
    std::vector<Put> puts(33, Put{MSSG_L, 1, nullptr});
    puts.push_back({MSSG_U1, 0, nullptr});
    auto l = List(Build(puts), 0);
    // Depths 0 to 31 list, then the 33rd list ends the listing with E_PROTO.
    EXPECT_EQ(l.lines.size(), 32u);
    EXPECT_EQ(l.lines.back().first, 31);
    EXPECT_EQ(l.end, E_PROTO);
    EXPECT_EQ(l.error, "MESSAGE STRUCTURE ERROR (-61) [Any message structure error]  form=000 #item=33");
    // Thirty-two levels are fine.
    puts.erase(puts.begin());
    l = List(Build(puts), 0);
    EXPECT_EQ(l.lines.size(), 33u);
    EXPECT_EQ(l.end, E_NODATA);
}

TEST(MssgGetList, StructureErrors) {
    struct Case {
        std::vector<uint8_t> body;
        size_t lines;
        const char* error;
    } cases[] = {
        {{0xa5, 0x01, 0x07, 0x40},
         1,
         "MESSAGE STRUCTURE ERROR (-42) [Length byte size = 0]  form=020 #item=2"},
        {{0x01, 0x01, 0xfd, 0x00},
         1,
         "MESSAGE STRUCTURE ERROR (-22) [Illegal format code appeared]  form=077 #item=2"},
        {{0x41, 0x05, 0x41},
         0,
         "MESSAGE STRUCTURE ERROR (-7) [Item size exceed total message size]  form=020 #item=1"},
    };
    for (const auto& c : cases) {
        // Each case gives how many lines list before the error, and the exact structure-error
        // line.
        auto l = List(c.body, 0);
        EXPECT_EQ(l.lines.size(), c.lines);
        EXPECT_EQ(l.error, c.error);
    }
    EXPECT_STREQ(MssgErrorText(E_2BIG, true), "Data size exceed total message size");
    EXPECT_STREQ(MssgErrorText(E_NOSPC), "Data access buffer allocate error");
    MssgObject g;
    MssgGetOpen(&g, 0, nullptr, 0, nullptr);
    // A get object opened on no body, asked for a line with no buffer, returns E_NOSPC.
    EXPECT_EQ(MssgGetList(&g, 0, nullptr, nullptr, nullptr, 0), E_NOSPC);
}

// One line of text becomes one item. The count in the head does not bind: the values read decide
// the length ("U1[5]=1,2,..." writes two). Names are skipped, and blanks around the values are
// allowed. A lone ">" writes nothing in styles 2 and 4 but is E_INVAL in style 0. Values out of
// their form's range give E_INVAL, and a list count of 16777216 gives E_2BIG.
TEST(MssgPutText, ReadsItems) {
    struct Case {
        int style;
        const char* text;
        int rc;
        std::vector<uint8_t> want;
    } cases[] = {
        {0, "U2[3]=1,2,3", 0, {0xa9, 6, 0, 1, 0, 2, 0, 3}},
        {0, "B[2]=0x01,0x02", 0, {0x21, 2, 1, 2}},
        {0, "U1[5]=1,2,...", 0, {0xa5, 2, 1, 2}},
        {0, "T[2]=T,F", 0, {0x25, 2, 1, 0}},
        {0, "  I2[1]= -2 ", 0, {0x69, 2, 0xff, 0xfe}},
        {0, "L[2]", 0, {0x01, 2}},
        {0, "A[5]MDLN=\"AB\"", 0, {0x41, 2, 'A', 'B'}},
        {0, "A[3]=abc", 0, {0x41, 3, 'a', 'b', 'c'}},
        {0, "M2[2]=\"ab\"", 0, {0x49, 4, 0, 2, 'a', 'b'}},
        {0, "K[1]='x'", 0, {0x49, 3, 0, 8, 'x'}},
        {1, "L2,NAME", 0, {0x01, 2}},
        {1, "2U 7", 0, {0xa9, 2, 0, 7}},
        {1, "A,MDLN \"q\"", 0, {0x41, 1, 'q'}},
        {2, "<L[1]NAME", 0, {0x01, 1}},
        {2, "<U1[2]X 1,2>", 0, {0xa5, 2, 1, 2}},
        {2, "<A[3] abc>", 0, {0x41, 3, 'a', 'b', 'c'}},
        {2, "<T[0] >", 0, {0x25, 0}},
        {2, ">", 0, {}},
        {4, "  >", 0, {}},
        {4, "<L,3,NAME", 0, {0x01, 3}},
        {4, "W9[1]=\"a\"", 0, {0x49, 3, 0, 9, 'a'}},
        {0, ">", E_INVAL, {}},
        {0, "Q[1]=1", E_INVAL, {}},
        {0, "U1[2]=1,x", E_INVAL, {}},
        {0, "U1[1]=256", E_INVAL, {}},
        {0, "U2[1]=-1", E_INVAL, {}},
        {0, "I1[1]=-129", E_INVAL, {}},
        {0, "I1[2]=-128,127", 0, {0x65, 2, 0x80, 0x7f}},
        {0, "U8[1]=18446744073709551616", E_INVAL, {}},
        {0, "B[1]=0x100", E_INVAL, {}},
        {0, "L[x]", E_INVAL, {}},
        {0, "L[16777216]", E_2BIG, {}},
    };
    // Each case starts with a fresh buffer. A failing line must leave it empty, so no part of the
    // item may be written.
    for (const auto& c : cases) {
        uint8_t buf[64];
        MssgObject mo;
        MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
        EXPECT_EQ(MssgPutText(&mo, MssgStyleOption(c.style), c.text), c.rc) << c.text;
        int n = MssgPutClose(&mo);
        EXPECT_EQ(std::vector<uint8_t>(buf, buf + n), c.want) << c.text;
    }
}

// Every listing style reads back into the same body (one item per line, indentation ignored).
TEST(MssgPutText, RoundTripsListingsInEveryStyle) {
    // The values sit at type limits, or are floats such as -0.0f, 1e-40f and 1e-300. They check
    // that the listed digits carry every bit back.
    const uint8_t u1[] = {1, 2, 3}, tf[] = {1, 0};
    const int64_t i8[] = {INT64_MIN, 5};
    const int8_t i1[] = {-128, 127};
    const int16_t i2[] = {-300};
    const int32_t i4[] = {INT32_MIN, 0, 7};
    const double f8[] = {-1.2345678901234567e-300, 0.1};
    const float f4[] = {3.14159274f, -0.0f, 1e-40f};
    const uint64_t u8[] = {~0ull};
    const uint16_t u2[] = {65535, 0};
    const uint32_t u4[] = {4000000000u};
    // L[3] holds L[2], U1 and L[15]. The fifteen entries run from B to L[0], so the last three
    // items come back at depth 0.
    auto body = Build({
        {MSSG_L, 3, nullptr},
        {MSSG_L, 2, nullptr},
        {MSSG_A, MSSG_TEXT_OWN_LENGTH, "hello world"},
        {MSSG_A, MSSG_TEXT_OWN_LENGTH, "it's"},
        {MSSG_U1, 3, u1},
        {MSSG_L, 15, nullptr},
        {MSSG_B, 3, "\x00\x10\xff"},
        {MSSG_TF, 2, tf},
        {MSSG_A, MSSG_TEXT_OWN_LENGTH, "say \"hi\""},
        {MSSG_J, MSSG_TEXT_OWN_LENGTH, "\xb1\xb2"},
        {MssgMakeForm(MSSG_K, 2), MSSG_TEXT_OWN_LENGTH, "ab"},
        {MSSG_I8, 2, i8},
        {MSSG_I1, 2, i1},
        {MSSG_I2, 1, i2},
        {MSSG_I4, 3, i4},
        {MSSG_F8, 2, f8},
        {MSSG_F4, 3, f4},
        {MSSG_U8, 1, u8},
        {MSSG_U2, 2, u2},
        {MSSG_U4, 1, u4},
        {MSSG_L, 0, nullptr},
        {MSSG_U4, 0, nullptr},
        {MSSG_A, 0, ""},
        {MSSG_A, MSSG_TEXT_OWN_LENGTH, "\001x"},
    });
    for (int style : {0, 1, 2, 4}) {
        // The 4096-byte lines keep any item from being cut. ALTNAMES keeps the K form's number in
        // its text, and OCTAL escapes control bytes, which MSSG_OPT_OCTAL undoes on reading.
        auto l = List(body, MssgStyleOption(style) | MSSG_LIST_ALTNAMES | MSSG_LIST_OCTAL, 4096);
        ASSERT_EQ(l.end, E_NODATA);
        std::vector<uint8_t> back(body.size() + 64);
        MssgObject mo;
        MssgPutOpen(&mo, 0, back.data(), int(back.size()), nullptr);
        // Each listed line is read back as one item, and its depth is not used.
        for (const auto& [d, t] : l.lines)
            ASSERT_EQ(MssgPutText(&mo, MssgStyleOption(style) | MSSG_OPT_OCTAL, t.c_str()), 0) << t;
        back.resize(size_t(MssgPutClose(&mo)));
        // The body read back must match the one listed byte for byte. On failure the listing is
        // shown.
        EXPECT_EQ(back, body) << "style " << style << "\n" << Texts(l);
    }
}

}  // namespace
