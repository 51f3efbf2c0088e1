// The console's scenario requests end to end: request 21 with the procedure list, the pause prompt
// (PAUSE, an interrupt, n, an empty answer after n, d, a typed statement, g), request 98 (tokenizer
// test), and the headless run +r with its exit values, including an interrupt during a SLEEP.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <string>
#include <vector>

#include "ZQSConsole.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

std::vector<std::string> Args(const Scratch& sc, const std::string& ssl,
                              const std::vector<std::string>& more) {
    std::vector<std::string> a = {"+e", "-i", sc.Ini(), "+m", "sim.sml", "+s", ssl};
    a.insert(a.end(), more.begin(), more.end());
    return a;
}

std::string Dump(Program& p) {
    return "---- output ----\n" + p.Output();
}

TEST(ConsoleScenario, RequestTwentyOneWithPausePrompt) {
    Scratch sc("scr21");
    std::ofstream(sc.Path("run.ssl")) << "PROG FIRST\nEND\n"
                                         "PROG MAIN\n"
                                         "  SET %1=1\n"
                                         "  PAUSE\n"
                                         "// a comment\n"
                                         "L1:\n"
                                         "  SET %1=%1+1\n"
                                         "  SET %1=%1+1\n"
                                         "  SET %1=%1+1\n"
                                         "  PRINT value %1 %2\n"
                                         "  SLEEP 60000\n"
                                         "  PRINT woke\n"
                                         "END\n";
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "run.ssl", {"-v"}), sc.Dir().string()));
    ASSERT_TRUE(p.Saw("Pelkara SECS Simulator Started")) << Dump(p);
    p.Line("21");
    ASSERT_TRUE(p.Saw("Select procedure ---\n  1:FIRST             2:MAIN            \nProcedure#  : "))
        << Dump(p);
    p.Line("2");
    // PAUSE: the lines up to the next statement, then the statement.
    ASSERT_TRUE(p.Saw(
        ">           :    6: // a comment\n>           :    7: L1:\n> Next      :    8:   SET %1=%1+1\n>"))
        << Dump(p);
    std::size_t mark = p.Size();
    p.Line("n");
    ASSERT_TRUE(p.Saw("> Next      :    9:   SET %1=%1+1\n>", 5000, mark)) << Dump(p);
    mark = p.Size();
    p.Line("");  // repeats n
    ASSERT_TRUE(p.Saw("> Next      :   10:   SET %1=%1+1\n>", 5000, mark)) << Dump(p);
    mark = p.Size();
    p.Lines({"%2=55", "d"});
    EXPECT_TRUE(p.Saw("  02:                  55(0x0000000000000037)", 5000, mark)) << Dump(p);
    EXPECT_TRUE(p.Saw(" !ER:  0( 0)", 5000, mark));
    mark = p.Size();
    p.Line("g");
    ASSERT_TRUE(p.Saw(": value 4 55\n", 5000, mark)) << Dump(p);
    // An interrupt during the SLEEP (its trace line comes before it waits) pauses the run after it.
    ASSERT_TRUE(p.Saw(":   12: sleep   [60000ms]\n", 5000, mark)) << Dump(p);
    p.Signal(SIGINT);
    ASSERT_TRUE(p.Saw("> Next      :   13:   PRINT woke\n>", 5000, mark)) << Dump(p);
    mark = p.Size();
    p.Line("h");
    EXPECT_TRUE(p.Saw("resv   SxFx                    : Reserve SF-Code for receive\n", 5000, mark));
    p.Line("x");
    ASSERT_TRUE(p.Saw(":   12: exit  program [MAIN]\n", 5000, mark)) << Dump(p);
    EXPECT_EQ(p.Output().find(": woke"), std::string::npos);
    // Back at the request prompt: the interrupt handler is gone again, request 0 ends.
    p.Line("0");
    EXPECT_EQ(p.Wait(20000), 0) << Dump(p);
}

TEST(ConsoleScenario, TokenizerTest) {
    Scratch sc("scr98");
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "sim.ssl", {}), sc.Dir().string()));
    ASSERT_TRUE(p.Saw("Pelkara SECS Simulator Started")) << Dump(p);
    p.Lines({"98", "SET %1 = %2 + 1, \"a b\"", ".", "0"});
    EXPECT_TRUE(p.Saw("\nstr=SET %1=%2+1 a b.\nsub=SET.\nsub=%1=%2+1.\nsub=a b.\nstr:")) << Dump(p);
    EXPECT_EQ(p.Wait(20000), 0) << Dump(p);
}

