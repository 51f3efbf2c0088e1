// The GEM host of the example (examples/gem, section GEMHOST) as a user runs it: both sides headless
// with the commands of docs/gem.md, the host program HOST through the full cycle against the example
// tool; and a host whose model the tool refuses, which fails its run with the refused step named.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>

#include "../TestFiles.h"
#include "../TestPeer.h"
#include "ZQMModel.h"
#include "ZQSConsole.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;
using testpeer::FindNode;
using testpeer::InteropDir;

TEST(ConsoleGemHost, ExampleHostRunsTheFullCycle) {
    Scratch sc("gem_hostcycle");
    CopyGemExample(sc);
    Program eq, host;
    ASSERT_TRUE(StartGemTool(eq, sc)) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), {"+h", "-i", "gem.ini", "-s", "GEMHOST", "+r", "HOST"},
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << host.Output() << eq.Output();
    // Each setup step by name, after its reply's line; the reports decoded by name.
    for (const char* line : {
             "S1F14 COMMACK 0 accepted (establish communications)\n",
             "S1F18 ONLACK 0 accepted (on-line)\n",
             "S2F34 DRACK 0 accepted (define reports 1, 2, 3, 4)\n",
             "S2F36 LRACK 0 accepted (link events 10, 11, 12, 20, 21, 22, 31, 32)\n",
             "S2F38 ERACK 0 accepted (enable events 10, 11, 12, 20, 21, 22, 31, 32)\n",
             "S5F4 ACKC5 0 accepted (enable alarm 1 OverTemperature)\n",
             "GEM host: the equipment is set up",
             "CE 20 ProcessStarted: RPT 2 [RecipeName=ETCH-7]\n",
             "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=",
             "S2F42 HCACK 2 cannot perform now (remote command START)\n",
             "ALARM 1 OverTemperature SET (ALCD 0x84): Chamber over temperature\n",
             "ALARM 1 OverTemperature CLEARED (ALCD 0x04): Chamber over temperature\n",
             "CE 32 OverTemperatureCleared: RPT 3 [ChamberTemperature=",
             "S2F16 EAC 3 at least one constant out of range (set constants TemperatureSetpoint=999)\n",
             "S1F16 OFLACK 0 acknowledged (off-line)\n",
             "GEM host cycle complete\n",
         })
        EXPECT_TRUE(host.Saw(line, 0)) << line << "\n" << host.Output();
    const std::string out = host.Output();
    const std::size_t reply = out.find("RECEIVE : LEN:   3 DEV:0x0000   S2F36");
    ASSERT_NE(reply, std::string::npos) << out;
    EXPECT_EQ(out.find("GEM host: S2F36 LRACK 0"), out.find('\n', reply) + 1) << out;
    EXPECT_TRUE(eq.Saw("GEM control state: ON-LINE REMOTE -> HOST OFF-LINE\n", 0)) << eq.Output();
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), CONSOLE_EXIT_ABORTED) << eq.Output();
}

// The same host program against a GEM equipment written on an independent library
// (tests/interop/gem_equip.mjs on secs4js, the example tool's ids): the whole cycle its model allows.
TEST(ConsoleGemHost, ExampleHostAgainstSecs4jsGemEquipment) {
    PELKARA_REQUIRE_PEER();
    Scratch sc("gem_hostjs");
    CopyGemExample(sc);
    Program eq, host;
    ASSERT_TRUE(eq.Start(
        FindNode(), {InteropDir() + "/gem_equip.mjs", "--port", std::to_string(sc.Port()), "--device", "0"},
        InteropDir()));
    ASSERT_TRUE(eq.Saw("ready\n", 10000)) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), {"+h", "-i", "gem.ini", "-s", "GEMHOST", "+r", "HOST"},
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << host.Output() << eq.Output();
    for (const char* line : {
             "GEM host: the equipment is set up",
             "CE 20 ProcessStarted: RPT 2 [RecipeName=ETCH-7]\n",
             "CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=",
             "ALARM 1 OverTemperature SET (ALCD 0x84): Chamber over temperature\n",
             "ALARM 1 OverTemperature CLEARED (ALCD 0x04): Chamber over temperature\n",
             "GEM host cycle complete\n",
         })
        EXPECT_TRUE(host.Saw(line, 0)) << line << "\n" << host.Output();
    EXPECT_TRUE(eq.Saw("rx S1F15\n", 0)) << eq.Output();
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), 0) << eq.Output();
}

// The host expects an alarm the tool does not have: S5F3 is refused, the setup stops there and the
// program that waits for the setup fails the run.
TEST(ConsoleGemHost, RefusedSetupFailsTheHeadlessRun) {
    Scratch sc("gem_hostrefused");
    CopyGemExample(sc);
    std::ofstream(sc.Path("host.gem")) << ReadFile(sc.Path("model.gem")) << "ALARM 9 Leak category=2\n";
    std::string ini = ReadFile(sc.Path("gem.ini"));
    const std::string hostModel = "GEMMODEL    = model.gem     ; what the host expects";
    ASSERT_NE(ini.find(hostModel), std::string::npos);
    ini.replace(ini.find(hostModel), hostModel.size(), "GEMMODEL = host.gem ;");
    std::ofstream(sc.Path("gem.ini")) << ini;
    Program eq, host;
    ASSERT_TRUE(StartGemTool(eq, sc)) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), {"+h", "-i", "gem.ini", "-s", "GEMHOST", "+r", "HOST"},
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), CONSOLE_EXIT_FAILED) << host.Output();
    EXPECT_TRUE(host.Saw("GEM host: S5F4 ACKC5 1 error, not accepted (enable alarm 9 Leak)\n", 0))
        << host.Output();
    EXPECT_TRUE(host.Saw("GEM host: the setup stops at S5F3\n", 0)) << host.Output();
    EXPECT_TRUE(host.Saw("GEMSETUP the setup ended with 1 .. failed", 0)) << host.Output();
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), CONSOLE_EXIT_ABORTED) << eq.Output();
}

// The host's console requests: its state, and the equipment's model learnt into a file that the
// loader takes without findings.
TEST(ConsoleGemHost, RequestsShowTheHostAndLearnTheModel) {
    Scratch sc("gem_hostlearn");
    CopyGemExample(sc);
    Program eq, host;
    ASSERT_TRUE(StartGemTool(eq, sc)) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), {"+h", "-i", "gem.ini", "-s", "GEMHOST"}, sc.Dir().string()));
    ASSERT_TRUE(host.Saw("GEM host: the equipment is set up")) << host.Output();
    host.Line("44");
    EXPECT_TRUE(host.Saw("link up, COMMUNICATING, control ON-LINE REMOTE, setup done\n")) << host.Output();
    EXPECT_TRUE(host.Saw("  RPT 1 [ProcessState, ProcessTime] -> ProcessCompleted\n")) << host.Output();
    host.Lines({"45", "learnt.gem"});
    ASSERT_TRUE(host.Saw("Written learnt.gem: 6 SV, 2 DV, 3 EC, 8 CE")) << host.Output();
    GemModel m;
    std::vector<GemNote> notes;
    ASSERT_EQ(GemModelLoadFile(sc.Path("learnt.gem"), m, notes), 0);
    EXPECT_TRUE(notes.empty()) << GemNoteText(notes[0]);
    EXPECT_GE(m.VarNamed("TemperatureSetpoint"), 0);
    host.Line("0");
    EXPECT_EQ(host.Wait(15000), 0) << host.Output();
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), CONSOLE_EXIT_ABORTED) << eq.Output();
}

}  // namespace
