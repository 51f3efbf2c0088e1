// Faults that once lost data or hid it, each against a real console: a pipelined burst on a small
// receive queue while a scenario program runs (every primary answered), a foreground EXEC whose child
// ignores SIGTERM (the run still stops at once and the child is reaped), a SECS-I line the peer closes
// (said in words, no T2 time-out), @FILE through a symbolic link that leaves the scenario folder
// (refused with a line), and a scenario over a limit (reported at load, headless exit 5).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "../secs/test_Secs1Kit.h"
#include "ZQSConsole.h"
#include "test_ConsoleFaultKit.h"

namespace {

using namespace console_test;

std::string Dump(Program& p) {
    return "---- console ----\n" + p.Output();
}

// Equipment console, passive, running program MAIN of `ssl` headless.
bool StartEquipment(Program& eq, const Scratch& sc, const std::string& ssl) {
    return eq.Start(ConsoleProgram(), {"+e", "-i", sc.Ini(), "+m", "sim.sml", "+s", ssl, "+r", "MAIN"},
                    sc.Dir().string()) &&
           eq.Saw("Pelkara SECS Simulator Started");
}

// The receive queue holds 8 records; the program keeps the inline path closed while 1,000 primaries
// arrive without pause. Each one is answered: the reading thread waits for room rather than dropping.
TEST(ConsoleFaults, PipelinedBurstOnSmallQueueIsAnsweredWhole) {
    Scratch sc("fault_burst", "QUEREC = 8\nT3 = 45");
    std::ofstream(sc.Path("s.ssl")) << "PROG MAIN\n  RESV S1F13\n  WAIT 60000\n  SEND S1F14\nEND\n";
    Program eq;
    ASSERT_TRUE(StartEquipment(eq, sc, "s.ssl")) << Dump(eq);
    hsmskit::Peer peer;
    ASSERT_TRUE(faultkit::ConnectSelected(peer, sc.Port())) << Dump(eq);
    ASSERT_TRUE(eq.Saw("start program [MAIN]")) << Dump(eq);
    constexpr int kBurst = 1000;
    EXPECT_EQ(faultkit::PipelinedBurst(peer, kBurst, 40000), kBurst) << Dump(eq);
    // The program ends on S1F13; nothing was lost, so no loss was reported.
    ASSERT_TRUE(peer.Send(hsmskit::Data(1, 0x810D, 0x20001), {0x01, 0x00}));
    MessageHeader h;
    EXPECT_TRUE(peer.Expect(0, h)) << Dump(eq);
    EXPECT_EQ(eq.Wait(20000), 0) << Dump(eq);
    EXPECT_EQ(eq.Output().find("Receive queue full"), std::string::npos) << Dump(eq);
}

// A child that ignores SIGTERM and says its process id. The loop's own sleep gets the SIGTERM of the
// group; the shell does not, so only SIGKILL ends it.
void WriteStubborn(const Scratch& sc) {
    const std::string path = sc.Path("stubborn.sh");
    std::ofstream(path) << "#!/bin/sh\ntrap '' TERM\necho \"stubborn $1 $$ ready\"\n"
                           "while :; do sleep 1; done\n";
    chmod(path.c_str(), 0755);
}

// The process id the stubborn child of that tag printed, or 0.
int StubbornPid(Program& p, const std::string& tag) {
    const std::string out = p.Output();
    const std::string head = "stubborn " + tag + " ";
    const std::size_t at = out.find(head);
    return at == std::string::npos ? 0 : std::atoi(out.c_str() + at + head.size());
}

bool Gone(int pid) {
    return pid > 0 && kill(pid, 0) != 0 && errno == ESRCH;
}

// A termination signal ends a foreground EXEC wait at once although the child ignores SIGTERM: the
// child gets SIGKILL after the grace and is reaped, and so is a background child when the simulator
// stops. Then the same for an interrupt.
TEST(ConsoleFaults, ExecChildIgnoringSigtermIsEndedAndReaped) {
    for (const int sig : {SIGTERM, SIGINT}) {
        Scratch sc("fault_exec");
        WriteStubborn(sc);
        std::ofstream(sc.Path("s.ssl"))
            << "PROG MAIN\n  EXEC \"./stubborn.sh bg &\"\n  EXEC \"./stubborn.sh fg\"\n"
               "  PRINT after\nEND\n";
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(), {"-i", sc.Ini(), "+m", "sim.sml", "+s", "s.ssl", "+r", "MAIN"},
                            sc.Dir().string()));
        ASSERT_TRUE(p.Saw("stubborn fg ")) << Dump(p);
        ASSERT_TRUE(p.Saw("stubborn bg ")) << Dump(p);
        const int fg = StubbornPid(p, "fg"), bg = StubbornPid(p, "bg");
        ASSERT_GT(fg, 0);
        ASSERT_GT(bg, 0);
        const auto t0 = std::chrono::steady_clock::now();
        p.Signal(sig);
        EXPECT_EQ(p.Wait(20000), CONSOLE_EXIT_ABORTED) << Dump(p);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5)) << Dump(p);
        EXPECT_TRUE(p.Saw("EXEC [./stubborn.sh] stopped (137)", 0)) << Dump(p);
        EXPECT_EQ(p.Output().find(": after"), std::string::npos) << Dump(p);
        EXPECT_TRUE(Gone(fg)) << "foreground child " << fg << " still there";
        EXPECT_TRUE(Gone(bg)) << "background child " << bg << " still there";
    }
}

