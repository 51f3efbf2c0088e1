// Tests of "zqstool sml" on the example definitions and on a deliberately broken file: the program is
// run as the operator runs it (skipped when it has not been built in this tree).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

namespace {

const std::string kTool = std::string(PELKARA_BINARY_DIR) + "/console/zqstool";
const std::string kSrc = std::string(PELKARA_SOURCE_DIR) + "/";

// Runs zqstool with the arguments; its standard output (and error) and the exit code.
int RunTool(const std::string& args, std::string* out) {
    std::string cmd = kTool + " " + args + " 2>&1";
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return -1;
    char buf[4096];
    size_t n;
    out->clear();
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out->append(buf, n);
    int st = pclose(p);
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

class ZqsToolSml : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(access(kTool.c_str(), X_OK), 0) << kTool << " is not built (the tests depend on it)";
    }
};

TEST_F(ZqsToolSml, ListsTheExamplesAlike) {
    std::string sml, csv;
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml", &sml), 0) << sml;
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.csv", &csv), 0) << csv;
    EXPECT_NE(sml.find("(SML): 27 messages"), std::string::npos) << sml;
    EXPECT_NE(csv.find("(CSV): 27 messages"), std::string::npos) << csv;
    EXPECT_NE(sml.find("S6F11                    S6F11     W E\n  <L[3]\n"), std::string::npos) << sml;
    EXPECT_NE(sml.find("table usage: item definitions 32/1024"), std::string::npos) << sml;
    EXPECT_EQ(sml.substr(sml.find('\n')), csv.substr(csv.find('\n')));
}

TEST_F(ZqsToolSml, BuildsAndMatches) {
    std::string out;
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --build s1f2", &out), 0) << out;
    EXPECT_NE(out.find("message: S1F2 S1F2, 21 bytes\n  000000: 01 02 41 0a 50 45 4c 4b"), std::string::npos)
        << out;
    EXPECT_NE(out.find("<A[10]MDLN \"PELKARA-EQ\">"), std::string::npos) << out;
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --match --equip S1F1W", &out), 0) << out;
    EXPECT_NE(out.find("received: S1F1 S1F1 W\nreply: S1F2 S1F2, 21 bytes"), std::string::npos) << out;
    ASSERT_EQ(
        RunTool("sml " + kSrc + "examples/pelkara.csv --match --host --lb 3 S5F1W 0103210181b104000003e94100",
                &out),
        0)
        << out;
    EXPECT_NE(out.find("reply: S5F2 S5F2, 5 bytes\n  000000: 23 00 00 01 00"), std::string::npos) << out;
    // Not identified: why, the reply it gets, exit 1.
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --match S1F5W", &out), 1) << out;
    EXPECT_NE(out.find("why: S1F5 is not defined\nreply: S9F5 S9F5, 12 bytes"), std::string::npos) << out;
    ASSERT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --match S1F1", &out), 0) << out;
    EXPECT_NE(out.find("reply: none (no W-bit)"), std::string::npos) << out;
    EXPECT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --build NOSUCH", &out), 1) << out;
    EXPECT_EQ(RunTool("sml " + kSrc + "examples/pelkara.sml --match S1F1X", &out), 2) << out;
}

TEST_F(ZqsToolSml, BrokenAndMissingFiles) {
    std::string out;
    std::string file = kSrc + "tests/secs/data/md_broken.sml";
    ASSERT_EQ(RunTool("sml " + file, &out), 0) << out;
    EXPECT_EQ(out.find("skipped"), std::string::npos) << out;
    ASSERT_EQ(RunTool("sml " + file + " --lint", &out), 1) << out;
    for (const char* want :
         {":2: skipped: item line outside a message", ":6: skipped: unknown format",
          ":7: skipped: bad bounds", ":8: skipped: no count brackets",
          ":9: skipped: list head without count bracket",
          ":12: skipped: bad stream/function in message header",
          ":13: skipped: bad stream/function in message header", ":14: skipped: unrecognised line"}) {
        EXPECT_NE(out.find(want), std::string::npos) << want << "\n" << out;
    }
    EXPECT_NE(out.find("S1F1                     S1F1      W H\n  <L[2]\n    <A[0..20]MDLN \"OK\">"),
              std::string::npos)
        << out;
    ASSERT_EQ(RunTool("sml " + kSrc + "tests/secs/data/nothing.sml", &out), 1) << out;
    EXPECT_NE(out.find("nothing.sml: load error -2: Specified message definition file is abnormal"),
              std::string::npos)
        << out;
}

}  // namespace
