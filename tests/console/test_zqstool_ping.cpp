// zqstool ping as a program: against a console equipment (select, Linktest, separate: exit 0 with the
// round trip), against a port where nothing listens, and against scripted raw-socket peers that
// answer the Select.req otherwise (a refusing status, a Reject.req, silence, a closed connection),
// with and without --alive.
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

std::string Tool() {
    return std::string(PELKARA_BINARY_DIR) + "/console/zqstool";
}

// Runs zqstool ping with the arguments; its exit status and its output (standard error joined).
int Ping(const std::vector<std::string>& args, std::string& out) {
    Program p;
    std::vector<std::string> a = {"ping"};
    a.insert(a.end(), args.begin(), args.end());
    if (!p.Start(Tool(), a, "")) return -1;
    const int rc = p.Wait(30000);
    out = p.Output();
    return rc;
}

// True once the kernel lists `port` as a listening TCP port (the console listens just after its
// start line).
bool Listening(int port, int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    char want[16];
    std::snprintf(want, sizeof want, ":%04X ", port);
    for (;;) {
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            std::ifstream f(table);
            for (std::string line; std::getline(f, line);)
                if (line.find(want) != std::string::npos && line.find(" 0A ") != std::string::npos)
                    return true;
        }
        if (std::chrono::steady_clock::now() >= until) return false;
        poll(nullptr, 0, 20);  // the kernel table has no change notification
    }
}

// A scripted peer: accepts one connection, reads the Select.req and answers with `reply` (14 bytes
// with the request's system bytes copied in; empty: no answer), then waits for the client to go or
// closes at once (`closeAfter`).
class ScriptedPeer {
  public:
    ScriptedPeer(std::vector<std::uint8_t> reply, bool closeAfter)
        : listener_(FreePort()), reply_(std::move(reply)), close_(closeAfter) {
        port_ = 0;
        sockaddr_in a{};
        socklen_t len = sizeof a;
        if (getsockname(listener_.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~ScriptedPeer() { thread_.join(); }
    int Port() const { return port_; }
    std::uint8_t LastSType() const { return lastSType_; }

  private:
    void Run() {
        const int fd = listener_.Accept(15000);
        if (fd < 0) return;
        std::uint8_t in[14];
        if (ReadFull(fd, in, sizeof in) && !reply_.empty() && !close_) {
            std::memcpy(reply_.data() + 10, in + 10, 4);  // the Select.req's system bytes
            (void)!write(fd, reply_.data(), reply_.size());
        }
        if (!close_) {
            while (ReadFull(fd, in, sizeof in)) lastSType_ = in[9];  // until the client closes
        }
        close(fd);
    }
    static bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
        pollfd pf{fd, POLLIN, 0};
        while (n > 0) {
            if (poll(&pf, 1, 15000) != 1) return false;
            const ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }

    Listener listener_;
    int port_ = 0;
    std::vector<std::uint8_t> reply_;
    bool close_;
    std::uint8_t lastSType_ = 0;
    std::thread thread_;
};

// A header-only HSMS control message: session id 0xFFFF, byte 2, byte 3 (status or reason), S-type.
std::vector<std::uint8_t> Control(std::uint8_t b2, std::uint8_t b3, std::uint8_t stype) {
    return {0, 0, 0, 10, 0xFF, 0xFF, b2, b3, 0, stype, 0, 0, 0, 0};
}

}  // namespace

TEST(ZqsToolPing, AgainstAConsoleEquipment) {
    Scratch sc("ping");
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), {"+e", "-a", "-i", sc.Ini(), "+m", "sim.sml", "+s", "sim.ssl"},
                         sc.Dir().string()));
    ASSERT_TRUE(Listening(sc.Port(), 15000)) << eq.Output();
    std::string out;
    const std::string address = "127.0.0.1:" + std::to_string(sc.Port());
    EXPECT_EQ(Ping({address}, out), 0) << out;
    EXPECT_NE(out.find(address + ": Linktest round trip "), std::string::npos) << out;
    EXPECT_NE(out.find(" ms (connect "), std::string::npos) << out;
    // The equipment saw the select and the separate, and listens again for the next probe.
    const std::size_t selected = eq.WaitFor(": CONTROL : STATUS: 992 : Selected");
    EXPECT_NE(selected, std::string::npos) << eq.Output();
    EXPECT_TRUE(eq.Saw(": CONTROL : STATUS: 999 : Not connected", 15000, selected)) << eq.Output();
    EXPECT_EQ(Ping({address, "--t6", "3"}, out), 0) << out;
}

