// The console front end in this process: program name, arguments and presets, the usage text, the
// request and help menus, the type prompt, the requests of a simulation without a peer (toggles and
// their texts, prompts with their current values, unknown requests, message selection, the
// communication-test prompts, reloads, statistics headers), the end of the input, and the restart
// request (also refused while the previous stop still runs).
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "ZQSAppS.h"
#include "ZQSAppSScr.h"
#include "ZQSConsole.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

// The console's output captured in a temporary file for the length of a test.
class Capture {
  public:
    // Points the console's output at an unnamed temporary file. If std::tmpfile fails, f_ is null
    // and the console receives nullptr, the same value the destructor uses to end the capture.
    Capture() : f_(std::tmpfile()) { ConsoleSetOutput(f_); }
    ~Capture() {
        // The console is detached before the file is closed, so no later console write reaches a
        // closed FILE.
        ConsoleSetOutput(nullptr);
        if (f_) std::fclose(f_);
    }
    // Returns everything written since construction, not just the newest part.
    // TypePromptAndEndOfInput relies on this when its second count rises from 4 to 5.
    // SimDisplayFlush(5000) runs first, so text the display still holds is in the file before it
    // is read.
    std::string Text() {
        SimDisplayFlush(5000);
        std::fflush(f_);
        std::string s;
        std::rewind(f_);
        char buf[4096];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f_)) > 0) s.append(buf, n);
        // Reading leaves the stream in input mode. C requires a positioning call before the next
        // write on an update stream, so this seek lets the console append again after the read.
        std::fseek(f_, 0, SEEK_END);
        return s;
    }

  private:
    std::FILE* f_;
};

// Counts occurrences that do not overlap, because each search resumes after the whole match:
// "aaaa" with "aa" gives 2, not 3.
std::size_t Count(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

ConsoleSettings Settings(const Scratch& sc) {
    ConsoleSettings s;
    ConsoleDefaults(s, "pelkara-console");
    s.ini = sc.Ini();
    s.sml = "sim.sml";
    s.ssl = "sim.ssl";
    return s;
}

// Each case strips the directory, with either '/' or '\\' as separator, and a trailing ".exe". An
// empty or null argv[0] falls back to "pelkara-console".
TEST(ConsoleFrontEnd, ProgramName) {
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"/usr/local/bin/zqss", "zqss"}, {"zqss.exe", "zqss"},    {"./pelkara-console", "pelkara-console"},
        {"C:\\tools\\zqss.exe", "zqss"}, {"", "pelkara-console"}, {nullptr, "pelkara-console"},
    };
    for (const auto& [arg, name] : cases) EXPECT_EQ(ConsoleProgramName(arg), name) << (arg ? arg : "(null)");
}

