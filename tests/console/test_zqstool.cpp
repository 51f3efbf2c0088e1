// zqstool as a program: the config and errors subcommands on the example file, help texts, errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../TestFiles.h"

namespace {
struct Result {
    int code = -1;
    std::string out, err;
};

// Runs zqstool with the arguments (each single-quoted for the shell) and collects its output.
Result RunTool(const std::vector<std::string>& args) {
    std::string base = "/tmp/zqstool_test." + std::to_string(getpid());
    std::string cmd = std::string("'") + PELKARA_BINARY_DIR + "/console/zqstool'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    cmd += " >" + base + ".out 2>" + base + ".err";
    Result r;
    int status = std::system(cmd.c_str());
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

const std::string kExample = std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.ini";
}  // namespace

TEST(ZqsTool, ConfigOfTheExampleSections) {
    Result e = RunTool({"config", kExample, "EQUIP"});
    ASSERT_EQ(e.code, 0) << e.err;
    auto lines = Lines(e.out);
    ASSERT_EQ(lines.size(), 67u);
    EXPECT_EQ(lines[0], kExample + " [EQUIP]");
    EXPECT_EQ(lines[1], "SECSMODE    =  0x00000015");
    EXPECT_EQ(lines[4], "DEVID       = \"0x0001\"");
    EXPECT_EQ(lines[20], "HOST        = \"127.0.0.1\"");
    EXPECT_EQ(lines[21], "PORT        =    5000");
    EXPECT_EQ(lines[39], "STATISINFO  =       1");  // the example counts its messages
    EXPECT_EQ(lines.back(), std::string(100, '-'));
    Result h = RunTool({"config", kExample, "host"});
    ASSERT_EQ(h.code, 0) << h.err;
    EXPECT_EQ(Lines(h.out)[1], "SECSMODE    =  0x00000041");  // active host
    EXPECT_NE(h.out.find("MDMSSG      = \"" + std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml\""),
              std::string::npos);
}

TEST(ZqsTool, ConfigErrors) {
    Result m = RunTool({"config", kExample, "NO_SUCH_SECTION"});  // the defaults, and the error
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(Lines(m.out)[1], "SECSMODE    =  0x00000001");
    EXPECT_EQ(m.err,
              "zqstool config: " + kExample +
                  ": section [NO_SUCH_SECTION] is not in the file (its sections: DEFAULT, SECSCOMMON, EQUIP, "
                  "HOST, S1EQUIP, S1HOST, S1SERIALEQ, S1SERIALHOST): the lines above are the defaults\n");
    Result f = RunTool({"config", "/nonexistent/zqs.ini"});
    EXPECT_NE(f.code, 0);
    EXPECT_NE(f.err.find("/nonexistent/zqs.ini"), std::string::npos);
    EXPECT_NE(f.err.find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(f.out.empty());
    EXPECT_EQ(RunTool({"config"}).code, 2);
}

TEST(ZqsTool, ErrorsAndHelp) {
    Result en = RunTool({"errors", "--english"});
    ASSERT_EQ(en.code, 0);
    EXPECT_EQ(Lines(en.out)[2], "     2,  2 : E_NOENT       : Specified .ini file does not exist");
    Result ja = RunTool({"errors"});
    EXPECT_NE(ja.out.find("指定 .ini ファイルが存在しない"), std::string::npos);
    EXPECT_EQ(RunTool({"errors", "--bogus"}).code, 2);
    Result help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("config"), std::string::npos);
    EXPECT_NE(help.out.find("errors"), std::string::npos);
    for (const char* sub : {"config", "errors"}) {
        Result h = RunTool({sub, "--help"});
        EXPECT_EQ(h.code, 0) << sub;
        EXPECT_NE(h.out.find(std::string("usage: zqstool ") + sub), std::string::npos) << sub;
    }
    Result unknown = RunTool({"frobnicate"});
    EXPECT_EQ(unknown.code, 2);
    EXPECT_NE(unknown.err.find("unknown subcommand"), std::string::npos);
    EXPECT_EQ(RunTool({}).code, 2);
}

TEST(ZqsTool, ScenarioListAndLint) {
    const std::string example = std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.ssl";
    Result ok = RunTool({"ssl", example, "--lint"});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    EXPECT_NE(ok.out.find("PROG  EQUIPMENT"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(example + ": no findings"), std::string::npos) << ok.out;

    // A broken scenario: every finding with file, line and reason; exit 1.
    const std::string path = "/tmp/zqstool_ssl_test." + std::to_string(getpid()) + ".ssl";
    std::ofstream(path) << "PROG MAIN\n"
                           "  SENDD S1F1\n"
                           "  WHILE TRUE DO\n"
                           "  GOTO nowhere\n"
                           "  CALL missing\n"
                           "  PRINT $[100]\n"
                           "END\n"
                        << std::string(5000, 'x') << "\n";
    Result bad = RunTool({"ssl", path, "--lint"});
    EXPECT_EQ(bad.code, 1);
    const std::vector<std::string> want = {
        "PROG  MAIN                            line 1",
        path + ":2: unknown statement 'SENDD'",
        path + ":3: WHILE block is not closed before END at line 7",
        path + ":4: GOTO to a missing label 'NOWHERE:'",
        path + ":5: CALL of a missing function 'MISSING'",
        path + ":6: variable reference '$[100]' is outside 0-99",
        path + ":8: line longer than 4095 bytes: the rest is read as a line of its own",
        path + ":8: unknown statement '" + std::string(64, 'x') + "'",
        path + ":9: unknown statement '" + std::string(64, 'x') + "'",
    };
    EXPECT_EQ(Lines(bad.out), want) << bad.out;
    // Without --lint only the list; a missing file and a bad option.
    EXPECT_EQ(RunTool({"ssl", path}).code, 0);
    Result none = RunTool({"ssl", "/nonexistent/x.ssl"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("/nonexistent/x.ssl: cannot open the file"), std::string::npos);
    EXPECT_EQ(RunTool({"ssl", path, "--bogus"}).code, 2);
    unlink(path.c_str());
}

TEST(ZqsTool, DefinitionLintIsStrict) {
    const std::string path = "/tmp/zqstool_sml_test." + std::to_string(getpid()) + ".sml";
    std::ofstream(path) << "S1F1 W\n"
                           "<L[3]\n"
                           "  <U1[1] A 300>\n"
                           "  <I1[1] B -200>\n"
                           "  <B[1] C 0x1FF>\n"
                           ">\n"
                           "S1F2\n"
                           "<A[0..3] D \"TOOLONGVALUE\">\n"
                           ">\n"
                           "S1F3\n"
                           "<L[2]\n"
                           "  <A[0..9] E \"open\n"
                           ">\n"
                           "S9X9\n";
    Result bad = RunTool({"sml", path, "--lint"});
    EXPECT_EQ(bad.code, 1);
    std::vector<std::string> findings;
    for (const std::string& l : Lines(bad.out))
        if (l.rfind(path + ":", 0) == 0) findings.push_back(l.substr(path.size()));
    const std::vector<std::string> want = {
        ":3: U1 value '300' does not fit 0..255: it is taken as 44",
        ":4: I1 value '-200' does not fit -128..127: it is taken as 56",
        ":5: B value '0x1FF' does not fit 0x00..0xff: it is taken as 0xff",
        ":8: A text of 12 bytes is longer than its largest count 3: only the first 3 are sent",
        ":9: '>' closes no open list",
        ":12: a double quote is not closed: the rest of the line is read as one value",
        ":13: '>' closes the list of line 11 after 1 item, but that list is read with 2: items nest by the "
        "list "
        "counts, not by '>'",
        ":14: skipped: bad stream/function in message header: S9X9",
        ":11: the message ends before this list has its 2 elements: 1 missing",
    };
    EXPECT_EQ(findings, want) << bad.out;
    EXPECT_EQ(RunTool({"sml", path}).code, 0);  // without --lint: the listing only
    unlink(path.c_str());

    // Files that hold no definitions at all fail with the reason.
    Result dir = RunTool({"sml", "/tmp", "--sml"});
    EXPECT_EQ(dir.code, 1);
    EXPECT_NE(dir.err.find("/tmp: this is a folder, not a file"), std::string::npos) << dir.err;
    Result ini = RunTool({"sml", kExample, "--sml"});
    EXPECT_EQ(ini.code, 1);
    EXPECT_NE(ini.err.find(kExample + ": no message definitions in this file"), std::string::npos) << ini.err;
    Result good = RunTool({"sml", std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml", "--lint"});
    EXPECT_EQ(good.code, 0) << good.out;
}

TEST(ZqsTool, ConfigLint) {
    struct Case {
        const char* name;
        std::string ini;
        std::vector<std::string> args;      // after the file
        std::vector<std::string> findings;  // "%F" stands for the file
        int code;
    } cases[] = {
        {"clean",
         "[DEFAULT]\nDEVID = 1\n[EQUIP]\nSECSMODE = 0x15\nPORT = 5000\n",
         {"EQUIP"},
         {"%F: no findings"},
         0},
        {"misspelt key",
         "[DEFAULT]\nDEVID = 1\nPORTT = 5000\n[EQUIP]\nSECSMODE = 0x15\nPORT = 5000\n",
         {},
         {"%F:3: [DEFAULT] PORTT: unknown key, the library ignores it; did you mean PORT?"},
         1},
        {"letters read as hexadecimal",
         "[EQUIP]\nDEVID = 1\nSECSMODE = 0x15\nPORT = abc ; the port\nT3 = banana\n",
         {"EQUIP"},
         {"%F:4: [EQUIP] PORT = abc is not a number as written: it is read as 2748 (0xabc), hexadecimal "
          "because of "
          "its letters; write 0x before a hexadecimal number",
          "%F:5: [EQUIP] T3 = banana is not a number as written: it is read as 186 (0xba), hexadecimal "
          "because of "
          "its letters; write 0x before a hexadecimal number"},
         1},
        {"out of range",
         "[EQUIP]\nDEVID = 1 zz\nSECSMODE = 0x15\nPORT = 99999\nT7 = 500\nT5 = 0\n",
         {},
         {"%F:2: [EQUIP] DEVID: 'zz' is not a number",
          "%F:4: [EQUIP] PORT = 99999 is outside 1..65535 (a TCP port)",
          "%F:5: [EQUIP] T7 = 500 is outside 0..240 (seconds; 0: off)",
          "%F:6: [EQUIP] T5 = 0 is outside 1..240 (seconds)"},
         1},
        {"contradicting bits",
         "[HOST]\nSECSMODE = 0x2045\nDEVMODE = 0x1804\nPORT = 5000\n",
         {"HOST"},
         {"%F:2: [HOST] SECSMODE = 0x00002045: 0x00000004 are bits of a listening side, but 0x00000040 makes "
          "this "
          "side active",
          "%F:2: [HOST] SECSMODE = 0x00002045: 0x00002000 are HSMS-GS bits, but 0x00008000 (HSMS-GS) is "
          "clear",
          "%F: [HOST] no DEVID, and DEVMODE lacks 0x0001 (any device ID): the library does not open",
          "%F: [HOST] DEVMODE 0x0004 (SECS-I block number 1) has no effect on HSMS",
          "%F: [HOST] HOST is not set: an active side connects to HOST:PORT"},
         1},
        {"missing section",
         "[EQUIP]\nSECSMODE = 0x15\n",
         {"HOST"},
         {"%F: error: section [HOST] is not in the file (its sections: EQUIP)"},
         1},
        {"no ini file",
         "S1F1 W\n<L[0]>\n",
         {},
         {"%F: error: this is not an ini file (no [SECTION] line with KEY = "
          "VALUE lines under it)"},
         1},
    };
    const std::string path = "/tmp/zqstool_lint_test." + std::to_string(getpid()) + ".ini";
    for (const Case& c : cases) {
        std::ofstream(path) << c.ini;
        std::vector<std::string> args = {"config", "--lint", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << c.name;
        std::vector<std::string> want;
        for (std::string f : c.findings) want.push_back(f.replace(f.find("%F"), 2, path));
        EXPECT_EQ(Lines(r.out), want) << c.name;
    }
    unlink(path.c_str());
    Result ex = RunTool({"config", "--lint", kExample});
    EXPECT_EQ(ex.code, 0) << ex.out;
}

TEST(ZqsTool, Secs2DecodeChecksTheStructure) {
    struct Case {
        const char* hex;
        std::string last;  // the last line of the output
        int code;
    } cases[] = {
        {"010241004100", "  A[0]=\"\"", 0},
        {"0100", "L[0]", 0},
        {"01024100", "STRUCTURE: the list at offset 0 announces 2 elements, but the body ends after 1", 1},
        {"0102010241004100",
         "STRUCTURE: the list at offset 0 announces 2 elements, but the body ends after 1", 1},
        {"01020101410041004100", "STRUCTURE: 2 bytes left after the body's item, which ends at offset 8", 1},
        {"41014141", "MESSAGE STRUCTURE ERROR (-7) [Item size exceed total message size]  form=020 #item=2",
         1},
    };
    for (const Case& c : cases) {
        Result r = RunTool({"secs2", "decode", c.hex});
        EXPECT_EQ(r.code, c.code) << c.hex << "\n" << r.out;
        ASSERT_FALSE(Lines(r.out).empty()) << c.hex;
        EXPECT_EQ(Lines(r.out).back(), c.last) << c.hex;
    }
    // A nested list short of elements: both lists are named, the inner one first.
    Result nested = RunTool({"secs2", "decode", "010201024100"});
    EXPECT_EQ(nested.code, 1);
    const std::vector<std::string> lines = Lines(nested.out);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2],
              "STRUCTURE: the list at offset 2 announces 2 elements, but the body ends after 1");
    EXPECT_EQ(lines.back(),
              "STRUCTURE: the list at offset 0 announces 2 elements, but the body ends after 1");
}

TEST(ZqsTool, MatchSaysWhyNothingMatched) {
    const std::string sml = std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml";
    struct Case {
        std::vector<std::string> args;
        std::string second;  // the second output line
        int code;
    } cases[] = {
        {{"S2F41W", "0102 4103464f4f 0100"},
         "why: item 2 (A[3] \"FOO\"): the definitions accept A RCMD = \"START\" | \"STOP\" | \"PAUSE\" | "
         "\"RESUME\" "
         "(S2F41)",
         1},
        {{"S7F1W"}, "why: S7F1 is not defined", 1},
        {{"S2F41W", "0102 410553544152540100"}, "  <L[2]", 0},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"sml", sml, "--match"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << r.out;
        const std::vector<std::string> lines = Lines(r.out);
        ASSERT_GE(lines.size(), 2u) << r.out;
        EXPECT_EQ(lines[1], c.second);
    }
}

// The examples of the user documentation: each ```ini, ```sml and ```csv block passes the lint; a
// block marked "lint" fails it with exactly the findings of the ```text block after it ("FILE" for
// the file's path).
TEST(ZqsTool, DocumentationExamplesAreChecked) {
    struct Block {
        std::string info, text;
        int line;
    };
    int checked = 0;
    for (const char* doc : {"docs/configuration.md", "docs/definitions.md"}) {
        const std::string path = std::string(PELKARA_SOURCE_DIR) + "/" + doc;
        std::vector<Block> blocks;
        std::stringstream in(ReadFile(path));
        std::string l;
        int n = 0;
        bool open = false;
        while (std::getline(in, l)) {
            ++n;
            if (l.rfind("```", 0) == 0) {
                if (!open) blocks.push_back({l.substr(3), "", n});
                open = !open;
            } else if (open) {
                blocks.back().text += l + "\n";
            }
        }
        ASSERT_FALSE(open) << doc << ": a code block is not closed";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            const std::string kind = b.info.substr(0, b.info.find(' '));
            if (kind != "ini" && kind != "sml" && kind != "csv") continue;
            const bool fails = b.info.find(" lint") != std::string::npos;
            const std::string file =
                "/tmp/zqstool_doc_test." + std::to_string(getpid()) + "." + std::to_string(i) + "." + kind;
            std::ofstream(file) << b.text;
            Result r = kind == "ini" ? RunTool({"config", "--lint", file}) : RunTool({"sml", file, "--lint"});
            const std::string where = std::string(doc) + ":" + std::to_string(b.line);
            if (!fails) {
                EXPECT_EQ(r.code, 0) << where << "\n" << r.out << r.err;
            } else {
                EXPECT_EQ(r.code, 1) << where;
                ASSERT_LT(i + 1, blocks.size()) << where << ": no ```text block with the findings";
                EXPECT_EQ(blocks[i + 1].info, "text") << where;
                std::string want = blocks[i + 1].text, got;
                for (std::size_t at; (at = want.find("FILE")) != std::string::npos;)
                    want.replace(at, 4, file);
                for (const std::string& line : Lines(r.out))
                    if (line.rfind(file + ":", 0) == 0) got += line + "\n";
                EXPECT_EQ(got, want) << where;
            }
            unlink(file.c_str());
            ++checked;
        }
    }
    EXPECT_GE(checked, 6);
}

// sml --export writes the example definitions as SML text; sml import takes that text back without a
// problem (its self-check builds every message again), and reports what a foreign file holds that it
// cannot take, with the line, exiting 1 while still writing the rest.
TEST(ZqsTool, SmlExportAndImport) {
    const std::string base = "/tmp/zqstool_smlimport." + std::to_string(getpid());
    Result ex =
        RunTool({"sml", std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml", "--export", "--names"});
    ASSERT_EQ(ex.code, 0) << ex.err;
    EXPECT_NE(ex.out.find("S1F3 W\n<L [1] SVIDS\n  <U4 [1] SVID 1>\n>\n.\n"), std::string::npos) << ex.out;
    std::ofstream(base + ".sml") << ex.out;
    Result im = RunTool({"sml", "import", base + ".sml"});
    EXPECT_EQ(im.code, 0) << im.err;
    EXPECT_NE(im.out.find("S1F3 W\n<L[1]\n  <U4[1]SVID 1>\n>\n"), std::string::npos) << im.out;
    EXPECT_NE(im.err.find(": 27 messages, 0 problems"), std::string::npos) << im.err;

    std::ofstream(base + ".sml")
        << "// foreign\nS6F11 W\n<L [3]\n  <U4 DATAID 7>\n  <Q 1>\n  <U1 300>\n>\n.\n";
    im = RunTool({"sml", "import", base + ".sml"});
    EXPECT_EQ(im.code, 1);
    EXPECT_EQ(im.out,
              "// Message definitions imported from " + base +
                  ".sml by zqstool sml import.\nS6F11 W\n<L[2]\n  <U4[1]DATAID 7>\n  <U1[0]ITEM2 \"\">\n>\n");
    EXPECT_EQ(im.err, base + ".sml:3: list of 3 elements holds 2: taken as 2\n" + base +
                          ".sml:5: unknown item type \"Q\": item left out\n" + base +
                          ".sml:6: value \"300\" is not a U1 value: left out\n"
                          "zqstool sml import: " +
                          base + ".sml: 1 messages, 3 problems\n");
    unlink((base + ".sml").c_str());
    EXPECT_EQ(RunTool({"sml", "import", base + ".none"}).code, 1);
    EXPECT_EQ(RunTool({"sml", "import"}).code, 2);
}
