// The console programs' languages: the help (request 99) and the error-code list (request 14) of
// pelkara-console and zqstool's error list are English with --lang en, with PELKARA_LANG=en and with
// PELKARA_LANG=auto under a locale that is not Japanese, and stay the specified Japanese texts by
// default, with --lang ja and with auto under a Japanese locale.
#include <gtest/gtest.h>

#include <cstdlib>

#include "test_ConsoleKit.h"

namespace {

using console_test::Program;
using console_test::Scratch;

// Kana, CJK punctuation and ideographs, full-width and half-width forms (UTF-8 lead bytes E3-E9, EF).
bool HasJapanese(const std::string& s) {
    for (std::size_t i = 0; i + 2 < s.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if ((c >= 0xE3 && c <= 0xE9) || c == 0xEF) return true;
    }
    return false;
}

// The output of a console session that shows the help and the error list, then ends; the
// environment variables given are set for it (and put back after).
std::string Session(const std::vector<std::string>& args,
                    const std::vector<std::pair<const char*, const char*>>& env) {
    Scratch s("lang");
    std::vector<std::pair<std::string, std::string>> saved;
    for (const auto& [name, value] : env) {
        const char* old = std::getenv(name);
        saved.emplace_back(name, old ? old : "\x01");
        setenv(name, value, 1);
    }
    std::vector<std::string> argv{"+e", "-i", s.Ini(), "+m", "sim.sml", "+s", "sim.ssl"};
    argv.insert(argv.end(), args.begin(), args.end());
    Program p;
    EXPECT_TRUE(p.Start(console_test::ConsoleProgram(), argv, s.Dir().string()));
    for (const auto& [name, value] : saved) {
        if (value == "\x01")
            unsetenv(name.c_str());
        else
            setenv(name.c_str(), value.c_str(), 1);
    }
    p.Lines({"99", "14", "0"});
    EXPECT_GE(p.Wait(20000), 0) << p.Output();
    return p.Output();
}

TEST(ConsoleLanguage, HelpAndErrorListFollowTheChoice) {
    struct Case {
        const char* what;
        std::vector<std::string> args;
        std::vector<std::pair<const char*, const char*>> env;
        bool english;
    };
    const Case cases[] = {
        {"default", {}, {{"PELKARA_LANG", ""}}, false},
        {"--lang en", {"--lang", "en"}, {{"PELKARA_LANG", ""}}, true},
        {"--lang ja over PELKARA_LANG=en", {"--lang", "ja"}, {{"PELKARA_LANG", "en"}}, false},
        {"PELKARA_LANG=en", {}, {{"PELKARA_LANG", "en"}}, true},
        {"auto, C locale", {}, {{"PELKARA_LANG", "auto"}, {"LC_ALL", "C"}}, true},
        {"auto, Japanese locale", {}, {{"PELKARA_LANG", "auto"}, {"LC_ALL", "ja_JP.UTF-8"}}, false},
    };
    for (const Case& c : cases) {
        const std::string out = Session(c.args, c.env);
        if (c.english) {
            EXPECT_FALSE(HasJapanese(out)) << c.what << "\n" << out;
            EXPECT_NE(out.find("Req 0: End\n"), std::string::npos) << c.what;
            EXPECT_NE(out.find("    3: Automatic reply            ON/OFF  [0]\n"), std::string::npos)
                << c.what;
            EXPECT_NE(out.find(": Specified .ini file does not exist\n"), std::string::npos) << c.what;
        } else {
            // The specified texts, byte for byte.
            EXPECT_NE(out.find("Req 0: 終了\n"), std::string::npos) << c.what << "\n" << out;
            EXPECT_NE(out.find("    3: 自動返信機能               ON/OFF  [0]\n"), std::string::npos)
                << c.what;
            EXPECT_NE(out.find("   95: Simulator 処理再起動\n"), std::string::npos) << c.what;
            EXPECT_NE(out.find(": 指定 .ini ファイルが存在しない\n"), std::string::npos) << c.what;
        }
    }
}

TEST(ConsoleLanguage, ABadLanguageIsAUsageError) {
    Scratch s("badlang");
    Program p;
    ASSERT_TRUE(p.Start(console_test::ConsoleProgram(), {"--lang", "fr"}, s.Dir().string()));
    EXPECT_EQ(p.Wait(20000), 2);
    EXPECT_NE(p.Output().find("Option --lang needs en or ja"), std::string::npos) << p.Output();
}

TEST(ConsoleLanguage, ZqstoolErrorListInEnglishWhenAsked) {
    Program ja, en;
    ASSERT_TRUE(ja.Start(std::string(PELKARA_BINARY_DIR) + "/console/zqstool", {"errors"}, "."));
    ASSERT_TRUE(
        en.Start(std::string(PELKARA_BINARY_DIR) + "/console/zqstool", {"errors", "--lang", "en"}, "."));
    EXPECT_EQ(ja.Wait(20000), 0);
    EXPECT_EQ(en.Wait(20000), 0);
    EXPECT_NE(ja.Output().find("指定 .ini ファイルが存在しない"), std::string::npos);
    EXPECT_FALSE(HasJapanese(en.Output())) << en.Output();
    EXPECT_NE(en.Output().find("Specified .ini file does not exist"), std::string::npos);
}

}  // namespace
