// The console program end to end: an equipment and a host pelkara-console on a loopback HSMS link,
// steered through their standard input like an operator, checked on their standard output. Start and
// stop lines, connect and select requests, sent and received messages with their header parts and
// names, item editing, the reply choice among several definitions, listings, the extended trace,
// statistics after a T3 time-out, Separate, the communication test header, the restart request, the
// quiet "zqss" program, and the refused starts with their texts and exit values.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

const std::string kStarted = "Pelkara SECS Simulator Started [Ver.23.063(64bit) DATE:231101] .. [";
const std::string kStopped = "Pelkara SECS Simulator Stopped";

std::vector<std::string> Args(const Scratch& sc, const std::vector<std::string>& first) {
    std::vector<std::string> a = first;
    for (const char* x : {"-i", "", "+m", "sim.sml", "+s", "sim.ssl"}) a.emplace_back(x);
    a[first.size() + 1] = sc.Ini();
    return a;
}

std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

// Shows what a program wrote when an expectation about it failed.
std::string Dump(Program& p, const char* who) {
    return std::string("---- ") + who + " output ----\n" + p.Output();
}

// Request 1 needs the received primary stored, which the receive thread does just after it has shown
// the message: an operator never beats it, a test may. Asks again after the help menu.
bool ReplyRequest(Program& p) {
    for (int i = 0; i < 5; ++i) {
        const std::size_t mark = p.Size();
        p.Line("1");
        if (p.Saw("Select message ---\n", 1000, mark)) return true;
    }
    return false;
}

