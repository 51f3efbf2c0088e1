// Tests of the SECS-II codec: encoding tables, round trips of every format, length-byte choice and
// limits, malformed bodies, partial buffers, header conversion, handle table, character sets.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZQSMssg.h"

namespace {

std::vector<uint8_t> Hex(const std::string& s) {
    std::vector<uint8_t> out;
    int hi = -1;
    for (char c : s) {
        int v = (c >= '0' && c <= '9')   ? c - '0'
                : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                         : -1;
        if (v < 0) continue;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    return out;
}

std::string ToHex(const uint8_t* p, int n) {
    std::string s;
    char b[4];
    for (int i = 0; i < n; ++i) {
        std::snprintf(b, sizeof b, "%s%02x", i ? " " : "", p[i]);
        s += b;
    }
    return s;
}

// One put of a builder case.
struct Put {
    uint32_t form;
    int count;
    const void* data;
};

struct EncodeCase {
    const char* what;
    int options;
    std::vector<Put> puts;
    const char* hex;
};

const uint16_t kU2[] = {1, 258};
const uint8_t kB3[] = {0x00, 0x7F, 0xFF};
const char kText300[] =
    "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    "012345678901234567890123456789012345678901234567890123456789012345678901234567890123456789"
    "012345678901234567890123456789";

TEST(MssgPut, EncodesTable) {
    const std::string text300 = "42 01 2c " + ToHex(reinterpret_cast<const uint8_t*>(kText300), 300);
    const EncodeCase cases[] = {
        {"empty list", 0, {{MSSG_L, 0, nullptr}}, "01 00"},
        {"U2 1,258", 0, {{MSSG_U2, 2, kU2}}, "a9 04 00 01 01 02"},
        {"0o22 AB code 2", 0, {{MssgMakeForm(MSSG_K, 2), MSSG_TEXT_OWN_LENGTH, "AB"}}, "49 04 00 02 41 42"},
        {"0o22 without code takes 8", 0, {{MSSG_K, MSSG_TEXT_OWN_LENGTH, "A"}}, "49 03 00 08 41"},
        {"A fixed 5", 0, {{MSSG_A, 5, "ABC"}}, "41 05 41 42 43 20 20"},
        {"A fixed 2", 0, {{MSSG_A, 2, "ABC"}}, "41 02 41 42"},
        {"A null text", 0, {{MSSG_A, MSSG_TEXT_OWN_LENGTH, nullptr}}, "41 00"},
        {"B three", 0, {{MSSG_B, 3, kB3}}, "21 03 00 7f ff"},
        {"two length bytes asked",
         MssgLengthBytesOption(2),
         {{MSSG_L, 1, nullptr}, {MSSG_B, 1, kB3}},
         "02 00 01 22 00 01 00"},
        {"three length bytes asked, list too",
         MssgLengthBytesOption(3),
         {{MSSG_L, 1, nullptr}, {MSSG_A, MSSG_TEXT_OWN_LENGTH, "x"}},
         "03 00 00 01 43 00 00 01 78"},
        {"one asked is automatic", MssgLengthBytesOption(1), {{MSSG_U1, 0, nullptr}}, "a5 00"},
        {"nested lists",
         0,
         {{MSSG_L, 2, nullptr}, {MSSG_L, 0, nullptr}, {MSSG_L, 1, nullptr}, {MSSG_U1, 1, kB3}},
         "01 02 01 00 01 01 a5 01 00"},
    };
    for (const auto& c : cases) {
        uint8_t buf[512];
        MssgObject mo;
        ASSERT_EQ(MssgPutOpen(&mo, c.options, buf, sizeof buf, nullptr), 0);
        for (const auto& p : c.puts) ASSERT_EQ(MssgPut(&mo, c.options, p.form, p.count, p.data), 0) << c.what;
        int n = MssgPutClose(&mo);
        EXPECT_EQ(ToHex(buf, n), ToHex(Hex(c.hex).data(), int(Hex(c.hex).size()))) << c.what;
    }
    uint8_t buf[512];
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    ASSERT_EQ(MssgPut(&mo, 0, MSSG_A, MSSG_TEXT_OWN_LENGTH, kText300), 0);
    EXPECT_EQ(ToHex(buf, MssgPutClose(&mo)), text300);
}

// Length bytes at the boundaries of one, two and three bytes, and the largest lengths.
TEST(MssgPut, LengthBytesAndLimits) {
    struct Case {
        uint32_t form;
        int count;
        int rc;
        const char* head;  // format byte and length bytes expected
    } cases[] = {
        {MSSG_B, 255, 0, "21 ff"},
        {MSSG_B, 256, 0, "22 01 00"},
        {MSSG_B, 65535, 0, "22 ff ff"},
        {MSSG_B, 65536, 0, "23 01 00 00"},
        {MSSG_B, 0xFFFFFF, 0, "23 ff ff ff"},
        {MSSG_B, 0x1000000, E_2BIG, ""},
        {MSSG_U4, 0xFFFFFF / 4, 0, "b3 ff ff fc"},
        {MSSG_U4, 0xFFFFFF / 4 + 1, E_2BIG, ""},
        {MSSG_K, 0xFFFFFF - 2, 0, "4b ff ff ff"},
        {MSSG_K, 0xFFFFFF - 1, E_2BIG, ""},
        {MSSG_L, 0xFFFFFF, 0, "03 ff ff ff"},
        {MSSG_L, 0x1000000, E_2BIG, ""},
        {MSSG_U8, 0x7FFFFFFF, E_2BIG, ""},  // count x size beyond 32 bits
    };
    std::vector<uint8_t> buf(0x1000010);
    std::vector<uint8_t> zeros(0x1000000);
    for (const auto& c : cases) {
        MssgObject mo;
        MssgPutOpen(&mo, 0, buf.data(), int(buf.size()), nullptr);
        const void* data = MssgIsText(c.form) ? nullptr : zeros.data();
        int count = c.count;
        if (MssgIsText(c.form)) {
            ASSERT_EQ(MssgPut(&mo, 0, c.form, count, ""), c.rc) << count;
        } else {
            ASSERT_EQ(MssgPut(&mo, 0, c.form, count, data), c.rc) << count;
        }
        int n = MssgPutClose(&mo);
        if (c.rc < 0) {
            EXPECT_EQ(n, 0);
            continue;
        }
        auto head = Hex(c.head);
        EXPECT_EQ(ToHex(buf.data(), int(head.size())), ToHex(head.data(), int(head.size())));
        if (c.form == MSSG_L) continue;  // a list header alone cannot promise its elements
        // The same item reads back whole.
        MssgObject g;
        MssgGetOpen(&g, 0, buf.data(), n, nullptr);
        uint32_t f;
        int es, cnt;
        EXPECT_EQ(MssgGet(&g, 0, &f, &es, &cnt, zeros.data(), int(zeros.size())), 0);
        EXPECT_EQ(MssgFormCode(f), MssgFormCode(c.form));
        EXPECT_EQ(cnt, c.count);
        EXPECT_EQ(MssgGet(&g, 0, &f, &es, &cnt, zeros.data(), int(zeros.size())), E_NODATA);
        MssgGetClose(&g);
        std::fill(zeros.begin(), zeros.end(), 0);
    }
}

TEST(MssgPut, Failures) {
    uint8_t buf[8];
    MssgObject mo;
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_L, 0, nullptr), E_BADF);
    ASSERT_EQ(MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr), 0);
    EXPECT_EQ(MssgPut(&mo, 0, 077, 0, nullptr), E_INVAL);
    EXPECT_EQ(mo.xerr, E_INVAL);
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_U4, 1, nullptr), E_INVAL);  // data missing
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_U4, -1, kU2), E_INVAL);
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_U4, 0, nullptr), 0);  // empty numeric item needs no data
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_A, 3, "ABC"), 0);     // 2 + 5 = 7 bytes
    uint8_t before[8];
    std::memcpy(before, buf, sizeof buf);
    EXPECT_EQ(MssgPut(&mo, 0, MSSG_U1, 0, nullptr), E_NOSPC);  // one byte too many
    EXPECT_EQ(std::memcmp(before, buf, sizeof buf), 0);
    EXPECT_EQ(MssgPutClose(&mo), 7);
    EXPECT_EQ(MssgPutClose(&mo), E_BADF);
    // A builder is not a parser.
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(MssgGet(&mo, 0, nullptr, nullptr, nullptr, buf, sizeof buf), E_BADF);
}