// Each case parses a fresh set of defaults and compares every field afterwards, so a case also
// shows what a refused argument leaves behind. With "-a e", the options differ from the defaults
// even though the result is CONSOLE_EXIT_USAGE, so settings applied before the refusal stay. The
// 40-character section is kept as its first 31 characters, and "+o 7" sets recvWait to 7.
TEST(ConsoleFrontEnd, ArgumentsAndPresets) {
    struct Case {
        std::vector<const char*> args;
        int rc, options;
        std::string ini, sml, ssl, section;
        int recvWait;
        bool fixed;
    };
    const std::string s40(40, 'S');
    const std::vector<Case> cases = {
        {{}, 0, 0x008001, "prog.ini", "", "prog.ssl", "", 0, false},
        {{"e"}, 0, 0x008A06, "vemo.ini", "", "prog.ssl", "", 0, true},
        {{"h", "-m"}, 0, 0x000A05, "vemo.ini", "", "prog.ssl", "", 0, true},
        {{"-a", "-c", "-l", "-t", "-v", "-x", "+e"}, 0, 0x00CB06, "prog.ini", "", "prog.ssl", "", 0, true},
        {{"+e", "+h"}, 0, 0x008001, "prog.ini", "", "prog.ssl", "", 0, true},
        {{"-i", "c.ini", "+m", "a.sml", "+s", "b.ssl", "+o", "7", "-s", s40.c_str()},
         0,
         0x008001,
         "c.ini",
         "a.sml",
         "b.ssl",
         std::string(31, 'S'),
         7,
         false},
        {{"-a", "e"}, CONSOLE_EXIT_USAGE, 0x008005, "prog.ini", "", "prog.ssl", "", 0, false},
        {{"-i"}, CONSOLE_EXIT_USAGE, 0x008001, "prog.ini", "", "prog.ssl", "", 0, false},
        {{"+o", "soon"}, CONSOLE_EXIT_USAGE, 0x008001, "prog.ini", "", "prog.ssl", "", 0, false},
        {{"-h"}, CONSOLE_EXIT_USAGE, 0x008001, "prog.ini", "", "prog.ssl", "", 0, false},
    };
    // One capture spans all cases, so the final count adds up the usage text printed by the four
    // refused cases.
    Capture cap;
    for (const Case& c : cases) {
        // argv[0] is "prog", and the usage line names the program from it, which is why the
        // expected text reads "Usage: prog".
        std::vector<const char*> argv{"prog"};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        ConsoleSettings s;
        ConsoleDefaults(s, "prog");
        const int rc = ConsoleParse(int(argv.size()), argv.data(), s);
        SCOPED_TRACE(argv.size() > 1 ? argv[1] : "(none)");
        EXPECT_EQ(rc, c.rc);
        EXPECT_EQ(s.options, c.options);
        EXPECT_EQ(s.ini, c.ini);
        EXPECT_EQ(s.sml, c.sml);
        EXPECT_EQ(s.ssl, c.ssl);
        EXPECT_EQ(s.section, c.section);
        EXPECT_EQ(s.recvWait, c.recvWait);
        EXPECT_EQ(s.typeFixed, c.fixed);
    }
    // Every refusal ends with the usage text.
    EXPECT_EQ(Count(cap.Text(), "Usage: prog [e|h] [options..]\n"), 4u);
}

// The bracketed defaults follow the settings: ini and ssl take the program name "zqss", while sml
// and the +o time out show the values set here. The text opens with the sizes of five structures,
// which the test computes with sizeof itself, so the layout of the structures does not change the
// result.
TEST(ConsoleFrontEnd, UsageText) {
    Capture cap;
    ConsoleSettings s;
    ConsoleDefaults(s, "zqss");
    s.sml = "m.sml";
    s.recvWait = 12;
    ConsoleUsage(s);
    char sizes[512];
    // Uses the same widths as the console ("=%8d"), so the lines match character for character.
    std::snprintf(sizes, sizeof sizes,
                  "sizeof(ZQSSCBReply) =%8d\nsizeof(ZQSSItem)    =%8d\nsizeof(ZQSSInfo)    =%8d\n"
                  "sizeof(ZQSSCAcb)    =%8d\nsizeof(ZQSSSAcb)    =%8d\n",
                  int(sizeof(ZQSSCBReply)), int(sizeof(ZQSSItem)), int(sizeof(ZQSSInfo)),
                  int(sizeof(ZQSSCAcb)), int(sizeof(ZQSSSAcb)));
    const std::string expected = std::string(sizes) +
                                 "\n"
                                 "Usage: zqss [e|h] [options..]\n"
                                 "\n"
                                 "  e       : General 'Equip.' setting (-v -l -a -c +e -i vemo.ini)\n"
                                 "  h       : General 'Host'   setting (-v -l -a    +h -i vemo.ini)\n"
                                 "\n"
                                 "Options\n"
                                 "  -h      : Display usage message\n"
                                 "  -v      : Vorbose mode\n"
                                 "  -a      : Auto reply mode ON\n"
                                 "  -c      : Auto connect and select in case of 'EQUIP'\n"
                                 "  -l      : Display SECS Message List format\n"
                                 "  -x      : Display SECS Message Hexa format\n"
                                 "  -m      : Ignore message direction\n"
                                 "  -t      : Communication test mode ON\n"
                                 "  -i ini  : Specify .ini file                      [zqss.ini]\n"
                                 "  -s sect : Specify .ini file section name\n"
                                 "\n"
                                 "  +e      : Simulator is 'EQUIP'\n"
                                 "  +h      : Simulator is 'HOST'\n"
                                 "  +m sml  : Message definition file                [m.sml]\n"
                                 "  +s ssl  : Auto script file                       [zqss.ssl]\n"
                                 "  +o to   : Script receive processing time out (s) [12]\n"
                                 "\n";
    // The lines for +r, --help, --version, --lang and the exit codes come after the classic usage lines.
    const std::string run =
        "  +r proc : Run procedure proc of the scenario once, without prompts, and end\n"
        "            exit 0: it reached its end; 1: EXIT with a nonzero value; 3: no such procedure;\n"
        "            4: aborted (interrupt, termination or stop); 5: stopped by an error of the scenario\n"
        "\n"
        "  --help  : Display this text and end with exit code 0\n"
        "  --version : Display the version line and end\n"
        "  --lang en|ja : English or Japanese texts (default Japanese; PELKARA_LANG=en, ja or auto)\n"
        "\n"
        "Exit codes\n"
        "  0       : ended by request 0, the end of the input, --help or --version\n"
        "  2       : usage text (-h, an unknown argument, an option without its value)\n"
        "  6       : the communication library stopped by itself (listen or line open failed)\n"
        "  8, 9, ..: the start failed: its result plus 10 (8: a file not found, 9: HOST/EQUIP mismatch)\n"
        "  130, 143: interrupt (Ctrl-C) or termination signal (the simulation stopped first)\n"
        "\n";
    EXPECT_EQ(cap.Text(), expected + run);
}