TEST(ConsoleEndToEnd, HostAndEquipmentExchange) {
    Scratch sc("exchange", "", 2);
    Program eq, host;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, {"+e", "-a", "-l"}), sc.Dir().string()));
    ASSERT_TRUE(eq.Saw(kStarted)) << Dump(eq, "equipment");
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, {"+h"}), sc.Dir().string()));
    ASSERT_TRUE(host.Saw("[pelkara-console] Ver:23.063 (2023110100) (64bit) .. Build:"));
    ASSERT_TRUE(host.Saw(kStarted)) << Dump(host, "host");

    // Connect and Select on request: both sides show the CONTROL lines.
    host.Line("5");
    ASSERT_TRUE(host.Saw("@ ") && host.Saw(": CONTROL : STATUS: 991 : Connected")) << Dump(host, "host");
    ASSERT_TRUE(eq.Saw(": CONTROL : STATUS: 991 : Connected")) << Dump(eq, "equipment");
    host.Line("6");
    ASSERT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected")) << Dump(host, "host");
    ASSERT_TRUE(eq.Saw(": CONTROL : STATUS: 992 : Selected")) << Dump(eq, "equipment");

    // S1F1 from the host, answered automatically with the equipment's S1F2 (listed there).
    host.Lines({"2", "1,1"});
    EXPECT_TRUE(host.Saw("SCode,FCode,Mssg# : 1,1\n"));
    EXPECT_TRUE(host.Saw(": SEND    : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0001 : S1F1\n"))
        << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(": RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0001 : S1F1\n"));
    std::size_t at = eq.WaitFor(": SEND    : LEN:  21 DEV:0x0001   S1F2     XID:0x0000.0001 : S1F2\n");
    ASSERT_NE(at, std::string::npos) << Dump(eq, "equipment");
    EXPECT_TRUE(eq.Saw("  L[2]\n    A[10]=\"PELKARA-EQ\"\n    A[5]=\"1.0.0\"\n", 5000, at))
        << Dump(eq, "equipment");
    EXPECT_TRUE(host.Saw(": RECEIVE : LEN:  21 DEV:0x0001   S1F2     XID:0x0000.0001 : S1F2\n"))
        << Dump(host, "host");

    // Automatic reply off; the host edits an item of S2F41; the equipment picks one of its two S2F42.
    eq.Line("3");
    ASSERT_TRUE(eq.Saw("Auto reply off\n"));
    host.Lines({"2", "2,41"});
    ASSERT_TRUE(host.Saw("Item name [.:Exit] : ")) << Dump(host, "host");
    EXPECT_TRUE(host.Saw("  S2F41\n  L[2]\n    A[5]=\"START\""));
    EXPECT_EQ(LinesWith(host.Output(), "RCMD").size(), 1u) << "the listing names the items";
    host.Lines({"RCMD", "STOP", "NOSUCH", "."});
    EXPECT_TRUE(host.Saw("RCMD               : STOP\n"));
    EXPECT_TRUE(host.Saw(": SEND    : LEN:  25 DEV:0x0001 W S2F41    XID:0x0000.0002 : S2F41\n"))
        << Dump(host, "host");
    at = eq.WaitFor(": RECEIVE : LEN:  25 DEV:0x0001 W S2F41    XID:0x0000.0002 : S2F41\n");
    ASSERT_NE(at, std::string::npos) << Dump(eq, "equipment");
    EXPECT_TRUE(eq.Saw("    A[4]=\"STOP\"\n", 5000, at));
    ASSERT_TRUE(ReplyRequest(eq)) << Dump(eq, "equipment");
    ASSERT_TRUE(
        eq.Saw("Select message ---\n  1:S2F42" + std::string(13, ' ') + "2:S2F42:REJECT    \nMessage#  : "))
        << Dump(eq, "equipment");
    eq.Lines({"3", "2"});
    EXPECT_TRUE(eq.Saw("Message#  : 3\nMessage#  : 2\n  S2F42:REJECT\n  L[2]\n    B[1]=0x01"));
    eq.Line(".");
    EXPECT_TRUE(eq.Saw(": SEND    : LEN:   7 DEV:0x0001   S2F42    XID:0x0000.0002 : S2F42\n"))
        << Dump(eq, "equipment");
    EXPECT_TRUE(host.Saw(": RECEIVE : LEN:   7 DEV:0x0001   S2F42    XID:0x0000.0002 : S2F42"))
        << Dump(host, "host");

    // Extended trace on the host, and an S1F1 left unanswered: T3 time-out and S9F9.
    host.Line("17");
    ASSERT_TRUE(host.Saw("Extra Trace  on\n"));
    std::size_t mark = host.Size();
    host.Lines({"2", "1,1"});
    EXPECT_TRUE(host.Saw(": SEND    : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0003 : S1F1\n", 5000, mark));
    EXPECT_TRUE(host.Saw("<#", 5000, mark)) << "extended trace line: char, '#', then the line\n"
                                            << Dump(host, "host");
    EXPECT_TRUE(host.Saw("STATUS: 983 : T3 Timeout occur", 5000, mark)) << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(" S9F9     ")) << Dump(eq, "equipment");
    host.Line("17");
    ASSERT_TRUE(host.Saw("Extra Trace  off\n"));

    // Statistics: two S1F1 sent, one answered, one T3 time-out with its S9F9. The engine counts a
    // message after handing it on, so a reply that overtakes that count is an asynchronous one: the
    // answered S1F1 shows either as a secondary or as an asynchronous reply.
    const std::regex s1f1(
        R"(\n    1   1:       2:       (1:    0|0:    1)    1:    0    0    0    0    1    0    0:)");
    const std::regex s2f41(
        R"(\n    2  41:       1:       (1:    0|0:    1)    0:    0    0    0    0    0    0    0:)");
    for (Program* p : {&host, &eq}) {
        const std::size_t from = p->Size();
        p->Lines({"26", "20"});  // the status line follows every line of the statistics
        ASSERT_TRUE(p->Saw("Current status=", 5000, from)) << p->Output();
        const std::string shown = p->Output().substr(from);
        EXPECT_EQ(Count(shown,
                        "   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  "
                        "Total.ms (   Ave. ms)\n"),
                  2u)
            << shown;
        EXPECT_TRUE(std::regex_search(shown, s1f1)) << shown;
        EXPECT_TRUE(std::regex_search(shown, s2f41)) << shown;
    }

    // Separate: both sides lose the link; the host stops with its stop line.
    host.Line("9");
    EXPECT_TRUE(host.Saw(": CONTROL : STATUS: 999 : Not connected\n")) << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(": CONTROL : STATUS: 999 : Not connected\n")) << Dump(eq, "equipment");
    host.Line("0");
    EXPECT_EQ(host.Wait(10000), 0) << Dump(host, "host");
    // One event, one line: the engine's event of the closed connection.
    EXPECT_EQ(LinesWith(host.Output(), "STATUS: 999 : Not connected").size(), 1u) << Dump(host, "host");
    const std::vector<std::string> lines = host.OutputLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), kStopped);
    eq.Line("0");
    EXPECT_EQ(eq.Wait(10000), 0) << Dump(eq, "equipment");
    EXPECT_TRUE(eq.Saw(kStopped));
}