TEST(MssgPut, BoundedLengths) {
    struct Case {
        uint32_t form;
        const char* data;
        int len, min, max;
        const char* hex;
    } cases[] = {
        {MSSG_A, "ABC", 3, 10, 10, "41 0a 41 42 43 20 20 20 20 20 20 20"},
        {MSSG_A, "ABC", 3, 1, 10, "41 03 41 42 43"},
        {MSSG_A, "ABCDEF", 6, 0, 4, "41 04 41 42 43 44"},
        {MSSG_A, "A\0B", 3, 0, MSSG_NO_LIMIT, "41 03 41 00 42"},  // any bytes
        {MSSG_U1, "\x05", 1, 3, 8, "a5 03 05 00 00"},             // elements beyond the data are zero
        {MSSG_L, nullptr, 7, 1, 5, "01 05"},
    };
    for (const auto& c : cases) {
        uint8_t buf[64];
        MssgObject mo;
        MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
        ASSERT_EQ(MssgPutBounded(&mo, 0, c.form, c.data, c.len, c.min, c.max), 0);
        auto want = Hex(c.hex);
        EXPECT_EQ(ToHex(buf, MssgPutClose(&mo)), ToHex(want.data(), int(want.size())));
    }
}

// Every format round-trips through the builder and the parser, empty and with values.
TEST(MssgCodec, RoundTripEveryFormat) {
    const int8_t i1[] = {-128, 0, 127};
    const int16_t i2[] = {-32768, 1, 32767};
    const int32_t i4[] = {INT32_MIN, -1, INT32_MAX};
    const int64_t i8[] = {INT64_MIN, 0, INT64_MAX};
    const uint8_t u1[] = {0, 1, 255};
    const uint16_t u2[] = {0, 0x1234, 0xFFFF};
    const uint32_t u4[] = {0, 0x12345678, 0xFFFFFFFF};
    const uint64_t u8[] = {0, 0x0123456789ABCDEFull, ~0ull};
    const float f4[] = {-1.5f, 0.0f, 3.4028235e38f};
    const double f8[] = {-2.25, 1e-300, 1.7976931348623157e308};
    const uint8_t tf[] = {1, 0, 1};
    struct Case {
        int code;
        const void* data;
        const char* wire;  // encoding of the three elements
    } cases[] = {
        {MSSG_B, kB3, "21 03 00 7f ff"},
        {MSSG_TF, tf, "25 03 01 00 01"},
        {MSSG_I1, i1, "65 03 80 00 7f"},
        {MSSG_I2, i2, "69 06 80 00 00 01 7f ff"},
        {MSSG_I4, i4, "71 0c 80 00 00 00 ff ff ff ff 7f ff ff ff"},
        {MSSG_I8, i8, "61 18 80 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 7f ff ff ff ff ff ff ff"},
        {MSSG_U1, u1, "a5 03 00 01 ff"},
        {MSSG_U2, u2, "a9 06 00 00 12 34 ff ff"},
        {MSSG_U4, u4, "b1 0c 00 00 00 00 12 34 56 78 ff ff ff ff"},
        {MSSG_U8, u8, "a1 18 00 00 00 00 00 00 00 00 01 23 45 67 89 ab cd ef ff ff ff ff ff ff ff ff"},
        {MSSG_F4, f4, "91 0c bf c0 00 00 00 00 00 00 7f 7f ff ff"},
        {MSSG_F8, f8, nullptr},
        {MSSG_A, "abc", "41 03 61 62 63"},
        {MSSG_J, "\xb1\xb2\xb3", "45 03 b1 b2 b3"},
        {MSSG_K, "xyz", "49 05 00 08 78 79 7a"},
    };
    for (const auto& c : cases) {
        const int es = MssgElementSize(uint32_t(c.code));
        const bool text = MssgIsText(uint32_t(c.code));
        for (int count : {0, 3}) {
            uint8_t buf[128];
            MssgObject mo;
            MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
            ASSERT_EQ(MssgPut(&mo, 0, uint32_t(c.code), count, count ? c.data : nullptr), 0) << c.code;
            int n = MssgPutClose(&mo);
            if (count == 3 && c.wire) {
                auto want = Hex(c.wire);
                EXPECT_EQ(ToHex(buf, n), ToHex(want.data(), int(want.size()))) << std::oct << c.code;
            }
            MssgObject g;
            ASSERT_EQ(MssgGetOpen(&g, 0, buf, n, nullptr), 0);
            uint8_t out[64] = {};
            uint32_t f = 0;
            int gs = -1, cnt = -1;
            ASSERT_EQ(MssgGet(&g, 0, &f, &gs, &cnt, out, sizeof out), 0) << c.code;
            EXPECT_EQ(MssgFormCode(f), c.code);
            EXPECT_EQ(gs, es);
            EXPECT_EQ(cnt, count);
            EXPECT_EQ(std::memcmp(out, c.data, size_t(count * es)), 0) << std::oct << c.code;
            if (text) EXPECT_EQ(out[count], 0);
            EXPECT_EQ(MssgGet(&g, 0, &f, &gs, &cnt, out, sizeof out), E_NODATA);
            MssgGetClose(&g);
        }
    }
}

