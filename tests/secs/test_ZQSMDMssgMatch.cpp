// Tests of received-message identification and the automatic response: matching in both directions,
// accepted values, flexible lists, item names, the reply choice and its body, SxF0, S9F3/S9F5/S9F7,
// received-item access and the codec's identification hook.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ZQSMDMssg.h"

namespace {

using Bytes = std::vector<uint8_t>;
// Data files named in a Table constructor are looked up under this directory; in-memory SML text
// ignores it.
const std::string kData = std::string(PELKARA_SOURCE_DIR) + "/tests/secs/data/";
// Passed as secsmode: in DirectionPasses a table loaded with kHost receives the E-marked
// definitions and sends the H-marked ones, and kEquip does the reverse.
constexpr int kHost = 0x01;
constexpr int kEquip = 0x11;

// Test wrapper owning one MDTable, loaded either from a file under kData or from SML text given
// inline. A load failure is only an expectation failure, so the test goes on with whatever was
// loaded.
struct Table {
    MDTable t;
    // cfg is taken by value so its secsmode can be overwritten per table without touching the
    // caller's config.
    Table(const std::string& smlOrFile, int secsmode, bool file = false, MDLoadConfig cfg = {}) {
        cfg.secsmode = secsmode;
        int rc = file ? MDMssgLoad(&t, 0, &cfg, (kData + smlOrFile).c_str())
                      : MDMssgLoadText(&t, 0, &cfg, smlOrFile, "mem.sml");
        EXPECT_EQ(rc, 0);
    }
    // MDMssgFind with the name, ending the match afterwards unless keep.
    int Find(const Bytes& body, int sf, std::string* name, int options = MD_DIR_RECV, bool keep = false) {
        // The "?" preset survives only if MDMssgFind leaves the buffer alone; AcceptedValues
        // expects "" after a failed search, so the name is written there too.
        char nm[MD_NAMESZ] = "?";
        int rc = MDMssgFind(&t, options, body.data(), int(body.size()), sf, nm, sizeof nm);
        if (name) *name = nm;
        // Received items stay readable only until MDMssgFindEnd
        // (ReceivedItemsTakeTheDefinitionNames reads "<-2>" after it), so callers pass keep to
        // read them and then end the match themselves.
        if (rc >= 0 && !keep) MDMssgFindEnd(&t, 0);
        return rc;
    }
};

// Result of one automatic response: rc is the reply length or an error code, ssf the reply's
// stream/function (-1 until set), body the reply bytes.
struct Reply {
    int rc = 0;
    std::string rname, sname;
    int ssf = -1;
    Bytes body;
};

// Builds a header with devid 1 and xid 7 and copies the received body into a buffer padded with
// 0xEE. MDMssgAutoRes writes the reply over it, limited to buflen, so the reply is read back from
// the same buffer.
Reply AutoRes(MDTable& t, int stream, int function, const Bytes& body, int options = 0, int buflen = 1024,
              int* why = nullptr) {
    MessageHeader hd;
    hd.devid = 1;
    hd.stream = uint8_t(stream);
    hd.function = uint8_t(function);
    hd.xid = 7;
    // The buffer is at least as large as the body, so the copy fits even when a test passes a tiny
    // buflen to force E_NOSPC.
    Bytes buf(size_t(std::max<size_t>(buflen, body.size())), 0xEE);
    std::copy(body.begin(), body.end(), buf.begin());
    Reply r;
    char rn[MD_NAMESZ], sn[MD_NAMESZ];
    r.rc = MDMssgAutoRes(&t, options, &hd, buf.data(), int(body.size()), buflen, rn, sizeof rn, sn, sizeof sn,
                         &r.ssf, why);
    r.rname = rn;
    r.sname = sn;
    // Only a positive rc yields bytes; an SxF0 answer (rc 0) or an error leaves body empty.
    if (r.rc > 0) r.body.assign(buf.begin(), buf.begin() + r.rc);
    return r;
}

// A-item with a one-byte length: Ascii("EQ") gives 41 02 'E' 'Q'.
Bytes Ascii(const std::string& s) {
    Bytes b{0x41, uint8_t(s.size())};
    b.insert(b.end(), s.begin(), s.end());
    return b;
}
// Big-endian U4 with a one-byte length: U4(2) gives B1 04 00 00 00 02.
Bytes U4(uint32_t v) {
    return Bytes{0xB1, 0x04, uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
}
// The count n is written as given and the parts are only appended, so L(0) is 01 00 and the caller
// keeps n and parts in agreement.
Bytes L(int n, std::initializer_list<Bytes> parts = {}) {
    Bytes out{0x01, uint8_t(n)};
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Errors come back as "<code>" text so they compare like values; an unknown name gives "<-2>".
std::string RecvText(MDTable& t, const char* name) {
    char buf[64];
    int form = 0, esz = 0;
    int n = MDGetRecvItem(&t, 0, name, 0, buf, sizeof buf, &form, &esz);
    return n < 0 ? "<" + std::to_string(n) + ">" : std::string(buf, size_t(n));
}

// The lookup "mdln" finds the item that the listing prints as MDLN, so the name lookup here is not
// case-sensitive.
TEST(MDMssgMatch, ReceivedItemsTakeTheDefinitionNames) {
    Table tb("md_basic.sml", kEquip, true);
    std::string name;
    Bytes s1f13 = L(2, {Ascii("EQ"), Ascii("1.2")});
    // The result is the stream/function plus the W bit: 0x010D comes back as 0x810D.
    ASSERT_EQ(tb.Find(s1f13, 0x010D, &name, MD_DIR_RECV, true), 0x810D);
    EXPECT_EQ(name, "S1F13");
    EXPECT_EQ(RecvText(tb.t, "mdln"), "EQ");
    EXPECT_EQ(RecvText(tb.t, "SOFTREV"), "1.2");
    EXPECT_EQ(RecvText(tb.t, "NOSUCH"), "<-2>");
    // The listing of the received items, in style 2.
    std::vector<std::string> lines;
    char line[256];
    int form, count, depth;
    // Style 2 indents each level by two spaces and prints no closing line for the list; the loop
    // stops on a negative depth, which must be E_NODATA.
    while ((depth = MDGetRecvLine(&tb.t, MssgStyleOption(2), &form, &count, line, sizeof line)) >= 0) {
        lines.push_back(line);
    }
    EXPECT_EQ(depth, E_NODATA);
    EXPECT_EQ(lines, (std::vector<std::string>{"<L[2]", "  <A[2]MDLN \"EQ\">", "  <A[3]SOFTREV \"1.2\">"}));
    EXPECT_EQ(MDMssgFindEnd(&tb.t, 0), 0);
    EXPECT_EQ(RecvText(tb.t, "MDLN"), "<-2>");
    // Count bounds and formats decide: a third element or a U4 instead of an A fails.
    EXPECT_EQ(tb.Find(L(3, {Ascii("EQ"), Ascii("1"), Ascii("x")}), 0x010D, &name), E_NOENT);
    EXPECT_EQ(tb.Find(L(2, {Ascii("EQ"), U4(1)}), 0x010D, &name), E_NOENT);
    // A 21-character SOFTREV is rejected, so its definition allows fewer characters than that.
    EXPECT_EQ(tb.Find(L(2, {Ascii("EQ"), Ascii(std::string(21, 'x'))}), 0x010D, &name), E_NOENT);
}

TEST(MDMssgMatch, AcceptedValues) {
    // Three candidates for the same S1F1, checked in the order listed: CHECKED takes U1 0 or 1,
    // TEXT takes the listed texts, ANY any U1 of up to four elements.
    Table tb(
        "S1F1:CHECKED W\n<U1[1] V 0 0 1>\n"
        "S1F1:TEXT W\n<A[0..10] T x \"ON \" OFF>\n"
        "S1F1:ANY W\n<U1[0..4] W>\n",
        kHost);
    std::string name;
    struct Case {
        Bytes body;
        const char* name;
    } cases[] = {
        {{0xA5, 0x01, 0x00}, "S1F1:CHECKED"},
        {{0xA5, 0x01, 0x01}, "S1F1:CHECKED"},
        {{0xA5, 0x01, 0x02}, "S1F1:ANY"},
        {{0xA5, 0x02, 0x01, 0x05}, "S1F1:ANY"},  // received longer than the accepted set: a match
        {Ascii("ON"), "S1F1:TEXT"},              // trailing blanks do not count
        {Ascii("OFF  "), "S1F1:TEXT"},
        {Ascii("OF"), ""},
    };
    for (const Case& c : cases) {
        // Options 0 applies no direction filter; these definitions carry no H or E letters.
        int rc = tb.Find(c.body, 0x0101, &name, 0);
        EXPECT_EQ(name, c.name);
        // A non-negative result is expected exactly when the case names a definition; "OF" is
        // neither listed text and is not U1.
        EXPECT_EQ(rc >= 0, *c.name != '\0') << c.name;
    }
}

// Collects every trace line as "tag:line" for the assertions that follow.
std::vector<std::string> gTrace;
void Sink(CommControlBlock*, const char* tag, const char* line) {
    gTrace.push_back(std::string(tag) + ":" + line);
}

TEST(MDMssgMatch, RangedListsMatchOnlyInTheFlexibleSearch) {
    Table tb("md_basic.sml", kEquip, true);
    MDMssgSetTraceSink(Sink);
    MDMssgSetTrace(MD_TRACE_FIND, true);
    gTrace.clear();
    std::string name;
    // The definition takes at most five SVIDs, and the three-element list is identified only on
    // the second, flexible try.
    ASSERT_EQ(tb.Find(L(3, {U4(1), U4(2), U4(3)}), 0x0103, &name, MD_DIR_RECV, true), 0x8103);
    MDMssgSetTrace(MD_TRACE_FIND, false);
    MDMssgSetTraceSink(nullptr);
    EXPECT_EQ(name, "S1F3");
    uint32_t v[4] = {};
    int form = 0, esz = 0;
    // The ":2" suffix selects the second SVID; one U4 element of 4 bytes is returned.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "SVID:2", 0, v, sizeof v, &form, &esz), 1);
    EXPECT_EQ(v[0], 2u);
    EXPECT_EQ(form, MSSG_U4);
    EXPECT_EQ(esz, 4);
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "SVIDS", 0, v, sizeof v, &form, &esz), 1);
    EXPECT_EQ(v[0], 3u);  // a List gives its element count
    MDMssgFindEnd(&tb.t, 0);
    // The candidate was tried twice: plain, then with flexible lists.
    int tries = 0;
    // Counts the trace lines reporting the S1F3 candidate being tried.
    for (const auto& l : gTrace) tries += l.find("MDSearchActual  6.5 ent =4 mssg=S1F3") != std::string::npos;
    EXPECT_EQ(tries, 2);
    ASSERT_FALSE(gTrace.empty());
    // len is the body size: a 2-byte list header plus three 6-byte U4 items is 20.
    EXPECT_EQ(gTrace.front(), "MD:MDMssgFind      0.0 mode=0x3000 len =20 sf=0x0103");
    // 33027 is 0x8103, the same value the search returned.
    EXPECT_EQ(gTrace.back(), "MD:MDMssgFind      9.9 rtn =33027 rtz=0");
    // Beyond the largest count (5) no match.
    EXPECT_EQ(tb.Find(L(6, {U4(1), U4(2), U4(3), U4(4), U4(5), U4(6)}), 0x0103, &name), E_NOENT);
}

TEST(MDMssgMatch, NestedFlexibleListsAndEmptyLists) {
    Table tb("md_basic.sml", kHost, true);
    std::string name;
    Bytes rpt1 = L(2, {U4(1), L(1, {Ascii("A")})});
    Bytes rpt2 = L(2, {U4(2), L(3, {Ascii("B"), Ascii("C"), Ascii("D")})});
    // Two reports whose V-lists hold one and three texts.
    ASSERT_EQ(tb.Find(L(3, {U4(9), U4(100), L(2, {rpt1, rpt2})}), 0x060B, &name, MD_DIR_RECV, true), 0x860B);
    // V:3 exists only in the second report's three-element list, so it gives "D"; V:1 occurs in
    // both reports and the first one is returned.
    EXPECT_EQ(RecvText(tb.t, "V:3"), "D");
    EXPECT_EQ(RecvText(tb.t, "V:1"), "A");  // the first V:1 is the first report's
    uint32_t id = 0;
    // RPTID:2 reads the second report's id; form and esz may be null when not wanted.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "RPTID:2", 0, &id, sizeof id, nullptr, nullptr), 1);
    EXPECT_EQ(id, 2u);
    MDMssgFindEnd(&tb.t, 0);
    // No reports at all: L[0..N] takes the received count 0.
    ASSERT_EQ(tb.Find(L(3, {U4(9), U4(100), L(0)}), 0x060B, &name), 0x860B);
    // An empty S1F4 body matches, and the result keeps 0x0104 without the W bit.
    ASSERT_EQ(tb.Find(L(0), 0x0104, &name), 0x0104);
}

// One body, three candidates that differ only in their H/E letters; the search direction and the
// table's side decide which one is chosen.
TEST(MDMssgMatch, DirectionPasses) {
    const char* defs =
        "S6F11:BOTH W HE\n<U4[1] CEID>\n"
        "S6F11:EQ W E\n<U4[1] CEID>\n"
        "S6F11:HOST W H\n<U4[1] CEID>\n";
    std::string name;
    Bytes body = U4(1);
    Table host(defs, kHost);
    EXPECT_EQ(host.Find(body, 0x060B, &name, MD_DIR_RECV), 0x860B);
    EXPECT_EQ(name, "S6F11:EQ");
    EXPECT_EQ(host.Find(body, 0x060B, &name, MD_DIR_SENT), 0x860B);
    EXPECT_EQ(name, "S6F11:HOST");
    // With no direction flag the first candidate listed, BOTH, is taken.
    EXPECT_EQ(host.Find(body, 0x060B, &name, 0), 0x860B);
    EXPECT_EQ(name, "S6F11:BOTH");
    Table equip(defs, kEquip);
    EXPECT_EQ(equip.Find(body, 0x060B, &name, MD_DIR_RECV), 0x860B);
    EXPECT_EQ(name, "S6F11:HOST");
    EXPECT_EQ(equip.Find(body, 0x060B, &name, MD_DIR_SENT), 0x860B);
    EXPECT_EQ(name, "S6F11:EQ");
    // The receiving equipment skips the E-marked candidate, and a definition with no letters is
    // accepted as received.
    Table onlyBoth("S6F11:EQ W E\n<U4[1] CEID>\nS6F11:BOTH W\n<U4[1] CEID>\n", kEquip);
    EXPECT_EQ(onlyBoth.Find(body, 0x060B, &name, MD_DIR_RECV), 0x860B);
    EXPECT_EQ(name, "S6F11:BOTH");
}

TEST(MDMssgMatch, AutomaticReplyBodiesAndLengthBytes) {
    Table equip("md_basic.sml", kEquip, true);
    // Stream byte 0x81 is stream 1 with the W bit set, so a reply is due.
    Reply r = AutoRes(equip.t, 0x81, 1, {});
    EXPECT_EQ(r.rname, "S1F1");
    EXPECT_EQ(r.sname, "S1F2");
    EXPECT_EQ(r.ssf, 0x0102);
    EXPECT_EQ(r.body, L(2, {Ascii("PELKARA"), Ascii("1.0")}));
    r = AutoRes(equip.t, 0x81, 1, {}, MssgLengthBytesOption(2));
    // With two length bytes every item header grows by one byte: the list is 02 00 02 and
    // "PELKARA" is 42 00 07, the format byte's low bits giving the length-byte count.
    EXPECT_EQ(r.body,
              (Bytes{0x02, 0, 2, 0x42, 0, 7, 'P', 'E', 'L', 'K', 'A', 'R', 'A', 0x42, 0, 3, '1', '.', '0'}));
    // Host command: the reply carries HCACK 0 and an empty list.
    Bytes s2f41 = L(2, {Ascii("START"), L(1, {L(2, {Ascii("LOT"), Ascii("L1")})})});
    r = AutoRes(equip.t, 0x82, 41, s2f41);
    EXPECT_EQ(r.rname, "S2F41");
    EXPECT_EQ(r.sname, "S2F42");
    // HCACK 0 is encoded as a one-byte binary item, 21 01 00.
    EXPECT_EQ(r.body, L(2, {{0x21, 0x01, 0x00}, L(0)}));
    Table host("md_basic.sml", kHost, true);
    r = AutoRes(host.t, 0x81, 1, {});
    EXPECT_EQ(r.sname, "S1F2");
    // The host's S1F2 reply is an empty list.
    EXPECT_EQ(r.body, L(0));
    r = AutoRes(host.t, 0x85, 1, L(3, {{0x21, 0x01, 0x86}, U4(7), Ascii("x")}));
    EXPECT_EQ(r.rname, "S5F1");
    EXPECT_EQ(r.ssf, 0x0502);
    EXPECT_EQ(r.body, (Bytes{0x21, 0x01, 0x00}));
    // A reply that does not fit the buffer: the build error, no reply.
    r = AutoRes(equip.t, 0x81, 1, {}, 0, 8);
    EXPECT_EQ(r.rc, E_NOSPC);
}

// Reply choice: the first reply definition after the identified primary; if none follows, the
// first one from the top of the table.
TEST(MDMssgMatch, ReplyDefinitionAfterTheReceivedOneWins) {
    const char* defs =
        "S1F2:TOP E\n<A[0..8] X \"top\">\n"
        "S1F1:FIRST W H\n<U1[1] A 1 1>\n"
        "S1F2:A E\n<A[0..8] X \"a\">\n"
        "S1F2:B E\n<A[0..8] X \"b\">\n"
        "S1F1:LAST W H\n<U1[1] A 2 2>\n";
    Table equip(defs, kEquip);
    // U1 1 falls in FIRST's accepted values, and S1F2:A is the first reply after FIRST, so B is
    // never reached.
    Reply r = AutoRes(equip.t, 0x81, 1, {0xA5, 0x01, 0x01});
    EXPECT_EQ(r.rname, "S1F1:FIRST");
    EXPECT_EQ(r.sname, "S1F2:A");
    r = AutoRes(equip.t, 0x81, 1, {0xA5, 0x01, 0x02});
    EXPECT_EQ(r.rname, "S1F1:LAST");
    EXPECT_EQ(r.sname, "S1F2:TOP");  // none follows: the first from the top
    EXPECT_EQ(r.body, Ascii("top"));
}

// Every unmatched primary is answered with an S9 message whose body is a 10-byte binary item
// repeating the received header.
TEST(MDMssgMatch, AbortAndStreamNineAnswers) {
    Table equip("md_basic.sml", kEquip, true);
    // devid 1 in the first two bytes, placeholders for stream and function, and xid 7 in the last
    // four.
    Bytes header{0x00, 0x01, 0x81, 0x05, 0x00, 0x00, 0x00, 0x00, 0x00, 0x07};
    struct Case {
        int stream, function;
        Bytes body;
        int ssf;
        const char* rname;
    } cases[] = {
        {0x81, 5, {}, 0x0905, "S1F5"},                 // stream defined, function not
        {0xE3, 1, {}, 0x0903, "S99F1"},                // stream not defined
        {0x81, 3, Ascii("x"), 0x0907, "S1F3"},         // stream and function, not this body
        {0x81, 3, {0x41, 0x05, 'A'}, 0x0907, "S1F3"},  // a body that cannot be decoded
    };
    for (const Case& c : cases) {
        Reply r = AutoRes(equip.t, c.stream, c.function, c.body);
        EXPECT_EQ(r.ssf, c.ssf) << c.rname;
        EXPECT_EQ(r.rname, c.rname);
        Bytes expect{0x21, 0x0A};
        expect.insert(expect.end(), header.begin(), header.end());
        // Offsets 4 and 5 are header bytes 2 and 3, after the item's two prefix bytes 21 0A.
        expect[4] = uint8_t(c.stream);
        expect[5] = uint8_t(c.function);
        EXPECT_EQ(r.body, expect) << c.rname;
        EXPECT_EQ(r.sname, "S9F" + std::to_string(c.ssf & 0xFF));
    }
    // Identified without a reply definition: SxF0 with an empty body.
    Table host("S7F1 W E\n<U1[1] A>\nS7F2 E\n<U1[1] B>\n", kHost);
    Reply r = AutoRes(host.t, 0x87, 1, {0xA5, 0x01, 0x05});
    EXPECT_EQ(r.rc, 0);
    EXPECT_EQ(r.ssf, 0x0700);
    EXPECT_EQ(r.sname, "S7F0");
    EXPECT_EQ(r.rname, "S7F1");
    // No reply due.
    EXPECT_EQ(AutoRes(host.t, 0x07, 1, {}).rc, MD_E_NOWBIT);
    EXPECT_EQ(AutoRes(host.t, 0x87, 2, {}).rc, MD_E_EVENFUNC);
}

TEST(MDMssgMatch, DefaultReplyAndDirectionCheckOff) {
    Table equip("md_basic.sml", kEquip, true);
    // S10F1 is identified and answered with S10F2 carrying binary 0.
    Reply r = AutoRes(equip.t, 0x8A, 1, Ascii("hello"));
    EXPECT_EQ(r.rname, "S10F1");
    EXPECT_EQ(r.sname, "S10F2");
    EXPECT_EQ(r.body, (Bytes{0x21, 0x01, 0x00}));
    // The host receiving S1F13 (defined only as sent by the host): unknown function of a known stream,
    // unless the direction check is off; then the reply S1F14 of either side qualifies.
    Table host("md_basic.sml", kHost, true);
    Bytes s1f13 = L(2, {Ascii("A"), Ascii("B")});
    r = AutoRes(host.t, 0x81, 13, s1f13);
    // The host does not receive S1F13, so a known stream with an unknown function gets S9F5.
    EXPECT_EQ(r.ssf, 0x0905);
    r = AutoRes(host.t, 0x81, 13, s1f13, MD_OPT_NODIR);
    EXPECT_EQ(r.rname, "S1F13");
    EXPECT_EQ(r.sname, "S1F14");
    EXPECT_EQ(r.body, L(2, {{0x21, 0x01, 0x00}, L(0)}));
}

// The codes match the S9 functions used above: 0 identified, -5 unknown function, -3 unknown
// stream, -7 known function whose body does not fit.
TEST(MDMssgMatch, SearchRecvClassifies) {
    Table equip("md_basic.sml", kEquip, true);
    char name[MD_NAMESZ];
    EXPECT_EQ(MDSearchRecv(&equip.t, MD_DIR_RECV, nullptr, 0, name, sizeof name, 0x8101), 0);
    EXPECT_STREQ(name, "S1F1");
    EXPECT_EQ(MDSearchRecv(&equip.t, MD_DIR_RECV, nullptr, 0, name, sizeof name, 0x0109), -5);
    EXPECT_EQ(MDSearchRecv(&equip.t, MD_DIR_RECV, nullptr, 0, name, sizeof name, 0x0301), -3);
    // S1F3 with no body does not fit a definition that has items, hence -7.
    EXPECT_EQ(MDSearchRecv(&equip.t, MD_DIR_RECV, nullptr, 0, name, sizeof name, 0x0103), -7);
}

// Checks that MDGetRecvItem never copies past its buffer and stops at the element count when one
// is given.
TEST(MDMssgMatch, RecvItemNeverCopiesBeyondTheBuffer) {
    Table tb("S1F1\n<L[3]\n<A[0..20] T>\n<U4[0..9] N>\n<K2[0..9] K>\n", kHost);
    std::string name;
    Bytes body = L(
        3, {Ascii("ABCDEFGHIJ"), {0xB1, 12, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 3}, {0x49, 4, 0, 2, 'h', 'i'}});
    ASSERT_GE(tb.Find(body, 0x0101, &name, 0, true), 0);
    char text[8];
    std::memset(text, 'Z', sizeof text);
    // A 4-byte buffer holds three characters plus the terminator; text[4] stays 'Z'.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "T", 0, text, 4, nullptr, nullptr), 3);
    EXPECT_STREQ(text, "ABC");
    EXPECT_EQ(text[4], 'Z');
    // A count of 2 cuts the text to two characters even though the buffer holds eight.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "T", 2, text, 8, nullptr, nullptr), 2);
    EXPECT_STREQ(text, "AB");
    uint32_t n[4] = {9, 9, 9, 9};
    // 8 bytes hold two U4 elements; n[2] keeps its 9.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "N", 0, n, 8, nullptr, nullptr), 2);
    EXPECT_EQ(n[1], 2u);
    EXPECT_EQ(n[2], 9u);
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "N", 1, n, 16, nullptr, nullptr), 1);
    int form = 0;
    // K2 with four value bytes is two 2-byte elements, and the form carries element size 2.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "K", 0, text, 8, &form, nullptr), 2);
    EXPECT_EQ(uint32_t(form), MssgMakeForm(MSSG_K, 2));
    // The list has no name in its definition, so "L" is not found.
    EXPECT_EQ(MDGetRecvItem(&tb.t, 0, "L", 0, n, 2, nullptr, nullptr), E_NOENT);
    MDMssgFindEnd(&tb.t, 0);
}

