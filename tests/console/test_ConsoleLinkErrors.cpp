// The console tells its operator when the link fails, and its exit value says so: a port another
// program listens on, a host whose peer is absent (one line per kind of failure, the line when the
// link came up), and the interrupt and termination signals while connected (Separate, the stop line,
// 128 + the signal).
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <chrono>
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

// Waits until `done` holds, looking again whenever a file in `dir` is created or written; false after
// `ms` milliseconds.
template <typename Done>
bool WaitForFiles(const fs::path& dir, int ms, Done done) {
    const int fd = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    if (fd < 0) return done();
    inotify_add_watch(fd, dir.c_str(), IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    bool ok = done();
    while (!ok) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, int(left.count())) > 0) {
            char events[4096];
            while (read(fd, events, sizeof events) > 0) {
            }
        }
        ok = done();
    }
    close(fd);
    return ok;
}

TEST(ConsoleLinkErrors, AbsentPeerIsShownOnceUntilTheLinkComesUp) {
    Scratch sc("absent", "TRCTOUT = 2");
    Program host;
    ASSERT_TRUE(host.Start(ConsoleProgram(), Args(sc, {"+h", "-c"}), sc.Dir().string()));
    const std::string to = "127.0.0.1:" + std::to_string(sc.Port());
    const std::string failed = "connect to " + to + " failed: connection refused (nothing listens there)";
    ASSERT_TRUE(host.Saw(failed + "\n")) << Dump(host, "host");
    // The attempts go on (the trace has each); the console showed the first only.
    ASSERT_TRUE(WaitForFiles(sc.Dir(), 15000, [&] { return FailedConnects(sc) >= 3; }))
        << FailedConnects(sc) << " failed connects in the trace";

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