// Malformed bodies: each gives its error at the item named, and the parse then ends.
TEST(MssgGet, MalformedBodies) {
    struct Case {
        const char* what;
        const char* hex;
        int good;  // items read before the fault
        int rc;
    } cases[] = {
        {"body ends inside the data", "41 05 41 42", 0, E_2BIG},
        {"body ends inside the length bytes", "a5 01 07 43 00", 1, E_2BIG},
        {"format byte without length bytes", "40", 0, E_ILSEQ},
        {"format code 0o77", "fd 00", 0, E_INVAL},
        {"unknown code 0o01", "05 00", 0, E_INVAL},
        {"length beyond body after a good list", "01 01 b1 08 00 00 00 01", 1, E_2BIG},
        {"list count beyond body", "01 05 a5 00", 0, E_2BIG},
        {"0o22 with length 0", "49 00", 0, E_2BIG},
        {"0o22 with length 1", "49 01 00", 0, E_2BIG},
        {"0o22 with length 1 at the end", "a5 00 49 01", 1, E_2BIG},
        {"three length bytes, huge", "23 ff ff ff 00", 0, E_2BIG},
    };
    for (const auto& c : cases) {
        auto body = Hex(c.hex);
        MssgObject g;
        ASSERT_EQ(MssgGetOpen(&g, 0, body.data(), int(body.size()), nullptr), 0);
        uint8_t out[64];
        int rc = 0, items = 0;
        for (; items < 10; ++items) {
            rc = MssgGet(&g, 0, nullptr, nullptr, nullptr, out, sizeof out);
            if (rc < 0) break;
        }
        EXPECT_EQ(items, c.good) << c.what;
        EXPECT_EQ(rc, c.rc) << c.what;
        EXPECT_EQ(g.xerr, c.rc) << c.what;
        EXPECT_EQ(g.mitem, c.good + 1) << c.what;
        EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, nullptr, out, sizeof out), E_NODATA) << c.what;
        MssgGetClose(&g);
    }
}

