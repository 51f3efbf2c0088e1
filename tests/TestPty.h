// Pseudo-terminals that stand in for serial lines in tests.
//
// Pty: one pair, both ends raw. The code under test opens the slave side by its path (as SDEVICE);
// the test plays the other end of the line on the master descriptor. The test also keeps a slave
// descriptor open, so that the line never hangs up while the port under test is closed and opened.
//
// PtyLink: two pairs whose masters are joined by a pump thread, byte for byte in both directions, so
// that two programs can each open a slave path as their serial port (what a null-modem cable does
// between two real ports). The pump is owned by the link and joined by its destructor.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <termios.h>
#include <unistd.h>

#include <cstdint>
#include <string>
#include <thread>

struct Pty {
    int master = -1;
    int slave = -1;
    std::string path;

    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return;
        const char* name = ptsname(master);
        if (name == nullptr) return;
        path = name;
        slave = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
        termios t{};
        if (slave >= 0 && tcgetattr(slave, &t) == 0) {
            cfmakeraw(&t);
            tcsetattr(slave, TCSANOW, &t);
        }
    }
    ~Pty() {
        if (slave >= 0) close(slave);
        if (master >= 0) close(master);
    }
    Pty(const Pty&) = delete;
    Pty& operator=(const Pty&) = delete;
    bool ok() const { return master >= 0 && slave >= 0; }
};

class PtyLink {
  public:
    PtyLink() {
        stop_ = eventfd(0, EFD_CLOEXEC);
        if (a.ok() && b.ok() && stop_ >= 0) pump_ = std::thread([this] { Pump(); });
    }
    ~PtyLink() {
        const std::uint64_t one = 1;
        if (stop_ >= 0) (void)!write(stop_, &one, sizeof one);
        if (pump_.joinable()) pump_.join();
        if (stop_ >= 0) close(stop_);
    }
    PtyLink(const PtyLink&) = delete;
    PtyLink& operator=(const PtyLink&) = delete;
    bool ok() const { return pump_.joinable(); }

    Pty a, b;  // open a.path on one side, b.path on the other

  private:
    void Pump() {
        char buf[4096];
        for (;;) {
            pollfd p[3] = {{a.master, POLLIN, 0}, {b.master, POLLIN, 0}, {stop_, POLLIN, 0}};
            if (poll(p, 3, -1) < 0) continue;
            if (p[2].revents != 0) return;
            for (int i = 0; i < 2; ++i) {
                if ((p[i].revents & POLLIN) == 0) continue;
                const int from = i == 0 ? a.master : b.master;
                const int to = i == 0 ? b.master : a.master;
                const ssize_t n = read(from, buf, sizeof buf);
                for (ssize_t off = 0; n > 0 && off < n;) {
                    const ssize_t w = write(to, buf + off, static_cast<std::size_t>(n - off));
                    if (w <= 0) break;
                    off += w;
                }
            }
        }
    }

    int stop_ = -1;
    std::thread pump_;
};
