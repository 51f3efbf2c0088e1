// The console tells its operator when the link fails, and its exit value says so: a port another
// program listens on, a host whose peer is absent (one line per kind of failure, the line when the
// link came up), and the interrupt and termination signals while connected (Separate, the stop line,
// 128 + the signal).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

const std::string kStopped = "Pelkara SECS Simulator Stopped";

std::vector<std::string> Args(const Scratch& sc, const std::vector<std::string>& first) {
    std::vector<std::string> a = first;
    for (const std::string& x : {std::string("-i"), sc.Ini(), std::string("+m"), std::string("sim.sml"),
                                 std::string("+s"), std::string("sim.ssl")})
        a.push_back(x);
    return a;
}

std::string Dump(Program& p, const char* who) {
    return std::string("---- ") + who + " output ----\n" + p.Output();
}

TEST(ConsoleLinkErrors, FailedListenIsShownAndEndsTheRun) {
    struct Case {
        const char* name;
        bool occupied;     // another program listens on the port
        const char* port;  // PORT of the section, "" the common one
        std::string reason;
    } cases[] = {
        {"port in use", true, "", "address already in use"},
        {"port out of range", false, "99999", "port 99999 is outside 1-65535 (PORT in the .ini file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch sc("listen", "T7 = 1");
        std::ofstream(sc.Ini(), std::ios::app) << "[LISTEN]\nSECSMODE = 0x15\nDEVMODE = 0x1800\n"
                                               << (*c.port ? std::string("PORT = ") + c.port + "\n" : "");
        Listener other(c.occupied ? sc.Port() : 0, INADDR_ANY);  // another program on the port
        ASSERT_TRUE(!c.occupied || other.fd >= 0);
        Program eq;
        ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, {"+e", "-s", "LISTEN"}), sc.Dir().string()));
        // The library gives up after T7; the console stops by itself, without a request.
        EXPECT_EQ(eq.Wait(20000), 6) << Dump(eq, "equipment");
        const std::string port = *c.port ? c.port : std::to_string(sc.Port());
        const std::string failed = "listen on 0.0.0.0:" + port + " failed: " + c.reason;
        EXPECT_EQ(LinesWith(eq.Output(), failed).size(), 2u) << Dump(eq, "equipment");  // its line, the end's
        EXPECT_EQ(
            LinesWith(eq.Output(), "The communication library has stopped after: " + failed + ".").size(), 1u)
            << Dump(eq, "equipment");
        const std::vector<std::string> lines = eq.OutputLines();
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], kStopped);
        EXPECT_EQ(lines.back(),
                  "The simulator ends: the communication library has stopped (see the line above "
                  "and the trace files).");
    }
}

// The number of failed connect attempts in the host's error trace.
int FailedConnects(const Scratch& sc) {
    int n = 0;
    for (const auto& e : fs::directory_iterator(sc.Dir())) {
        const std::string name = e.path().filename().string();
        if (name.size() < 5 || name.substr(name.size() - 5) != "e.trc") continue;
        std::ifstream f(e.path());
        for (std::string l; std::getline(f, l);) n += l.find("[ERROR] CONNECT") != std::string::npos;
    }
    return n;
}

TEST(ConsoleLinkErrors, AbsentPeerIsShownOnceUntilTheLinkComesUp) {
    Scratch sc("absent", "TRCTOUT = 2");
    Program host;
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, {"+h", "-c"}), sc.Dir().string()));
    const std::string to = "127.0.0.1:" + std::to_string(sc.Port());
    const std::string failed = "connect to " + to + " failed: connection refused (nothing listens there)";
    ASSERT_TRUE(host.Saw(failed + "\n")) << Dump(host, "host");
    // The attempts go on (the trace has each); the console showed the first only.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (FailedConnects(sc) < 3 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_GE(FailedConnects(sc), 3);

    Program eq;
    ASSERT_TRUE(eq.Start(ConsoleProgram(), Args(sc, {"+e"}), sc.Dir().string()));
    ASSERT_TRUE(host.Saw("connected to " + to + ": the link is up\n")) << Dump(host, "host");
    ASSERT_TRUE(host.Saw(": CONTROL : STATUS: 992 : Selected")) << Dump(host, "host");
    EXPECT_EQ(LinesWith(host.Output(), "failed:").size(), 1u) << Dump(host, "host");

    // An interrupt while selected: Separate, the stop line, 130. Termination on the other side: 143.
    host.Signal(SIGINT);
    EXPECT_EQ(host.Wait(15000), 130) << Dump(host, "host");
    EXPECT_EQ(host.OutputLines().back(), kStopped) << Dump(host, "host");
    EXPECT_TRUE(eq.Saw(": CONTROL : STATUS: 999 : Not connected\n")) << Dump(eq, "equipment");
    eq.Signal(SIGTERM);
    EXPECT_EQ(eq.Wait(15000), 143) << Dump(eq, "equipment");
    EXPECT_EQ(eq.OutputLines().back(), kStopped) << Dump(eq, "equipment");
}

}  // namespace
