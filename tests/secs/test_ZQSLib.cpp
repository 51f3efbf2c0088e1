// Communication configuration: section precedence, device-ID list, path resolution, the dump, the
// re-read of run-time keys and bits, device lookup, transaction IDs, file names, fallback log.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "ZQSLib.h"
#include "ZQWResult.h"
#include "ZQWTrace.h"

namespace {
// Each test gets a new directory from mkdtemp, and Write puts its ini files there, so every path
// that LibReadConfig resolves against the file's directory can be predicted from dir_.
class LibTest : public ::testing::Test {
  protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zqslib.XXXXXX";
        // mkdtemp fills in the six X's of the writable array in place, and the name is copied into
        // dir_ before tmpl goes out of scope.
        dir_ = mkdtemp(tmpl);
    }
    void TearDown() override {
        // rmdir removes only an empty directory, so any file a test leaves behind has to be one of
        // these names.
        for (const char* n : {"a.ini", "b.ini", "ZQSTraceH.trc", "ZQSTraceE.trc", "t.trc"})
            unlink((dir_ + "/" + n).c_str());
        rmdir(dir_.c_str());
    }
    std::string Write(const std::string& text, const char* name = "a.ini") {
        std::string p = dir_ + "/" + name;
        // Binary mode writes the text byte for byte, with no line-end translation, so the line
        // numbers and bytes the parser sees are exactly those in the string.
        std::ofstream(p, std::ios::binary) << text;
        return p;
    }
    static std::string Read(const std::string& p) {
        std::ifstream f(p, std::ios::binary);
        std::stringstream s;
        s << f.rdbuf();
        return s.str();
    }
    // Only the first ndev entries are the device list in use, so the comparison stops there
    // instead of at the end of the vector.
    static std::vector<std::int32_t> Devices(const LibConfig& c) {
        return std::vector<std::int32_t>(c.devid.begin(), c.devid.begin() + c.ndev);
    }
    std::string dir_;
};
}  // namespace

// A key is taken from the chosen section (ZQS when the name is empty), then from SECSCOMMON, then
// from DEFAULT. So T3 is 50 from ZQS, HOST comes from SECSCOMMON and T5 from DEFAULT. DEVID lines
// add to one another instead of replacing.
TEST_F(LibTest, SectionPrecedence) {
    std::string p = Write(
        "[DEFAULT]\nT3=30\nT5 = 7\nDEVID = 5\n[SECSCOMMON]\nT3=40\nHOST = common.example\n"
        "[ZQS]\nT3=50\nDEVID = 1, 2 2,3\nXDEV = 3\n[OTHER]\nXDEV = 0\nPORT = x1F\n");
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, p, ""), 0);
    // xsect records the section actually used, upper case, even when the caller passed an empty
    // name.
    EXPECT_EQ(c.xsect, "ZQS");
    EXPECT_EQ(c.T3, 50);
    EXPECT_EQ(c.T5, 7);
    EXPECT_EQ(c.HOST, "common.example");
    EXPECT_EQ(Devices(c), (std::vector<std::int32_t>{5, 1, 2}));  // DEFAULT's numbers first, XDEV 3
    EXPECT_EQ(c.devid.size(), 3u);
    EXPECT_EQ(c.devst.size(), 3u);
    ASSERT_EQ(LibReadConfig(c, p, "other"), 0);
    EXPECT_EQ(c.T3, 40);
    EXPECT_EQ(c.XDEV, 1);  // below 1 becomes 1
    // An "x" prefix reads hexadecimal: x1F gives 31.
    EXPECT_EQ(c.PORT, 31);
    // XDEV 1 from OTHER leaves room for one device, and DEFAULT's 5 comes first.
    EXPECT_EQ(Devices(c), (std::vector<std::int32_t>{5}));
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nDEVID = 1, 2 2,3\nXDEV = 2\n"), ""), 0);
    EXPECT_EQ(Devices(c), (std::vector<std::int32_t>{1, 2}));
    // Quotes, blanks and commas all separate numbers, and ";" or "#" ends the value, so 7 and 8
    // are dropped. The second line adds 0x10 (16). The repeated 4 and the empty field between the
    // commas add nothing, so the list has four entries with XDEV left at its default 16.
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nDEVID = \"4 5\" 6 ; 7\nDEVID = 0x10,,4 # 8\n"), ""), 0);
    EXPECT_EQ(Devices(c), (std::vector<std::int32_t>{4, 5, 6, 16}));
    // An XDEV above the ceiling is clamped to LIB_XDEV_MAX, not rejected.
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nXDEV = 999999999\n"), ""), 0);
    EXPECT_EQ(c.XDEV, LIB_XDEV_MAX);
}