// A SECS-I line the peer hangs up, after its ENQ or in the middle of a block: the end is said in
// words after the line that reports it, and no T2 time-out is reported for a close. On a serial line
// (a pty whose other end closes) the library stops; over TCP the line is made again and a good peer
// then completes an exchange.
TEST(ConsoleFaults, Secs1LineClosedByThePeerIsSaidInWords) {
    struct Case {
        const char* name;
        bool serial;
        std::size_t partial;  // bytes of a block written before the close
    } cases[] = {{"serial, after ENQ", true, 0},
                 {"serial, mid-block", true, 5},
                 {"TCP, after ENQ", false, 0},
                 {"TCP, mid-block", false, 5}};
    const secs1kit::Bytes block = secs1kit::Block(1, 0x81, 1, 0x8001, 0x11);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc("fault_secs1");
        Pty pty;
        ASSERT_TRUE(pty.ok());
        std::ofstream(sc.Ini(), std::ios::app) << "[S1EQ]\nT1 = 100\nT2 = 2\nT4 = 5\n"
                                               << (c.serial ? "SECSMODE = 0x10\nSDEVICE = " + pty.path + "\n"
                                                            : std::string("SECSMODE = 0x12\n"));
        Program eq;
        ASSERT_TRUE(eq.Start(ConsoleProgram(),
                             {"+e", "-a", "-i", sc.Ini(), "-s", "S1EQ", "+m", "sim.sml", "+s", "sim.ssl"},
                             sc.Dir().string()));
        ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << Dump(eq);
        hsmskit::Peer tcp;
        secs1kit::Peer line{pty.master};
        if (!c.serial) {
            ASSERT_TRUE(tcp.Connect(sc.Port())) << Dump(eq);
            line.fd = tcp.fd;
        }
        // A serial port just opened drops what waits in its input: bid until the line answers.
        int answer = -1;
        for (int bid = 0; bid < 20 && answer != secs1kit::EOT; ++bid) {
            line.Put(secs1kit::ENQ);
            answer = line.Get(500);
        }
        ASSERT_EQ(answer, secs1kit::EOT) << Dump(eq);
        if (c.partial > 0) line.Put(secs1kit::Bytes(block.begin(), block.begin() + long(c.partial)));
        if (c.serial) {
            close(pty.master);
            close(pty.slave);
            pty.master = pty.slave = -1;
            const std::size_t at = eq.WaitFor("The communication library has stopped");
            ASSERT_NE(at, std::string::npos) << Dump(eq);
            EXPECT_TRUE(eq.Saw("the peer closed the line (" + pty.path + ")", 15000, at)) << Dump(eq);
            EXPECT_EQ(eq.Wait(15000), CONSOLE_EXIT_LIBRARY) << Dump(eq);
        } else {
            tcp.Close();
            ASSERT_TRUE(eq.Saw("the peer closed the line (127.0.0.1:")) << Dump(eq);
            hsmskit::Peer good;
            ASSERT_TRUE(good.Connect(sc.Port())) << Dump(eq);
            secs1kit::Peer g{good.fd};
            EXPECT_EQ(g.SendBlock(block), secs1kit::ACK) << Dump(eq);
            const secs1kit::Seen reply = g.TakeBlock();
            EXPECT_EQ(reply.function(), 2) << Dump(eq);
            EXPECT_EQ(reply.sys(), 0x11u) << Dump(eq);
        }
        EXPECT_EQ(eq.Output().find("T2 Timeout"), std::string::npos) << Dump(eq);
    }
}

