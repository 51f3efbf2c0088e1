// Scripted equipment and host end to end: two pelkara-console programs on a loopback HSMS link whose
// scenarios talk to each other. The example scenario headless on both sides (replies carry the
// received system bytes), SEND with its assignments (element index, text, @FILE with a section, a
// file name from a variable refused) and the error words, a WAIT time-out, a received text handed to
// EXEC, and the communication statements typed at the pause prompt.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "ZQSConsole.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

// Builds the argument list with the caller's options first, then the ini file, the definitions
// file (sim.sml unless another is given) and the scenario. No side flag is added, so each caller
// chooses +e or +h itself.
std::vector<std::string> Args(const Scratch& sc, const std::string& ssl, const std::vector<std::string>& more,
                              const std::string& sml = "sim.sml") {
    std::vector<std::string> a = more;
    for (const std::string& x : {std::string("-i"), sc.Ini(), std::string("+m"), sml, std::string("+s"), ssl})
        a.push_back(x);
    return a;
}

// Labels a program's whole output with the side it belongs to, so a failure message that carries
// both outputs keeps them apart.
std::string Dump(Program& p, const char* who) {
    return std::string("---- ") + who + " ----\n" + p.Output();
}

// The transaction word ("XID:0x0000.0003") of the first line holding `part`.
std::string Xid(const std::string& out, const std::string& part) {
    // Looks through the lines that contain part, in order, and returns the 15 characters from
    // "XID:" in the first line that has one. "XID:0x0000.0003" is exactly 15 characters long.
    for (const std::string& l : LinesWith(out, part)) {
        const std::size_t at = l.find("XID:");
        if (at != std::string::npos) return l.substr(at, 15);
    }
    // No line with part carries a transaction word.
    return "none";
}

// Milliseconds of the day of a display line's time stamp ("! 123456.789: ...").
long Stamp(const std::string& line) {
    // The stamp must come right after one leading character and a space. A line that does not
    // match gives -1.
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("^. (\\d\\d)(\\d\\d)(\\d\\d)\\.(\\d\\d\\d):"))) return -1;
    // For example, "! 123456.789:" gives ((12*60+34)*60+56)*1000+789 = 45296789.
    return ((std::stol(m[1]) * 60 + std::stol(m[2])) * 60 + std::stol(m[3])) * 1000 + std::stol(m[4]);
}

// A scenario line that waits until the host's link is selected (SEND S1F13 until it goes out).
const char kLinkUp[] =
    "  SET %99=0\n"
    "  WHILE %99 < 100 DO\n"
    "    SEND S1F13\n"
    "    IF !ER == 0 THEN BREAK\n"
    "    SLEEP 100\n"
    "    SET %99=%99+1\n"
    "  ENDWHILE\n";

TEST(ConsoleScenarioComm, ExampleEquipmentAndHostHeadless) {
    Scratch sc("scrcomm_example");
    // The example scenario holds both procedures. Each side runs its own one with +r.
    fs::copy_file(std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.ssl", sc.Dir() / "ex.ssl");
    Program eq, host;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, "ex.ssl", {"+e", "+r", "EQUIPMENT"}), sc.Dir().string()));
    // The host is started only after the equipment's procedure has begun.
    ASSERT_TRUE(eq.Saw("start program [EQUIPMENT]")) << Dump(eq, "equipment");
    ASSERT_TRUE(
        host.Start(ConsoleProgram(), Args(sc, "ex.ssl", {"+h", "-c", "+r", "HOST"}), sc.Dir().string()));
    // Both headless runs must end with 0, so each side's procedure ran to its end without an error
    // line.
    EXPECT_EQ(host.Wait(30000), 0) << Dump(host, "host") << Dump(eq, "equipment");
    EXPECT_EQ(eq.Wait(30000), 0) << Dump(eq, "equipment");
    const std::string h = host.Output(), e = eq.Output();
    EXPECT_TRUE(host.Saw(": Host: equipment PELKARA-EQ 1.0.0\n", 0)) << h;
    EXPECT_TRUE(eq.Saw(": Equipment: command START, events 100 to 102 acknowledged\n", 0)) << e;
    // Replies carry the system bytes of the message they answer.
    EXPECT_EQ(Xid(h, "SEND    : LEN:  26 DEV:0x0001 W S2F41"),
              Xid(h, "RECEIVE : LEN:   7 DEV:0x0001   S2F42"));
    EXPECT_EQ(Xid(e, "RECEIVE : LEN:  26 DEV:0x0001 W S2F41"),
              Xid(e, "SEND    : LEN:   7 DEV:0x0001   S2F42"));
    // The host's scenario reports three events.
    EXPECT_EQ(LinesWith(h, "Host: event").size(), 3u) << h;
    const std::vector<std::string> events = LinesWith(e, "W S6F11");
    const std::vector<std::string> acks = LinesWith(e, "  S6F12");
    ASSERT_EQ(events.size(), 3u) << e;
    ASSERT_EQ(acks.size(), 3u) << e;
    // The i-th event is paired with the i-th acknowledgement, so this relies on them being listed
    // in the same order.
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(Xid(events[i], "S6F11"), Xid(acks[i], "S6F12")) << i;
    // The equipment's scenario takes every primary message itself, so none is also answered
    // automatically.
    EXPECT_EQ(e.find("Auto reply"), std::string::npos) << "nothing the scenarios took is answered twice";
}

