// Tests of the SML message text: one small fixture per dialect read into the same messages (written
// back in the common dialect), what the reader leaves out with its line, bodies encoded and decoded
// through the codec, malformed bodies refused, and the round trip definition -> SML -> definition
// over the example definitions (every message builds the same body after the trip).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSSml.h"
#include "ZQWResult.h"

namespace {

std::string ReadAll(std::string_view text, std::vector<SmlProblem>* problems = nullptr) {
    std::vector<SmlMessage> msgs;
    std::vector<SmlProblem> p;
    SmlRead(text, msgs, p);
    std::string out;
    for (const SmlMessage& m : msgs) out += SmlWrite(m, SML_W_NAMES);
    if (problems) *problems = p;
    return out;
}

std::string Lines(const std::vector<SmlProblem>& problems) {
    std::string out;
    for (const SmlProblem& p : problems) out += std::to_string(p.line) + ": " + p.text + "\n";
    return out;
}

// The message every dialect fixture below writes: S1F3 W with a list of a U4, an ASCII text and a
// Boolean.
const char kCommon[] =
    "S1F3 W\n"
    "<L [3]\n"
    "  <U4 [1] 1>\n"
    "  <A [7] \"PELKARA\">\n"
    "  <BOOLEAN [1] TRUE>\n"
    ">\n"
    ".\n";

}  // namespace

TEST(ZQSSml, DialectsReadAsTheCommonForm) {
    const struct {
        const char* dialect;
        const char* text;
    } cases[] = {
        {"common", "S1F3 W <L [3] <U4 1> <A \"PELKARA\"> <BOOLEAN TRUE>> ."},
        {"single quotes", "S1F3 W\n<L[3]\n<U4 1>\n<A 'PELKARA'>\n<BOOLEAN T>\n>."},
        {"W glued, no end", "S1F3W\n<L <U4 1> <A \"PELKARA\"> <Boolean True>>"},
        {"W in brackets", "S1F3 [W] <L [3] <U4 [1] 1> <A [7] \"PELKARA\"> <BOOL 1>>"},
        {"comments",
         "/* status\n   request */ S1F3 W // primary\n<L [3] /* three */\n<U4 1> // svid\n"
         "<A \"PELKARA\">\n<BOOLEAN TRUE>\n> ."},
        {"count without brackets", "S1F3 W <L 3 <U4 0x1> <ASCII \"PELK\" 'ARA'> <boolean true>>."},
        {"text by pieces and codes", "S1F3 W <L [3] <u4 1> <A \"PELK\" 0x41 82 \"A\"> <BOOLEAN TRUE>> ."},
        {"quoted header", "'S1F3' W <L [3] <UINT4 1> <A \"PELKARA\"> <BOOLEAN TRUE> > ."},
    };
    for (const auto& c : cases) {
        std::vector<SmlProblem> problems;
        EXPECT_EQ(ReadAll(c.text, &problems), kCommon) << c.dialect;
        EXPECT_EQ(Lines(problems), "") << c.dialect;
    }
}

TEST(ZQSSml, NamesBeforeTheHeaderAndOnItems) {
    const struct {
        const char* text;
        const char* written;
    } cases[] = {
        {"AreYouThere: 'S1F1' W\n.", "AreYouThere: S1F1 W\n.\n"},
        {"AreYouThere : S1F1 W .", "AreYouThere: S1F1 W\n.\n"},
        {"Status:\nS1F4 <L [1] SVS <U4 SVID 7>>.", "Status: S1F4\n<L [1] SVS\n  <U4 [1] SVID 7>\n>\n.\n"},
        {"S2F41 W <L [1] <A RCMD \"START\">>", "S2F41 W\n<L [1]\n  <A [5] RCMD \"START\">\n>\n.\n"},
        {"S1F1 W S1F2 <L [0]>", "S1F1 W\n.\nS1F2\n<L [0]>\n.\n"},
    };
    for (const auto& c : cases) {
        std::vector<SmlProblem> problems;
        EXPECT_EQ(ReadAll(c.text, &problems), c.written) << c.text;
        EXPECT_EQ(Lines(problems), "") << c.text;
    }
}