TEST(ConsoleEndToEnd, CommunicationTestHeaderAndRestart) {
    Scratch sc("test");
    Program eq, host;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, {"+e", "-a"}), sc.Dir().string()));
    ASSERT_TRUE(eq.Saw(kStarted)) << Dump(eq, "equipment");
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, {"+h", "-c", "-a", "-l"}), sc.Dir().string()));
    ASSERT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected")) << Dump(host, "host");
    ASSERT_TRUE(eq.Saw(": CONTROL : STATUS: 992 : Selected")) << Dump(eq, "equipment");
    host.Line("20");
    EXPECT_TRUE(host.Saw("Current status=3\n"));

    // Communication test: the prepared header is offered field by field; a changed transaction id
    // goes on the wire as typed.
    host.Line("4");
    ASSERT_TRUE(host.Saw("Communication test mode on\n"));
    host.Lines({"2", "1,1", "", "", "", "", "", "", "0x1234", "", ""});
    EXPECT_TRUE(
        host.Saw("Device ID     (0x0001) : \nS-Code        (0x81)   : \nF-Code        (0x01)   : \n"
                 "P-Type Code   (0x00)   : \nS-Type Code   (0x00)   : \nSourceID      (0x0000) : \n"
                 "TransactionID (0x0001) : 0x1234\nMessage length(     0) : \nDevide  length(     0) : \n"))
        << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(": RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.1234 : S1F1\n"))
        << Dump(eq, "equipment");
    EXPECT_TRUE(host.Saw(": RECEIVE : LEN:  21 DEV:0x0001   S1F2     XID:0x0000.1234 : S1F2\n"))
        << Dump(host, "host");
    host.Line("4");
    ASSERT_TRUE(host.Saw("Communication test mode off\n"));

    // Item values typed at the equipment: numbers in the item's format, shown in the host's listing.
    host.Line("16");
    ASSERT_TRUE(host.Saw("Hexa display on\n"));
    eq.Lines({"2", "5,1", "ALCD", "3", "ALID", "0x10", "ALTX", "Door open", "."});
    const std::size_t at =
        host.WaitFor(": RECEIVE : LEN:  22 DEV:0x0001 W S5F1     XID:0x0000.0001 : S5F1\n");
    ASSERT_NE(at, std::string::npos) << Dump(host, "host") << Dump(eq, "equipment");
    EXPECT_TRUE(host.Saw("  L[3]\n    B[1]=0x03\n    U4[1]=16\n    A[9]=\"Door open\"\n", 5000, at))
        << Dump(host, "host");
    EXPECT_TRUE(
        host.Saw("  Head: 00 01 85 01  00 00 00 00   00 01\n     0: 01 03 21 01  03 b1 04 00", 5000, at))
        << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(": RECEIVE : LEN:   3 DEV:0x0001   S5F2     XID:0x0000.0001 : S5F2\n"))
        << Dump(eq, "equipment");

    // Two definitions share the name S1F13: the equipment offers and sends its own, not the host's.
    eq.Lines({"2", "1,13", "."});
    const std::size_t s1f13 =
        host.WaitFor(": RECEIVE : LEN:  21 DEV:0x0001 W S1F13    XID:0x0000.0002 : S1F13\n");
    ASSERT_NE(s1f13, std::string::npos) << Dump(host, "host") << Dump(eq, "equipment");
    EXPECT_TRUE(host.Saw("  L[2]\n    A[10]=\"PELKARA-EQ\"\n    A[5]=\"1.0.0\"\n", 5000, s1f13))
        << Dump(host, "host");

    // A raw Linktest request is answered by the peer's engine without a failure line.
    host.Lines({"31", "5"});
    EXPECT_TRUE(host.Saw("Message type        : 5\n"));

    // Restart: stop line, start line, and the automatic connect selects again.
    const std::size_t mark = host.Size();
    host.Line("95");
    EXPECT_TRUE(host.Saw(kStopped + "\n", 5000, mark)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw(kStarted, 5000, mark)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected", 10000, mark)) << Dump(host, "host");
    EXPECT_EQ(LinesWith(host.Output(), "SECS Message send error").size(), 0u) << Dump(host, "host");

    // The end of the input ends both consoles as request 0 does.
    host.CloseInput();
    EXPECT_EQ(host.Wait(10000), 0) << Dump(host, "host");
    EXPECT_EQ(host.OutputLines().back(), kStopped);
    eq.CloseInput();
    EXPECT_EQ(eq.Wait(10000), 0) << Dump(eq, "equipment");
}