TEST(ConsoleScenarioComm, SendAssignmentsAndErrorWords) {
    Scratch sc("scrcomm_send");
    // S7F1 holds up to 4 U2 values named VALS (default one value, 1), a text TEXT (default "none")
    // and one U4 named NUM.
    std::ofstream(sc.Path("t.sml")) << "S1F13 W H\n<L[0]\n>\nS1F14 E\n<L[2]\n<B[1] COMMACK 0>\n<L[0]\n>\n>\n"
                                       "S7F1 W H\n<L[3]\n  <U2[0..4] VALS 1>\n  <A[0..40] TEXT \"none\">\n"
                                       "  <U4[1] NUM 0>\n>\nS7F2 E\n<B[1] ACK 0>\n";
    // Only [SET2] is named by the scenario. Its VALS;1 = 7 sets the second element and keeps the
    // first at 1. The x after the quoted text does not enter it, which gives A[9]. [SET1] and
    // [SET3] must not be applied.
    std::ofstream(sc.Path("vals.txt"))
        << "[SET1]\nVALS = 5\n[SET2]\n// a comment\nVALS;1 = 7\nTEXT = \"from file\" x\n"
           "[SET3]\nVALS = 9\n";
    // This file is reached through "../" and the scratch directory's own name. The path leaves the
    // directory, so the send must refuse it.
    std::ofstream(sc.Path("secret.txt")) << "VALS = 99\n";
    // Each SEND's !ER is kept in %1 to %5 and printed at the end. "er 0 2 2 2 2" means only the
    // first send succeeded. NUM=x10 is read as hexadecimal, which gives U4 16.
    std::ofstream(sc.Path("s.ssl")) << "PROG MAIN\n"
                                    << kLinkUp
                                    << "  SEND S7F1 VALS;3=9 TEXT=\"a b\" NUM=x10\n"
                                       "  SET %1=!ER\n"
                                       "  SEND S7F1 VALS;4=1\n"  // at the largest count: not set
                                       "  SET %2=!ER\n"
                                       "  SEND S7F1 NOSUCH=1 TEXT\n"
                                       "  SET %3=!ER\n"
                                       "  SEND S7F1 \"@FILE=vals.txt,set2\" NUM=3\n"
                                       "  SET %4=!ER\n"
                                       "  SET $5==../" +
                                           sc.Dir().filename().string() +
                                           "/secret.txt\n"
                                           "  SEND S7F1 \"@FILE=$5\"\n"
                                           "  SET %5=!ER\n"
                                           "  PRINT er %1 %2 %3 %4 %5\n"
                                           "END\n";
    Program eq, host;
    // The equipment runs no procedure. It sits at the request prompt and lists what it receives
    // until request 0 ends it.
    ASSERT_TRUE(eq.Start(ConsoleProgram(), {"+e", "-a", "-l", "-i", sc.Ini(), "+m", "t.sml", "+s", "s.ssl"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << Dump(eq, "equipment");
    ASSERT_TRUE(host.Start(ConsoleProgram(),
                           {"+h", "-c", "-i", sc.Ini(), "+m", "t.sml", "+s", "s.ssl", "+r", "MAIN"},
                           sc.Dir().string()));
    // The fields that fail are error lines of the scenario: the run goes on and then ends with 5.
    EXPECT_EQ(host.Wait(30000), CONSOLE_EXIT_SCRIPTERR) << Dump(host, "host");
    EXPECT_TRUE(host.Saw("Procedure [MAIN] reached its end after ", 0)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw(": er 0 2 2 2 2\n", 0)) << Dump(host, "host");
    // VALS;4 is a fifth element, beyond the 0..4 count of the definition.
    EXPECT_TRUE(host.Saw("SECS Message build error (-22) [VALS[4]=1]\n", 0)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw("SECS Message build error (-2) [NOSUCH[0]=1]\n", 0)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw("@FILE [../", 0)) << "a name from a variable that leaves the directory is refused\n"
                                           << Dump(host, "host");
    // What the equipment received, in order.
    const std::string listings[] = {
        "    U2[4]=1,0,0,9\n    A[3]=\"a b\"\n    U4[1]=16\n",  // element 3 set, zero between
        "    U2[1]=1\n    A[4]=\"none\"\n    U4[1]=0\n",        // nothing applied
        "    U2[1]=1\n    A[4]=\"none\"\n    U4[1]=0\n",
        "    U2[2]=1,7\n    A[9]=\"from file\"\n    U4[1]=3\n",  // [SET2] only, then the line
        "    U2[1]=1\n    A[4]=\"none\"\n    U4[1]=0\n",         // the refused file is not read
    };
    // Each search starts from where the previous listing was found, so the five listings must
    // arrive in this order.
    std::size_t at = 0;
    for (const std::string& l : listings) {
        at = eq.WaitFor(l, 10000, at);
        ASSERT_NE(at, std::string::npos) << l << Dump(eq, "equipment");
    }
    eq.Line("0");
    EXPECT_EQ(eq.Wait(20000), 0);
}

TEST(ConsoleScenarioComm, WaitTimeOutReplyAndReceivedTextToExec) {
    Scratch sc("scrcomm_wait");
    // The script writes each of its arguments on its own line to args.out. One line per argument
    // shows how EXEC split the text.
    std::ofstream(sc.Path("args.sh"))
        << "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > args.out\n";
    // owner_all makes the script executable for EXEC.
    fs::permissions(sc.Path("args.sh"), fs::perms::owner_all);
    std::ofstream(sc.Path("w.sml")) << "S1F13 W H\n<L[0]\n>\nS1F14 E\n<L[2]\n<B[1] COMMACK 0>\n<L[0]\n>\n>\n"
                                       "S8F1 W H\n<A[0..80] ARG \"x\">\nS8F2 E\n<B[1] ACK 0>\n";
    // The equipment's first WAIT 300 times out before the host exists. The unbounded WAIT then
    // takes the host's S8F1, and the received ARG goes into $1 and on to EXEC. The host sends a
    // text that a shell would read as a second command.
    std::ofstream(sc.Path("w.ssl")) << "PROG EQUIP\n"
                                       "  RESV S8F1\n"
                                       "  WAIT 300\n"
                                       "  PRINT timeout !ER\n"
                                       "  WAIT\n"
                                       "  RECV S8F1 $1=ARG\n"
                                       "  EXEC \"./args.sh $1\"\n"
                                       "  SEND S8F2 ACK=0\n"
                                       "END\n"
                                       "PROG HOST\n"
                                    << kLinkUp
                                    << "  RESV S8F2\n"
                                       "  SEND S8F1 ARG=\"; touch x\"\n"
                                       "  WAIT 5000\n"
                                       "  RECV S8F2 %1=ACK\n"
                                       "  IF !ER != 0 THEN EXIT 1\n"
                                       "END\n";
    Program eq, host;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, "w.ssl", {"+e", "-v", "+r", "EQUIP"}, "w.sml"),
                         sc.Dir().string()));
    // The host starts only after the time-out line, so the first WAIT can only end by time-out,
    // with !ER 3.
    ASSERT_TRUE(eq.Saw(": timeout 3\n")) << Dump(eq, "equipment");
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, "w.ssl", {"+h", "-c", "+r", "HOST"}, "w.sml"),
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << Dump(host, "host") << Dump(eq, "equipment");
    EXPECT_EQ(eq.Wait(30000), 0) << Dump(eq, "equipment");
    // WAIT 300 ended after 300 ms with !ER = 3.
    const std::vector<std::string> wait = LinesWith(eq.Output(), "wait [300msec] for message [S8F1]");
    const std::vector<std::string> after = LinesWith(eq.Output(), "print   timeout");
    ASSERT_EQ(wait.size(), 1u);
    ASSERT_EQ(after.size(), 1u);
    // Adding a whole day before the remainder keeps the difference right across midnight. For
    // example, 86399900 then 200 gives (200-86399900+86400000)%86400000 = 300.
    const long took = (Stamp(after[0]) - Stamp(wait[0]) + 86400000) % 86400000;
    // The wait must have lasted at least 299 ms and, below, less than 3 s.
    EXPECT_GE(took, 299) << wait[0] << "\n" << after[0];
    EXPECT_LT(took, 3000);
    // The reply carries the received system bytes; the received text is one argument of EXEC.
    EXPECT_EQ(Xid(host.Output(), "W S8F1"), Xid(host.Output(), "  S8F2"));
    std::ifstream in(sc.Path("args.out"));
    std::string line, all;
    while (std::getline(in, line)) all += line + "|";
    // The whole received text arrived as one argument, "; touch x".
    EXPECT_EQ(all, "; touch x|");
    // No file x exists, so the text after the semicolon was never run as a command.
    EXPECT_FALSE(fs::exists(sc.Path("x")));
}

