// The console program against an independent HSMS implementation: the secs4js peer of tests/interop
// (peer.mjs, steered through its standard streams) as a passive equipment, our pelkara-console as the
// active host with automatic connect and reply; scripted consoles (+r) as equipment and as host against
// the peer in the other role. Skips when node or tests/interop/node_modules is absent (fails instead
// under scripts/test.sh, which installs both).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../TestPeer.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

using testpeer::FindNode;
using testpeer::InteropDir;

// Starts the secs4js peer (tests/interop/peer.mjs) for device 1 on the scratch port: an active host,
// or a passive equipment.
bool StartPeer(Program& peer, const Scratch& sc, bool activeHost) {
    std::vector<std::string> args = {InteropDir() + "/peer.mjs", "--role", activeHost ? "active" : "passive"};
    if (activeHost) args.insert(args.end(), {"--equip", "0"});
    args.insert(args.end(), {"--port", std::to_string(sc.Port()), "--device", "1", "--t3", "5"});
    return peer.Start(FindNode(), args, InteropDir());
}

// Ends the peer: it closes its connection and exits.
void ClosePeer(Program& peer) {
    peer.Line("close");
    EXPECT_EQ(peer.Wait(10000), 0) << peer.Output();
}

TEST(ConsoleInterop, HostConsoleAgainstSecs4jsEquipment) {
    PELKARA_REQUIRE_PEER();

    Scratch sc("interop");
    Program peer, host;
    ASSERT_TRUE(StartPeer(peer, sc, false));
    ASSERT_TRUE(peer.Saw("ready\n", 10000)) << peer.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(),
                           {"+h", "-c", "-a", "-l", "-i", sc.Ini(), "+m", "sim.sml", "+s", "sim.ssl"},
                           sc.Dir().string()));
    ASSERT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected", 10000)) << host.Output() << peer.Output();
    ASSERT_TRUE(peer.Saw("ev selected\n")) << peer.Output();

    // Our S1F1, answered by the peer's S1F2 <L <A "PEER"> <A "0.4.7">>.
    host.Lines({"2", "1,1"});
    EXPECT_TRUE(host.Saw(": SEND    : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.0001 : S1F1\n"))
        << host.Output();
    EXPECT_TRUE(peer.Saw("msg S1F1 W 00000001")) << peer.Output();
    const std::size_t at = host.WaitFor(": RECEIVE : LEN:  15 DEV:0x0001   S1F2     XID:0x0000.0001 : ");
    ASSERT_NE(at, std::string::npos) << host.Output();
    EXPECT_TRUE(host.Saw("  L[2]\n    A[4]=\"PEER\"\n    A[5]=\"0.4.7\"\n", 5000, at)) << host.Output();

    // An edited S2F41 comes back as S2F42 with the same body.
    host.Lines({"2", "2,41", "RCMD", "PAUSE", "."});
    EXPECT_TRUE(host.Saw(": SEND    : LEN:  26 DEV:0x0001 W S2F41    XID:0x0000.0002 : S2F41\n"))
        << host.Output();
    EXPECT_TRUE(peer.Saw("msg S2F41 W 00000002 <L [2] <A [5] \"PAUSE\">")) << peer.Output();
    EXPECT_TRUE(host.Saw(": RECEIVE : LEN:  26 DEV:0x0001   S2F42    XID:0x0000.0002 : ")) << host.Output();

    // The peer's S1F1 is answered automatically with our S1F2 (an empty list on the host side).
    peer.Line("send t1 1 1 1 -");
    EXPECT_TRUE(peer.Saw("ok t1 ")) << peer.Output();
    EXPECT_TRUE(peer.Saw("reply=S1F2 body=0100\n")) << peer.Output();
    EXPECT_TRUE(host.Saw(": RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:")) << host.Output();
    EXPECT_TRUE(host.Saw(": SEND    : LEN:   2 DEV:0x0001   S1F2     XID:")) << host.Output();

    // Request 0: Separate on the line, then the stop line.
    host.Line("0");
    EXPECT_EQ(host.Wait(10000), 0) << host.Output();
    EXPECT_EQ(host.OutputLines().back(), "Pelkara SECS Simulator Stopped");
    EXPECT_TRUE(peer.Saw("rx 9 ffff ")) << peer.Output();
    ClosePeer(peer);
}

