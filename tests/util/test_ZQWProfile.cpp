// Profile files: the reading rules (case, first match, quotes, comments, numbers), the writing rules
// (in place, appended to the section, new section, line ends kept) and the save that keeps keys
// another program wrote meanwhile.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "ZQWProfile.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path& p) {
    std::ifstream f(p, std::ios::binary);
    std::stringstream s;
    s << f.rdbuf();
    return s.str();
}

class ProfileTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqwprofile.XXXXXX";
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path Write(const std::string& text) {
        const fs::path p = dir_ / "p.ini";
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    fs::path dir_;
};

const char* kSample =
    "; window settings\n"
    "[MainFrm]\n"
    "  Save = 1 \n"
    "pos=10, 500, 20, 400\n"
    "SAVE=0\n"
    "Title=\"quoted value\"\n"
    "Half='x\n"
    "Bare\n"
    "Neg=-12abc\n"
    "Word=abc\n"
    "\n"
    "[mainfrm]\n"
    "Extra=2\n"
    "[Color]\n"
    "Color00=1,2,3\n";

TEST_F(ProfileTest, ReadingRules) {
    ProfileFile p;
    ASSERT_EQ(ProfileLoad(p, Write(kSample).string()), 0);
    struct Case {
        const char* section;
        const char* key;
        bool found;
        const char* value;
    } cases[] = {
        {"MAINFRM", "save", true, "1"},                // case-insensitive, trimmed, first key wins
        {"MainFrm", "Pos", true, "10, 500, 20, 400"},  // blanks inside stay
        {"MainFrm", "Title", true, "quoted value"},    // one pair of quotes removed
        {"MainFrm", "Half", true, "'x"},               // unmatched quote kept
        {"MainFrm", "Bare", true, ""},                 // a line without '=' is an empty key
        {"MainFrm", "Extra", false, ""},               // only the first section of a name counts
        {"Color", "Color00", true, "1,2,3"},
        {"Missing", "Save", false, ""},
        {"MainFrm", "window settings", false, ""},  // comments are no keys
    };
    for (const Case& c : cases) {
        std::string v;
        EXPECT_EQ(ProfileGet(p, c.section, c.key, v), c.found) << c.section << "/" << c.key;
        if (c.found) EXPECT_EQ(v, c.value) << c.key;
    }
    EXPECT_EQ(ProfileGetInt(p, "MainFrm", "Save", 7), 1);
    EXPECT_EQ(ProfileGetInt(p, "MainFrm", "Neg", 7), -12);  // leading number
    EXPECT_EQ(ProfileGetInt(p, "MainFrm", "Word", 7), 0);   // no number at all
    EXPECT_EQ(ProfileGetInt(p, "MainFrm", "Bare", 7), 7);   // empty value: default
    EXPECT_EQ(ProfileGetInt(p, "MainFrm", "None", 7), 7);   // missing: default
    EXPECT_EQ(ProfileGetString(p, "MainFrm", "None", "d"), "d");
}

TEST_F(ProfileTest, WritingRules) {
    struct Case {
        const char* before;
        ProfileWrite write;
        const char* after;
    } cases[] = {
        // In place, keeping the key's spelling and the other lines.
        {"[A]\nKey = 1 ; note\nOther=2\n", {"a", "KEY", "5"}, "[A]\nKey=5\nOther=2\n"},
        // Appended after the section's last non-blank line, before the blank line and next section.
        {"[A]\nX=1\n\n[B]\nY=2\n", {"A", "Z", "3"}, "[A]\nX=1\nZ=3\n\n[B]\nY=2\n"},
        // Only the first section of the name is written to.
        {"[A]\nX=1\n[a]\nZ=9\n", {"A", "Z", "3"}, "[A]\nX=1\nZ=3\n[a]\nZ=9\n"},
        // A missing section is appended with its key.
        {"[A]\nX=1\n", {"New", "K", "v"}, "[A]\nX=1\n\n[New]\nK=v\n"},
        {"", {"S", "K", "v"}, "[S]\nK=v\n"},
        // Line breaks in a value are dropped; CR LF files stay CR LF.
        {"[A]\r\nX=1\r\n", {"A", "X", "a\nb"}, "[A]\r\nX=ab\r\n"},
    };
    for (const Case& c : cases) {
        const fs::path path = Write(c.before);
        ProfileFile p;
        ASSERT_EQ(ProfileLoad(p, path.string()), 0);
        ProfilePut(p, c.write.section, c.write.key, c.write.value);
        std::string v;
        EXPECT_TRUE(ProfileGet(p, c.write.section, c.write.key, v));  // readable before the save
        ASSERT_EQ(ProfileSave(p), 0);
        EXPECT_EQ(ReadAll(path), c.after) << "before: " << c.before;
    }
}

TEST_F(ProfileTest, SaveKeepsKeysWrittenMeanwhileAndCreatesTheDirectory) {
    const fs::path path = dir_ / "sub" / "dir" / "w.ini";
    ProfileFile p;
    ASSERT_EQ(ProfileLoad(p, path.string()), 0);  // missing: empty
    EXPECT_TRUE(p.lines.empty());
    ProfilePutInt(p, "MainFrm", "Setup", 5);
    ASSERT_EQ(ProfileSave(p), 0);
    // Another program adds a key; our next write keeps it.
    std::ofstream(path, std::ios::app) << "[Other]\nKept=1\n";
    ProfilePutInt(p, "MainFrm", "Setup", -3);
    ASSERT_EQ(ProfileSave(p), 0);
    EXPECT_EQ(ReadAll(path), "[MainFrm]\nSetup=-3\n[Other]\nKept=1\n");
    ProfileFile q;
    ASSERT_EQ(ProfileLoad(q, path.string()), 0);
    EXPECT_EQ(ProfileGetInt(q, "mainfrm", "setup", 0), -3);
    EXPECT_FALSE(fs::exists(path.string() + ".tmp"));
}

}  // namespace