// HSMS-GS: the Select.req names a device; the equipment's device answers, another id is refused.
TEST(ZqsToolPing, AnHsmsGsEquipmentByDevice) {
    Scratch sc("pinggs");
    const int port = FreePort();
    std::ofstream(sc.Path("gs.ini")) << "[DEFAULT]\nDEVID = 5\nT6 = 2\nT7 = 5\nTRCTOUT = 0\nTRCDIR = "
                                     << sc.Dir().string() << "\nQUEDIR = " << sc.Dir().string()
                                     << "\n[EQGS]\nSECSMODE = 0x8015\nDEVMODE = 0x1800\nPORT = " << port
                                     << "\n";
    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(),
                         {"+e", "-a", "-i", sc.Path("gs.ini"), "-s", "EQGS", "+m", "sim.sml", "+s", ""},
                         sc.Dir().string()));
    ASSERT_TRUE(Listening(port, 15000)) << eq.Output();
    const std::string address = "127.0.0.1:" + std::to_string(port);
    std::string out;
    EXPECT_EQ(Ping({address, "--device", "5"}, out), 0) << out;
    EXPECT_TRUE(eq.Saw(": CONTROL : STATUS: 992 : Selected   (0x0005)")) << eq.Output();
    EXPECT_EQ(Ping({address, "--device", "6"}, out), 1) << out;
    EXPECT_NE(out.find(": Select refused: Select.rsp status 4 (no such device id"), std::string::npos) << out;
}

TEST(ZqsToolPing, RefusalsAndTheirReasons) {
    // Nothing listens: the port of a socket that was just closed.
    std::string out;
    const int none = FreePort();
    EXPECT_EQ(Ping({"127.0.0.1:" + std::to_string(none)}, out), 1);
    EXPECT_EQ(out, "zqstool ping 127.0.0.1:" + std::to_string(none) +
                       ": connection refused (nothing listens there)\n");

    struct Case {
        const char* what;
        std::vector<std::uint8_t> reply;
        bool closeAfter;
        std::vector<std::string> options;
        int code;
        std::string text;  // expected in the output
    };
    const std::vector<Case> cases = {
        {"select refused",
         Control(0, 1, 2),
         false,
         {},
         1,
         ": Select refused: Select.rsp status 1 (communication already active (a host is selected))\n"},
        {"select refused, alive",
         Control(0, 1, 2),
         false,
         {"--alive"},
         0,
         ": alive: Select.rsp status 1 (communication already active (a host is selected))\n"},
        {"reject",
         Control(1, 1, 7),
         false,
         {},
         1,
         ": Select rejected: Reject.req reason 1 (S-type not supported)\n"},
        {"silence", {}, false, {"--t6", "1"}, 1, ": no Select.rsp within T6 (1 s)\n"},
        {"closed", {}, true, {}, 1, ": the peer closed the connection before its Select.rsp\n"},
        {"closed, alive",
         {},
         true,
         {"--alive"},
         0,
         ": alive: the connection was accepted and closed by the peer"},
    };
    for (const Case& c : cases) {
        ScriptedPeer peer(c.reply, c.closeAfter);
        ASSERT_GT(peer.Port(), 0) << c.what;
        std::vector<std::string> args = {"127.0.0.1:" + std::to_string(peer.Port())};
        args.insert(args.end(), c.options.begin(), c.options.end());
        EXPECT_EQ(Ping(args, out), c.code) << c.what << "\n" << out;
        EXPECT_NE(out.find(c.text), std::string::npos) << c.what << "\n" << out;
    }
}

TEST(ZqsToolPing, UsageErrors) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"localhost"},
        {"localhost:0"},
        {"localhost:70000"},
        {"127.0.0.1:5000", "--device", "0x8000"},
        {"127.0.0.1:5000", "--t6", "0"},
        {"127.0.0.1:5000", "--bogus"},
    };
    for (const auto& args : bad) {
        std::string out;
        EXPECT_EQ(Ping(args, out), 2) << (args.empty() ? "" : args[0]) << "\n" << out;
        EXPECT_NE(out.find("usage: zqstool ping HOST:PORT"), std::string::npos) << out;
    }
    std::string out;
    EXPECT_EQ(Ping({"--help"}, out), 0);
    EXPECT_NE(out.find("--alive"), std::string::npos);
}