TEST(ConsoleScenarioComm, StatementsAtThePausePrompt) {
    Scratch sc("scrcomm_pause");
    std::ofstream(sc.Path("p.ssl")) << "PROG MAIN\n  PAUSE\n  PRINT done\nEND\n";
    Program eq, host;
    // The equipment runs no procedure. It only answers the host's S1F1 while the host is paused.
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, "p.ssl", {"+e", "-a"}), sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << Dump(eq, "equipment");
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, "p.ssl", {"+h", "-c"}), sc.Dir().string()));
    // The pause-prompt statements need a selected link, so the test waits for the host to report
    // status 992.
    ASSERT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected", 10000)) << Dump(host, "host");
    // Request 21 with procedure 1 runs MAIN, which stops at its PAUSE before PRINT done.
    host.Lines({"21", "1"});
    ASSERT_TRUE(host.Saw("> Next      :    3:   PRINT done\n>")) << Dump(host, "host");
    std::size_t mark = host.Size();
    // Communication statements typed at the prompt run one by one. The received model name goes
    // into $1, and the prints show it with !ER and !MN. The reservations are then undone with
    // cancel and rels.
    host.Lines({"resv S1F2 S6F11", "send S1F1", "wait 5000", "recv S1F2 $1=MDLN", "print $1 !ER !MN",
                "cancel S6F11", "rels S1F2", "print !CD"});
    // The model name, !ER 0 and S1F2 as !MN show that the reply was taken by the typed recv.
    EXPECT_TRUE(host.Saw(": PELKARA-EQ 0 S1F2\n", 10000, mark)) << Dump(host, "host");
    EXPECT_TRUE(host.Saw(": S1F2\n", 10000, mark)) << Dump(host, "host");
    // g resumes the procedure from its pause, so its remaining PRINT runs.
    host.Line("g");
    EXPECT_TRUE(host.Saw(": done\n", 5000, mark)) << Dump(host, "host");
    // The host is ended before the equipment. Each request 0 must give exit value 0.
    host.Line("0");
    EXPECT_EQ(host.Wait(20000), 0);
    eq.Line("0");
    EXPECT_EQ(eq.Wait(20000), 0);
}

}  // namespace
