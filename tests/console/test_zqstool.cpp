// zqstool as a program: the config and errors subcommands on the example file, help texts, errors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../TestFiles.h"

namespace {
// The exit code stays -1 when the tool did not exit on its own, for example when a signal ended
// it; no test expects -1, so such a run fails every code check.
struct Result {
    int code = -1;
    std::string out, err;
};

// Runs zqstool with the arguments (each single-quoted for the shell) and collects its output.
Result RunTool(const std::vector<std::string>& args) {
    // The two capture files carry the test process's pid, so each test process writes its own
    // pair; they are read and then removed before returning, and each call overwrites the pair of
    // the call before.
    std::string base = "/tmp/zqstool_test." + std::to_string(getpid());
    // The binary path is quoted too, so a build folder whose path holds spaces still runs;
    // std::system hands the whole line to the shell.
    std::string cmd = std::string("'") + PELKARA_BINARY_DIR + "/console/zqstool'";
    for (const std::string& a : args) cmd += " '" + a + "'";
    // Standard output and standard error go to separate files, so a test can require text on one
    // stream and silence on the other, as ConfigErrors does with the defaults on stdout and the
    // error on stderr.
    cmd += " >" + base + ".out 2>" + base + ".err";
    Result r;
    int status = std::system(cmd.c_str());
    // std::system returns a wait status, not the exit code; WIFEXITED and WEXITSTATUS unpack it,
    // so an exit 2 of the tool reads as 2 here.
    r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.out = ReadFile(base + ".out");
    r.err = ReadFile(base + ".err");
    unlink((base + ".out").c_str());
    unlink((base + ".err").c_str());
    return r;
}

// std::getline drops the final newline without adding an empty last entry, so "a\nb\n" gives two
// lines and empty text gives none; tests that index into the result first assert that it is not
// empty, or rely on the tool printing enough lines.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// This is the example configuration. The config tests read sections from it, and the sml test
// passes it as a file that holds no message definitions.
const std::string kExample = std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.ini";
}  // namespace

// The listing is 68 lines: the file and section at index 0, key lines from index 1 to 66, and a
// line of 100 dashes last. Adding or removing a key the tool prints shifts these indexes.
TEST(ZqsTool, ConfigOfTheExampleSections) {
    Result e = RunTool({"config", kExample, "EQUIP"});
    ASSERT_EQ(e.code, 0) << e.err;
    auto lines = Lines(e.out);
    ASSERT_EQ(lines.size(), 68u);
    EXPECT_EQ(lines[0], kExample + " [EQUIP]");
    // Values are aligned in one column: modes as 0x with eight hex digits (0x15 prints as
    // 0x00000015), strings in double quotes, numbers right-aligned.
    EXPECT_EQ(lines[1], "SECSMODE    =  0x00000015");
    EXPECT_EQ(lines[4], "DEVID       = \"0x0001\"");
    EXPECT_EQ(lines[20], "HOST        = \"127.0.0.1\"");
    EXPECT_EQ(lines[21], "PORT        =    5000");
    EXPECT_EQ(lines[39], "STATISINFO  =       1");  // the example counts its messages
    EXPECT_EQ(lines[66], "TRCKEEP     =      20");  // the example keeps 20 files per trace
    EXPECT_EQ(lines.back(), std::string(100, '-'));
    // The section is given in lower case here, yet the file's sections are named in upper case, so
    // the tool matches section names regardless of case.
    Result h = RunTool({"config", kExample, "host"});
    ASSERT_EQ(h.code, 0) << h.err;
    EXPECT_EQ(Lines(h.out)[1], "SECSMODE    =  0x00000041");  // active host
    // MDMSSG is printed as a full path in the folder of the .ini file, the same rule the lint
    // states for TRCDIR and QUEDIR relative paths.
    EXPECT_NE(h.out.find("MDMSSG      = \"" + std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml\""),
              std::string::npos);
}