// @FILE names from variables are held to the scenario's directory by their real path: a symbolic
// link (as the last component, or a linked folder on the way) that leads outside is refused, and every
// @FILE that yields nothing is shown with its name and the reason.
TEST(ConsoleFaults, AtFileFromVariableFollowsTheRealPath) {
    Scratch sc("fault_atfile");
    fs::create_directories(sc.Dir() / "scn");
    fs::create_directories(sc.Dir() / "outside");
    std::ofstream(sc.Path("outside/secret.txt")) << "TEXT = secret\n";
    std::ofstream(sc.Path("scn/inside.txt")) << "[A]\nTEXT = inside\n";
    fs::create_symlink("../outside/secret.txt", sc.Dir() / "scn" / "link.txt");
    fs::create_symlink("../outside", sc.Dir() / "scn" / "sub");
    fs::create_symlink("inside.txt", sc.Dir() / "scn" / "samedir.txt");
    const struct {
        const char* name;
        const char* line;  // expected line ("" : none)
    } cases[] = {
        {"inside.txt", ""},
        {"link.txt", "@FILE [link.txt] refused: it is a symbolic link"},
        {"samedir.txt", "@FILE [samedir.txt] refused: it is a symbolic link"},
        {"sub/secret.txt", "@FILE [sub/secret.txt] refused: its real path "},
        {"missing.txt", "@FILE [missing.txt] refused: it cannot be opened: No such file or directory"},
    };
    std::string ssl = "PROG MAIN\n";
    for (const auto& c : cases) ssl += std::string("  SET $1==") + c.name + "\n  SEND S1F13 \"@FILE=$1\"\n";
    ssl += "  SEND S1F13 \"@FILE=inside.txt,NOSEC\"\n";  // a written name: a section it lacks is said
    std::ofstream(sc.Path("scn/s.ssl")) << ssl << "  PRINT done\nEND\n";
    Program p;
    ASSERT_TRUE(p.Start(ConsoleProgram(),
                        {"+e", "-i", sc.Ini(), "+m", "sim.sml", "+s", "scn/s.ssl", "+r", "MAIN"},
                        sc.Dir().string()));
    ASSERT_TRUE(p.Saw(": done")) << Dump(p);
    const std::string out = p.Output();
    for (const auto& c : cases)
        if (*c.line) EXPECT_EQ(LinesWith(out, c.line).size(), 1u) << c.name << "\n" << out;
    EXPECT_TRUE(LinesWith(out, "@FILE [inside.txt] refused").empty()) << out;
    EXPECT_EQ(LinesWith(out, "@FILE [inside.txt]: no section [NOSEC] in the file").size(), 1u) << out;
    EXPECT_NE(out.find("leaves the scenario directory"), std::string::npos) << out;
}

// A scenario over a limit (10,000 lines; 1,048,576 bytes) is said at load with the line where it was
// cut, and a headless run of it ends with 5 although its program ran to its end.
TEST(ConsoleFaults, ScenarioOverALimitIsSaidAndFailsTheHeadlessRun) {
    const struct {
        const char* name;
        int lines;             // lines in the file
        std::size_t width;     // bytes of each filler line
        const char* expected;  // the load line
    } cases[] = {
        {"lines", 12000, 10, "is over the limit of 10000 lines: it is cut at line 10001 of its 12003 lines"},
        {"bytes", 400, 4000, "is over the limit of 1048576 bytes: it is cut at line 266 of its 403 lines"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc("fault_limit");
        {
            std::ofstream ssl(sc.Path("big.ssl"));
            ssl << "PROG MAIN\n  PRINT ran\nEND\n";
            const std::string filler = "//" + std::string(c.width - 2, 'x');
            for (int i = 0; i < c.lines; ++i) ssl << filler << "\n";
        }
        Program p;
        ASSERT_TRUE(p.Start(ConsoleProgram(),
                            {"-i", sc.Ini(), "+m", "sim.sml", "+s", "big.ssl", "+r", "MAIN"},
                            sc.Dir().string()));
        EXPECT_EQ(p.Wait(30000), CONSOLE_EXIT_SCRIPTERR) << Dump(p);
        EXPECT_EQ(LinesWith(p.Output(), c.expected).size(), 1u) << Dump(p);
        EXPECT_TRUE(p.Saw(": ran", 0)) << Dump(p);
    }
}

}  // namespace
