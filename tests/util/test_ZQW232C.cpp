// Serial port: line settings read back with tcgetattr, device names, the table limits and error codes,
// per-byte read time-outs, the end byte, the wake-up descriptor and raw transfer both ways. A
// pseudo-terminal stands in for the serial line: the port opens its slave side, the test holds the
// master side (tests/TestPty.h).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "../TestPty.h"
#include "ZQW232C.h"
#include "ZQWResult.h"

namespace {

using Clock = std::chrono::steady_clock;

long MsSince(Clock::time_point t) {
    return static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t).count());
}

// The test's end of the line: writes bytes, and takes up to n bytes that the port wrote, waiting at
// most ms for each.
void Put(const Pty& pty, const std::vector<unsigned char>& b) {
    ASSERT_EQ(write(pty.master, b.data(), b.size()), ssize_t(b.size()));
}
std::vector<unsigned char> Take(const Pty& pty, std::size_t n, int ms = 2000) {
    std::vector<unsigned char> out;
    while (out.size() < n) {
        pollfd p{pty.master, POLLIN, 0};
        if (poll(&p, 1, ms) <= 0) break;
        unsigned char buf[256];
        const ssize_t r = read(pty.master, buf, std::min(sizeof buf, n - out.size()));
        if (r <= 0) break;
        out.insert(out.end(), buf, buf + r);
    }
    return out;
}

// Closes the port at the end of a scope.
struct PortHold {
    int h;
    explicit PortHold(int handle) : h(handle) {}
    ~PortHold() {
        if (h > 0) PortClose(h);
    }
};

}  // namespace

TEST(SerialPort, DeviceNames) {
    struct Case {
        const char* name;
        const char* path;
    } cases[] = {
        {"/dev/pts/7", "/dev/pts/7"},
        {"COM1", "/dev/ttyS0"},
        {"com12", "/dev/ttyS11"},
        {"ttyUSB0", "/dev/ttyUSB0"},
        {"COM0", "/dev/COM0"},
        {"COMX", "/dev/COMX"},
        {"COM", "/dev/COM"},
        {"serial/by-id/x", "/dev/serial/by-id/x"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(PortDevicePath(c.name), c.path) << c.name;
}

// Each row builds the line settings from a device that had the opposite ones, then opens a port with
// them and reads them back from the device. A pseudo-terminal keeps everything but the character size
// and the parity enable bit, which it forces to CS8 and off: those two are checked on the built form.
TEST(SerialPort, LineSettingsReadBack) {
    struct Case {
        int speed, bits, parity, stop;
        tcflag_t size;
        tcflag_t parityBits;  // PARENB | PARODD | CMSPAR as expected
        bool twoStop;
    } cases[] = {
        {9600, 8, PORT_PARITY_NONE, 1, CS8, 0, false},
        {19200, 7, PORT_PARITY_EVEN, 1, CS7, PARENB, false},
        {4800, 7, PORT_PARITY_ODD, 2, CS7, PARENB | PARODD, true},
        {1200, 8, PORT_PARITY_MARK, 3, CS8, PARENB | PARODD | CMSPAR, false},
        {115200, 6, PORT_PARITY_SPACE, 0, CS6, PARENB | CMSPAR, false},
        {14400, 5, PORT_PARITY_NONE, 2, CS5, 0, true},  // no termios constant: termios2
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.speed);
        termios built{};
        built.c_cflag = CS8 | PARENB | PARODD | CMSPAR | CSTOPB;
        built.c_iflag = ICRNL | IXON | INPCK | ISTRIP;
        built.c_oflag = OPOST;
        built.c_lflag = ICANON | ECHO | ISIG;
        PortLineSettings(built, c.bits, c.parity, c.stop, PORT_SET_XONXOFF);
        EXPECT_EQ(built.c_cflag & CSIZE, c.size);
        EXPECT_EQ(built.c_cflag & (PARENB | PARODD | CMSPAR), c.parityBits);

        Pty pty;
        ASSERT_TRUE(pty.ok());
        PortOpenInfo info;
        PortHold port(PortOpen(pty.path, c.speed, c.bits, c.parity, c.stop, PORT_SET_XONXOFF, &info));
        ASSERT_GT(port.h, 0);
        EXPECT_EQ(info.path, pty.path);
        termios t{};
        ASSERT_EQ(tcgetattr(PortDescriptor(port.h), &t), 0);
        EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityBits & (PARODD | CMSPAR));
        EXPECT_EQ((t.c_cflag & CSTOPB) != 0, c.twoStop);
        EXPECT_EQ((t.c_iflag & INPCK) != 0, c.parity != PORT_PARITY_NONE);
        EXPECT_NE(t.c_cflag & CLOCAL, 0u);
        EXPECT_NE(t.c_cflag & CREAD, 0u);
        EXPECT_EQ(t.c_lflag & (ICANON | ECHO | ISIG), 0u);  // raw
        EXPECT_EQ(t.c_oflag & OPOST, 0u);
        EXPECT_EQ(t.c_iflag & (IXON | IXOFF | ICRNL | ISTRIP), 0u);
        EXPECT_EQ(PortGetSpeed(PortDescriptor(port.h)), c.speed);
        EXPECT_EQ(info.speed, c.speed);
        EXPECT_TRUE(info.exact);
    }
}