TEST(ZqsTool, ConfigErrors) {
    // A missing section still prints a full listing of default values on stdout; the exit is 1,
    // and the error names the file's sections in file order.
    Result m = RunTool({"config", kExample, "NO_SUCH_SECTION"});  // the defaults, and the error
    EXPECT_EQ(m.code, 1);
    EXPECT_EQ(Lines(m.out)[1], "SECSMODE    =  0x00000001");
    EXPECT_EQ(m.err,
              "zqstool config: " + kExample +
                  ": section [NO_SUCH_SECTION] is not in the file (its sections: DEFAULT, SECSCOMMON, EQUIP, "
                  "HOST, S1EQUIP, S1HOST, S1SERIALEQ, S1SERIALHOST): the lines above are the defaults\n");
    // An unreadable file prints nothing on stdout; the error carries the path and the system's
    // reason.
    Result f = RunTool({"config", "/nonexistent/zqs.ini"});
    EXPECT_NE(f.code, 0);
    EXPECT_NE(f.err.find("/nonexistent/zqs.ini"), std::string::npos);
    EXPECT_NE(f.err.find("No such file or directory"), std::string::npos);
    EXPECT_TRUE(f.out.empty());
    // A missing file argument is a usage error; across all subcommands, usage errors exit 2 and
    // file or content problems exit 1.
    EXPECT_EQ(RunTool({"config"}).code, 2);
}

TEST(ZqsTool, Version) {
    Result r = RunTool({"--version"});
    EXPECT_EQ(r.code, 0) << r.err;
    // rfind with position 0 is a prefix check: the version line must start the output, and the
    // text after the opening parenthesis may vary.
    EXPECT_EQ(r.out.rfind("zqstool Ver:23.063 (2023110100) (", 0), 0u) << r.out;
}

TEST(ZqsTool, ErrorsAndHelp) {
    Result en = RunTool({"errors", "--english"});
    ASSERT_EQ(en.code, 0);
    // The third line of the English table is the E_NOENT entry; its columns are padded to fixed
    // widths, so spacing changes break this comparison.
    EXPECT_EQ(Lines(en.out)[2], "     2,  2 : E_NOENT       : Specified .ini file does not exist");
    Result ja = RunTool({"errors"});
    // Without --english the same entry appears in Japanese, so Japanese is the default language of
    // the table.
    EXPECT_NE(ja.out.find("指定 .ini ファイルが存在しない"), std::string::npos);
    EXPECT_EQ(RunTool({"errors", "--bogus"}).code, 2);
    Result help = RunTool({"--help"});
    EXPECT_EQ(help.code, 0);
    EXPECT_NE(help.out.find("config"), std::string::npos);
    EXPECT_NE(help.out.find("errors"), std::string::npos);
    // Each subcommand answers --help itself with a usage line that names it, and exits 0 like the
    // top-level --help.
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

// ssl lists each procedure as a PROG line; with --lint it adds a "no findings" line for a clean
// file and exits 0.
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
                        << std::string(5000, 'x') << "\nAFTER\n";  // numbered as in the file
    // Any finding makes the lint exit 1; the list of procedures is still printed first.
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
        path + ":8: unknown statement '" + std::string(64, 'x') + "'",
        path + ":9: unknown statement 'AFTER'",
    };
    // The whole of stdout is compared, so the PROG line with its start line, and the findings in
    // line order, must match exactly, with nothing extra.
    EXPECT_EQ(Lines(bad.out), want) << bad.out;
    // Without --lint only the list; a missing file and a bad option.
    EXPECT_EQ(RunTool({"ssl", path}).code, 0);
    // A scenario that cannot be opened is a file problem, exit 1; a bad option on a readable file
    // is a usage error, exit 2.
    Result none = RunTool({"ssl", "/nonexistent/x.ssl"});
    EXPECT_EQ(none.code, 1);
    EXPECT_NE(none.err.find("/nonexistent/x.ssl: cannot open the file"), std::string::npos);
    EXPECT_EQ(RunTool({"ssl", path, "--bogus"}).code, 2);
    unlink(path.c_str());
}