// For every value, the first and last menu lines are the same; only the second line varies, and a
// value with bit 0 set adds one line to the menu.
TEST(ConsoleFrontEnd, RequestMenuByLink) {
    const std::vector<std::pair<int, std::string>> cases = {
        {0x41, "    5:Connect     6:Select      7:Deselect    8:Reject      9:Separate\n"},
        {0x8015, "    5:            6:            7:Deselect    8:Reject      9:Separate\n"},
        {0x15, "    5:            6:            7:            8:Reject      9:Separate\n"},
        {0x10, "   10:MsgDir     11:DevID      12:LB Size    13:           14:Error List\n"},  // SECS-I
    };
    for (const auto& [sm, second] : cases) {
        const std::vector<std::string> l = ConsoleMenuLines(sm);
        // The expected count is 8 when bit 0 of sm is set and 7 otherwise, for example 0x41 and
        // 0x15 give 8 and 0x8015 gives 7.
        ASSERT_EQ(l.size(), (sm & 1) ? 8u : 7u);
        EXPECT_EQ(l[0], "Req 0:Exit        1:Reply       2:Send        3:Auto Reply  4:Comm. Test\n");
        EXPECT_EQ(l[1], second) << std::hex << sm;
        EXPECT_EQ(l.back(), "   95:ReOpen     96:           97:           98:Scr. Test  99:Help\n");
    }
}

