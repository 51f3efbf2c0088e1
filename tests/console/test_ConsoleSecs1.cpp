// Two console programs on a SECS-I link, end to end: over a pair of linked pseudo-terminals (a null-
// modem cable between two serial ports) and over TCP, with either side the master. The host's S1F1 is
// answered automatically with the equipment's S1F2 (single blocks both ways); the equipment's long
// terminal text goes as a multi-block message; the status request shows the open line, the statistics
// count the exchange; the SECS-I request menu has no HSMS lines.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "../TestPty.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

const std::string kStarted = "Pelkara SECS Simulator Started [Ver.23.063(64bit) DATE:231101] .. [";
const std::string kStopped = "Pelkara SECS Simulator Stopped";
const std::string kText(300, 'x');  // 300 characters: two blocks

std::string Dump(Program& p, const char* who) {
    return std::string("---- ") + who + " output ----\n" + p.Output();
}

// Adds the SECS-I sections S1EQ and S1HOST and a long message of the equipment to the scratch files.
void AddSecs1(const Scratch& sc, const std::string& eqKeys, const std::string& hostKeys) {
    std::ofstream ini(sc.Ini(), std::ios::app);
    ini << "[S1EQ]\n"
        << eqKeys << "T1 = 100\nT2 = 2\nT4 = 5\n[S1HOST]\n"
        << hostKeys << "T1 = 100\nT2 = 2\nT4 = 5\n";
    std::ofstream sml(sc.Path("sim.sml"), std::ios::app);
    sml << "\nS10F5 E\n<L[1]\n  <A[0..600] TEXT \"" << kText << "\">\n>\n";
}

std::vector<std::string> Args(const Scratch& sc, const std::string& side, const std::string& section) {
    return {side, "-a", "-i", sc.Ini(), "-s", section, "+m", "sim.sml", "+s", "sim.ssl"};
}

}  // namespace

TEST(ConsoleSecs1, TwoConsolesExchangeSingleAndMultiBlockMessages) {
    struct Case {
        const char* name;
        bool serial;
        const char* eqMode;    // SECSMODE of the equipment
        const char* hostMode;  // SECSMODE of the host
    } cases[] = {
        {"serial, equipment master", true, "0x30", "0x00"},
        {"serial, host master", true, "0x10", "0x20"},
        {"TCP, equipment passive master", false, "0x32", "0x42"},
        {"TCP, host passive master", false, "0x52", "0x22"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc("secs1");
        PtyLink link;
        ASSERT_TRUE(link.ok());
        const std::string eqLine = c.serial ? "SDEVICE = " + link.a.path + "\n" : "";
        const std::string hostLine = c.serial ? "SDEVICE = " + link.b.path + "\n" : "";
        AddSecs1(sc, "SECSMODE = " + std::string(c.eqMode) + "\n" + eqLine,
                 "SECSMODE = " + std::string(c.hostMode) + "\n" + hostLine);
        // The passive side of a TCP line starts first, so that the active side's first connect finds it.
        Program eq, host;
        const bool hostFirst = !c.serial && std::string(c.eqMode) == "0x52";
        for (int i = 0; i < 2; ++i) {
            if ((i == 0) != hostFirst) {
                ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, "+e", "S1EQ"), sc.Dir().string()));
                ASSERT_TRUE(eq.Saw(kStarted)) << Dump(eq, "equipment");
            } else {
                ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, "+h", "S1HOST"), sc.Dir().string()));
                ASSERT_TRUE(host.Saw(kStarted)) << Dump(host, "host");
            }
        }

        // The request menu of a SECS-I link has no HSMS lines; the status is the open line.
        host.Lines({"", "20"});
        ASSERT_TRUE(host.Saw("Current status=3\n")) << Dump(host, "host");
        EXPECT_TRUE(
            host.Saw("Req 0:Exit        1:Reply       2:Send        3:Auto Reply  4:Comm. Test\n"
                     "   10:MsgDir"));

        // Single blocks both ways: S1F1 W and the automatic S1F2. A passive TCP side takes the
        // connection when it comes; the host repeats its request until it goes out.
        std::size_t sent = std::string::npos;
        for (int i = 0; i < 20 && sent == std::string::npos; ++i) {
            const std::size_t mark = host.Size();
            host.Lines({"2", "1,1"});
            sent = host.WaitFor(": SEND    : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000.", 3000, mark);
            if (sent != std::string::npos && host.Saw("SECS Message send error", 300, mark))
                sent = std::string::npos;
        }
        ASSERT_NE(sent, std::string::npos) << Dump(host, "host");
        EXPECT_TRUE(eq.Saw(": RECEIVE : LEN:   0 DEV:0x0001 W S1F1     XID:0x0000."))
            << Dump(eq, "equipment");
        EXPECT_TRUE(eq.Saw(": SEND    : LEN:  21 DEV:0x0001   S1F2     XID:0x0000."))
            << Dump(eq, "equipment");
        EXPECT_TRUE(host.Saw(": RECEIVE : LEN:  21 DEV:0x0001   S1F2     XID:0x0000.", 5000, sent))
            << Dump(host, "host");

        // A multi-block message from the equipment arrives whole.
        eq.Lines({"2", "10,5", "."});  // "." ends the item editing
        EXPECT_TRUE(eq.Saw(": SEND    : LEN: 305 DEV:0x0001   S10F5    XID:0x0000."))
            << Dump(eq, "equipment");
        EXPECT_TRUE(host.Saw(": RECEIVE : LEN: 305 DEV:0x0001   S10F5    XID:0x0000.")) << Dump(host, "host");
        EXPECT_EQ(LinesWith(host.Output() + eq.Output(), "SECS Message send error").size(), 0u)
            << Dump(host, "host") << Dump(eq, "equipment");

        // Statistics: the S1F1 sent and answered.
        const std::size_t from = host.Size();
        host.Lines({"26", "20"});
        ASSERT_TRUE(host.Saw("Current status=", 5000, from));
        EXPECT_TRUE(std::regex_search(host.Output().substr(from),
                                      std::regex(R"(\n    1   1:       1:       (1:    0|0:    1)    0:)")))
            << Dump(host, "host");

        host.Line("0");
        EXPECT_EQ(host.Wait(10000), 0) << Dump(host, "host");
        EXPECT_EQ(host.OutputLines().back(), kStopped);
        eq.Line("0");
        EXPECT_EQ(eq.Wait(10000), 0) << Dump(eq, "equipment");
    }
}