// A body that overflows the received region is not identified (MDMssgFind says why), yet it is answered
// like any unmatched primary, by its header: S9F3, S9F5 or S9F7; the reason comes with the reply.
TEST(MDMssgMatch, RegionFullIsAnsweredAsUnmatched) {
    // 24 item slots and 40 pool bytes: the 60-byte text overflows the pool and the 41 nested lists
    // overflow the items.
    MDLoadConfig cfg;
    cfg.mdmxitem = 24;
    cfg.mdmxpool = 40;
    Table tb("S1F1 W E\n<A[0..100] T>\nS1F2 H\n<A[0..10] R \"ok\">\n", kHost, false, cfg);
    Bytes nested;
    // Forty L[1] headers closed by an empty list give 41 items.
    for (int i = 0; i < 40; ++i) nested.insert(nested.end(), {0x01, 0x01});
    nested.insert(nested.end(), {0x01, 0x00});
    const Bytes text = Ascii(std::string(60, 'x'));
    std::string name;
    // The overflow code is reported in place of E_NOENT.
    EXPECT_EQ(tb.Find(text, 0x0101, &name), E_DEFDATA);
    EXPECT_EQ(tb.Find(nested, 0x0101, &name), E_DEFITEM);
    struct Case {
        int stream, function;
        Bytes body;
        int ssf, why;
    } cases[] = {
        {0x81, 1, nested, 0x0907, E_DEFITEM},   // the stream and function are defined
        {0x81, 9, nested, 0x0905, E_DEFITEM},   // the stream only
        {0xE3, 99, nested, 0x0903, E_DEFITEM},  // neither
        {0x81, 1, text, 0x0907, E_DEFDATA},     // more value bytes than the pool holds
    };
    for (const Case& c : cases) {
        int why = 0;
        Reply r = AutoRes(tb.t, c.stream, c.function, c.body, 0, 1024, &why);
        // 12 bytes: the 21 0A prefix plus the 10-byte header.
        EXPECT_EQ(r.rc, 12) << std::hex << c.ssf;
        EXPECT_EQ(r.ssf, c.ssf);
        EXPECT_EQ(r.sname, "S9F" + std::to_string(c.ssf & 0xFF));
        EXPECT_EQ(why, c.why);
        ASSERT_EQ(r.body.size(), 12u);
        EXPECT_EQ(r.body[4], c.stream);
        EXPECT_EQ(r.body[5], c.function);
    }
    // The region is whole again for the next message.
    int why = -1;
    // After the overflows a short text is identified again, and why is reset to 0.
    Reply r = AutoRes(tb.t, 0x81, 1, Ascii("short"), 0, 1024, &why);
    EXPECT_EQ(r.sname, "S1F2");
    EXPECT_EQ(why, 0);
}