// The bracketed ON/OFF values come from the simulation's global options, so the test sets them and
// restores the saved value at the end. The checks are all EXPECT, which do not return early, so
// the restore always runs.
TEST(ConsoleFrontEnd, HelpMenuByLinkAndSettings) {
    ConsoleSettings s;
    ConsoleDefaults(s, "pelkara-console");
    const int before = SimGetOptions();
    SimSetOptions(SIM_OPT_AUTOREPLY | SIM_OPT_HEX);  // direction check off
    auto joined = [](const std::vector<std::string>& l) {
        std::string t;
        for (const std::string& x : l) t += x;
        return t;
    };
    const std::string active = joined(ConsoleHelpLines(0x41, s));
    // rfind with a start position of 0 can only match at 0, so this checks that the text starts
    // with the first three entries.
    EXPECT_EQ(active.rfind("Req 0: 終了\n    1: 返信 (１次メッセージ受信時のみ)\n    2: 送信\n", 0), 0u);
    EXPECT_NE(active.find("    3: 自動返信機能               ON/OFF  [1]\n"), std::string::npos);
    EXPECT_NE(active.find("    4: 通信試験モード             ON/OFF  [0]\n"), std::string::npos);
    EXPECT_NE(active.find("    5: 接続     要求\n    6: Select   要求\n    7: Deselect 要求\n"),
              std::string::npos);
    EXPECT_NE(active.find("   10: 処理対象メッセージ限定解除 ON/OFF  [1]\n"), std::string::npos);
    EXPECT_NE(active.find("   16: Hexa コードの表示          ON/OFF  [1]\n"), std::string::npos);
    EXPECT_NE(active.find("   21: 自動スクリプト実行                 [pelkara-console.ssl]\n"),
              std::string::npos);
    EXPECT_NE(active.find("   37: 通信試験:非同期 Reject Mess. 送信\n   95: Simulator 処理再起動\n"),
              std::string::npos);

    // For 0x15, entries 5 and 6 are missing and entry 4 is followed directly by entry 7.
    const std::string passive = joined(ConsoleHelpLines(0x15, s));
    EXPECT_EQ(passive.find("    5: "), std::string::npos);
    EXPECT_EQ(passive.find("    6: "), std::string::npos);
    EXPECT_NE(passive.find("    4: 通信試験モード             ON/OFF  [0]\n    7: Deselect 要求\n"),
              std::string::npos);

    // With ssl empty and the value 0x10, neither the request entries nor entries 21 and 30 appear,
    // and entry 29 leads straight to entry 95.
    s.ssl.clear();
    const std::string secs1 = joined(ConsoleHelpLines(0x10, s));
    EXPECT_EQ(secs1.find("要求"), std::string::npos);
    EXPECT_EQ(secs1.find("   21: "), std::string::npos);
    EXPECT_EQ(secs1.find("   30: "), std::string::npos);
    EXPECT_NE(secs1.find("   29: 指定メッセージ定義連続送信停止\n   95: Simulator 処理再起動\n"),
              std::string::npos);
    SimSetOptions(before);
}

TEST(ConsoleFrontEnd, TypePromptAndEndOfInput) {
    Capture cap;
    ConsoleSettings s;
    ConsoleDefaults(s, "pelkara-console");
    // The empty line, "7" and "x" are each answered with the prompt again, and "0" ends the run.
    // That makes four prompts and a result of 0.
    std::istringstream in("\n7\nx\n0\n");
    EXPECT_EQ(ConsoleRun(s, in), 0);
    EXPECT_EQ(Count(cap.Text(), "Type (0:Exit  1:Equip  2:Host)  : "), 4u);
    // An input that is empty from the start still prints one prompt and then ends with 0, like
    // request 0; the cumulative count becomes 5.
    std::istringstream none("");
    EXPECT_EQ(ConsoleRun(s, none), 0);
    EXPECT_EQ(Count(cap.Text(), "Type (0:Exit  1:Equip  2:Host)  : "), 5u);
}

