// Diagnostic log streams: line layout, levels, size rotation with kept generations, date naming on an
// injected clock, continuation lines, ID lines, slot table, dump formats, DebugPrint.
#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "../TestFiles.h"
#include "ZQWResult.h"
#include "ZQWThread.h"
#include "ZQWTime.h"
#include "ZQWTrace.h"

namespace {
std::atomic<std::int64_t> g_nowMs{0};
std::int64_t FixedClock() {
    return g_nowMs.load();
}
constexpr std::int64_t kJan15Late = 1705363199;  // 2024-01-15 23:59:59 UTC

std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::stringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

std::set<std::string> List(const std::string& dir) {
    std::set<std::string> out;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.') out.insert(e->d_name);
        closedir(d);
    }
    return out;
}

void RemoveTree(const std::string& p) {
    struct stat st {};
    if (lstat(p.c_str(), &st) != 0) return;
    if (S_ISDIR(st.st_mode)) {
        for (const std::string& n : List(p)) RemoveTree(p + "/" + n);
        rmdir(p.c_str());
    } else {
        unlink(p.c_str());
    }
}

class LogTest : public ::testing::Test {
  protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);
        char tmpl[] = "/tmp/zqwtrace.XXXXXX";
        dir_ = mkdtemp(tmpl);
        g_nowMs = kJan15Late * 1000 + 123;
        TimeSetSource(FixedClock);
        LogDefaults(dir_, LOG_FILE, LOG_L_DATETIME | LOG_L_MSEC | LOG_L_PID | LOG_L_LEVEL | LOG_L_TAG, 5, 0);
    }
    void TearDown() override {
        TimeSetSource(nullptr);
        RemoveTree(dir_);
    }
    std::string dir_;
};
}  // namespace

TEST_F(LogTest, LineLayoutHeaderAndLevelThreshold) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, 0, dir_ + "/app.trc", "My title", 0), 0);
    LogSetPid(s, 42);
    EXPECT_EQ(LogWrite("src/ZQSFoo.cpp", 12, "sub", s, 0, 3, "CT", "value=%d", 7), 0);
    EXPECT_EQ(LogWrite(nullptr, 0, nullptr, s, 0, 6, "DB", "too detailed"), 0);
    // With LOG_W_VERBATIM the text is no format: called through a pointer, which the compiler's
    // format check does not follow.
    auto* const write = &LogWrite;
    EXPECT_EQ(write(nullptr, 0, nullptr, s, LOG_W_PLUS | LOG_W_VERBATIM, 5, "RX", "100%d"), 0);
    LogSetMode(s, LOG_FILE, LOG_L_MSEC | LOG_L_FILE | LOG_L_LINE | LOG_L_SUBTAG | LOG_L_CRLF, 5, -1);
    EXPECT_EQ(LogWrite("src/ZQSFoo.cpp", 12, "sub", s, LOG_W_CONT, 1, "CT", "x"), 0);
    LogSetMode(s, LOG_FILE, 0, 5, -1);
    EXPECT_EQ(LogWrite(nullptr, 0, nullptr, s, 0, 1, "CT", "bare"), 0);
    LogClose(s);

    char header[128];
    snprintf(header, sizeof header, "%12d,%12d,%-37s", 64, 0x10000000, "My title");
    std::vector<std::string> want = {
        header,
        "240115.235959.123:   42: 3:CT:value=7",
        "240115.235959.123+   42: 5:RX:100%d",
        "240115.235959.123-ZQSFoo.cpp      :0012:sub:x\r",
        "bare",
    };
    EXPECT_EQ(Lines(ReadFile(dir_ + "/app.trc")), want);
}