TEST(MssgGet, OverLongLengthReportsCount) {
    auto body = Hex("b1 08 00 00");  // U4 of two elements, body ends after one half
    MssgObject g;
    MssgGetOpen(&g, 0, body.data(), int(body.size()), nullptr);
    int cnt = 0;
    uint8_t out[16];
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, out, sizeof out), E_2BIG);
    EXPECT_EQ(cnt, 2);
}

TEST(MssgGet, ShortBufferDeliversPartAndAdvances) {
    uint8_t buf[64];
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    const uint16_t u2[] = {1, 2, 3};
    MssgPut(&mo, 0, MSSG_A, MSSG_TEXT_OWN_LENGTH, "ABCDEFGHIJ");
    MssgPut(&mo, 0, MSSG_U2, 3, u2);
    MssgPut(&mo, 0, MSSG_A, 4, "WXYZ");
    MssgPut(&mo, 0, MSSG_U1, 0, nullptr);
    int n = MssgPutClose(&mo);

    MssgObject g;
    MssgGetOpen(&g, 0, buf, n, nullptr);
    char out[8];
    int cnt;
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, out, 4), E_NOSPC);
    EXPECT_STREQ(out, "ABC");
    EXPECT_EQ(cnt, 3);
    uint16_t v[3] = {};
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, v, 5), E_NOSPC);  // two whole elements fit
    EXPECT_EQ(cnt, 2);
    EXPECT_EQ(v[1], 2);
    // A text exactly as long as the buffer has no room for its terminator: reported, not lost silently.
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, out, 4), E_NOSPC);
    EXPECT_STREQ(out, "WXY");
    // No buffer: nothing advances.
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, nullptr, 0), E_NOSPC);
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, out, sizeof out), 0);
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, &cnt, out, sizeof out), E_NODATA);
}

