// The packet capture of a whole conversation: the example equipment and host scenarios run against
// each other with PCAPFILE set in both sections, and tshark, with its HSMS dissector, decodes both
// files: nothing malformed, no TCP analysis note, every stream and function of the example present in
// order, and the two files hold the same messages (one side's sends are the other's receipts). The
// equipment also lists its messages as SML text (TRCTSML), and zqstool capture prints the
// conversation it recorded. Then zqstool replay turns the recording into a scenario that plays the
// host: against a fresh example equipment it passes and reproduces the same messages with the same
// bodies (the two equipment captures compared); against an equipment that does not send what was
// recorded it ends with EXIT 3 and says which message it missed.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "../TestFiles.h"
#include "../TestTshark.h"
#include "ZQSCaptureRead.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

// The HSMS messages of a capture, one line each: session type, stream, function, W-bit, system bytes.
std::string Messages(const std::string& file, int port) {
    return Tshark({"-r", file, "-d", "tcp.port==" + std::to_string(port) + ",hsms", "-Y", "hsms", "-T",
                   "fields", "-e", "hsms.header.stype", "-e", "hsms.header.stream", "-e",
                   "hsms.header.function", "-e", "hsms.header.wbit", "-e", "hsms.header.system"});
}

// The "S<s>F<f>" names of the data messages in the lines of Messages().
std::string StreamFunctions(const std::string& messages) {
    std::string out;
    for (const std::string& l : TsharkLines(messages)) {
        if (l.rfind("0\t", 0) != 0) continue;
        const std::size_t a = l.find('\t', 2);
        out += "S" + l.substr(2, a - 2) + "F" + l.substr(a + 1, l.find('\t', a + 1) - a - 1) + " ";
    }
    return out;
}

// The data messages of a capture: S/F code with W-bit, and body.
std::vector<std::pair<int, std::vector<std::uint8_t>>> DataMessages(const std::string& file) {
    std::vector<CapturedMessage> msgs;
    CaptureReadStats stats;
    std::string error;
    EXPECT_EQ(CaptureRead(file, msgs, stats, error), 0) << file << ": " << error;
    std::vector<std::pair<int, std::vector<std::uint8_t>>> out;
    for (const CapturedMessage& m : msgs)
        if (m.header.stype == 0) out.emplace_back(MssgSFCode(m.header), m.body);
    return out;
}

// Runs zqstool in the scratch folder; its exit status, its output in *out.
int Tool(const Scratch& sc, const std::vector<std::string>& args, std::string* out) {
    Program tool;
    if (!tool.Start(std::string(PELKARA_BINARY_DIR) + "/console/zqstool", args, sc.Dir().string())) return -1;
    const int rc = tool.Wait(30000);
    *out = tool.Output();
    return rc;
}

}  // namespace