TEST_F(LogTest, SizeRotationKeepsGenerationsAndContinuationsNeverRotate) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_NOHEADER, dir_ + "/rot.log", "", 60), 0);
    LogSetMode(s, LOG_FILE | LOG_ROTATE, 0, 5, 60);
    LogSetGenerations(s, 3);
    std::string line(30, 'a');
    // An entry of one line and four continuation lines stays in one file although it passes the limit.
    LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", line);
    std::string path;
    LogFilePath(s, path);
    EXPECT_EQ(path, dir_ + "/rot.0001.log");
    for (int i = 0; i < 4; ++i) LogWriteText(nullptr, 0, nullptr, s, LOG_W_CONT, 1, "CT", line);
    EXPECT_EQ(Lines(ReadFile(dir_ + "/rot.0001.log")).size(), 5u);
    // Each further line finds the file beyond the limit after two lines: generations 2, 3, 4, 5 follow.
    for (int i = 0; i < 7; ++i) LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", line);
    LogFilePath(s, path);
    EXPECT_EQ(path, dir_ + "/rot.0005.log");
    // Opening generation 5 deleted generation 2 (and 4 deleted 1): three are kept.
    EXPECT_EQ(List(dir_), (std::set<std::string>{"rot.0003.log", "rot.0004.log", "rot.0005.log"}));
    LogClose(s);

    // A new stream continues at the highest generation found on disk.
    LogStream again;
    ASSERT_EQ(LogOpen(again, LOG_NOHEADER, dir_ + "/rot.log", "", 60), 0);
    LogSetMode(again, LOG_FILE | LOG_ROTATE, 0, 5, 60);
    LogClose(again);
    ASSERT_EQ(LogOpen(again, LOG_NOHEADER, dir_ + "/rot.log", "", 60), 0);
    LogFilePath(again, path);
    EXPECT_EQ(path, dir_ + "/rot.log");  // open mode of the defaults: no rotation
    LogClose(again);
    LogDefaults("", LOG_FILE | LOG_ROTATE, -1, -1, -1);
    ASSERT_EQ(LogOpen(again, LOG_NOHEADER, dir_ + "/rot.log", "", 60), 0);
    LogFilePath(again, path);
    EXPECT_EQ(path, dir_ + "/rot.0005.log");
    LogClose(again);
}

// A batch writes its lines together at its end: nothing reaches the file before, the order and the
// rotation rule are those of single lines (the next entry after a batch past the limit rotates).
TEST_F(LogTest, BatchWritesAtItsEndWithTheSameOrderAndRotation) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_NOHEADER, dir_ + "/b.log", "", 60), 0);
    LogSetMode(s, LOG_FILE | LOG_ROTATE, 0, 5, 60);
    std::string path;
    {
        LogBatchScope batch(&s);
        {
            LogBatchScope inner(&s);  // nested scopes end with the outer one
            LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "first");
        }
        for (int i = 0; i < 4; ++i)
            LogWriteText(nullptr, 0, nullptr, s, LOG_W_CONT, 1, "CT", std::string(30, char('a' + i)));
        LogFilePath(s, path);
        EXPECT_EQ(ReadFile(path), "");
    }
    EXPECT_EQ(path, dir_ + "/b.0001.log");
    EXPECT_EQ(Lines(ReadFile(path)),
              (std::vector<std::string>{"first", std::string(30, 'a'), std::string(30, 'b'),
                                        std::string(30, 'c'), std::string(30, 'd')}));
    LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "next");
    LogFilePath(s, path);
    EXPECT_EQ(path, dir_ + "/b.0002.log");
    EXPECT_EQ(ReadFile(path), "next\n");
    // A batch left open is written when the stream closes.
    LogBatch(s, true);
    LogWriteText(nullptr, 0, nullptr, s, LOG_W_CONT, 1, "CT", "tail");
    LogClose(s);
    EXPECT_EQ(ReadFile(path), "next\ntail\n");
}

// The writer thread: every line reaches the files in the order it was written, whether the queue takes
// it (a large queue), never does (a queue too small for any line: each write is made by the writer of
// the line, after what is queued), or sometimes does; rotation still splits the series at the same lines.
TEST_F(LogTest, WriterThreadKeepsEveryLineInOrder) {
    for (const std::size_t queueBytes : {std::size_t(1) << 20, std::size_t(1), std::size_t(200)}) {
        SCOPED_TRACE(queueBytes);
        RemoveTree(dir_);
        mkdir(dir_.c_str(), 0700);
        LogStream s;
        ASSERT_EQ(LogOpen(s, LOG_NOHEADER | LOG_LOCALLOCK, dir_ + "/w.log", "", 0), 0);
        LogSetMode(s, LOG_FILE | LOG_ROTATE, 0, 5, 4000);
        ASSERT_EQ(LogSetWriter(s, queueBytes), 0);
        constexpr int kLines = 2000;
        for (int i = 0; i < kLines; ++i) {
            if (i % 7 == 0) {
                LogBatchScope batch(&s);
                LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "line " + std::to_string(i));
            } else {
                LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "line " + std::to_string(i));
            }
        }
        std::string last;
        ASSERT_EQ(LogFilePath(s, last), 0);  // waits for the queue: the file holds every line now
        EXPECT_NE(ReadFile(last).find("line " + std::to_string(kLines - 1) + "\n"), std::string::npos);
        LogClose(s);
        std::vector<std::string> all;
        for (const std::string& name : List(dir_))  // w.0001.log, w.0002.log, ... in name order
            for (const std::string& l : Lines(ReadFile(dir_ + "/" + name))) all.push_back(l);
        ASSERT_EQ(all.size(), std::size_t(kLines));
        for (int i = 0; i < kLines; ++i) ASSERT_EQ(all[std::size_t(i)], "line " + std::to_string(i));
        EXPECT_GT(List(dir_).size(), 1u);
    }
}