// Requests of a host simulation that never connects.
TEST(ConsoleFrontEnd, RequestsWithoutPeer) {
    Scratch sc("requests");
    Capture cap;
    // Installs the scenario engine the way ConsoleMain does, before the simulation starts.
    ScrInstall();  // as ConsoleMain does: requests 21, 22 and 98 use the scenario engine
    const ConsoleSettings s = Settings(sc);
    // Each request number is followed by its answers. An empty answer keeps the current value:
    // after "18" and "0x12", the next ExTrace prompt still shows 0x0012. Each prompt shows the
    // value held before the answer is read.
    const char* const script =
        "\n"
        "20\n3\n3\n10\n10\n15\n16\n17\n17\n"
        "18\n0x12\n18\n\n18\n0x3ff\n"
        "11\n0x5\n11\n\n11\n-1\n12\n2\n12\n\n12\n0\n"
        "30\n3\n30\n\n30\n0\n"
        "1\n42\nabc\n"
        "14\n21\n\n98\n.\n22\n23\n25\n26\n27\n"
        "2\n0,0\n"
        "2\n1,0\n1,99\n1,1\n"
        "4\n2\n2,41\n\n\n\n\n\n\n\n\n\n4\n"
        "0\n";
    std::istringstream in(script);
    EXPECT_EQ(ConsoleSimulation(s, s.options, in), 0);
    const std::string out = cap.Text();
    const std::vector<std::string> expected = {
        "Pelkara SECS Simulator Started [Ver.23.063(64bit) DATE:231101] .. [",
        "Req 0:Exit        1:Reply       2:Send        3:Auto Reply  4:Comm. Test\n"
        "    5:Connect     6:Select      7:Deselect    8:Reject      9:Separate\n",
        "Current status=0\n",
        "Auto reply on\nAuto reply off\n",
        "Message direction mode on\nMessage direction mode off\n",
        "List display on\nHexa display on\nExtra Trace  on\nExtra Trace  off\n",
        "ExTrace Mode (0x03ff) : ExTrace Mode (0x0012) : ExTrace Mode (0x0012) : ",
        "DevID (0xffffffff) : DevID (0x0005) : ",
        "LB Size   (0) : LB Size   (2) : LB Size   (2) : ",
        "mode : 0x00 --> 0xmode : 0x03 --> 0xmode : 0x03 --> 0x",
        "Length=",
        "Select procedure ---\n  1:MAIN            \nProcedure#  : ",
        "str:",
        "SECS Scenario file [" + sc.Path("sim.ssl") + "] reload OK\n",
        "SECS Message file [" + sc.Path("sim.sml") + "] reload OK\n",
        "\n   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  Total.ms (   Ave. "
        "ms)\n"
        "\n   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  Total.ms (   Ave. "
        "ms)\n",
        "SCode,FCode,Mssg# : SCode,FCode,Mssg# : SCode,FCode,Mssg# : SCode,FCode,Mssg# : ",
        "SECS Message send error (-8)\n",
        "Communication test mode on\n",
        "Device ID     (0x0001) : S-Code        (0x82)   : F-Code        (0x29)   : P-Type Code   (0x00)   : "
        "S-Type Code   (0x00)   : SourceID      (0x0000) : TransactionID (0x0000) : Message length(    26) : "
        "Devide  length(     0) : ",
        "Communication test mode off\n",
        "Pelkara SECS Simulator Stopped\n",
    };
    // The pieces must appear in this order, but other text may lie between them; each search
    // starts where the previous match ended.
    std::size_t at = 0;
    for (const std::string& e : expected) {
        const std::size_t found = out.find(e, at);
        ASSERT_NE(found, std::string::npos) << "missing in order: " << e << "\n---- output ----\n" << out;
        at = found + e.size();
    }
    // Request 1 without a pending primary, 42 and "abc" print the help menu.
    EXPECT_EQ(Count(out, "Req 0: 終了\n"), 3u) << out;
    EXPECT_EQ(Count(out, "SECS Message send error"), 2u) << out;
    EXPECT_EQ(Count(out, "ERROR :"), 0u) << out;
    EXPECT_EQ(Count(out, "Item name"), 0u) << "the communication test edits the header only\n" << out;
}

// An item value the definitions cannot hold: the editing reports it and goes on, the build fails the
// same way, and nothing is sent (a build failure, not a send failure).
TEST(ConsoleFrontEnd, BuildFailureIsNoSendFailure) {
    Scratch sc("build");
    Capture cap;
    const ConsoleSettings s = Settings(sc);
    // Request 2 with "2,41" starts item editing, "100000" is the value the definitions cannot
    // hold, and "." ends the editing before "0" stops the simulation.
    std::istringstream in("2\n2,41\nPARAMS\n100000\nRCMD\nSTOP\n.\n0\n");
    EXPECT_EQ(ConsoleSimulation(s, s.options, in), 0);
    const std::string out = cap.Text();
    // The list count stays set, so every later change and the build fail as well.
    EXPECT_NE(out.find("Item name [.:Exit] : PARAMS             : SECS Message build error (-941)\n"),
              std::string::npos)
        << out;
    // The three build errors come from the PARAMS change, the RCMD change and the build itself.
    // The zero count of send errors that follows shows the message never reached sending.
    EXPECT_EQ(Count(out, "SECS Message build error (-941)\n"), 3u) << out;
    EXPECT_EQ(Count(out, "SECS Message send error"), 0u) << out;
}