TEST(MssgGet, EmptyBodyAndNotOpen) {
    MssgObject g;
    uint8_t out[4];
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, nullptr, out, 4), E_BADF);
    ASSERT_EQ(MssgGetOpen(&g, 0, nullptr, 0, nullptr), 0);
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, nullptr, out, 4), E_NODATA);
    EXPECT_EQ(MssgGetClose(&g), 0);
    EXPECT_EQ(MssgGet(&g, 0, nullptr, nullptr, nullptr, out, 4), E_BADF);
    EXPECT_EQ(MssgGetOpen(&g, 0, nullptr, 5, nullptr), E_INVAL);
}

TEST(MssgObject, LargestMessage) {
    uint8_t buf[16];
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    EXPECT_EQ(mo.xmsgsize, 65536);
    MssgPutOpen(&mo, MSSG_OPT_MAXLEN, buf, sizeof buf, nullptr, 8);
    EXPECT_EQ(mo.xmsgsize, 16);  // never below the buffer length
    MssgPutOpen(&mo, MSSG_OPT_MAXLEN, buf, sizeof buf, nullptr, 100000);
    EXPECT_EQ(mo.xmsgsize, 100000);
    MssgSetBlockSizeHook([](const CommControlBlock*) { return 4096; });
    MssgPutOpen(&mo, 0, buf, sizeof buf, reinterpret_cast<CommControlBlock*>(buf));
    EXPECT_EQ(mo.xmsgsize, 4096);
    MssgSetBlockSizeHook(nullptr);
}