// --defs: the names, codes and items of the communication statements against a definition file, one
// row per mistake; names that hold a variable, wildcards, S9Fx and SxF0 are left alone.
TEST(ZqsTool, ScenarioLintAgainstDefinitions) {
    const std::string sml = std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml";
    const std::string path = "/tmp/zqstool_ssldefs_test." + std::to_string(getpid()) + ".ssl";
    std::ofstream(path) << "PROG MAIN\n"
                           "  SEND S99F99\n"
                           "  SEND S6F11 NOSUCHITEM=1 CEID=5\n"
                           "  SEND S6F11 CEID;2=5 $1=x\n"
                           "  SEND $1\n"
                           "  SEND S9F7\n"
                           "  RESV S2F41 S2F99 S6F0 S0F0\n"
                           "  RECV S6F11 %1=CEID %2=NOPE\n"
                           "  RECV S2F97 %1=X\n"
                           "  IF %1 == 1 SEND S77F1\n"
                           "  CANCEL ALL\n"
                           "END\n";
    Result r = RunTool({"ssl", path, "--lint", "--defs", sml});
    EXPECT_EQ(r.code, 1) << r.out << r.err;
    const std::vector<std::string> want = {
        "PROG  MAIN                            line 1",
        path + ":2: SEND 'S99F99': the definitions have no message of this name",
        path + ":3: SEND 'S6F11': the message has no item 'NOSUCHITEM'",
        path + ":7: RESV 'S2F99': the definitions have no message of this code",
        path + ":8: RECV 'S6F11': no message of this code has an item 'NOPE'",
        path + ":9: RECV 'S2F97': the definitions have no message of this code",
        path + ":10: SEND 'S77F1': the definitions have no message of this name",
    };
    EXPECT_EQ(Lines(r.out), want) << r.out;
    // --defs only works together with --lint; without it the call is a usage error, exit 2.
    EXPECT_EQ(RunTool({"ssl", path, "--defs", sml}).code, 2) << "--defs goes with --lint";
    // A definition file that cannot be loaded stops the lint with exit 1 and a message on stderr
    // naming the file.
    Result noDefs = RunTool({"ssl", path, "--lint", "--defs", "/nonexistent/x.sml"});
    EXPECT_EQ(noDefs.code, 1);
    EXPECT_NE(noDefs.err.find("/nonexistent/x.sml: the definitions cannot be loaded"), std::string::npos)
        << noDefs.err;
    unlink(path.c_str());
}

