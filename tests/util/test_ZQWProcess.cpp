// Child programs without a shell: arguments reach the program one by one (no shell ever parses them),
// exit status and signals, the wait's time-out, a program that does not exist, the descriptors and
// environment given to a child, and the reaper.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../TestFiles.h"
#include "ZQWProcess.h"
#include "ZQWResult.h"

namespace {

bool Exists(const std::string& p) {
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

TEST(Process, ArgumentsReachTheProgramAsGiven) {
    const std::string dir = MakeTempDir("zqwproc");
    const std::string out = dir + "/out";
    // Texts a shell would take as a second command, a redirection, a variable or a glob.
    const std::vector<std::string> tricky = {"; touch " + dir + "/x", "> " + dir + "/y", "$HOME", "*", "a b"};
    std::vector<std::string> argv = {"sh", "-c", "printf '%s|' \"$@\" > \"$0\"", out};
    argv.insert(argv.end(), tricky.begin(), tricky.end());
    int pid = 0;
    ASSERT_EQ(ProcSpawn(argv, &pid), 0);
    int status = -1;
    ASSERT_EQ(ProcWait(pid, 10000, &status), 0);
    EXPECT_EQ(status, 0);
    std::string want;
    for (const std::string& t : tricky) want += t + "|";
    EXPECT_EQ(ReadFile(out), want);
    EXPECT_FALSE(Exists(dir + "/x"));
    EXPECT_FALSE(Exists(dir + "/y"));
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(Process, ExitStatusTimeOutAndErrors) {
    struct Case {
        std::vector<std::string> argv;
        int status;
    } cases[] = {
        {{"sh", "-c", "exit 3"}, 3},
        {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM},
        {{"true"}, 0},
    };
    for (const Case& c : cases) {
        int pid = 0, status = -1;
        ASSERT_EQ(ProcSpawn(c.argv, &pid), 0) << c.argv.back();
        ASSERT_EQ(ProcWait(pid, 10000, &status), 0) << c.argv.back();
        EXPECT_EQ(status, c.status) << c.argv.back();
    }
    int pid = 0;
    EXPECT_EQ(ProcSpawn({}, &pid), E_INVAL);
    EXPECT_EQ(ProcSpawn({"/nonexistent/program"}, &pid), E_NOENT);
    EXPECT_EQ(ProcSpawn({"no-such-program-in-path-xyz"}, &pid), E_NOENT);

    // A child that keeps running: the wait ends with E_TIMEDOUT after about its time.
    ASSERT_EQ(ProcSpawn({"sleep", "30"}, &pid), 0);
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(ProcWait(pid, 100), E_TIMEDOUT);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_GE(took, std::chrono::milliseconds(100));
    EXPECT_LT(took, std::chrono::seconds(5));
    kill(pid, SIGKILL);
    int status = -1;
    EXPECT_EQ(ProcWait(pid, 10000, &status), 0);
    EXPECT_EQ(status, 128 + SIGKILL);
}

// ProcSpawnIo: the caller's descriptors as input and output, standard error joined to the output,
// and environment entries that replace ours of the same name and add new ones.
TEST(Process, DescriptorsAndEnvironmentOfTheChild) {
    setenv("ZQW_TEST_KEEP", "kept", 1);
    setenv("ZQW_TEST_SWAP", "ours", 1);
    int in[2], out[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(pipe2(out, O_CLOEXEC), 0);
    ProcIo io;
    io.in = in[0];
    io.out = out[1];
    io.errToOut = true;
    io.env = {"ZQW_TEST_SWAP=theirs", "ZQW_TEST_NEW=new value"};
    int pid = 0;
    ASSERT_EQ(
        ProcSpawnIo({"sh", "-c",
                     "read line; echo \"$line $ZQW_TEST_KEEP $ZQW_TEST_SWAP $ZQW_TEST_NEW\"; echo err >&2"},
                    io, &pid),
        0);
    close(in[0]);
    close(out[1]);
    ASSERT_EQ(write(in[1], "hello\n", 6), 6);
    close(in[1]);
    std::string got;
    char buf[256];
    for (ssize_t n; (n = read(out[0], buf, sizeof buf)) > 0;) got.append(buf, std::size_t(n));
    close(out[0]);
    int status = -1;
    ASSERT_EQ(ProcWait(pid, 10000, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(got, "hello kept theirs new value\nerr\n");
    EXPECT_STREQ(getenv("ZQW_TEST_SWAP"), "ours");  // ours unchanged
    unsetenv("ZQW_TEST_KEEP");
    unsetenv("ZQW_TEST_SWAP");
}

TEST(Process, TheReaperReapsChildrenNobodyWaitsFor) {
    int quick = 0, slow = 0;
    ASSERT_EQ(ProcSpawn({"true"}, &quick), 0);
    ASSERT_EQ(ProcSpawn({"sleep", "0.2"}, &slow), 0);
    ProcReapLater(quick);
    ProcReapLater(slow);
    // A zombie still answers kill(pid, 0); a reaped child is gone.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    auto gone = [](int pid) { return kill(pid, 0) != 0 && errno == ESRCH; };
    while (!(gone(quick) && gone(slow)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::yield();
    EXPECT_TRUE(gone(quick));
    EXPECT_TRUE(gone(slow));
}

}  // namespace