// A scripted equipment (+r) against a secs4js host: it answers the host's S2F41 with S2F42 and reports
// two S6F11 events, checking the host's S6F12 acknowledgements; the console's exit value is the verdict.
TEST(ConsoleInterop, ScriptedEquipmentAgainstSecs4jsHost) {
    PELKARA_REQUIRE_PEER();
    Scratch sc("interop_seq");
    std::ofstream(sc.Path("eq.ssl")) << "PROG EQUIP\n"
                                        "  RESV S2F41\n"
                                        "  WAIT 20000\n"
                                        "  RECV S2F41 $1=RCMD\n"
                                        "  IF !ER != 0 THEN EXIT 1\n"
                                        "  IF $1 == START THEN SEND S2F42 HCACK=0\n"
                                        "  IF !ER != 0 THEN EXIT 1\n"
                                        "  RELS S2F41\n"
                                        "  RESV S6F12\n"
                                        "  SET %1=100\n"
                                        "  WHILE %1 < 102 DO\n"
                                        "    SEND S6F11 DATAID=%1 CEID=%1\n"
                                        "    WAIT 10000\n"
                                        "    RECV S6F12 %2=ACKC6\n"
                                        "    IF !ER != 0 THEN EXIT 1\n"
                                        "    IF %2 != 0 THEN EXIT 1\n"
                                        "    SET %1=%1+1\n"
                                        "  ENDWHILE\n"
                                        "END\n";
    Program eq, peer;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-i", sc.Ini(), "+m", "sim.sml", "+s", "eq.ssl", "+r", "EQUIP"},
                         sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("Pelkara SECS Simulator Started")) << eq.Output();
    ASSERT_TRUE(StartPeer(peer, sc, true));
    ASSERT_TRUE(peer.Saw("ev selected\n", 10000)) << peer.Output() << eq.Output();
    peer.Line("answer a1 6 11 210100");  // S6F12 <B 0x00>
    ASSERT_TRUE(peer.Saw("ok a1\n")) << peer.Output();
    peer.Line("send t1 2 41 1 0102410553544152540100");  // S2F41 <L <A "START"> <L>>
    EXPECT_TRUE(peer.Saw(" reply=S2F42 body=01022101000100\n", 10000)) << peer.Output();
    EXPECT_EQ(eq.Wait(30000), 0) << eq.Output() << peer.Output();
    EXPECT_EQ(LinesWith(peer.Output(), "msg S6F11 W ").size(), 2u) << peer.Output();
    EXPECT_TRUE(peer.Saw("<U4 [1] 101>", 0)) << peer.Output();
    ClosePeer(peer);
}

// A scripted host (+r) against a secs4js equipment: S1F13, S1F1 and S2F41, every reply checked with
// RECV.
TEST(ConsoleInterop, ScriptedHostAgainstSecs4jsEquipment) {
    PELKARA_REQUIRE_PEER();
    Scratch sc("interop_sch");
    std::ofstream(sc.Path("host.ssl")) << "PROG HOST\n"
                                          "  RESV S1F14 S1F2 S2F42\n"
                                          "  SET %9=0\n"
                                          "  WHILE %9 < 100 DO\n"
                                          "    SEND S1F13\n"
                                          "    IF !ER == 0 THEN BREAK\n"
                                          "    SLEEP 100\n"
                                          "    SET %9=%9+1\n"
                                          "  ENDWHILE\n"
                                          "  WAIT 5000\n"
                                          "  RECV S1F14 %1=COMMACK $1=MDLN\n"
                                          "  IF !ER != 0 THEN EXIT 1\n"
                                          "  IF %1 != 0 THEN EXIT 1\n"
                                          "  IF $1 != PEER THEN EXIT 1\n"
                                          "  SEND S1F1\n"
                                          "  WAIT 5000\n"
                                          "  RECV S1F2 $2=MDLN $3=SOFTREV\n"
                                          "  IF !ER != 0 THEN EXIT 1\n"
                                          "  IF $3 != 0.4.7 THEN EXIT 1\n"
                                          "  SEND S2F41 RCMD=START\n"
                                          "  WAIT 5000\n"
                                          "  RECV S2F42 %2=HCACK\n"
                                          "  IF !ER != 0 THEN EXIT 1\n"
                                          "  PRINT \"checked \"$2\" \"$3\" \"%2\n"
                                          "END\n";
    Program peer, host;
    ASSERT_TRUE(StartPeer(peer, sc, false));
    ASSERT_TRUE(peer.Saw("ready\n", 10000)) << peer.Output();
    peer.Line("answer a1 2 41 01022101000100");  // S2F42 <L <B 0x00> <L>>
    ASSERT_TRUE(peer.Saw("ok a1\n")) << peer.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(),
                           {"+h", "-c", "-i", sc.Ini(), "+m", "sim.sml", "+s", "host.ssl", "+r", "HOST"},
                           sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << host.Output() << peer.Output();
    EXPECT_TRUE(host.Saw(": checked PEER 0.4.7 0\n", 0)) << host.Output();
    for (const char* m : {"msg S1F13 W ", "msg S1F1 W ", "msg S2F41 W "})
        EXPECT_TRUE(peer.Saw(m, 0)) << m << "\n" << peer.Output();
    ClosePeer(peer);
}

}  // namespace
