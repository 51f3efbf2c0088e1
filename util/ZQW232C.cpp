// Serial port over termios and poll(): the port table, opening with line settings, timed reads,
// writes and closing (see ZQW232C.h).
//
// Ownership: the table holds each port record by shared reference; PortClose empties the slot and the
// descriptor is closed by the record's destructor when the last PortRead or PortWrite in progress has
// returned it, so a descriptor number is never closed under a thread still polling it.
#include "ZQW232C.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>

#include "ZQWHandle.h"
#include "ZQWResult.h"
#include "ZQWSystem.h"

namespace {

constexpr int kWriteWaitMs = 10000;  // longest wait for room in the driver's output buffer

struct PortRecord {
    int fd = -1;
    std::atomic<int> readTimeoutMs{0};
    ~PortRecord() {
        if (fd >= 0) close(fd);
    }
};

HandleTable<PortRecord, PORT_SLOTS> g_ports;

std::shared_ptr<PortRecord> Slot(int handle) {
    return g_ports.Get(handle);
}

// The rates termios has a constant for.
struct Rate {
    int value;
    speed_t code;
};
constexpr Rate kRates[] = {
    {50, B50},           {75, B75},           {110, B110},         {134, B134},         {150, B150},
    {200, B200},         {300, B300},         {600, B600},         {1200, B1200},       {1800, B1800},
    {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},     {38400, B38400},
    {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},   {500000, B500000},
    {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1152000, B1152000}, {1500000, B1500000},
    {2000000, B2000000}, {2500000, B2500000}, {3000000, B3000000}, {3500000, B3500000}, {4000000, B4000000},
};

const Rate* ExactRate(int speed) {
    for (const Rate& r : kRates)
        if (r.value == speed) return &r;
    return nullptr;
}

const Rate& NearestRate(int speed) {
    const Rate* best = &kRates[0];
    for (const Rate& r : kRates)
        if (std::llabs(std::int64_t(r.value) - speed) < std::llabs(std::int64_t(best->value) - speed))
            best = &r;
    return *best;
}

void Note(PortOpenInfo* info, const char* text) {
    if (info == nullptr) return;
    if (!info->note.empty()) info->note += "; ";
    info->note += text;
}

// Raises (on) or lowers a modem control line; a line the device does not have is noted.
void ModemLine(int fd, int line, bool on, PortOpenInfo* info) {
    if (ioctl(fd, on ? TIOCMBIS : TIOCMBIC, &line) != 0)
        Note(info, line == TIOCM_RTS ? "RTS line not settable" : "DTR line not settable");
}

// Raw line settings with the caller's speed, size, parity, stop bits and flags.
void Configure(int fd, int speed, int dataBits, int parity, int stopBits, int flags, PortOpenInfo* info) {
    termios t{};
    if (tcgetattr(fd, &t) != 0) return;
    PortLineSettings(t, dataBits, parity, stopBits, flags);
    const Rate* exact = ExactRate(speed);
    if (exact != nullptr) {
        cfsetispeed(&t, exact->code);
        cfsetospeed(&t, exact->code);
    }
    tcsetattr(fd, TCSANOW, &t);
    if (info != nullptr) info->speed = speed;
    if (exact == nullptr) {
        int applied = 0;
        if (PortSetOtherSpeed(fd, speed, &applied) == 0) {
            if (info != nullptr) info->speed = applied;
        } else {
            const Rate& near = NearestRate(speed);
            cfsetispeed(&t, near.code);
            cfsetospeed(&t, near.code);
            tcsetattr(fd, TCSANOW, &t);
            if (info != nullptr) {
                info->speed = near.value;
                info->exact = false;
            }
            Note(info, "speed not settable, the nearest standard rate is used");
        }
    }

    if ((flags & PORT_SET_RTS) != 0 && (flags & PORT_RTS_MASK) != PORT_RTS_HANDSHAKE) {
        if ((flags & PORT_RTS_MASK) == PORT_RTS_TOGGLE) Note(info, "RTS toggle is not available: RTS high");
        ModemLine(fd, TIOCM_RTS, (flags & PORT_RTS_MASK) != PORT_RTS_DISABLE, info);
    }
    if ((flags & PORT_SET_DTR) != 0 && (flags & PORT_DTR_MASK) != PORT_DTR_LEAVE) {
        if ((flags & PORT_DTR_MASK) == PORT_DTR_HANDSHAKE)
            Note(info, "DTR handshake is not available: DTR high");
        ModemLine(fd, TIOCM_DTR, (flags & PORT_DTR_MASK) != PORT_DTR_DISABLE, info);
    }
}

std::int64_t TimeoutMs(int timeout) {
    if (timeout > 0) return std::int64_t(timeout) * 1000;
    if (timeout < 0) return -std::int64_t(timeout);
    return 0;
}

}  // namespace