// What cannot be taken is reported with its line and left out; the rest of the message stays.
TEST(ZQSSml, ProblemsWithTheirLines) {
    const struct {
        const char* text;
        const char* written;
        const char* problems;
    } cases[] = {
        {"S1F3 W\n<L [2]\n<Q 1>\n<U1 300 7>\n>", "S1F3 W\n<L [1]\n  <U1 [1] 7>\n>\n.\n",
         "3: unknown item type \"Q\": item left out\n4: value \"300\" is not a U1 value: left out\n"
         "2: list of 2 elements holds 1: taken as 1\n"},
        {"S200F1 W <L [0]> .\nS1F1 W .", "S1F1 W\n.\n",
         "1: header \"S200F1\": stream 1-127 and function 0-255 expected; message left out\n"},
        {"hello\nS1F1 W\n<U4 1>", "S1F1 W\n<U4 [1] 1>\n.\n", "1: \"hello\" outside a message left out\n"},
        {"S1F1 W\n<L [1]\n<I1 -129 -128 127 128>\n", "S1F1 W\n<L [1]\n  <I1 [2] -128 127>\n>\n.\n",
         "3: value \"-129\" is not a I1 value: left out\n3: value \"128\" is not a I1 value: left out\n"
         "2: list not closed with \">\"\n"},
        {"S1F1 W <F4 1e39 1.5>", "S1F1 W\n<F4 [1] 1.5>\n.\n",
         "1: value \"1e39\" is not a F4 value: left out\n"},
    };
    for (const auto& c : cases) {
        std::vector<SmlProblem> problems;
        EXPECT_EQ(ReadAll(c.text, &problems), c.written) << c.text;
        EXPECT_EQ(Lines(problems), c.problems) << c.text;
    }
}

