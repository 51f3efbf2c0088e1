// pelkara-fleet as a program: three equipment simulators from one template section running a scenario
// headless (each sees its instance number), all selected by raw-socket hosts, one killed and
// restarted, a stop that separates every selected link; a clean stop; and the refused set-ups as a
// table (missing section, a port that is the same for every instance, ports in use or beyond 65535,
// the open-file limit, a missing model file, usage errors).
#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "../TestFiles.h"
#include "test_ConsoleKit.h"

namespace {

using namespace console_test;

std::string Fleet() {
    return std::string(PELKARA_BINARY_DIR) + "/console/pelkara-fleet";
}

// The scratch directory of a fleet: fleet.ini with the template EQ (port and device id from the
// fleet's environment) and FIXED (one port for all), the example definitions and a scenario whose
// procedure TOOL shows the instance's variables and then waits for a message that never comes.
struct FleetDir {
    fs::path dir;
    explicit FleetDir(const std::string& tag) {
        dir = fs::temp_directory_path() / ("pelkara_fleet_" + tag + "_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "models");
        std::ofstream(dir / "fleet.ini")
            << "[DEFAULT]\nDEVID = ${PELKARA_DEVID}\nT3 = 5\nT5 = 1\nT6 = 2\nT7 = 5\nT8 = 2\nLINKINT = 0\n"
               "INTER0 = 10\nINTER1 = 20\nTRCTOUT = 0\nTRCDIR = .\nQUEDIR = .\nMDMSSG = sim.sml\n"
               "[EQ]\nSECSMODE = 0x15\nDEVMODE = 0x1800\nPORT = ${PELKARA_PORT}\n"
               "[FIXED]\nSECSMODE = 0x15\nDEVMODE = 0x1800\nPORT = 5000\n";
        fs::copy_file(ExampleSml(), dir / "sim.sml");
        std::ofstream(dir / "fleet.ssl")
            << "PROG TOOL\n"
               "    PRINT \"tool \"%90\" port \"%91\" device \"%92\" model \"$90\n"
               "    RESV S2F41\n"
               "    WAIT\n"
               "END\n";
        for (int k = 0; k < 3; ++k)
            std::ofstream(dir / ("models/m" + std::to_string(k) + ".txt")) << "model\n";
    }
    ~FleetDir() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
    std::string Path(const std::string& name) const { return (dir / name).string(); }
};

// A host on a raw socket: connects and selects; then reads control messages.
struct Host {
    int fd = -1;
    ~Host() { Close(); }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Select(int port) {
        Close();
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(std::uint16_t(port));
        if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
        const std::uint8_t req[14] = {0, 0, 0, 10, 0xFF, 0xFF, 0, 0, 0, 1, 0, 0, 0, 7};
        if (write(fd, req, sizeof req) != ssize_t(sizeof req)) return false;
        std::uint8_t rsp[14];
        return Read(rsp, 10000) && rsp[9] == 2 && rsp[7] == 0;
    }
    // The S-type of the next message within ms; -1 when none came or the connection ended.
    int NextSType(int ms) {
        std::uint8_t h[14];
        return Read(h, ms) ? h[9] : -1;
    }
    bool Read(std::uint8_t* p, int ms) {
        std::size_t n = 14;
        pollfd pf{fd, POLLIN, 0};
        while (n > 0) {
            if (poll(&pf, 1, ms) != 1) return false;
            const ssize_t r = read(fd, p, n);
            if (r <= 0) return false;
            p += r;
            n -= std::size_t(r);
        }
        return true;
    }
};

// The pid of the latest start of instance k shown at or after `from`.
int PidOf(const std::string& out, int k, std::size_t from = 0) {
    const std::regex re("instance " + std::to_string(k) + " started \\(pid ([0-9]+),");
    int pid = 0;
    for (auto it = std::sregex_iterator(out.begin() + long(from), out.end(), re);
         it != std::sregex_iterator(); ++it)
        pid = std::stoi((*it)[1]);
    return pid;
}

}  // namespace

TEST(Fleet, StartSelectRestartAndStop) {
    FleetDir fd("run");
    const int base = FreePortRange(3);
    ASSERT_GT(base, 0);
    Program fleet;
    ASSERT_TRUE(fleet.Start(Fleet(), {"-n",       "3",
                                      "-i",       fd.Path("fleet.ini"),
                                      "-s",       "EQ",
                                      "-p",       std::to_string(base),
                                      "-d",       "10",
                                      "+s",       "fleet.ssl",
                                      "+r",       "TOOL",
                                      "--model",  "models/m{n}.txt",
                                      "--logs",   fd.Path("logs"),
                                      "--status", "1"},
                            fd.dir.string()));
    ASSERT_TRUE(fleet.Saw("listening 3 ", 20000)) << fleet.Output();
    Host hosts[3];
    for (int k = 0; k < 3; ++k) ASSERT_TRUE(hosts[k].Select(base + k)) << k << "\n" << fleet.Output();
    ASSERT_TRUE(fleet.Saw("selected 3 ", 10000)) << fleet.Output();

    // Each instance runs the procedure with its own variables, into its own log.
    const std::string log2 = fd.Path("logs/eq-002.log");
    EXPECT_NE(ReadFile(log2).find("tool 2 port " + std::to_string(base + 2) + " device 12 model " +
                                  fd.Path("models/m2.txt")),
              std::string::npos)
        << ReadFile(log2);

    // Instance 1 killed: restarted after its back-off, listening again, selected again.
    const int pid = PidOf(fleet.Output(), 1);
    ASSERT_GT(pid, 0) << fleet.Output();
    const std::size_t mark = fleet.Size();
    ASSERT_EQ(kill(pid, SIGKILL), 0);
    const std::size_t ended = fleet.WaitFor("instance 1 ended with exit 137; restart 1 in 1 s", 10000, mark);
    ASSERT_NE(ended, std::string::npos) << fleet.Output();
    ASSERT_NE(fleet.WaitFor("instance 1 started (pid", 10000, ended), std::string::npos) << fleet.Output();
    EXPECT_EQ(hosts[1].NextSType(5000), -1);  // its connection ended with it
    ASSERT_TRUE(fleet.Saw("listening 3 ", 20000, ended)) << fleet.Output();
    ASSERT_TRUE(hosts[1].Select(base + 1)) << fleet.Output();
    ASSERT_TRUE(fleet.Saw("selected 3 ", 10000, ended)) << fleet.Output();
    EXPECT_NE(fleet.Output().find("restarts 1 "), std::string::npos);

    // The stop: every selected instance separates; one failure on the way makes the exit 1.
    fleet.Signal(SIGTERM);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(hosts[k].NextSType(15000), 9) << "instance " << k;
    EXPECT_EQ(fleet.Wait(30000), 1) << fleet.Output();
    const std::string out = fleet.Output();
    EXPECT_NE(out.find("pelkara-fleet: instance 1 (port " + std::to_string(base + 1) +
                       "): 1 failure(s), last exit 4"),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("pelkara-fleet: 1 of 3 instances did not end cleanly"), std::string::npos) << out;
    const std::string log1 = ReadFile(fd.Path("logs/eq-001.log"));
    EXPECT_NE(log1.find("pelkara-fleet: instance 1 ended with exit 137"), std::string::npos) << log1;
    EXPECT_NE(log1.find("pelkara-fleet: instance 1 ended with exit 4"), std::string::npos) << log1;
}

TEST(Fleet, CleanStopOfInteractiveInstances) {
    FleetDir fd("clean");
    const int base = FreePortRange(2);
    ASSERT_GT(base, 0);
    Program fleet;
    ASSERT_TRUE(fleet.Start(Fleet(),
                            {"-n", "2", "-i", fd.Path("fleet.ini"), "-s", "eq", "-p", std::to_string(base),
                             "--logs", fd.Path("logs")},
                            fd.dir.string()));
    ASSERT_TRUE(fleet.Saw("listening 2 ", 20000)) << fleet.Output();
    fleet.Signal(SIGINT);
    EXPECT_EQ(fleet.Wait(30000), 0) << fleet.Output();
    EXPECT_NE(fleet.Output().find("pelkara-fleet: all 2 instances ended cleanly"), std::string::npos)
        << fleet.Output();
    EXPECT_NE(ReadFile(fd.Path("logs/eq-000.log")).find("ended with exit 143"), std::string::npos);
}

TEST(Fleet, RefusedSetUps) {
    FleetDir fd("refused");
    const int base = FreePortRange(3);
    ASSERT_GT(base, 0);
    Listener busy(base + 1, INADDR_ANY);  // holds the port of instance 1
    ASSERT_GE(busy.fd, 0);
    const std::string ini = fd.Path("fleet.ini");
    const std::string b = std::to_string(base);
    struct Case {
        std::vector<std::string> args;
        std::string text;
    };
    const std::vector<Case> cases = {
        {{"-n", "2", "-i", ini, "-s", "NOPE", "-p", "40000"},
         ini + ": template section [NOPE] is not in the file (its sections: DEFAULT, EQ, FIXED)"},
        {{"-n", "2", "-i", fd.Path("missing.ini"), "-s", "EQ", "-p", "40000"},
         fd.Path("missing.ini") + ": No such file or directory"},
        {{"-n", "2", "-i", ini, "-s", "FIXED", "-p", "5000"},
         "[FIXED]: PORT is 5000 for every instance, so their ports overlap: write PORT = ${PELKARA_PORT}"},
        {{"-n", "3", "-i", ini, "-s", "EQ", "-p", b},
         "port " + std::to_string(base + 1) + " (instance 1) is already in use"},
        {{"-n", "3", "-i", ini, "-s", "EQ", "-p", "65534"}, "ports 65534-65536 go beyond 65535"},
        {{"prlimit", "-n", "100", "-i", ini, "-s", "EQ", "-p", "40000"},
         "-n 100 needs 232 open files, the limit is 64 (hard limit 64)"},
        {{"-n", "2", "-i", ini, "-s", "EQ", "-p", "40000", "--model", "models/x{n}.txt"},
         "model file of instance 0: " + fd.Path("models/x0.txt") + ": No such file or directory"},
        {{"-n", "0", "-i", ini, "-s", "EQ", "-p", "40000"}, "-n takes the number of instances, 1 to 4096"},
        {{"-n", "2", "-i", ini, "-s", "EQ"}, "-p BASEPORT is missing"},
        {{"-n", "2", "-i", ini, "-s", "EQ", "-p", "40000", "--model", "same.txt"},
         "--model needs a file name pattern with {n}"},
        {{"-n", "2", "-x"}, "unknown argument '-x'"},
    };
    for (const Case& c : cases) {
        Program p;
        std::vector<std::string> args = c.args;
        std::string program = Fleet();
        if (args[0] == "prlimit") {  // the same fleet under an open-file limit of 64
            args[0] = Fleet();
            args.insert(args.begin(), "--nofile=64:64");
            program = "/usr/bin/prlimit";
        }
        ASSERT_TRUE(p.Start(program, args, fd.dir.string()));
        EXPECT_EQ(p.Wait(15000), 2) << c.text << "\n" << p.Output();
        EXPECT_NE(p.Output().find(c.text), std::string::npos) << c.text << "\n" << p.Output();
    }
}