TEST_F(LibTest, PathsResolveAgainstTheFilesDirectory) {
    // Each doubled backslash in the C++ literal is one backslash in the file, which the reader
    // turns into '/'. The 80-character SDEVICE is cut to 63.
    std::string p =
        Write("[ZQS]\nMDMSSG = msg.sml\nTRCDIR = trc\\\\sub\nSDEVICE = " + std::string(80, 's') + "\n");
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, p, "ZQS"), 0);
    EXPECT_EQ(c.xdir, dir_);
    EXPECT_EQ(c.MDMSSG, dir_ + "/msg.sml");
    EXPECT_EQ(c.TRCDIR, dir_ + "/trc/sub");
    // With no QUEDIR key, the queue directory defaults to the ini file's directory.
    EXPECT_EQ(c.QUEDIR, dir_);
    EXPECT_EQ(c.SDEVICE.size(), 63u);
    // An absolute path, here one with a drive letter, is kept as written apart from the
    // separators. It is not joined to the file's directory.
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nMDMSSG = D:\\\\m\\\\x.sml\nQUEDIR = /q\n"), "ZQS"), 0);
    EXPECT_EQ(c.MDMSSG, "D:/m/x.sml");
    EXPECT_EQ(c.QUEDIR, "/q");
    // A relative file name is made absolute against the working directory.
    char old[4096];
    ASSERT_NE(getcwd(old, sizeof old), nullptr);
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    // The directory is changed back before the result is checked, so a failed ASSERT cannot leave
    // later tests in dir_.
    int rc = LibReadConfig(c, "./a.ini", "ZQS");
    ASSERT_EQ(chdir(old), 0);
    ASSERT_EQ(rc, 0);
    // xini keeps the name as given, while xdir is made absolute, and relative keys resolve against
    // xdir.
    EXPECT_EQ(c.xini, "./a.ini");
    EXPECT_EQ(c.xdir, dir_);
    EXPECT_EQ(c.MDMSSG, "D:/m/x.sml");
}

TEST_F(LibTest, MissingFileKeepsDefaultsWithoutLists) {
    LibConfig c;
    // A missing file returns E_NOENT but still leaves the built-in defaults (T3 45) and no device
    // list.
    EXPECT_EQ(LibReadConfig(c, dir_ + "/none.ini", "X"), E_NOENT);
    EXPECT_EQ(c.T3, 45);
    EXPECT_TRUE(c.devid.empty());
    EXPECT_EQ(c.ndev, 0);
}

TEST_F(LibTest, DumpLines) {
    std::string p = Write("[ZQS]\nSECSMODE = 0x8041\nDEVID = 1,2\nT3 = 50\nHOST = h1\n");
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, p, ""), 0);
    std::vector<std::string> lines;
    LibDumpConfigLines(c, lines);
    // The dump is one header line "path [section]", 66 key lines and a closing rule of 100 dashes.
    // Each key name is padded to twelve columns, numbers are right-aligned in hex or decimal, and
    // strings are quoted.
    ASSERT_EQ(lines.size(), 68u);
    EXPECT_EQ(lines[0], p + " [ZQS]");
    EXPECT_EQ(lines[1], "SECSMODE    =  0x00008041");
    EXPECT_EQ(lines[2], "DEVMODE     =  0x00001800");
    EXPECT_EQ(lines[3], "XDEV        =      16");
    // Device IDs are dumped as four-digit hex joined by commas, inside one quoted string.
    EXPECT_EQ(lines[4], "DEVID       = \"0x0001,0x0002\"");
    EXPECT_EQ(lines[9], "XIDMIN      =  0x0001");
    EXPECT_EQ(lines[20], "HOST        = \"h1\"");
    EXPECT_EQ(lines[26], "T3          =      50");
    EXPECT_EQ(lines[33], "QUEDIR      = \"" + dir_ + "\"");
    EXPECT_EQ(lines[36], "QUEMODE     =  0x00b0");
    EXPECT_EQ(lines[46], "TRCTATTR    =  0x810f");
    EXPECT_EQ(lines[61], "MDMSSG      = \"" + dir_ + "\"");
    EXPECT_EQ(lines[65], "MDMXPOOL    =   65536");
    EXPECT_EQ(lines[66], "TRCKEEP     =       0");
    EXPECT_EQ(lines[67], std::string(100, '-'));
}

