// The GEM example (examples/gem) as a user runs it: the process tool headless with the exact command
// of its documentation, driven by a GEM host on an independent library (tests/interop/gem_host.mjs on
// secs4js) through the whole cycle with every E30 code checked; the example's own HOST program against
// it; and the GEM statements in a simulation without a model.
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <string>
#include <vector>

#include "../TestFiles.h"
#include "../TestPeer.h"
#include "ZQSConsole.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;
using testpeer::FindNode;
using testpeer::InteropDir;

TEST(ConsoleGem, ExampleToolAgainstSecs4jsGemHost) {
    PELKARA_REQUIRE_PEER();
    Scratch sc("gem_interop");
    CopyGemExample(sc);
    Program eq, host;
    ASSERT_TRUE(StartGemTool(eq, sc)) << eq.Output();
    EXPECT_TRUE(eq.Saw("GEM model: 6 SV, 2 DV, 3 EC, 8 CE, 1 alarms, 5 remote commands from ", 0))
        << eq.Output();
    ASSERT_TRUE(host.Start(
        FindNode(), {InteropDir() + "/gem_host.mjs", "--port", std::to_string(sc.Port()), "--device", "0"},
        InteropDir()));
    EXPECT_EQ(host.Wait(60000), 0) << host.Output() << eq.Output();
    EXPECT_TRUE(host.Saw("done\n", 0)) << host.Output();
    // The display names the events, reports and values after the message lines.
    EXPECT_TRUE(eq.Saw("CE 20 ProcessStarted: RPT 2 [RecipeName=ETCH-7]\n", 0)) << eq.Output();
    EXPECT_TRUE(eq.Saw("CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=", 0)) << eq.Output();
    EXPECT_TRUE(eq.Saw("ALARM 1 OverTemperature SET (ALCD 0x84): Chamber over temperature\n", 0))
        << eq.Output();
    EXPECT_TRUE(eq.Saw("ALARM 1 OverTemperature CLEARED (ALCD 0x04): Chamber over temperature\n", 0))
        << eq.Output();
    EXPECT_TRUE(eq.Saw("GEM control state: ON-LINE REMOTE -> HOST OFF-LINE\n", 0)) << eq.Output();
    // The tool runs until it is stopped; a stop ends its GEMSERVE at once.
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), CONSOLE_EXIT_ABORTED) << eq.Output();
}

TEST(ConsoleGem, ExampleHostProgramAgainstTheTool) {
    Scratch sc("gem_host");
    CopyGemExample(sc);
    Program eq, host;
    ASSERT_TRUE(StartGemTool(eq, sc)) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), {"+h", "-c", "-i", "gem.ini", "-s", "GEMHOST", "+r", "HOST"},
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << host.Output() << eq.Output();
    EXPECT_TRUE(eq.Saw("CE 21 ProcessCompleted: RPT 1 [ProcessState=0, ProcessTime=", 0)) << eq.Output();
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(10000), CONSOLE_EXIT_ABORTED) << eq.Output();
}

// A primary that a scenario program reserved and took is the program's: the model never answers it,
// while it goes on answering the rest.
TEST(ConsoleGem, ReservedPrimaryIsTheProgramsNotTheModels) {
    PELKARA_REQUIRE_PEER();
    Scratch sc("gem_hold");
    CopyGemExample(sc);
    std::ofstream(sc.Path("gem.sml"), std::ios::app) << "S1F4 E\n<L[0..N] SVS\n  <A[0..40] SV \"HELD\">\n>\n";
    std::ofstream(sc.Path("hold.ssl")) << "PROG HOLD\n"
                                          "  RESV S1F3\n"
                                          "  WAIT 20000\n"
                                          "  IF !ER != 0 THEN EXIT 1\n"
                                          "  SEND S1F4\n"
                                          "END\n";
    Program eq, peer;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-a", "-i", "gem.ini", "-s", "GEMEQUIP", "+s", "hold.ssl", "+r", "HOLD"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("start program [HOLD]", 10000)) << eq.Output();
    ASSERT_TRUE(peer.Start(FindNode(),
                           {InteropDir() + "/peer.mjs", "--role", "active", "--equip", "0", "--port",
                            std::to_string(sc.Port()), "--device", "0", "--t3", "5"},
                           InteropDir()));
    ASSERT_TRUE(peer.Saw("ev selected\n", 10000)) << peer.Output() << eq.Output();
    peer.Line("send t1 1 13 1 0100");
    EXPECT_TRUE(
        peer.Saw("reply=S1F14 body=010221010001024108"
                 "50524f43544f4f4c4103312e30\n"))
        << peer.Output();
    peer.Line("send t2 1 17 1 -");
    EXPECT_TRUE(peer.Saw("reply=S1F18 body=210100\n")) << peer.Output();
    peer.Line("send t3 1 3 1 0100");
    EXPECT_TRUE(peer.Saw("reply=S1F4 body=0101410448454c44\n")) << peer.Output() << eq.Output();
    EXPECT_EQ(eq.Wait(15000), 0) << eq.Output();
    peer.Line("close");
    EXPECT_EQ(peer.Wait(10000), 0) << peer.Output();
}