TEST(ZqsTool, GemModelLint) {
    const std::string example = std::string(PELKARA_SOURCE_DIR) + "/examples/gem/model.gem";
    Result ok = RunTool({"gem", example, "--lint"});
    EXPECT_EQ(ok.code, 0) << ok.out << ok.err;
    // The summary counts the model's entries by kind; the example must keep exactly these counts.
    EXPECT_NE(ok.out.find("6 SV, 2 DV, 3 EC, 8 CE, 1 ALARM, 5 RCMD"), std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find(example + ": no findings"), std::string::npos) << ok.out;

    // A broken model: every finding with file, line and reason, in line order; exit 1.
    const std::string path = "/tmp/zqstool_gem_test." + std::to_string(getpid()) + ".gem";
    std::ofstream(path) << "SV 1 Temp F9\n"
                           "SV 2 Mode U1\n"
                           "DV 2 Other U1\n"
                           "EC 3 Limit U2 min=1 max=10 default=20\n"
                           "CE 4 Done dv=Nothing\n";
    Result bad = RunTool({"gem", path, "--lint"});
    EXPECT_EQ(bad.code, 1);
    const std::vector<std::string> want = {
        path + ":1: unknown format 'F9' (L, B, BOOLEAN, A, J, I1-I8, U1-U8, F4, F8)",
        path + ":3: duplicate variable id 2 (line 2)",
        path + ":4: default 20 of Limit is outside 1..10",
        path + ":5: CE Done names unknown variable 'Nothing'",
    };
    // Only lines that begin with the file's path are compared, so the summary lines around the
    // findings may change without breaking this test.
    std::vector<std::string> got;
    for (const std::string& l : Lines(bad.out))
        if (l.rfind(path, 0) == 0) got.push_back(l);
    EXPECT_EQ(got, want) << bad.out;
    // Without --lint a model with mistakes still exits 0, since only the summary is printed.
    EXPECT_EQ(RunTool({"gem", path}).code, 0);  // without --lint only the summary
    // A missing model file exits 1 and a missing file argument exits 2, the same split of file and
    // usage errors as the other subcommands.
    EXPECT_EQ(RunTool({"gem", "/nonexistent/x.gem"}).code, 1);
    EXPECT_EQ(RunTool({"gem"}).code, 2);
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
    // Each value that does not fit its type is reported with what is actually sent: 300 as U1 is
    // 300 mod 256 = 44, -200 as I1 is -200 + 256 = 56, and 0x1FF as B is 511 mod 256 = 255, shown
    // as 0xff.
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
    // Without --lint the same file only gets its listing and exits 0, whatever the findings would
    // be.
    EXPECT_EQ(RunTool({"sml", path}).code, 0);  // without --lint: the listing only

    // A value too long for a line is said to be too long, once, not to be an open quote.
    std::ofstream(path) << "S1F2\n<A[0..200000] MDLN \"" << std::string(100000, 'v') << "\">\n";
    Result longValue = RunTool({"sml", path, "--lint"});
    EXPECT_EQ(longValue.code, 1);
    std::vector<std::string> longFindings;
    for (const std::string& l : Lines(longValue.out))
        if (l.rfind(path + ":", 0) == 0) longFindings.push_back(l.substr(path.size()));
    ASSERT_FALSE(longFindings.empty()) << longValue.out;
    EXPECT_EQ(
        longFindings[0],
        ":2: the line is longer than 1023 bytes: it is read in pieces of that size, so a value this long "
        "is cut apart");
    for (const std::string& f : longFindings) EXPECT_EQ(f.find("double quote"), std::string::npos) << f;
    unlink(path.c_str());

    // Files that hold no definitions at all fail with the reason.
    Result dir = RunTool({"sml", "/tmp", "--sml"});
    EXPECT_EQ(dir.code, 1);
    EXPECT_NE(dir.err.find("/tmp: this is a folder, not a file"), std::string::npos) << dir.err;
    Result ini = RunTool({"sml", kExample, "--sml"});
    EXPECT_EQ(ini.code, 1);
    EXPECT_NE(ini.err.find(kExample + ": no message definitions in this file"), std::string::npos) << ini.err;
    // The example definitions must lint without a finding, which keeps the example in step with
    // the lint rules.
    Result good = RunTool({"sml", std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml", "--lint"});
    EXPECT_EQ(good.code, 0) << good.out;
}

// Each case writes its text to the same path, runs "config --lint" on it with the optional
// section, and compares the whole of stdout line by line, so an extra or missing finding fails the
// case.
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
        // A mode that is no number is said once; nothing is derived from the number it reads as.
        {"mode that is no number",
         "[EQUIP]\nDEVID = 1\nSECSMODE = garbage\nPORT = 5000\n",
         {"EQUIP"},
         {"%F:3: [EQUIP] SECSMODE = garbage is not a number as written: it is read as 0 (0x0), hexadecimal "
          "because of its letters; write 0x before a hexadecimal number"},
         1},
        {"missing folders",
         "[EQUIP]\nDEVID = 1\nSECSMODE = 0x15\nPORT = 5000\nTRCDIR = /nonexistent/trace\nQUEDIR = "
         "/nonexistent/q\n",
         {"EQUIP"},
         {"%F:5: [EQUIP] TRCDIR: the folder /nonexistent/trace does not exist (the trace files go there; "
          "relative paths are taken from the folder of the .ini file): create it or correct TRCDIR",
          "%F:6: [EQUIP] QUEDIR: the folder /nonexistent/q does not exist (the queue files go there; "
          "relative "
          "paths are taken from the folder of the .ini file): create it or correct QUEDIR"},
         1},
        {"no ini file",
         "S1F1 W\n<L[0]>\n",
         {},
         {"%F: error: this is not an ini file (no [SECTION] line with KEY = "
          "VALUE lines under it)"},
         1},
    };
    // One path serves every case; the stream truncates it each time, so no case sees the text of
    // the one before.
    const std::string path = "/tmp/zqstool_lint_test." + std::to_string(getpid()) + ".ini";
    for (const Case& c : cases) {
        std::ofstream(path) << c.ini;
        std::vector<std::string> args = {"config", "--lint", path};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = RunTool(args);
        EXPECT_EQ(r.code, c.code) << c.name;
        std::vector<std::string> want;
        // Each finding is a copy, so the case table stays unchanged; only the first "%F" is
        // replaced, and every finding must contain one, since without it find returns npos and
        // replace throws std::out_of_range.
        for (std::string f : c.findings) want.push_back(f.replace(f.find("%F"), 2, path));
        EXPECT_EQ(Lines(r.out), want) << c.name;
    }
    unlink(path.c_str());
    // The example configuration as a whole must lint clean, with no section given.
    Result ex = RunTool({"config", "--lint", kExample});
    EXPECT_EQ(ex.code, 0) << ex.out;
}