// Used only as a key compared in BlockTable; never dereferenced here.
CommControlBlock* const kBlock = reinterpret_cast<CommControlBlock*>(0x1000);
MDTable* gBlockTable = nullptr;
// Maps a control block to its table; any other block gets null, and the codec then reports no
// name.
MDTable* BlockTable(CommControlBlock* cb) {
    return cb == kBlock ? gBlockTable : nullptr;
}

TEST(MDMssgMatch, CodecIdentifiesThroughTheHook) {
    Table tb("md_basic.sml", kEquip, true);
    gBlockTable = &tb.t;
    // The hook and the table it returns are set before MssgGetOpen so the codec can identify the
    // body.
    MDSetBlockTableHook(BlockTable);
    MDInstallCodecHooks();
    Bytes body = L(2, {Ascii("EQ"), Ascii("1.2")});
    MessageHeader hd;
    hd.stream = 0x81;
    hd.function = 13;
    MssgObject mo;
    char name[MD_NAMESZ];
    ASSERT_EQ(MssgGetOpen(&mo, MSSG_OPT_OCTAL | MD_DIR_RECV, body.data(), int(body.size()), kBlock, 0, &hd,
                          name, sizeof name),
              0);
    EXPECT_STREQ(name, "S1F13");
    std::vector<std::string> lines;
    char line[256];
    // With names the listing has three lines, the list and its two items, and the second names
    // MDLN.
    while (MssgGetList(&mo, MSSG_LIST_NAMES | MssgStyleOption(0), nullptr, nullptr, line, sizeof line) >= 0) {
        lines.push_back(line);
    }
    MssgGetClose(&mo);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[1].find("MDLN"), std::string::npos);
    // Unknown block: no name.
    ASSERT_EQ(MssgGetOpen(&mo, MSSG_OPT_OCTAL, body.data(), int(body.size()),
                          reinterpret_cast<CommControlBlock*>(8), 0, &hd, name, sizeof name),
              0);
    EXPECT_STREQ(name, "");
    MssgGetClose(&mo);
    // Clears the hook so later tests see no table for any block.
    MDSetBlockTableHook(nullptr);
}

}  // namespace