TEST_F(LogTest, DateNamingFollowsTheClockAcrossMidnight) {
    struct Case {
        int mode;
        const char* before;
        const char* after;
    } cases[] = {
        {LOG_DATEPREFIX, "240115.day.trc", "240116.day.trc"},
        {LOG_DATESUFFIX, "day.240115.trc", "day.240116.trc"},
        {LOG_DATEDIR, "240115/day.trc", "240116/day.trc"},
        {LOG_DATEPREFIX | LOG_ROTATE, "240115.day.0001.trc", "240116.day.0001.trc"},
    };
    for (const Case& c : cases) {
        g_nowMs = kJan15Late * 1000;
        LogStream s;
        ASSERT_EQ(LogOpen(s, LOG_NOHEADER, dir_ + "/day.trc", "", 0), 0);
        LogSetMode(s, LOG_FILE | c.mode, 0, 5, 1000);
        LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "late");
        std::string path;
        LogFilePath(s, path);
        EXPECT_EQ(path, dir_ + "/" + c.before);
        g_nowMs = (kJan15Late + 2) * 1000;
        LogWriteText(nullptr, 0, nullptr, s, LOG_W_CONT, 1, "CT", "continued");  // stays in the old file
        LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "early");
        LogFilePath(s, path);
        EXPECT_EQ(path, dir_ + "/" + c.after);
        LogClose(s);
        EXPECT_EQ(ReadFile(dir_ + "/" + c.before), "late\ncontinued\n");
        EXPECT_EQ(ReadFile(dir_ + "/" + c.after), "early\n");
        RemoveTree(dir_);
        mkdir(dir_.c_str(), 0700);
    }
}

TEST_F(LogTest, FixedStampIsUsedOnceAndIdLinesOpenEveryNewFile) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_NOHEADER, dir_ + "/id.trc", "", 0), 0);
    LogSetMode(s, LOG_FILE | LOG_DATEPREFIX, LOG_L_MSEC | LOG_L_TAG, 5, 0);
    LogSetIdLines(s, {"Pelkara banner", "SECSMODE = 1"});
    LogSetStamp(s, kJan15Late + 3600, 5);  // the next line is written as of the next day
    LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "stamped");
    LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "clock");
    LogClose(s);
    std::vector<std::string> next = {"240116.005959.005:ID:Pelkara banner",
                                     "240116.005959.005:ID:SECSMODE = 1", "240116.005959.005:CT:stamped"};
    EXPECT_EQ(Lines(ReadFile(dir_ + "/240116.id.trc")), next);
    std::vector<std::string> back = {"240115.235959.123:ID:Pelkara banner",
                                     "240115.235959.123:ID:SECSMODE = 1", "240115.235959.123:CT:clock"};
    EXPECT_EQ(Lines(ReadFile(dir_ + "/240115.id.trc")), back);
}