// "zqss" is the same program without the start and stop lines.
TEST(ConsoleEndToEnd, QuietProgramName) {
    Scratch sc("zqss");
    Program p;
    ASSERT_TRUE(p.Start(QuietProgram(), Args(sc, {"+h"}), sc.Dir().string()));
    p.Lines({"20", "0"});
    EXPECT_EQ(p.Wait(10000), 0) << Dump(p, "zqss");
    const std::string out = p.Output();
    EXPECT_EQ(out.rfind("[zqss] Ver:23.063 (2023110100) (64bit) .. Build:", 0), 0u) << out;
    EXPECT_NE(out.find("Current status=0\n"), std::string::npos) << out;
    EXPECT_EQ(out.find("Pelkara SECS Simulator"), std::string::npos) << out;
}

// Refused starts: the step's text, the line after it that names the file, section or key at fault,
// and the start's result plus 10 as the exit value.
TEST(ConsoleEndToEnd, RefusedStarts) {
    struct Case {
        const char* name;
        std::string extra;              // lines for [DEFAULT]
        std::vector<std::string> args;  // after the common ones (later options win)
        std::string text;
        std::string detail;  // "%D" stands for the scratch folder, "%I" for its .ini file
        int exitValue;
    };
    const std::vector<Case> cases = {
        {"mismatch",
         "",
         {"+e", "-s", "HOST"},
         "ERROR : Unmatch Host/Equip type",
         "Section [HOST] of %I sets SECSMODE = 0x00000041, a HOST; the simulator was started as EQUIP (+e, e "
         "or "
         "type 1). Start it as the other side, or choose a section with -s.",
         9},
        {"no such section",
         "",
         {"+e", "-s", "NOSUCH"},
         "ERROR : Unmatch Host/Equip type",
         "Section [NOSUCH] is not in %I (its sections: DEFAULT, SECSCOMMON, HOST, EQUIP): -s names a section "
         "of the "
         ".ini file.",
         9},
        {"section that is no number",
         "SECSMODE = garbage",
         {"+e", "-s", "DEFAULT"},
         "ERROR : Unmatch Host/Equip type",
         "SECSMODE = garbage in section [DEFAULT] of %I is not a number: it reads as 0x00000000. Write it as "
         "0x15 "
         "(HSMS equipment, passive) or 0x41 (HSMS host, active).",
         9},
        {"no ini",
         "",
         {"+h", "-i", "/nonexistent/none.ini"},
         "ERROR : .ini file not found (-2)",
         "The .ini file tried: /nonexistent/none.ini (no such file).",
         8},
        {"relative ini",
         "",
         {"+h", "-i", "none.ini"},
         "ERROR : .ini file not found (-2)",
         "The .ini file tried: %D/none.ini (no such file). A relative path is taken from the current folder, "
         "%D.",
         8},
        {"open",
         "QUEMODE = 0xC0",
         {"+h"},
         "ERROR : SECS Communication initialize error (-22)",
         "Section [HOST] of %I: the communication library did not start with these settings. Check them with "
         "'zqstool config --lint %I HOST' and see the error trace file in TRCDIR.",
         (-22 + 10) & 0xFF},
        {"definitions",
         "",
         {"+h", "+m", "none.sml"},
         "ERROR : SECS Message initialize error (-2)",
         "The message definition file tried: %D/none.sml (no such file). A relative path is taken from the "
         "folder "
         "of the .ini file, %D.",
         8},
        {"definitions folder",
         "",
         {"+h", "+m", "/"},
         "ERROR : SECS Message initialize error (-2)",
         "The message definition file tried: / (this is a folder, not a file).",
         8},
        {"scenario",
         "",
         {"+h", "+s", "none.ssl"},
         "ERROR : Script file access error (-2)",
         "The scenario file tried: %D/none.ssl (no such file). A relative path is taken from the folder of "
         "the "
         ".ini file, %D.",
         8},
        {"memory",
         "MDMXITEM = 1",
         {"+h"},
         "ERROR : Memory allocation error (-941)",
         "The message definitions of %D/sim.sml do not fit their table: raise MDMXITEM in the .ini file.",
         (-941 + 10) & 0xFF},
    };
    auto expand = [](std::string t, const Scratch& sc) {
        for (std::size_t at; (at = t.find("%I")) != std::string::npos;) t.replace(at, 2, sc.Ini());
        for (std::size_t at; (at = t.find("%D")) != std::string::npos;) t.replace(at, 2, sc.Dir().string());
        return t;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc("refused", c.extra);
        std::vector<std::string> args = Args(sc, {});
        args.insert(args.end(), c.args.begin(), c.args.end());
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(), args, sc.Dir().string()));
        EXPECT_EQ(p.Wait(10000), c.exitValue) << Dump(p, c.name);
        const std::vector<std::string> lines = p.OutputLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], c.text) << Dump(p, c.name);
        EXPECT_EQ(lines.back(), expand(c.detail, sc)) << Dump(p, c.name);
        EXPECT_EQ(LinesWith(p.Output(), "Pelkara SECS Simulator").size(), 0u) << Dump(p, c.name);
    }
}