// Each case gives a body as hexadecimal text and checks only the exit code and the last output
// line: a structure problem exits 1 and ends the output with a STRUCTURE line.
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
        // Items one after the other at the top level: a body may hold several.
        {"01020101410041004100", "A[0]=\"\"", 0},
        {"a50101410158", "A[1]=\"X\"", 0},
        // A codec error: its line, then where the item that broke starts.
        {"41014141", "STRUCTURE: the item at byte offset 3 of the 4-byte body", 1},
        {"0102", "STRUCTURE: the item at byte offset 0 of the 2-byte body", 1},
    };
    for (const Case& c : cases) {
        Result r = RunTool({"secs2", "decode", c.hex});
        EXPECT_EQ(r.code, c.code) << c.hex << "\n" << r.out;
        ASSERT_FALSE(Lines(r.out).empty()) << c.hex;
        EXPECT_EQ(Lines(r.out).back(), c.last) << c.hex;
    }
    // Text that is no hexadecimal body: what is wrong, where, exit 2.
    struct Bad {
        const char* hex;
        const char* says;
    } bad[] = {
        {"zz",
         "zqstool secs2: the body is not hexadecimal: 'z' at character 1 is not a hexadecimal digit (0-9, "
         "a-f)"},
        {"01 0g",
         "zqstool secs2: the body is not hexadecimal: 'g' at character 5 is not a hexadecimal digit (0-9, "
         "a-f)"},
        {"010",
         "zqstool secs2: the body is not hexadecimal: an odd number of hexadecimal digits (3): every byte is "
         "two digits"},
    };
    // Text that is not hexadecimal exits 2 with the reason as the first stderr line; character
    // positions count from 1 and include spaces, so in "01 0g" the 'g' is character 5, and "010"
    // fails because 3 digits do not make whole bytes.
    for (const Bad& b : bad) {
        Result r = RunTool({"secs2", "decode", b.hex});
        EXPECT_EQ(r.code, 2) << b.hex;
        ASSERT_FALSE(Lines(r.err).empty()) << b.hex;
        EXPECT_EQ(Lines(r.err)[0], b.says) << b.hex;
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

// "sml FILE --match" takes a message name and an optional hexadecimal body. The second output line
// says why nothing matched when the exit is 1, and on a match it holds the first line of the
// decoded structure.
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
    // info is the text after the opening ``` fence, and line is that fence's line in the page,
    // used to point at a failing example.
    struct Block {
        std::string info, text;
        int line;
    };
    int checked = 0;
    for (const char* doc : {"docs/configuration.md", "docs/definitions.md", "docs/gem.md"}) {
        const std::string path = std::string(PELKARA_SOURCE_DIR) + "/" + doc;
        std::vector<Block> blocks;
        std::stringstream in(ReadFile(path));
        std::string l;
        int n = 0;
        bool open = false;
        while (std::getline(in, l)) {
            ++n;
            // Each ``` line toggles whether a block is open; only an opening fence starts a block,
            // and the lines in between are added to the last block.
            if (l.rfind("```", 0) == 0) {
                if (!open) blocks.push_back({l.substr(3), "", n});
                open = !open;
            } else if (open) {
                blocks.back().text += l + "\n";
            }
        }
        // A page ending inside a block fails here rather than leaving its last example unchecked.
        ASSERT_FALSE(open) << doc << ": a code block is not closed";
        for (std::size_t i = 0; i < blocks.size(); ++i) {
            const Block& b = blocks[i];
            // The kind is the first word of the info; " lint" after it marks an example that must
            // fail, and text blocks are skipped here since they only hold the findings of the
            // block before them.
            const std::string kind = b.info.substr(0, b.info.find(' '));
            if (kind != "ini" && kind != "sml" && kind != "csv" && kind != "gem") continue;
            const bool fails = b.info.find(" lint") != std::string::npos;
            // Each example in a folder of its own, with the relative folders it names (TRCDIR, QUEDIR):
            // the reader of the page creates them beside the file.
            const std::string dir =
                "/tmp/zqstool_doc_test." + std::to_string(getpid()) + "." + std::to_string(i);
            std::filesystem::create_directories(dir);
            const std::string file = dir + "/example." + kind;
            std::ofstream(file) << b.text;
            {
                std::stringstream lines(b.text);
                for (std::string l; std::getline(lines, l);) {
                    // Each TRCDIR or QUEDIR line has its value taken after '=', cut at a ';'
                    // comment and trimmed; only a relative value creates a folder, so an absolute
                    // path the page names, such as one that does not exist, still gets its
                    // finding.
                    for (const char* key : {"TRCDIR", "QUEDIR"}) {
                        if (l.rfind(key, 0) != 0 || l.find('=') == std::string::npos) continue;
                        std::string v = l.substr(l.find('=') + 1);
                        v = v.substr(0, v.find(';'));
                        v.erase(0, v.find_first_not_of(" \t"));
                        v.erase(v.find_last_not_of(" \t") + 1);
                        if (!v.empty() && v[0] != '/') std::filesystem::create_directories(dir + "/" + v);
                    }
                }
            }
            // ini examples go to config lint and gem examples to gem lint; both sml and csv
            // examples go to sml lint.
            Result r = kind == "ini"   ? RunTool({"config", "--lint", file})
                       : kind == "gem" ? RunTool({"gem", file, "--lint"})
                                       : RunTool({"sml", file, "--lint"});
            const std::string where = std::string(doc) + ":" + std::to_string(b.line);
            if (!fails) {
                EXPECT_EQ(r.code, 0) << where << "\n" << r.out << r.err;
            } else {
                EXPECT_EQ(r.code, 1) << where;
                // A lint example must be followed directly by a text block that holds its
                // findings.
                ASSERT_LT(i + 1, blocks.size()) << where << ": no ```text block with the findings";
                EXPECT_EQ(blocks[i + 1].info, "text") << where;
                std::string want = blocks[i + 1].text, got;
                // Every "FILE" is replaced, not only the first, since a page may write several
                // findings for one example.
                for (std::size_t at; (at = want.find("FILE")) != std::string::npos;)
                    want.replace(at, 4, file);
                // Only lines beginning with the example's path are kept, so the page lists the
                // findings without the tool's summary lines.
                for (const std::string& line : Lines(r.out))
                    if (line.rfind(file + ":", 0) == 0) got += line + "\n";
                EXPECT_EQ(got, want) << where;
            }
            std::filesystem::remove_all(dir);
            ++checked;
        }
    }
    // At least six examples across the three pages must be checked, so the test fails if the pages
    // or the fence parsing leave nothing to check.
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
    // The export writes a space before a count, a name after each item, and "." after each
    // message; the import below writes counts without the space and no ".", so the two forms are
    // told apart.
    EXPECT_NE(ex.out.find("S1F3 W\n<L [1] SVIDS\n  <U4 [1] SVID 1>\n>\n.\n"), std::string::npos) << ex.out;
    std::ofstream(base + ".sml") << ex.out;
    Result im = RunTool({"sml", "import", base + ".sml"});
    EXPECT_EQ(im.code, 0) << im.err;
    EXPECT_NE(im.out.find("S1F3 W\n<L[1]\n  <U4[1]SVID 1>\n>\n"), std::string::npos) << im.out;
    // The import's self-check summary goes to stderr: here 27 messages and no problems.
    EXPECT_NE(im.err.find(": 27 messages, 0 problems"), std::string::npos) << im.err;

    std::ofstream(base + ".sml")
        << "// foreign\nS6F11 W\n<L [3]\n  <U4 DATAID 7>\n  <Q 1>\n  <U1 300>\n>\n.\n";
    im = RunTool({"sml", "import", base + ".sml"});
    // Problems make the import exit 1, yet it still writes what it could take, with its header
    // comment naming the source file.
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
    // A missing file exits 1 and a missing file argument exits 2.
    EXPECT_EQ(RunTool({"sml", "import", base + ".none"}).code, 1);
    EXPECT_EQ(RunTool({"sml", "import"}).code, 2);
}