// The operator's GEM requests: state, variables, a control switch; the menu lists them with a model.
TEST(ConsoleGem, OperatorRequests) {
    Scratch sc("gem_requests");
    CopyGemExample(sc);
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), {"+e", "-i", "gem.ini", "-s", "GEMEQUIP"}, sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("GEM model: ", 10000)) << eq.Output();
    eq.Lines({"", "40", "41", "42", "offline", "42", "sideways", "40", "0"});
    EXPECT_EQ(eq.Wait(15000), 0) << eq.Output();
    for (const char* want : {
             "   40:GEM State  41:GEM Vars   42:GEM Switch 43:GEM Text   44:\n",
             "  communication WAIT CRA, control HOST OFF-LINE, link down\n",
             "  SV 10     ChamberTemperature               F4  = 25 degC\n",
             "  EC 100    TemperatureSetpoint              F4  = 150 degC (20..400)\n",
             "GEM control state: HOST OFF-LINE -> EQUIPMENT OFF-LINE\n",
             "Unknown GEM switch 'sideways': OFFLINE, ONLINE, LOCAL, REMOTE, ENABLE or DISABLE\n",
             "  communication WAIT CRA, control EQUIPMENT OFF-LINE, link down\n",
         })
        EXPECT_TRUE(eq.Saw(want, 0)) << want << eq.Output();
}

// Without GEMMODEL the GEM statements say so, set !ER and the run goes on; nothing else changes.
TEST(ConsoleGem, StatementsWithoutAModel) {
    Scratch sc("gem_none");
    std::ofstream(sc.Path("none.ssl")) << "PROG MAIN\n"
                                          "  GEMEVENT ProcessStarted\n"
                                          "  IF !ER != 1 THEN EXIT 1\n"
                                          "  GEMGET %1 ProcessState\n"
                                          "  IF !ER != 1 THEN EXIT 1\n"
                                          "END\n";
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-i", sc.Ini(), "+m", "sim.sml", "+s", "none.ssl", "+r", "MAIN"},
                         sc.Dir().string()));
    EXPECT_EQ(eq.Wait(15000), 0) << eq.Output();
    EXPECT_TRUE(eq.Saw("GEMEVENT .. no GEM model is loaded (GEMMODEL of the .ini section)", 0))
        << eq.Output();
    EXPECT_EQ(eq.Output().find("GEM model:"), std::string::npos) << eq.Output();
}

// A model file that cannot be read stops the start with a line that names it.
TEST(ConsoleGem, MissingModelFailsTheStart) {
    Scratch sc("gem_missing");
    CopyGemExample(sc);
    fs::remove(sc.Path("model.gem"));
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), {"+e", "-a", "-i", "gem.ini", "-s", "GEMEQUIP", "+r", "EQUIPMENT"},
                         sc.Dir().string()));
    EXPECT_NE(eq.Wait(15000), 0) << eq.Output();
    EXPECT_TRUE(eq.Saw("ERROR : GEM model load error (-2)\n", 0)) << eq.Output();
    EXPECT_TRUE(eq.Saw("The GEM model (GEMMODEL=model.gem) tried: ", 0)) << eq.Output();
}

}  // namespace