TEST(ConsoleFrontEnd, EndOfInputInsideARequest) {
    Scratch sc("eof");
    Capture cap;
    const ConsoleSettings s = Settings(sc);
    // The input ends while request 2 waits for its answer. The prompt is followed by a newline and
    // the stop line, and the result is 0, as for request 0.
    std::istringstream in("2\n");
    EXPECT_EQ(ConsoleSimulation(s, s.options, in), 0);
    const std::string out = cap.Text();
    EXPECT_NE(out.find("SCode,FCode,Mssg# : \nPelkara SECS Simulator Stopped\n"), std::string::npos) << out;
}

TEST(ConsoleFrontEnd, RestartRequest) {
    Scratch sc("restart");
    Capture cap;
    const ConsoleSettings s = Settings(sc);
    // Request 20 after the restart shows that requests are still served by the restarted
    // simulation.
    std::istringstream in("95\n20\n0\n");
    EXPECT_EQ(ConsoleSimulation(s, s.options, in), 0);
    const std::string out = cap.Text();
    EXPECT_EQ(Count(out, "Pelkara SECS Simulator Started"), 2u) << out;
    EXPECT_EQ(Count(out, "Pelkara SECS Simulator Stopped"), 2u) << out;
    // The first stop must come before the last start, so the restart really stopped the simulation
    // before starting it again.
    EXPECT_LT(out.find("Stopped"), out.rfind("Started")) << out;
}

// A stop that cannot finish (the scenario engine's abort blocks here) makes the restart's start
// refused: step 11 and its text, and the simulation's result -1 + 10.
std::mutex gGateMutex;
// gOpen is only read or written under gGateMutex, and gGate wakes the blocked abort when the test
// sets it.
std::condition_variable gGate;
bool gOpen = false;

// Holds the stop until the test opens the gate. The predicate form also returns at once if the
// gate was opened before the wait began, and it ignores spurious wake-ups.
int BlockingAbort() {
    std::unique_lock<std::mutex> lk(gGateMutex);
    gGate.wait(lk, [] { return gOpen; });
    return 0;
}

TEST(ConsoleFrontEnd, RestartWhileTheStopRunsIsRefused) {
    {
        std::lock_guard<std::mutex> lk(gGateMutex);
        gOpen = false;  // an earlier run opened it
    }
    Scratch sc("busy");
    Capture cap;
    ConsoleSettings s = Settings(sc);
    // The restart waits only 100 for the stop to finish, so the blocked abort makes its start
    // refused quickly.
    s.restartWaitMs = 100;
    SimScenarioHooks hooks;
    hooks.requestAbort = BlockingAbort;
    SimSetScenarioHooks(hooks);
    std::istringstream in("95\n0\n");
    // The refused start reports ZQSProc error (-1,11), and its result -1 plus 10 gives 9.
    EXPECT_EQ(ConsoleSimulation(s, s.options, in), 9);
    {
        std::lock_guard<std::mutex> lk(gGateMutex);
        // The gate opens only after ConsoleSimulation has returned, so the refusal has already
        // been seen before the stop can finish.
        gOpen = true;
    }
    gGate.notify_all();
    // Waits up to 20000 for the released stop to reach SIM_STOPPED, so the following code and
    // later tests do not find a stop still running.
    EXPECT_EQ(SimWaitState(SIM_STOPPED, 20000), SIM_STOPPED);
    // Puts back empty hooks, so later tests do not keep using the blocking abort.
    SimSetScenarioHooks(SimScenarioHooks{});
    // The text is read after the stop has ended, so the flush in Capture::Text covers everything
    // the stop printed.
    const std::string out = cap.Text();
    EXPECT_NE(out.find("ERROR : ZQSProc error (-1,11)\n"), std::string::npos) << out;
}

}  // namespace