// One row per way a headless run ends: the exit value and the line that says why. The error lines of
// a scenario (an unknown statement, a missing label, a message or item the definitions do not have)
// fail the run with 5 unless the program sets !EF=0; EXIT n passes n on for 1-99.
TEST(ConsoleScenario, HeadlessRunExitValues) {
    Scratch sc("scrr");
    std::ofstream(sc.Path("r.ssl"))
        << "PROG OK\n  SET %1=2\n  IF %1 == 2 THEN\n    PRINT fine\n  ENDIF\nEND\n"
           "PROG FAILS\n  EXIT 1\n"
           "PROG BROKEN\n  IF FALSE THEN\n  PRINT x\nEND\n"
           "PROG NOLABEL\n  GOTO nowhere\nPROG LAST\n"
           "PROG UNKNOWN\n  FROBNICATE\n  PRINT after\nEND\n"
           "PROG GOTOEND\n  GOTO nowhere\n  PRINT after\nEND\n"
           "PROG NODEF\n  SEND S99F99\nEND\n"
           "PROG NOITEM\n  SEND S6F11 NOSUCHITEM=1\nEND\n"
           "PROG REFUSED\n  SEND S6F11 CEID=5\nEND\n"
           "PROG LETPASS\n  SET !EF=0\n  FROBNICATE\nEND\n"
           "PROG EXIT6\n  EXIT 6\n"
           "PROG EXITVAR\n  SET %1=42\n  EXIT %1\n"
           "PROG EXIT300\n  EXIT 300\n"
           "PROG EXITNEG\n  FROBNICATE\n  SET %1=-1\n  EXIT %1\n"
           "PROG RUNSOFF\n  PRINT last\n";
    struct Case {
        const char* program;
        int exit;
        const char* shows;
    } cases[] = {
        {"ok", 0, ": fine\n"},
        {"FAILS", CONSOLE_EXIT_FAILED, "exit  program [FAILS]"},
        {"MISSING", CONSOLE_EXIT_NOPROC, "Procedure [MISSING] not found in scenario ["},
        {"BROKEN", CONSOLE_EXIT_SCRIPTERR, "Not found 'ENDIF'. Terminated by 'END'"},
        {"NOLABEL", CONSOLE_EXIT_SCRIPTERR, "Not found label 'NOWHERE:'. Terminated by 'PROG'"},
        {"UNKNOWN", CONSOLE_EXIT_SCRIPTERR,
         "Procedure [UNKNOWN] reached its end after 1 error line of the scenario (see above): exit 5. SET "
         "!EF=0 in the procedure lets such lines pass."},
        {"GOTOEND", CONSOLE_EXIT_SCRIPTERR, "goto   NOWHERE: .. not found"},
        {"NODEF", CONSOLE_EXIT_SCRIPTERR, "SECS Message initialize error (S99F99:"},
        {"NOITEM", CONSOLE_EXIT_SCRIPTERR, "SECS Message build error (-2) [NOSUCHITEM[0]=1]"},
        // Not selected: the send fails with its line and words, but that is no error of the script.
        {"REFUSED", 0, "SECS Message send error (-8)\n"},
        {"LETPASS", 0, "Unrecognized statement 'FROBNICATE'."},
        {"EXIT6", 6, "exit  program [EXIT6]"},
        {"EXITVAR", 42, "exit  program [EXITVAR]"},
        {"EXIT300", CONSOLE_EXIT_FAILED, "exit  program [EXIT300]"},
        {"EXITNEG", CONSOLE_EXIT_FAILED, "exit  program [EXITNEG]"},
        {"RUNSOFF", 0, "Stop  procedure [RUNSOFF]"},
    };
    for (const Case& c : cases) {
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "r.ssl", {"-v", "+r", c.program}), sc.Dir().string()));
        EXPECT_EQ(p.Wait(20000), c.exit) << c.program << "\n" << Dump(p);
        EXPECT_TRUE(p.Saw(c.shows, 0)) << c.program << "\n" << Dump(p);
        EXPECT_TRUE(p.Saw("Pelkara SECS Simulator Stopped", 0)) << c.program;
        EXPECT_EQ(p.Output().find("Req  :"), std::string::npos) << "no prompt in a headless run";
    }
    // The refused send says what its code means, on the line after it.
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "r.ssl", {"+r", "REFUSED"}), sc.Dir().string()));
    EXPECT_EQ(p.Wait(20000), 0) << Dump(p);
    EXPECT_TRUE(p.Saw("SECS Message send error (-8)\n  error -8: the link is not selected", 0)) << Dump(p);
}

// A Shift-JIS scenario's text reaches the terminal in its code (UTF-8 here), not as raw bytes.
TEST(ConsoleScenario, ShiftJisTextInTheTerminalsCode) {
    Scratch sc("sjis");
    std::ofstream(sc.Path("j.ssl")) << "PROG MAIN\n  PRINT \x91\x95\x92\x75\nEND\n";
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "j.ssl", {"+r", "MAIN"}), sc.Dir().string()));
    EXPECT_EQ(p.Wait(20000), 0) << Dump(p);
    EXPECT_TRUE(p.Saw(": \xe8\xa3\x85\xe7\xbd\xae\n", 0)) << Dump(p);
}

TEST(ConsoleScenario, HeadlessRunAbortedByAnInterrupt) {
    Scratch sc("scrsig");
    std::ofstream(sc.Path("s.ssl")) << "PROG MAIN\n  PRINT sleeping\n  SLEEP 60000\n  PRINT woke\nEND\n";
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, "s.ssl", {"+r", "MAIN"}), sc.Dir().string()));
    ASSERT_TRUE(p.Saw(": sleeping\n")) << Dump(p);
    const auto t0 = std::chrono::steady_clock::now();
    p.Signal(SIGINT);
    EXPECT_EQ(p.Wait(20000), CONSOLE_EXIT_ABORTED) << Dump(p);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
    EXPECT_EQ(p.Output().find(": woke"), std::string::npos);
}

}  // namespace