void PortLineSettings(termios& t, int dataBits, int parity, int stopBits, int flags) {
    // Binary mode: no input or output processing, no echo, no signals; XON/XOFF only as the flags say.
    t.c_iflag &= ~static_cast<tcflag_t>(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IUCLC);
    t.c_oflag &= ~static_cast<tcflag_t>(OPOST);
    t.c_lflag &= ~static_cast<tcflag_t>(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    t.c_cflag |= CLOCAL | CREAD;
    t.c_cflag &= ~static_cast<tcflag_t>(CSIZE);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    t.c_cflag |= kSizes[std::clamp(dataBits, 5, 8) - 5];
    t.c_cflag &= ~static_cast<tcflag_t>(PARENB | PARODD | CMSPAR);
    switch (parity) {
        case PORT_PARITY_ODD:
            t.c_cflag |= PARENB | PARODD;
            break;
        case PORT_PARITY_EVEN:
            t.c_cflag |= PARENB;
            break;
        case PORT_PARITY_MARK:
            t.c_cflag |= PARENB | CMSPAR | PARODD;
            break;
        case PORT_PARITY_SPACE:
            t.c_cflag |= PARENB | CMSPAR;
            break;
        default:
            break;
    }
    if (parity != PORT_PARITY_NONE)
        t.c_iflag |= INPCK;
    else
        t.c_iflag &= ~static_cast<tcflag_t>(INPCK);
    if (stopBits == 2)
        t.c_cflag |= CSTOPB;
    else
        t.c_cflag &= ~static_cast<tcflag_t>(CSTOPB);
    if ((flags & PORT_SET_XONXOFF) != 0) {
        if ((flags & PORT_XONXOFF) != 0) {
            t.c_iflag |= IXON | IXOFF;
            t.c_cc[VSTART] = PORT_XON;
            t.c_cc[VSTOP] = PORT_XOFF;
        } else {
            t.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
        }
    }
    if ((flags & PORT_SET_RTS) != 0) {
        if ((flags & PORT_RTS_MASK) == PORT_RTS_HANDSHAKE)
            t.c_cflag |= CRTSCTS;
        else
            t.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    }
    // Reads are timed with poll(): the driver returns what it has at once.
    t.c_cc[VMIN] = 0;
    t.c_cc[VTIME] = 0;
}

std::string PortDevicePath(std::string_view name) {
    if (name.empty()) return std::string();
    if (name.front() == '/') return std::string(name);
    if (name.size() > 3 && std::toupper(static_cast<unsigned char>(name[0])) == 'C' &&
        std::toupper(static_cast<unsigned char>(name[1])) == 'O' &&
        std::toupper(static_cast<unsigned char>(name[2])) == 'M') {
        long n = 0;
        bool digits = name.size() <= 8;
        for (std::size_t i = 3; i < name.size() && digits; ++i) {
            digits = std::isdigit(static_cast<unsigned char>(name[i])) != 0;
            n = n * 10 + (name[i] - '0');
        }
        if (digits && n >= 1) return "/dev/ttyS" + std::to_string(n - 1);
    }
    return "/dev/" + std::string(name);
}

int PortOpen(std::string_view name, int speed, int dataBits, int parity, int stopBits, int flags,
             PortOpenInfo* info) {
    if (name.empty() || name.size() > 255 || dataBits < 5 || dataBits > 8 || parity < PORT_PARITY_NONE ||
        parity > PORT_PARITY_SPACE || speed <= 0)
        return E_INVAL;
    std::shared_ptr<PortRecord> rec(new (std::nothrow) PortRecord);
    if (!rec) return E_NOMEM;
    const int handle = g_ports.Add(rec);
    if (handle < 0) return handle;  // E_NOSPC
    auto release = [&] { g_ports.TakeIf(handle, rec.get()); };

    const std::string path = PortDevicePath(name);
    if (info != nullptr) {
        *info = PortOpenInfo{};
        info->path = path;
    }
    int fd;
    do {
        fd = open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        release();
        return E_IO;
    }
    rec->fd = fd;
    // Only a terminal has line settings: anything else cannot stand for a serial line.
    termios probe{};
    if (tcgetattr(fd, &probe) != 0) {
        Note(info, "not a terminal device");
        release();
        return E_IO;
    }
    if (ioctl(fd, TIOCEXCL) != 0) Note(info, "exclusive use not settable");
    Configure(fd, speed, dataBits, parity, stopBits, flags, info);
    return handle;
}

int PortRead(int handle, void* buffer, int n, int timeout, int endByte, int wakeFd) {
    const std::shared_ptr<PortRecord> rec = Slot(handle);
    if (!rec) return E_BADF;
    if (n < 0 || (n > 0 && buffer == nullptr)) return E_INVAL;
    const std::int64_t ms = TimeoutMs(timeout);
    // Nothing is applied to the driver (reads are timed here); the value is kept for inspection.
    if (rec->readTimeoutMs.load() != static_cast<int>(ms)) rec->readTimeoutMs.store(static_cast<int>(ms));
    auto* out = static_cast<unsigned char*>(buffer);
    int stored = 0;
    while (stored < n) {
        pollfd p[2] = {{rec->fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
        const int rc = SysPoll(p, wakeFd >= 0 ? 2 : 1, ms > 0 ? ms : -1);
        if (rc < 0) return -1;
        if (wakeFd >= 0 && (p[1].revents & POLLIN) != 0) return stored > 0 ? stored : E_INTR;
        if (rc == 0) break;  // the next byte did not come in time
        // With an end byte one byte at a time, so that nothing after it is taken from the line.
        const int want = endByte > 0 ? 1 : n - stored;
        const ssize_t got = read(rec->fd, out + stored, static_cast<std::size_t>(want));
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (got == 0 || (got < 0 && (p[0].revents & POLLHUP) != 0)) {
            errno = EPIPE;  // the other end hung up (end of file, or a pty whose master closed)
            return -1;
        }
        if (got < 0) return -1;  // a failed read: errno tells why
        for (ssize_t i = 0; i < got; ++i) {
            const int c = out[stored++];
            if (endByte > 0 && c == endByte) return stored;
        }
    }
    return stored;
}

int PortWrite(int handle, const void* data, int length) {
    const std::shared_ptr<PortRecord> rec = Slot(handle);
    if (!rec) return E_BADF;
    if (length < 0 || (length > 0 && data == nullptr)) return E_INVAL;
    const auto* in = static_cast<const unsigned char*>(data);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWriteWaitMs);
    int written = 0;
    while (written < length) {
        const ssize_t w = write(rec->fd, in + written, static_cast<std::size_t>(length - written));
        if (w > 0) {
            written += static_cast<int>(w);
            continue;
        }
        if (w < 0 && errno == EINTR) continue;
        if (w < 0 && errno != EAGAIN) return -1;
        // The driver's buffer is full: wait for room.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                .count();
        if (left <= 0) break;
        pollfd p{rec->fd, POLLOUT, 0};
        if (SysPoll(&p, 1, left) < 0) return -1;
    }
    return written;
}

int PortClose(int handle) {
    return g_ports.Take(handle) ? 0 : E_BADF;
}

int PortDescriptor(int handle) {
    const std::shared_ptr<PortRecord> rec = Slot(handle);
    return rec ? rec->fd : E_BADF;
}

int PortReadTimeout(int handle) {
    const std::shared_ptr<PortRecord> rec = Slot(handle);
    return rec ? rec->readTimeoutMs.load() : E_BADF;
}
