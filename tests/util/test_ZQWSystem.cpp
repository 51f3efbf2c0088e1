// SysRun (waiting, background, the command text passed once), the multi-thread switch.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>

#include "../TestFiles.h"
#include "ZQWResult.h"
#include "ZQWSystem.h"

TEST(System, ThreadModeSwitch) {
    EXPECT_EQ(SysThreadMode(-1), 0);
    EXPECT_EQ(SysThreadMode(1), 1);
    EXPECT_EQ(SysThreadMode(7), 1);
    EXPECT_EQ(SysThreadMode(0), 0);
}

TEST(System, RunWaitsAndReportsExitStatus) {
    int status = -1;
    EXPECT_EQ(SysRun(0, "exit 3", &status), 0);
    EXPECT_EQ(status, 3);
    EXPECT_EQ(SysRun(0, "   ", &status), E_INVAL);
}

TEST(System, RunKeepsTheCommandTextAsWritten) {
    std::string dir = MakeTempDir("zqwsys");
    std::string out = dir + "/out";
    // Quotes, a semicolon inside quotes and a dollar sign reach the shell once, unchanged.
    std::string cmd = "printf '%s|%s' \"a;b\" '$HOME' > " + out + " && test -s " + out;
    int status = -1;
    ASSERT_EQ(SysRun(0, cmd, &status), 0);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(ReadFile(out), "a;b|$HOME");
    unlink(out.c_str());
    rmdir(dir.c_str());
}

TEST(System, TrailingAmpersandRunsInTheBackground) {
    std::string dir = MakeTempDir("zqwsys");
    std::string ctl = dir + "/ctl", out = dir + "/out";
    ASSERT_EQ(mkfifo(ctl.c_str(), 0600), 0);
    ASSERT_EQ(mkfifo(out.c_str(), 0600), 0);
    // The command waits for a line on ctl, which the test sends only after SysRun has returned.
    std::promise<int> result;
    std::future<int> returned = result.get_future();
    std::thread runner(
        [&] { result.set_value(SysRun(0, "read x < " + ctl + "; echo ran$x > " + out + "  &")); });
    bool inTime = returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    EXPECT_TRUE(inTime) << "SysRun waited for a background command";
    int cfd = open(ctl.c_str(), O_WRONLY);
    ASSERT_GE(cfd, 0);
    ASSERT_EQ(write(cfd, "1\n", 2), 2);
    close(cfd);
    int ofd = open(out.c_str(), O_RDONLY);
    ASSERT_GE(ofd, 0);
    char buf[32] = {};
    ASSERT_GT(read(ofd, buf, sizeof buf - 1), 0);
    EXPECT_STREQ(buf, "ran1\n");
    close(ofd);
    runner.join();
    if (inTime) EXPECT_EQ(returned.get(), 0);
    unlink(ctl.c_str());
    unlink(out.c_str());
    rmdir(dir.c_str());
}