// LibRereadConfig reads the file named in xini again. T3, T6 (now from DEFAULT), TRCTHOST and
// MDMSSG are taken. PORT, HOST, XDEV and DEVID keep their first values, and SECSMODE and DEVMODE
// are merged bit by bit.
TEST_F(LibTest, RereadTakesOnlyRunTimeKeysAndBits) {
    std::string p = Write(
        "[ZQS]\nSECSMODE = 0x8041\nDEVMODE = 0x0038\nDEVID = 1\nPORT = 5000\nT3 = 45\n"
        "MDMSSG = a.sml\nHOST = h\n");
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, p, ""), 0);
    Write(
        "[DEFAULT]\nT6 = 9\n[ZQS]\nSECSMODE = 0x0100\nDEVMODE = 0x0001\nDEVID = 7\nPORT = 6000\nT3 = 20\n"
        "MDMSSG = b.sml\nHOST = other\nTRCTHOST = listener\nXDEV = 4\n");
    ASSERT_EQ(LibRereadConfig(c), 0);
    EXPECT_EQ(c.SECSMODE, 0x8141);  // 0x8000, 0x40 and 0x1 are not re-readable; 0x100 is
    EXPECT_EQ(c.DEVMODE, 0x0039);   // 0x8, 0x10, 0x20 kept; 0x1 taken
    EXPECT_EQ(c.T3, 20);
    EXPECT_EQ(c.T6, 9);
    EXPECT_EQ(c.PORT, 5000);
    EXPECT_EQ(c.HOST, "h");
    EXPECT_EQ(c.XDEV, 16);
    EXPECT_EQ(c.TRCTHOST, "listener");
    EXPECT_EQ(c.MDMSSG, dir_ + "/b.sml");
    EXPECT_EQ(Devices(c), (std::vector<std::int32_t>{1}));
    // With the file gone, the reread fails with E_NOENT and the values taken before, such as T3
    // 20, stay in place.
    unlink(p.c_str());
    EXPECT_EQ(LibRereadConfig(c), E_NOENT);
    EXPECT_EQ(c.T3, 20);
}

TEST_F(LibTest, DeviceLookupAndTransactionIds) {
    LibConfig c;
    ASSERT_EQ(
        LibReadConfig(c, Write("[ZQS]\nSECSMODE = 0\nDEVID = 1, 0x7FFF\nXIDMIN = 10\nXIDMAX = 12\n"), ""), 0);
    // SECSMODE 0 is SECS-I: the 0x8000 bit is masked off, so 0x8001 finds device 1 at index 0.
    EXPECT_EQ(LibFindDevice(c, 0x8001), 0);  // SECS-I: the R-bit is ignored
    EXPECT_EQ(LibFindDevice(c, 0x7FFF), 1);
    EXPECT_EQ(LibFindDevice(c, 2), E_NODEV);
    c.SECSMODE = SECSMODE_HSMS;
    EXPECT_EQ(LibFindDevice(c, 0x8001), E_NODEV);  // HSMS: 16-bit session IDs
    // With SECSMODE_HSMS15 the top bit is masked again, except that 0xFFFF is matched on all 16
    // bits.
    c.SECSMODE = SECSMODE_HSMS | SECSMODE_HSMS15;
    EXPECT_EQ(LibFindDevice(c, 0x8001), 0);
    EXPECT_EQ(LibFindDevice(c, 0xFFFF), E_NODEV);  // 0xFFFF compares all 16 bits
    std::vector<std::int32_t> ids;
    std::int32_t id = 0;
    // Transaction IDs run from XIDMIN to XIDMAX and wrap: starting from 0 gives 10, 11, 12 and
    // then 10 again.
    for (int i = 0; i < 4; ++i) ids.push_back(id = LibNextTransactionId(c, id));
    EXPECT_EQ(ids, (std::vector<std::int32_t>{10, 11, 12, 10}));
    // Only the open mark passes LibCheckOpen, and any other value gives E_BADF.
    EXPECT_EQ(LibCheckOpen(LIB_OPEN_MARK), 0);
    EXPECT_EQ(LibCheckOpen(1), E_BADF);
}