// The flag groups are applied only when their "set" bit is given.
TEST(SerialPort, OpenFlags) {
    struct Case {
        int flags;
        bool xon;     // IXON | IXOFF expected
        bool rtscts;  // CRTSCTS expected
        bool preset;  // the device had IXON and CRTSCTS before the open
    } cases[] = {
        {PORT_SET_XONXOFF | PORT_XONXOFF, true, false, false},
        {PORT_SET_XONXOFF, false, true, true},                    // XON/XOFF off; RTS left as it was
        {0, true, true, true},                                    // nothing given: both left
        {PORT_SET_RTS | PORT_RTS_HANDSHAKE, false, true, false},  // hardware flow control
        {PORT_SET_RTS | PORT_RTS_ENABLE, true, false, true},      // RTS set high, no handshake
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.flags);
        Pty pty;
        ASSERT_TRUE(pty.ok());
        termios pre{};
        ASSERT_EQ(tcgetattr(pty.slave, &pre), 0);
        if (c.preset) {
            pre.c_iflag |= IXON | IXOFF;
            pre.c_cflag |= CRTSCTS;
        }
        ASSERT_EQ(tcsetattr(pty.slave, TCSANOW, &pre), 0);
        PortHold port(PortOpen(pty.path, 9600, 8, 0, 1, c.flags));
        ASSERT_GT(port.h, 0);
        termios t{};
        ASSERT_EQ(tcgetattr(PortDescriptor(port.h), &t), 0);
        EXPECT_EQ((t.c_iflag & (IXON | IXOFF)) == (IXON | IXOFF), c.xon);
        EXPECT_EQ((t.c_cflag & CRTSCTS) != 0, c.rtscts);
        if (c.xon) {
            EXPECT_EQ(t.c_cc[VSTART], PORT_XON);
            EXPECT_EQ(t.c_cc[VSTOP], PORT_XOFF);
        }
    }
}

TEST(SerialPort, ErrorCodes) {
    EXPECT_EQ(PortOpen("/dev/pelkara-no-such-port", 9600, 8, 0, 1, PORT_SET_XONXOFF), E_IO);
    EXPECT_EQ(PortOpen("/dev/null", 9600, 8, 0, 1, PORT_SET_XONXOFF), E_IO);  // not a terminal
    EXPECT_EQ(PortOpen("", 9600, 8, 0, 1, 0), E_INVAL);
    EXPECT_EQ(PortOpen("/dev/null", 9600, 9, 0, 1, 0), E_INVAL);
    EXPECT_EQ(PortOpen("/dev/null", 9600, 8, 5, 1, 0), E_INVAL);
    EXPECT_EQ(PortOpen("/dev/null", 0, 8, 0, 1, 0), E_INVAL);
    char b[4];
    for (int h : {0, -1, PORT_SLOTS + 1, 17}) {
        EXPECT_EQ(PortRead(h, b, 1, -10, 0), E_BADF) << h;
        EXPECT_EQ(PortWrite(h, b, 1), E_BADF) << h;
        EXPECT_EQ(PortClose(h), E_BADF) << h;
        EXPECT_EQ(PortDescriptor(h), E_BADF) << h;
    }
}