TEST_F(LogTest, ExtensionRuleAndSlotTable) {
    struct Case {
        const char* name;
        const char* file;
    } cases[] = {{"a.TRC", "a.0001.TRC"}, {"b.txt", "b.0001.txt"}, {"c.abc", "c.abc.0001"}, {"d", "d.0001"}};
    for (const Case& c : cases) {
        int h = LogOpen(-1, LOG_NOHEADER, dir_ + "/" + c.name, "", 0);
        ASSERT_GT(h, 0);
        LogSetMode(h, LOG_FILE | LOG_ROTATE, 0, 5, 0);
        LogWriteText(nullptr, 0, nullptr, h, 0, 1, "CT", "x");
        std::string path;
        LogFilePath(h, path);
        EXPECT_EQ(path, dir_ + "/" + c.file) << c.name;
        LogClose(h);
    }
    int a = LogOpen(-1, 0, dir_ + "/s.trc", "", 0);
    int b = LogOpen(-1, 0, dir_ + "/t.trc", "", 0);
    EXPECT_EQ(a, 256);
    EXPECT_EQ(b, 255);
    EXPECT_EQ(LogOpen(256, 0, dir_ + "/u.trc", "", 0), E_BUSY);
    EXPECT_EQ(LogOpen(0, 0, dir_ + "/u.trc", "", 0), E_INVAL);
    EXPECT_EQ(LogOpen(257, 0, dir_ + "/u.trc", "", 0), E_INVAL);
    EXPECT_EQ(LogOpen(7, 0, dir_ + "/u.trc", "", 0), 7);
    EXPECT_EQ(LogOpen(-1, 0, dir_ + "/missing/u.trc", "", 0), E_NOENT);
    for (int h : {a, b, 7}) EXPECT_EQ(LogClose(h), 0);
    EXPECT_EQ(LogClose(a), E_BADF);
    EXPECT_EQ(LogWrite(nullptr, 0, nullptr, a, 0, 1, "CT", "x"), E_BADF);
    EXPECT_EQ(LogSetGenerations(300, 1), E_BADF);
}

TEST_F(LogTest, LockedStreamSharesOneFileAcrossThreads) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_LOCKLINE | LOG_NOHEADER, dir_ + "/mt.trc", "", 0), 0);
    LogSetMode(s, LOG_FILE, 0, 5, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&s, t] {
            for (int i = 0; i < 50; ++i)
                LogWrite(nullptr, 0, nullptr, s, 0, 1, "CT", "thread %d line %03d", t, i);
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(LogLock(s), 0);
    EXPECT_EQ(LogWriteText(nullptr, 0, nullptr, s, LOG_W_LOCKED, 1, "CT", "held"), 0);
    EXPECT_EQ(LogUnlock(s), 0);
    LogClose(s);
    MutexRemove("log" + dir_ + "/mt.trc");  // the named mutex of the stream's path
    auto lines = Lines(ReadFile(dir_ + "/mt.trc"));
    ASSERT_EQ(lines.size(), 201u);
    for (const auto& l : lines) EXPECT_TRUE(l.rfind("thread ", 0) == 0 || l == "held") << l;
}

TEST(LogDumpFormat, BytesLineLayoutAndZeroLineSkipping) {
    unsigned char data[48] = {};
    for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(0x41 + i);
    data[16] = 0;  // second line all zero: skipped
    data[40] = 0x01;
    std::vector<std::string> lines;
    LogDumpLines(0, "Data", data, sizeof data, 0, lines);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "Data    [  0] 41 42 43 44 45 46 47 48  49 4a 4b 4c 4d 4e 4f 50:ABCDEFGHIJKLMNOP");
    EXPECT_EQ(lines[1].substr(0, 13), "Data    [ 32]");
    EXPECT_EQ(lines[1].find(':'), 62u);
    // With a dump limit, a nonzero middle line at or beyond the limit is dropped; the last stays.
    unsigned char more[64];
    memset(more, 0x30, sizeof more);
    LogDumpLines(0, "L", more, sizeof more, 20, lines);
    ASSERT_EQ(lines.size(), 3u);  // offsets 0, 16 (starts below 20) and 48 (last)
    EXPECT_EQ(lines[2].substr(0, 13), "L       [ 48]");
}

TEST(LogDumpFormat, UnitsOffsetsWideAndText) {
    short words[3] = {-2, 300, 7};
    std::vector<std::string> lines;
    LogDumpLines(0x1000, "W", words, sizeof words, 0, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].substr(0, 31), "W       [  0]    -2   300     7");
    EXPECT_EQ(lines[0].find(':'), 62u);
    LogDumpLines(0x8000 | 0x1000, "W", words, sizeof words, 0, lines);  // unit 9: unsigned 16-bit
    EXPECT_EQ(lines[0].substr(13, 6), " 65534");
    unsigned int hex[4] = {0xdeadbeef, 1, 2, 3};
    LogDumpLines(0xB000, "H", hex, sizeof hex, 0, lines);
    EXPECT_EQ(lines[0].substr(13, 12), "    deadbeef");
    EXPECT_EQ(lines[0].substr(37, 13), "     00000002");  // extra blank in the middle
    std::vector<unsigned char> big(2000, 0x7f);
    LogDumpLines(0x20000, "Body", big.data(), big.size(), 0, lines);
    EXPECT_EQ(lines[0].find(':'), 74u);
    EXPECT_EQ(lines.back().substr(0, 13), "Body   [1980]");
    const char text[] = "hello world";
    LogDumpLines(0xF000, "T", text, 11, 0, lines);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "T       [  0]hello world");
    const unsigned char sjis[] = {0x82, 0xa0, 0x41, 0x0a};
    LogDumpLines(0x10000, "J", sjis, sizeof sjis, 0, lines);
    EXPECT_EQ(lines[0].substr(63),
              "\x82\xa0"
              "A.");
    LogDumpLines(0, "J", sjis, sizeof sjis, 0, lines);
    EXPECT_EQ(lines[0].substr(63), "..A.");
}