// Arguments the console does not take: the text, a hint, the usage text, exit 2; a section name that
// is a file name gets the hint and the run goes on.
TEST(ConsoleEndToEnd, ArgumentHints) {
    struct Case {
        std::vector<std::string> args;
        std::string hint;
    } cases[] = {
        {{"--frob"},
         "[pelkara-console] The long options are --help, --version and --lang; the others are one "
         "letter after - or +, as listed below"},
        {{"-q"}, "[pelkara-console] There is no option -q: the options are listed below"},
        {{"+e", "h"}, "[pelkara-console] The preset h must be the first argument"},
        {{"x.ssl"},
         "[pelkara-console] A file is named after its option: -i for the .ini file, +m for definitions, "
         "+s for the scenario"},
    };
    Scratch sc("hints");
    for (const Case& c : cases) {
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(), c.args, sc.Dir().string()));
        EXPECT_EQ(p.Wait(10000), 2) << Dump(p, c.args[0].c_str());
        const std::vector<std::string> lines = p.OutputLines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[1], "[pelkara-console] Unknown argument [" + c.args.back() + "]");
        EXPECT_EQ(lines[2], c.hint);
    }
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), Args(sc, {"+e", "-s", "sim.ssl"}), sc.Dir().string()));
    EXPECT_EQ(p.Wait(10000), 9) << Dump(p, "-s file");
    EXPECT_EQ(p.OutputLines()[1],
              "[pelkara-console] -s sim.ssl: -s names a section of the .ini file, not a file: a "
              "scenario file is given with +s, a definition file with +m, the .ini file with -i");
    // --help and --version answer and end with 0; -h keeps its exit code 2.
    for (const char* a : {"--help", "--version"}) {
        Program q;
        ASSERT_TRUE(q.Start(ConsoleProgram(), {a}, sc.Dir().string()));
        EXPECT_EQ(q.Wait(10000), 0) << Dump(q, a);
    }
    Program h;
    ASSERT_TRUE(h.Start(ConsoleProgram(), {"--help"}, sc.Dir().string()));
    ASSERT_EQ(h.Wait(10000), 0);
    EXPECT_TRUE(
        h.Saw("Exit codes\n  0       : ended by request 0, the end of the input, --help or --version\n"));
}

TEST(ConsoleEndToEnd, UsageAndPresetEquipment) {
    Scratch sc("usage");
    {
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(), {"-i", "x.ini", "-h"}, sc.Dir().string()));
        EXPECT_EQ(p.Wait(10000), 2);
        EXPECT_NE(p.Output().find("Usage: pelkara-console [e|h] [options..]\n"), std::string::npos);
        EXPECT_NE(p.Output().find("  -i ini  : Specify .ini file                      [x.ini]\n"),
                  std::string::npos);
    }
    // Preset e reads vemo.ini (here: none) and runs once as equipment.
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(), {"e"}, sc.Dir().string()));
    EXPECT_EQ(p.Wait(10000), 8) << Dump(p, "preset e");
    const std::vector<std::string> lines = p.OutputLines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR : .ini file not found (-2)");
    EXPECT_EQ(lines.back(), "The .ini file tried: " + sc.Path("vemo.ini") +
                                " (no such file). A relative path is taken from the current folder, " +
                                sc.Dir().string() + ".");
}

}  // namespace