TEST(ZQSSml, BodiesThroughTheCodec) {
    const struct {
        const char* text;
        std::vector<std::uint8_t> body;
    } cases[] = {
        {"S1F1 <L [2] <U4 1> <A \"AB\">>", {0x01, 0x02, 0xB1, 0x04, 0, 0, 0, 1, 0x41, 0x02, 'A', 'B'}},
        {"S1F1 <B 0x01 0xFF>", {0x21, 0x02, 0x01, 0xFF}},
        {"S1F1 <I2 -2>", {0x69, 0x02, 0xFF, 0xFE}},
        {"S1F1 <BOOLEAN TRUE FALSE>", {0x25, 0x02, 0x01, 0x00}},
        {"S1F1 <U8 18446744073709551615>", {0xA1, 0x08, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"S1F1 <F4 1.5>", {0x91, 0x04, 0x3F, 0xC0, 0x00, 0x00}},
        {"S1F1 <A \"a\" 0x00 \"b\">", {0x41, 0x03, 'a', 0x00, 'b'}},
    };
    for (const auto& c : cases) {
        std::vector<SmlMessage> msgs;
        std::vector<SmlProblem> problems;
        ASSERT_EQ(SmlRead(c.text, msgs, problems), 1) << c.text;
        std::vector<std::uint8_t> body;
        ASSERT_EQ(SmlToBody(msgs[0].body, body), 0) << c.text;
        EXPECT_EQ(body, c.body) << c.text;
        SmlItem back;
        bool any = false;
        ASSERT_EQ(SmlFromBody(body.data(), body.size(), back, &any), 0) << c.text;
        EXPECT_TRUE(any);
        std::string a, b;
        SmlWriteItem(msgs[0].body, 0, 0, a);
        SmlWriteItem(back, 0, 0, b);
        EXPECT_EQ(a, b) << c.text;
    }
}

TEST(ZQSSml, MalformedBodiesRefused) {
    const struct {
        std::vector<std::uint8_t> body;
        int rc;
    } cases[] = {
        {{0x01, 0x02, 0x21, 0x01, 0x00}, E_2BIG},        // a list of 2 with one element
        {{0x41, 0x05, 'a'}, E_2BIG},                     // text longer than the body
        {{0x21, 0x01, 0x00, 0x21, 0x01, 0x00}, E_2BIG},  // two items at the top
        {{0xFD, 0x01, 0x00}, E_INVAL},                   // unknown format code
    };
    for (const auto& c : cases) {
        SmlItem item;
        bool any = false;
        EXPECT_EQ(SmlFromBody(c.body.data(), c.body.size(), item, &any), c.rc);
    }
    std::vector<std::uint8_t> deep;
    for (int i = 0; i < SML_MAX_DEPTH + 2; ++i) deep.insert(deep.end(), {0x01, 0x01});
    deep.insert(deep.end(), {0x01, 0x00});
    SmlItem item;
    EXPECT_EQ(SmlFromBody(deep.data(), deep.size(), item, nullptr), E_PROTO);
}

// Every example definition: its body written as SML (with names), read back and encoded gives the
// same bytes; written as a definition, loaded and built, it gives the same bytes again.
TEST(ZQSSml, RoundTripDefinitionSmlDefinition) {
    MDLoadConfig cfg;
    MDTable t;
    ASSERT_EQ(MDMssgLoad(&t, 0, &cfg, PELKARA_SOURCE_DIR "/examples/pelkara.sml"), 0);
    std::string defs;
    std::vector<std::vector<std::uint8_t>> bodies;
    std::vector<SmlProblem> problems;
    std::vector<std::uint8_t> buf(65536);
    for (int i = 0; i < t.nmssg; ++i) {
        const MDMssgDef& d = t.mssgs[std::size_t(i)];
        SCOPED_TRACE(d.name);
        ASSERT_GE(MDMssgSelectIndex(&t, 0, buf.data(), int(buf.size()), i), 0);
        const int n = MDMssgBuild(&t, 0, buf.data(), int(buf.size()));
        ASSERT_GE(n, 0);
        const std::vector<std::uint8_t> body(buf.begin(), buf.begin() + n);
        SmlMessage m;
        m.stream = MssgSFStream(d.sf);
        m.function = MssgSFFunction(d.sf);
        m.wbit = (d.attr & MD_ATTR_W) != 0;
        ASSERT_EQ(SmlFromBody(body.data(), body.size(), m.body, &m.hasBody), 0);
        std::vector<SmlMessage> read;
        ASSERT_EQ(SmlRead(SmlWrite(m, SML_W_NAMES), read, problems), 1);
        std::vector<std::uint8_t> again;
        if (read[0].hasBody) ASSERT_EQ(SmlToBody(read[0].body, again), 0);
        EXPECT_EQ(again, body);
        defs += SmlToDefinition(read[0], problems);
        bodies.push_back(body);
    }
    EXPECT_EQ(Lines(problems), "");
    MDTable u;
    ASSERT_EQ(MDMssgLoadText(&u, 0, &cfg, defs, nullptr), 0) << defs;
    ASSERT_EQ(u.nmssg, t.nmssg);
    for (int i = 0; i < u.nmssg; ++i) {
        SCOPED_TRACE(u.mssgs[std::size_t(i)].name);
        ASSERT_GE(MDMssgSelectIndex(&u, 0, buf.data(), int(buf.size()), i), 0);
        const int n = MDMssgBuild(&u, 0, buf.data(), int(buf.size()));
        ASSERT_GE(n, 0);
        const std::vector<std::uint8_t> built(buf.begin(), buf.begin() + n);
        // A clock item (@TIME) builds the time of the build: the same length, maybe another second.
        const MDMssgDef& d = u.mssgs[std::size_t(i)];
        bool clock = false;
        for (int k = d.first; k < d.first + d.nitem; ++k)
            clock |=
                std::string(u.items[std::size_t(u.mitems[std::size_t(k)].def)].name).rfind("@TIME", 0) == 0;
        if (clock) {
            EXPECT_EQ(built.size(), bodies[std::size_t(i)].size());
            continue;
        }
        EXPECT_EQ(built, bodies[std::size_t(i)]);
    }
    MDMssgUnload(&u, 0);
    MDMssgUnload(&t, 0);
}