TEST_F(LogTest, DumpThroughAStreamUsesSeparators) {
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_NOHEADER, dir_ + "/dump.trc", "", 0), 0);
    LogSetMode(s, LOG_FILE, LOG_L_DATETIME | LOG_L_TAG, 5, 0);
    unsigned char data[20];
    memset(data, 1, sizeof data);
    EXPECT_EQ(LogDump(nullptr, 0, nullptr, s, 0, 2, "SX", "Head", data, sizeof data), 0);
    LogClose(s);
    auto lines = Lines(ReadFile(dir_ + "/dump.trc"));
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].substr(0, 30), "240115.235959+SX:Head    [  0]");
    EXPECT_EQ(lines[1].substr(0, 30), "240115.235959-SX:Head    [ 16]");
}

TEST_F(LogTest, DebugPrintAppendsUnchanged) {
    std::string f = dir_ + "/db.trc";
    EXPECT_EQ(DebugPrint(f.c_str(), "a=%d", 1), 0);
    EXPECT_EQ(DebugPrint(f.c_str(), "|b\n"), 0);
    EXPECT_EQ(ReadFile(f), "a=1|b\n");
    EXPECT_EQ(DebugPrint((dir_ + "/no/such/x").c_str(), "x"), E_NOENT);
}

// A file that takes no byte (/dev/full behind its name) is told by LogCheckFile and starts no new
// file however far past the size limit the lines go; once the name holds a real file again, writes
// succeed and rotation goes on. A folder removed under the stream is told the same way, and no file
// (nor the folder) is made until it is back.
TEST_F(LogTest, FailedWritesAreToldAndPauseRotation) {
    const std::string sub = dir_ + "/sub";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(symlink("/dev/full", (sub + "/f.0001.log").c_str()), 0);
    LogStream s;
    ASSERT_EQ(LogOpen(s, LOG_NOHEADER | LOG_LOCALLOCK, sub + "/f.log", "", 0), 0);
    LogSetMode(s, LOG_FILE | LOG_ROTATE, 0, 5, 200);
    ASSERT_EQ(LogSetWriter(s, std::size_t(1) << 20), 0);
    auto write = [&](int n) {
        for (int i = 0; i < n; ++i)
            LogWriteText(nullptr, 0, nullptr, s, 0, 1, "CT", "line " + std::to_string(i));
        LogDrain(s);
    };
    write(1);
    EXPECT_EQ(LogCheckFile(s), E_NOSPC);
    write(100);  // 1000 bytes and more past a limit of 200
    EXPECT_EQ(LogCheckFile(s), E_NOSPC);
    EXPECT_EQ(List(sub), (std::set<std::string>{"f.0001.log"}));

    ASSERT_EQ(unlink((sub + "/f.0001.log").c_str()), 0);
    EXPECT_EQ(LogCheckFile(s), E_NOENT);  // the name is gone: closed, opened again by the next line
    write(100);
    EXPECT_EQ(LogCheckFile(s), 0);
    EXPECT_GT(List(sub).size(), 2u) << "rotation goes on once writes succeed";

    RemoveTree(sub);
    EXPECT_EQ(LogCheckFile(s), E_NOENT);
    write(50);
    EXPECT_NE(LogCheckFile(s), 0);
    struct stat st {};
    EXPECT_NE(stat(sub.c_str(), &st), 0) << "nothing is made while the folder is gone";
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    write(1);
    EXPECT_EQ(LogCheckFile(s), 0);
    EXPECT_EQ(List(sub).size(), 1u);
    LogClose(s);
}