namespace {

// MDMssgExplain returns "" when the body is identified; otherwise it names the first item that
// fails, numbered in decode order: 1 the outer list, 2 RCMD, 3 PARAMS, 4 the first CPID.
TEST(MDMssgMatch, ExplainNamesTheFirstItemThatDidNotMatch) {
    Table tb(
        "S2F41 W H\n"
        "<L[2]\n"
        "  <A[1..20] RCMD \"START\" \"START\" \"STOP\">\n"
        "  <L[0..N] PARAMS\n"
        "    <U4[1] CPID>\n"
        "  >\n"
        ">\n"
        "S2F42 E\n<B[1] HCACK 0>\n",
        kEquip);
    struct Case {
        const char* what;
        int sf;
        Bytes body;
        std::string why;
    } cases[] = {
        {"identified", 0x0229, {0x01, 0x02, 0x41, 0x04, 'S', 'T', 'O', 'P', 0x01, 0x00}, ""},
        {"value",
         0x0229,
         {0x01, 0x02, 0x41, 0x03, 'F', 'O', 'O', 0x01, 0x00},
         "item 2 (A[3] \"FOO\"): the definitions accept A RCMD = \"START\" | \"STOP\" (S2F41)"},
        {"format", 0x0229, {0xA5, 0x01, 0x05}, "item 1 (U1[1] 5): the definitions expect L there (S2F41)"},
        {"list count",
         0x0229,
         {0x01, 0x01, 0x41, 0x04, 'S', 'T', 'O', 'P'},
         "item 1 (L[1]): the definitions expect a list of 2 elements there (S2F41)"},
        {"nested",
         0x0229,
         {0x01, 0x02, 0x41, 0x04, 'S', 'T', 'O', 'P', 0x01, 0x01, 0xA9, 0x02, 0x00, 0x01},
         "item 4 (U2[1] 1): the definitions expect U4 CPID:1 there (S2F41)"},
        {"empty body", 0x0229, {}, "the body is empty, but S2F41 has items"},
        {"not defined", 0x0701, {}, "S7F1 is not defined"},
        {"wrong direction",
         0x022A,
         {0x21, 0x01, 0x00},
         "S2F42 is defined, but not as a message the peer sends (see its H and E letters)"},
        {"not decodable",
         0x0229,
         {0x01, 0x02, 0x41},
         "the body of S2F41 cannot be decoded (-7: Item size exceed total message size)"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(MDMssgExplain(&tb.t, MD_DIR_RECV, c.body.data(), int(c.body.size()), c.sf), c.why)
            << c.what;
        // The table is left as it was: the next identification works.
        std::string name;
        // Each explanation must leave no search open, so a normal identification still succeeds.
        EXPECT_GE(tb.Find({0x01, 0x02, 0x41, 0x05, 'S', 'T', 'A', 'R', 'T', 0x01, 0x00}, 0x0229, &name), 0)
            << c.what;
        EXPECT_EQ(name, "S2F41") << c.what;
    }
}

}  // namespace