TEST(ConsoleCapture, ExampleConversationDecodedPrintedAndReplayed) {
    Scratch sc("capture_example");
    std::string ini = ReadFile(sc.Ini());
    ini.replace(ini.find("[HOST]\n"), 7, "[HOST]\nPCAPFILE = host.pcap\n");
    ini.replace(ini.find("[EQUIP]\n"), 8, "[EQUIP]\nPCAPFILE = equip.pcap\nTRCTSML = 1\n");
    std::ofstream(sc.Ini()) << ini;
    fs::copy_file(std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.ssl", sc.Dir() / "ex.ssl");
    const std::vector<std::string> common{"-i", sc.Ini(), "+m", "sim.sml", "+s", "ex.ssl"};
    std::vector<std::string> ea{"+e", "-l", "+r", "EQUIPMENT"}, ha{"+h", "-c", "+r", "HOST"};
    ea.insert(ea.end(), common.begin(), common.end());
    ha.insert(ha.end(), common.begin(), common.end());
    Program eq, host;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), ea, sc.Dir().string()));
    ASSERT_TRUE(eq.Saw("start program [EQUIPMENT]")) << eq.Output();
    ASSERT_TRUE(host.Start(ConsoleProgram(), ha, sc.Dir().string()));
    EXPECT_EQ(host.Wait(30000), 0) << host.Output();
    EXPECT_EQ(eq.Wait(30000), 0) << eq.Output();
    // TRCTSML: the equipment lists the messages as SML text.
    EXPECT_NE(eq.Output().find("\n  <L [2]\n    <A [5] \"START\">\n    <L [1]\n"), std::string::npos)
        << eq.Output();

    for (const char* f : {"host.pcap", "equip.pcap"}) {
        SCOPED_TRACE(f);
        EXPECT_EQ(TsharkProblems(sc.Path(f), sc.Port()), "");
        EXPECT_EQ(StreamFunctions(Messages(sc.Path(f), sc.Port())),
                  "S1F13 S1F14 S1F1 S1F2 S2F41 S2F42 S6F11 S6F12 S6F11 S6F12 S6F11 S6F12 ");
    }
    // Both ends saw the same conversation up to the first Separate.req; what a side sends after it
    // may not reach the other, which closes on the first.
    auto untilSeparate = [](const std::string& m) {
        const std::size_t at = m.find("\n9\t");
        return at == std::string::npos ? m : m.substr(0, m.find('\n', at + 1) + 1);
    };
    const std::string h = untilSeparate(Messages(sc.Path("host.pcap"), sc.Port()));
    EXPECT_EQ(h.rfind("1\t", 0), 0u) << "the conversation begins with Select.req:\n" << h;
    EXPECT_EQ(h, untilSeparate(Messages(sc.Path("equip.pcap"), sc.Port())));

    // zqstool capture: the event reports as timed SML, named from the definitions.
    std::string text;
    EXPECT_EQ(Tool(sc, {"capture", "equip.pcap", "--defs", "sim.sml", "--sf", "S6F11", "--nocontrol"}, &text),
              0)
        << text;
    const std::vector<std::string> lines = TsharkLines(text);
    ASSERT_EQ(lines.size(), 3u * 15) << text;
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string ceid = std::to_string(100 + i);
        // The equipment sends from the port it listens on.
        EXPECT_NE(lines[15 * i].find(" 127.0.0.1:" + std::to_string(sc.Port()) + " > 127.0.0.1:"),
                  std::string::npos)
            << lines[15 * i];
        EXPECT_NE(lines[15 * i].find("  DEV 1  SB 0x0000000" + std::to_string(i + 1) + "  S6F11 W  S6F11"),
                  std::string::npos)
            << lines[15 * i];
        EXPECT_EQ(lines[15 * i + 1], "S6F11 W");
        EXPECT_EQ(lines[15 * i + 3], "  <U4 [1] " + ceid + ">");
        EXPECT_EQ(lines[15 * i + 4], "  <U4 [1] " + ceid + ">");
        EXPECT_EQ(lines[15 * i + 14], ".");
    }

    // Replay of the host's side against a fresh equipment: the same messages with the same bodies.
    ASSERT_EQ(Tool(sc, {"replay", "equip.pcap", "--play", "host", "--strict"}, &text), 0) << text;
    std::ofstream(sc.Path("replay.ssl")) << text;
    ini = ReadFile(sc.Ini());
    ini.replace(ini.find("equip.pcap"), 10, "again.pcap");
    std::ofstream(sc.Ini()) << ini;
    std::vector<std::string> ra{"+h",     "-c", "+r",      "REPLAY", "-i",
                                sc.Ini(), "+m", "sim.sml", "+s",     "replay.ssl"};
    {
        Program eq2, replay;
        ASSERT_TRUE(eq2.Start(ConsoleProgram(), ea, sc.Dir().string()));
        ASSERT_TRUE(eq2.Saw("start program [EQUIPMENT]")) << eq2.Output();
        ASSERT_TRUE(replay.Start(ConsoleProgram(), ra, sc.Dir().string()));
        EXPECT_EQ(replay.Wait(30000), 0) << replay.Output();
        EXPECT_TRUE(replay.Saw("replay: 12 messages as recorded", 0)) << replay.Output();
        EXPECT_EQ(eq2.Wait(30000), 0) << eq2.Output();
    }
    const auto recorded = DataMessages(sc.Path("equip.pcap"));
    EXPECT_EQ(recorded.size(), 12u);
    EXPECT_TRUE(DataMessages(sc.Path("again.pcap")) == recorded);

    // Against an equipment without the example's program nobody sends the events: the verdict says so.
    ASSERT_EQ(Tool(sc, {"replay", "equip.pcap", "--play", "host", "--wait", "300", "--speed", "0"}, &text),
              0);
    std::ofstream(sc.Path("replay.ssl")) << text;
    Program plain, replay;
    ASSERT_TRUE(plain.Start(ConsoleProgram(), {"+e", "-a", "-i", sc.Ini(), "+m", "sim.sml", "+s", "sim.ssl"},
                            sc.Dir().string()));
    ASSERT_TRUE(plain.Saw("Pelkara SECS Simulator Started")) << plain.Output();
    ASSERT_TRUE(replay.Start(ConsoleProgram(), ra, sc.Dir().string()));
    EXPECT_EQ(replay.Wait(30000), 3) << replay.Output();  // EXIT 3: nothing came in time
    EXPECT_TRUE(replay.Saw("replay: message 7 (S6F11): nothing from the equipment within 300 ms", 0))
        << replay.Output();
}
