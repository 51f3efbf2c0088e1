// Text routines: key=value normalisation, field splitting, double-byte safety, path parts, display
// conversion.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZQWCode.h"
#include "ZQWString.h"

namespace {
std::vector<std::string> Split(std::string text) {
    StrSplitFields(text, '|');
    std::vector<std::string> out;
    std::string f;
    while (StrNextField('|', text, f) >= 0) out.push_back(f);
    return out;
}
}  // namespace

TEST(StrKeyValue, Normalisation) {
    struct Case {
        const char* line;
        const char* key;
        const char* value;
        const char* rest;
    } cases[] = {
        {"KEY = a b", "KEY", "a", "b"},
        {"KEY = \"a b\" ; note", "KEY", "a b", "; note"},
        {"key=\"x\"y", "key", "x", "y"},
        {"My Key = 1", "MyKey", "1", ""},
        {"K = a\\\"b\\\\c", "K", "a\"b\\c", ""},
        {"\"A B\" = v", "A B", "v", ""},
        {"K =", "K", "", ""},
        {"JUSTKEY", "JUSTKEY", "", ""},
        {"K\t=\t\"\"  # empty", "K", "", "# empty"},
        {"K = a=b", "K", "a=b", ""},
    };
    for (const Case& c : cases) {
        StrKeyValueParts kv;
        StrKeyValue(c.line, kv);
        EXPECT_EQ(kv.key, c.key) << c.line;
        EXPECT_EQ(kv.value, c.value) << c.line;
        EXPECT_EQ(kv.rest, c.rest) << c.line;
    }
}

TEST(StrKeyValue, DoubleByteSecondByte5CStaysWhole) {
    // Shift-JIS "so" (0x83 0x5C) followed by 'X': the 0x5C does not escape 'X', the quote still closes.
    std::string line = "K = \"\x83\x5C\" X";
    StrKeyValueParts kv;
    StrKeyValue(line, kv, TextCode::Sjis);
    EXPECT_EQ(kv.value, "\x83\x5C");
    EXPECT_EQ(kv.rest, "X");
    // UTF-8 text keeps its sequences whole too ("予" is E4 BA 88; no byte is syntax).
    StrKeyValue("K = \"予 定\"", kv);
    EXPECT_EQ(kv.value, "予 定");
}