TEST(MssgText, OctalEscapes) {
    uint8_t buf[64];
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    // Builder: \ooo with a first digit 0-3 stands for the byte; \4xx and short forms stay.
    ASSERT_EQ(MssgPut(&mo, MSSG_OPT_OCTAL, MSSG_A, MSSG_TEXT_OWN_LENGTH, "\\101\\001\\400\\12"), 0);
    ASSERT_EQ(MssgPut(&mo, MSSG_OPT_OCTAL, MSSG_J, MSSG_TEXT_OWN_LENGTH, "\\261\\001"), 0);
    int n = MssgPutClose(&mo);
    EXPECT_EQ(ToHex(buf, n), "41 09 41 01 5c 34 30 30 5c 31 32 45 02 b1 01");
    // Parser: unprintable bytes of A and J items become escapes; 0xA0-0xDF print in J items.
    MssgObject g;
    MssgGetOpen(&g, 0, buf, n, nullptr);
    char out[64];
    EXPECT_EQ(MssgGet(&g, MSSG_OPT_OCTAL, nullptr, nullptr, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "A\\001\\400\\12");
    EXPECT_EQ(MssgGet(&g, MSSG_OPT_OCTAL, nullptr, nullptr, nullptr, out, sizeof out), 0);
    EXPECT_STREQ(out, "\xb1\\001");
    // Escapes are never cut in half.
    char small[5];
    EXPECT_EQ(MssgEscapeText(reinterpret_cast<const uint8_t*>("A\001B"), 3, false, small, sizeof small), 1);
    EXPECT_STREQ(small, "A");
}

TEST(MssgText, CharacterSets) {
    const char* sjis =
        "\x82\xa0"
        "A";  // HIRAGANA A, then A
    struct Case {
        int cs;
        const char* wire;
    } cases[] = {
        {MSSG_CS_UTF8, "49 06 00 02 e3 81 82 41"},
        {MSSG_CS_EUCJP, "49 05 00 09 a4 a2 41"},
        {MSSG_CS_SJIS, "49 05 00 08 82 a0 41"},
        {7, "49 05 00 07 82 a0 41"},  // other codes are copied unchanged
    };
    for (const auto& c : cases) {
        uint8_t buf[64];
        MssgObject mo;
        MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
        ASSERT_EQ(MssgPut(&mo, MSSG_OPT_CONVERT, MssgMakeForm(MSSG_K, c.cs), MSSG_TEXT_OWN_LENGTH, sjis), 0);
        int n = MssgPutClose(&mo);
        auto want = Hex(c.wire);
        EXPECT_EQ(ToHex(buf, n), ToHex(want.data(), int(want.size()))) << c.cs;
        MssgObject g;
        MssgGetOpen(&g, 0, buf, n, nullptr);
        char out[16];
        uint32_t f;
        int cnt;
        ASSERT_EQ(MssgGet(&g, MSSG_OPT_CONVERT, &f, nullptr, &cnt, out, sizeof out), 0);
        EXPECT_EQ(MssgFormCharset(f), c.cs);
        EXPECT_STREQ(out, sjis) << c.cs;
        EXPECT_EQ(cnt, 3);
    }
    // Conversion trims trailing blanks and tabs; an unconvertible byte becomes '?'.
    uint8_t buf[64];
    MssgObject mo;
    MssgPutOpen(&mo, 0, buf, sizeof buf, nullptr);
    ASSERT_EQ(MssgPut(&mo, MSSG_OPT_CONVERT, MssgMakeForm(MSSG_K, 2), MSSG_TEXT_OWN_LENGTH, "ab \t"), 0);
    EXPECT_EQ(ToHex(buf, MssgPutClose(&mo)), "49 04 00 02 61 62");
    uint8_t out[8];
    EXPECT_EQ(MssgConvertText(2, 8,
                              reinterpret_cast<const uint8_t*>("a\xff"
                                                               "b"),
                              3, out, sizeof out),
              3);
    EXPECT_EQ(std::string(reinterpret_cast<char*>(out), 3), "a?b");
    // A cut never splits a character.
    bool cut = false;
    EXPECT_EQ(MssgConvertText(8, 2, reinterpret_cast<const uint8_t*>(sjis), 3, out, 2, &cut), 0);
    EXPECT_TRUE(cut);
}

TEST(MssgHeader, WireForms) {
    uint8_t wire[10];
    MssgMakeHeader(wire, 1, 1, 0x1234, 0x81, 13, 0xABCD, 0x0102);
    EXPECT_EQ(ToHex(wire, 10), "92 34 81 0d 00 00 ab cd 01 02");
    int r, w, d, s, f, src, x;
    MssgSplitHeader(wire, &r, &w, &d, &s, &f, &src, &x);
    EXPECT_EQ(r, 1);
    EXPECT_EQ(w, 1);
    EXPECT_EQ(d, 0x1234);
    EXPECT_EQ(s, 1);
    EXPECT_EQ(f, 13);
    EXPECT_EQ(src, 0xABCD);
    EXPECT_EQ(x, 0x0102);

    MessageHeader hd;
    hd.devid = 0xFFFF;
    hd.stream = 0x81;
    hd.function = 3;
    hd.ptype = 0;
    hd.stype = 5;
    hd.srcid = 0x0001;
    hd.xid = 0x0203;
    MssgHeaderToWire(hd, wire);
    EXPECT_EQ(ToHex(wire, 10), "ff ff 81 03 00 05 00 01 02 03");
    MessageHeader back = MssgHeaderFromWire(wire);
    EXPECT_EQ(std::memcmp(&back, &hd, 10), 0);
    EXPECT_EQ(MssgSFCode(hd), 0x8103);
    EXPECT_EQ(MssgXidWord(hd), 0x00010203u);

    // SECS-I: bytes 4-5 are one word (E-bit and block number).
    MssgHeaderSetBlock(hd, 0x8002);
    hd.devid = 0x8001;
    MssgHeaderToWire(hd, wire, true);
    EXPECT_EQ(ToHex(wire, 10), "80 01 81 03 80 02 00 01 02 03");
    back = MssgHeaderFromWire(wire, true);
    EXPECT_EQ(MssgHeaderBlock(back), 0x8002);
    MssgSetSFCode(back, 0x0102);
    MssgSetXidWord(back, 0x11223344);
    EXPECT_EQ(back.stream, 1);
    EXPECT_EQ(back.function, 2);
    EXPECT_EQ(back.srcid, 0x1122);
    EXPECT_EQ(back.xid, 0x3344);
}

TEST(MssgFormat, IndexTable) {
    EXPECT_EQ(MssgFormatIndex(MSSG_L), 0);
    EXPECT_EQ(MssgFormatIndex(MSSG_K), 5);  // the first of the two 0o22 entries
    EXPECT_EQ(MssgFormatIndex(MssgMakeForm(MSSG_K, 2)), 5);
    EXPECT_EQ(MssgFormatIndex(MSSG_U4), 16);
    EXPECT_EQ(MssgFormatIndex(077), E_INVAL);
    EXPECT_EQ(MssgFormatIndex(0x100 | MSSG_U1), 14);  // only the low byte counts
    EXPECT_TRUE(MssgIsText(MSSG_A));
    EXPECT_TRUE(MssgIsText(MSSG_K));
    EXPECT_FALSE(MssgIsText(MSSG_B));
    EXPECT_FALSE(MssgIsText(MSSG_I8));
}

TEST(MssgHandles, TableOfSixtyFour) {
    uint8_t buf[64];
    std::vector<int> hs;
    for (int i = 0; i < MSSG_HANDLES; ++i) {
        int h = MssgPutOpenH(0, buf, sizeof buf, nullptr);
        ASSERT_GE(h, 1);
        ASSERT_LE(h, MSSG_HANDLES);
        hs.push_back(h);
    }
    EXPECT_EQ(MssgPutOpenH(0, buf, sizeof buf, nullptr), E_NOSPC);
    EXPECT_EQ(MssgPut(hs[0], 0, MSSG_L, 0, nullptr), 0);
    EXPECT_EQ(MssgPutText(hs[0], 0, "U1[1]=7"), 0);
    EXPECT_EQ(MssgPutClose(hs[0]), 5);
    EXPECT_EQ(MssgPut(hs[0], 0, MSSG_L, 0, nullptr), E_BADF);  // closed slot
    for (size_t i = 1; i < hs.size(); ++i) EXPECT_EQ(MssgPutClose(hs[i]), 0);
    EXPECT_EQ(MssgPut(0, 0, MSSG_L, 0, nullptr), E_BADF);
    EXPECT_EQ(MssgPut(65, 0, MSSG_L, 0, nullptr), E_BADF);

    int g = MssgGetOpenH(0, buf, 5, nullptr);
    ASSERT_GE(g, 1);
    uint32_t f;
    int cnt;
    EXPECT_EQ(MssgGet(g, 0, &f, nullptr, &cnt, nullptr, 0), 0);  // the list needs no buffer
    EXPECT_EQ(cnt, 0);
    char line[64];
    EXPECT_EQ(MssgGetList(g, 0, &f, &cnt, line, sizeof line), 0);
    EXPECT_STREQ(line, "U1[1]=7");
    EXPECT_EQ(MssgGetClose(g), 0);
    EXPECT_EQ(MssgGetClose(g), E_BADF);
    EXPECT_EQ(MssgObjectOf(g), nullptr);
}

// Identification at open: the definition layer's hooks name the message and its items.
TEST(MssgGetOpen, IdentifiesThroughDefinitionHooks) {
    static int released;  // static: the hooks are plain function pointers
    released = 0;
    static MDTable* const kTable = reinterpret_cast<MDTable*>(0x1000);
    MssgDefinitionHooks hooks{};
    hooks.identify = [](CommControlBlock*, int options, const uint8_t*, int len, int sf, char* name,
                        int namesz, MDTable** table) {
        if (sf != 0x0101 || !(options & MSSG_OPT_OCTAL)) return E_NOENT;
        std::snprintf(name, size_t(namesz), "ARE_YOU_THERE_%d", len);
        *table = kTable;
        return 0x0101;
    };
    hooks.itemName = [](MDTable* t, int item) -> const char* {
        return t == kTable && item == 0 ? "MDLN" : "";
    };
    hooks.release = [](MDTable*) { ++released; };
    MssgSetDefinitionHooks(hooks);

    uint8_t body[] = {0x41, 0x02, 'O', 'K'};
    MessageHeader hd;
    hd.stream = 0x81;
    hd.function = 1;
    char name[32];
    MssgObject g;
    auto* cb = reinterpret_cast<CommControlBlock*>(body);
    ASSERT_EQ(MssgGetOpen(&g, MSSG_OPT_OCTAL, body, 4, cb, 0, &hd, name, sizeof name), 0);
    EXPECT_STREQ(name, "ARE_YOU_THERE_4");
    char line[64];
    EXPECT_EQ(MssgGetList(&g, MSSG_LIST_NAMES | MssgStyleOption(2), nullptr, nullptr, line, sizeof line), 0);
    EXPECT_STREQ(line, "<A[2]MDLN \"OK\">");
    MssgGetClose(&g);
    EXPECT_EQ(released, 1);

    hd.function = 3;  // no match: empty name, nothing to release
    ASSERT_EQ(MssgGetOpen(&g, MSSG_OPT_OCTAL, body, 4, cb, 0, &hd, name, sizeof name), 0);
    EXPECT_STREQ(name, "");
    MssgGetClose(&g);
    EXPECT_EQ(released, 1);
    MssgSetDefinitionHooks(MssgDefinitionHooks{});
}

}  // namespace

// One element as a value area holds it: integers cut to their size, reals by their format.
TEST(MssgStore, ElementsInHostOrder) {
    struct Case {
        int esize;
        std::int64_t value;
        std::uint64_t stored;  // the element read back at its size
    } cases[] = {{1, 300, 44}, {2, -1, 0xFFFF}, {4, 0x123456789, 0x23456789}, {8, -2, 0xFFFFFFFFFFFFFFFEull}};
    for (const Case& c : cases) {
        std::uint8_t e[8] = {};
        MssgStoreInteger(c.value, c.esize, e);
        std::uint64_t back = 0;
        std::memcpy(&back, e, std::size_t(c.esize));  // little-endian host
        EXPECT_EQ(back, c.stored) << c.esize;
    }
    std::uint8_t e[8] = {};
    MssgStoreReal(MSSG_F4, 1.5, e);
    float f;
    std::memcpy(&f, e, 4);
    EXPECT_EQ(f, 1.5f);
    MssgStoreReal(MSSG_F8, -0.25, e);
    double d;
    std::memcpy(&d, e, 8);
    EXPECT_EQ(d, -0.25);
}