TEST_F(LibTest, FileNames) {
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nSECSMODE = 0x11\nDEVID = 1 2\nQUEDIR = /q\nTRCDIR = /t\n"), ""),
              0);
    // A queue name is q, the role letter (e here from SECSMODE 0x11), the device ID in four hex
    // digits, a letter chosen by the index (0 gives r, 1 gives s, 2 gives c) and .zqq, all in
    // QUEDIR.
    EXPECT_EQ(LibQueueFileName(c, 0), "/q/qe0001r.zqq");
    EXPECT_EQ(LibQueueFileName(c, 2), "/q/qe0001c.zqq");
    EXPECT_EQ(LibTraceFileName(c, 0), "/t/te0001t.trc");
    EXPECT_EQ(LibTraceFileName(c, 3), "/t/te0001u.trc");
    // This overload takes the index, a role flag whose false gives 'h', the device ID and the
    // directory. Index 2 gives the trace letter p.
    EXPECT_EQ(LibTraceFileName(2, false, 0xab, "/x"), "/x/th00abp.trc");
    // With an empty directory the name is returned bare, with no leading slash.
    EXPECT_EQ(LibQueueFileName(1, false, 0, ""), "qh0000s.zqq");
}

TEST_F(LibTest, DumpGoesToTheStreamOrTheFallbackLogAndTheHeaderList) {
    LibConfig c;
    ASSERT_EQ(LibReadConfig(c, Write("[ZQS]\nDEVID = 1\n"), ""), 0);
    std::vector<std::string> header = {"banner"};
    LogStream t;
    ASSERT_EQ(LogOpen(t, LOG_NOHEADER, dir_ + "/t.trc", "", 0), 0);
    LogSetMode(t, LOG_FILE, LOG_L_TAG | LOG_L_LEVEL, 5, 0);
    // LIBDUMP_TRACE writes through the open stream with its tag and level prefix. It also appends
    // every dump line to the header list after the existing "banner", giving 1 + 68 = 69 entries.
    LibDumpConfig(c, LIBDUMP_TRACE, {&t, nullptr, &header});
    LogClose(t);
    std::string traced = Read(dir_ + "/t.trc");
    EXPECT_EQ(traced.substr(0, traced.find('\n')), " 1:IN:" + c.xini + " [ZQS]");
    ASSERT_EQ(header.size(), 69u);
    EXPECT_EQ(header[0], "banner");
    EXPECT_EQ(header[2], "SECSMODE    =  0x00000001");

    // After LogClose the stream is no longer open, and LIBDUMP_NOFALLBACK then writes nowhere at
    // all.
    LibDumpConfig(c, LIBDUMP_NOFALLBACK, {&t, nullptr, nullptr});  // diagnostic trace not open: nothing
    EXPECT_NE(access((dir_ + "/ZQSTraceH.trc").c_str(), F_OK), 0);
    // Without that flag, a closed stream sends the dump to ZQSTraceH.trc in the config's
    // directory: 68 lines, each after a 17-character prefix with dots at positions 6 and 13.
    LibDumpConfig(c, 0, {&t, nullptr, nullptr});
    std::string fallback = Read(dir_ + "/ZQSTraceH.trc");
    std::string first = fallback.substr(0, fallback.find('\n'));
    ASSERT_GT(first.size(), 18u);
    EXPECT_EQ(first[6], '.');
    EXPECT_EQ(first[13], '.');
    EXPECT_EQ(first.substr(17), ":" + c.xini + " [ZQS]");
    EXPECT_EQ(std::count(fallback.begin(), fallback.end(), '\n'), 68);
    // The text is a printf format here, so "n=%d" with 5 is written as "n=5".
    LibFallbackLog(&c, LIBLOG_FILE, "n=%d", 5);
    auto* const literal = &LibFallbackLog;  // LIBLOG_LITERAL: the text is no format
    // LIBLOG_LITERAL writes the text unchanged, so "%d%%" appears as written and is not formatted.
    literal(&c, LIBLOG_FILE | LIBLOG_LITERAL, "%d%%");
    fallback = Read(dir_ + "/ZQSTraceH.trc");
    EXPECT_NE(fallback.find(":n=5\n"), std::string::npos);
    EXPECT_NE(fallback.find(":%d%%\n"), std::string::npos);
    // With no config there is no directory to use, so the fallback path is a bare file name.
    EXPECT_EQ(LibFallbackPath(nullptr), "ZQSTrace.trc");
}