TEST(StrSplitFields, FieldsFromCommasAndBlanks) {
    struct Case {
        const char* text;
        std::vector<std::string> fields;
    } cases[] = {
        {"1, 2 2,3", {"1", "2", "2", "3"}},
        {"  a   b  ", {"a", "b"}},
        {"a ,b", {"a", "b"}},
        {"a,,b", {"a", "", "b"}},
        {"\"x, y\" z", {"x, y", "z"}},
        {"a\\,b c", {"a,b", "c"}},
        {"a,", {"a"}},
        {"", {}},
        {"\x83\x5C,\x83\x5C", {"\x83\x5C", "\x83\x5C"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Split(c.text), c.fields) << c.text;
}

TEST(StrPath, PartsAndNormalisation) {
    EXPECT_EQ(StrBaseName("C:\\cfg/a.ini"), "a.ini");
    EXPECT_EQ(StrDirName("C:\\cfg/a.ini"), "C:\\cfg");
    EXPECT_EQ(StrDirName("/a.ini"), "/");
    EXPECT_EQ(StrDirName("a.ini"), "");
    EXPECT_EQ(StrExtension("dir.x/file.Tar.GZ"), "GZ");
    EXPECT_EQ(StrExtension(".."), "");
    EXPECT_EQ(StrStem("/p/q/msg.sml"), "msg");
    // A Shift-JIS character ending in 0x5C is no separator.
    EXPECT_EQ(StrBaseName("d/\x95\x5C.ini"), "\x95\x5C.ini");
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {{"/a//b/./c/../d", "/a/b/d"}, {"/../x", "/x"},      {"a/b/..", "a"},
                 {"C:/a/./b/.", "C:/a/b"},     {"../x/y", "../x/y"}, {"/a/b/", "/a/b/"}};
    for (const Case& c : cases) {
        std::string p = c.in;
        StrPathNormalize(p);
        EXPECT_EQ(p, c.out) << c.in;
    }
    std::string s = "D:\\m\\x.sml";
    StrSlashes(s);
    EXPECT_EQ(s, "D:/m/x.sml");
    EXPECT_EQ(StrJoinPath("/cfg", "msg.sml"), "/cfg/msg.sml");
    EXPECT_EQ(StrJoinPath("/cfg", "D:/m"), "D:/m");
    EXPECT_EQ(StrJoinPath("/", "x"), "/x");
}

TEST(StrCode, CutTrimUpperAndDisplay) {
    EXPECT_EQ(StrCut("ab\x82\xa0", 3, TextCode::Sjis), "ab");
    EXPECT_EQ(StrCut("ab\xe3\x81\x82", 4), "ab");
    std::string t = " \tx y \t\r\n";
    StrTrimLineEnd(t);
    StrTrimRight(t);
    StrTrimLeft(t);
    EXPECT_EQ(t, "x y");
    std::string u = "ab\x82\x61";  // second byte 'a' of a double-byte character is not a letter
    StrUpper(u, TextCode::Sjis);
    EXPECT_EQ(u, "AB\x82\x61");
    EXPECT_TRUE(CodeIsUtf8("plain \xe3\x81\x82"));
    EXPECT_FALSE(CodeIsUtf8("\x82\xa0"));
    EXPECT_FALSE(CodeIsUtf8("\xed\xa0\x80"));              // surrogate
    EXPECT_FALSE(CodeIsUtf8("\xe0\x80\x80"));              // overlong form of U+0000
    EXPECT_EQ(CodeToDisplay("\x82\xa0"), "\xe3\x81\x82");  // CP932 "a" shown as UTF-8
    EXPECT_EQ(CodeToDisplay("\xe3\x81\x82"), "\xe3\x81\x82");
    EXPECT_EQ(CodeUtf8ToSjis("\xe3\x81\x82"), "\x82\xa0");
}

// A display line for the terminal: one row per kind of text and terminal character set.
TEST(CodeToTerminal, TextInTheTerminalsCode) {
    struct Case {
        const char* text;
        const char* codeset;
        const char* shown;
    } cases[] = {
        {"\xe8\xa3\x85\xe7\xbd\xae", "UTF-8", "\xe8\xa3\x85\xe7\xbd\xae"},  // UTF-8 as it is
        {"\x91\x95\x92\x75", "UTF-8", "\xe8\xa3\x85\xe7\xbd\xae"},          // Shift-JIS converted
        {"J[3]=\"\xb1\xb2\xb3\"", "", "J[3]=\"\xef\xbd\xb1\xef\xbd\xb2\xef\xbd\xb3\""},  // JIS-8 katakana
        {"x\xffy", "ANSI_X3.4-1968", "x\\377y"},                   // no character: escaped
        {"\xe8\xa3\x85\xe7\xbd\xae", "SJIS", "\x91\x95\x92\x75"},  // to a Shift-JIS terminal
        {"plain", "UTF-8", "plain"},
    };
    for (const Case& c : cases) EXPECT_EQ(CodeToTerminal(c.text, c.codeset), c.shown) << c.text;
}

TEST(StrCopyField, CutsWholeCharactersTerminatesAndClearsTheRest) {
    struct Case {
        const char* text;
        std::size_t size;
        TextCode code;
        const char* kept;
    } cases[] = {
        {"abc", 8, TextCode::Auto, "abc"},
        {"abcdefgh", 8, TextCode::Auto, "abcdefg"},           // 7 bytes and the terminator
        {"abcde\x82\xa0", 7, TextCode::Sjis, "abcde"},        // the Shift-JIS pair would end past 6
        {"abcd\x82\xa0", 7, TextCode::Sjis, "abcd\x82\xa0"},  // it just fits
        {"abcd\xe3\x81\x82", 7, TextCode::Auto, "abcd"},      // a UTF-8 sequence stays whole
        {"abc\xe3\x81\x82", 7, TextCode::Auto, "abc\xe3\x81\x82"},
        {"abc", 1, TextCode::Auto, ""},
    };
    for (const Case& c : cases) {
        char field[16];
        std::memset(field, '#', sizeof field);
        const std::size_t n = StrCopyField(field, c.size, c.text, c.code);
        EXPECT_EQ(n, std::strlen(c.kept)) << c.text;
        EXPECT_STREQ(field, c.kept) << c.text;
        for (std::size_t i = n; i < c.size; ++i) EXPECT_EQ(field[i], '\0') << c.text << " at " << i;
        EXPECT_EQ(field[c.size], '#') << c.text;  // nothing past the field
    }
    char one = '#';
    EXPECT_EQ(StrCopyField(&one, 0, "abc"), 0u);
    EXPECT_EQ(one, '#');
    char fixed[4];
    EXPECT_EQ(StrCopyField(fixed, static_cast<const char*>(nullptr)), 0u);
    EXPECT_STREQ(fixed, "");
    EXPECT_EQ(StrCopyField(fixed, std::string("xyzw")), 3u);
    EXPECT_STREQ(fixed, "xyz");
}

TEST(ZQWString, NumberTextAsAUserWritesIt) {
    struct Case {
        const char* text;
        bool number;
    } cases[] = {
        {"5000", true},    {" 0x15 ", true}, {"x1F", true}, {"-12", true}, {"+7", true},
        {"abc", false},    {"12ab", false},  {"0x", false}, {"", false},   {"1 2", false},
        {"banana", false}, {"0xG1", false},  {"-", false},
    };
    for (const Case& c : cases) EXPECT_EQ(StrIsNumberText(c.text), c.number) << "'" << c.text << "'";
}

TEST(ZQWString, EditDistanceAndCase) {
    EXPECT_EQ(StrEditDistance("PORTT", "PORT"), 1u);
    EXPECT_EQ(StrEditDistance("SECMODE", "SECSMODE"), 1u);
    EXPECT_EQ(StrEditDistance("T3", "T4"), 1u);
    EXPECT_EQ(StrEditDistance("", "HOST"), 4u);
    EXPECT_EQ(StrEditDistance("HOST", "HOST"), 0u);
    EXPECT_TRUE(StrEqualNoCase("Equip", "EQUIP"));
    EXPECT_FALSE(StrEqualNoCase("EQUIP", "EQUIPS"));
}