// 64 ports at once; the 65th open finds no slot; a closed slot is taken again (lowest first).
TEST(SerialPort, TableHoldsSixtyFourPorts) {
    std::vector<std::unique_ptr<Pty>> ptys;
    std::vector<int> handles;
    for (int i = 0; i < PORT_SLOTS; ++i) {
        ptys.push_back(std::make_unique<Pty>());
        ASSERT_TRUE(ptys.back()->ok());
        const int h = PortOpen(ptys.back()->path, 9600, 8, 0, 1, PORT_SET_XONXOFF);
        ASSERT_GT(h, 0);
        handles.push_back(h);
    }
    Pty extra;
    ASSERT_TRUE(extra.ok());
    EXPECT_EQ(PortOpen(extra.path, 9600, 8, 0, 1, PORT_SET_XONXOFF), E_NOSPC);
    const int freed = handles[10];
    EXPECT_EQ(PortClose(freed), 0);
    EXPECT_EQ(PortClose(freed), E_BADF);
    const int again = PortOpen(extra.path, 9600, 8, 0, 1, PORT_SET_XONXOFF);
    EXPECT_EQ(again, freed);
    handles[10] = again;
    for (int h : handles) EXPECT_EQ(PortClose(h), 0);
}

// The time-out applies to each byte: three bytes and then silence end the read after one more
// time-out, not before; an end byte ends it at once (and is stored); what follows stays on the line.
TEST(SerialPort, ReadTimeoutPerByteAndEndByte) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PortHold port(PortOpen(pty.path, 9600, 8, 0, 1, PORT_SET_XONXOFF));
    ASSERT_GT(port.h, 0);
    unsigned char buf[16] = {};

    Put(pty, {1, 2, 3});
    auto start = Clock::now();
    EXPECT_EQ(PortRead(port.h, buf, 10, -100, 0), 3);
    const long took = MsSince(start);
    EXPECT_GE(took, 95);
    EXPECT_LT(took, 2000);
    EXPECT_EQ(buf[2], 3);
    EXPECT_EQ(PortReadTimeout(port.h), 100);

    Put(pty, {'a', 'b', 0x0D, 'c', 'd'});
    start = Clock::now();
    EXPECT_EQ(PortRead(port.h, buf, 10, 5, 0x0D), 3);
    EXPECT_LT(MsSince(start), 2000);
    EXPECT_EQ(buf[2], 0x0D);
    EXPECT_EQ(PortReadTimeout(port.h), 5000);
    EXPECT_EQ(PortRead(port.h, buf, 2, -100, 0), 2);  // n reached: no wait for more
    EXPECT_EQ(buf[0], 'c');
    EXPECT_EQ(buf[1], 'd');
    EXPECT_EQ(PortRead(port.h, buf, 0, -100, 0), 0);
}

// A readable wake-up descriptor ends a read that waits without limit; bytes already stored count.
TEST(SerialPort, WakeDescriptorEndsARead) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PortHold port(PortOpen(pty.path, 9600, 8, 0, 1, PORT_SET_XONXOFF));
    ASSERT_GT(port.h, 0);
    const int wake = eventfd(1, EFD_CLOEXEC);
    ASSERT_GE(wake, 0);
    unsigned char buf[8];
    auto start = Clock::now();
    EXPECT_EQ(PortRead(port.h, buf, 4, 0, 0, wake), E_INTR);
    EXPECT_LT(MsSince(start), 1000);
    Put(pty, {9});
    EXPECT_EQ(PortRead(port.h, buf, 1, 0, 0, -1), 1);
    close(wake);
}

// Raw in both directions: every byte value passes unchanged (no CR/LF mapping, no XON/XOFF).
TEST(SerialPort, RawTransferBothWays) {
    Pty pty;
    ASSERT_TRUE(pty.ok());
    PortHold port(PortOpen(pty.path, 9600, 8, 0, 1, PORT_SET_XONXOFF));
    ASSERT_GT(port.h, 0);
    std::vector<unsigned char> all(256);
    for (int i = 0; i < 256; ++i) all[std::size_t(i)] = static_cast<unsigned char>(i);
    EXPECT_EQ(PortWrite(port.h, all.data(), 256), 256);
    EXPECT_EQ(Take(pty, 256), all);
    Put(pty, all);
    std::vector<unsigned char> got(256);
    EXPECT_EQ(PortRead(port.h, got.data(), 256, -2000, 0), 256);
    EXPECT_EQ(got, all);
}
