// The console program against an independent HSMS implementation: the secs4js peer of tests/interop
// (peer.mjs, steered through its standard streams) as a passive equipment, our pelkara-console as the
// active host with automatic connect and reply. Skips when node or tests/interop/node_modules is absent
// (fails instead under scripts/test.sh, which installs both).
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "../TestPeer.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

using testpeer::FindNode;
using testpeer::InteropDir;

TEST(ConsoleInterop, HostConsoleAgainstSecs4jsEquipment) {
    PELKARA_REQUIRE_PEER_OR_SKIP();
    const std::string node = FindNode();

    Scratch sc("interop");
    Program peer, host;
    ASSERT_TRUE(peer.Start(node,
                           {InteropDir() + "/peer.mjs", "--role", "passive", "--port",
                            std::to_string(sc.Port()), "--device", "1", "--t3", "5"},
                           InteropDir()));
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
    peer.Line("close");
    EXPECT_EQ(peer.Wait(10000), 0) << peer.Output();
}

}  // namespace
