// Pieces shared by the load client's two modes (load_client.cpp: one equipment measured cell by cell;
// load_fleet.cpp: a fleet of equipments driven as their host): HSMS frame prefixes, SECS-II item
// headers, whole writes and reads on a blocking socket, and the CPU time and context switches of a
// process read from /proc. No state; any thread.
#pragma once

#include <dirent.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace loadbench {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<std::uint8_t>;

constexpr int kPrefix = 14;  // length field and header

inline void PutBE16(std::uint8_t* p, unsigned v) {
    p[0] = std::uint8_t(v >> 8);
    p[1] = std::uint8_t(v);
}
inline void PutBE32(std::uint8_t* p, std::uint32_t v) {
    p[0] = std::uint8_t(v >> 24);
    p[1] = std::uint8_t(v >> 16);
    p[2] = std::uint8_t(v >> 8);
    p[3] = std::uint8_t(v);
}
inline std::uint32_t GetBE32(const std::uint8_t* p) {
    return std::uint32_t(p[0]) << 24 | std::uint32_t(p[1]) << 16 | std::uint32_t(p[2]) << 8 | p[3];
}

// The prefix of a frame: length, session id, byte 2, byte 3, P-type, S-type, system bytes.
inline void Prefix(std::uint8_t* p, std::uint32_t bodyLen, unsigned session, unsigned b2, unsigned b3,
                   unsigned stype, std::uint32_t sys) {
    PutBE32(p, bodyLen + 10);
    PutBE16(p + 4, session);
    p[6] = std::uint8_t(b2);
    p[7] = std::uint8_t(b3);
    p[8] = 0;
    p[9] = std::uint8_t(stype);
    PutBE32(p + 10, sys);
}

// A SECS-II item header of a format code and a length (the fewest length bytes).
inline void ItemHeader(Bytes& out, unsigned format, std::size_t n) {
    const int lb = n > 0xFFFF ? 3 : n > 0xFF ? 2 : 1;
    out.push_back(std::uint8_t(format << 2 | unsigned(lb)));
    for (int i = lb - 1; i >= 0; --i) out.push_back(std::uint8_t(n >> (8 * i)));
}

inline bool WriteAllV(int fd, iovec* iov, int n) {
    while (n > 0) {
        const ssize_t w = writev(fd, iov, std::min(n, IOV_MAX));
        if (w < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        std::size_t left = std::size_t(w);
        while (n > 0 && left >= iov->iov_len) {
            left -= iov->iov_len;
            ++iov;
            --n;
        }
        if (n > 0) {
            iov->iov_base = static_cast<char*>(iov->iov_base) + left;
            iov->iov_len -= left;
        }
    }
    return true;
}

inline bool ReadFull(int fd, std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        const ssize_t r = read(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= std::size_t(r);
    }
    return true;
}

inline double Seconds(Clock::duration d) {
    return std::chrono::duration<double>(d).count();
}

// CPU time (ns) and context switches of every thread of a process so far.
struct Usage {
    std::uint64_t cpuNs = 0;
    std::uint64_t switches = 0;
};

inline Usage ProcessUsage(pid_t pid) {
    Usage u;
    const std::string base = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(base.c_str());
    if (d == nullptr) return u;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        const std::string task = base + "/" + e->d_name;
        std::ifstream ss(task + "/schedstat");
        std::uint64_t run = 0;
        if (ss >> run) u.cpuNs += run;
        std::ifstream st(task + "/status");
        std::string line;
        while (std::getline(st, line)) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                u.switches += std::strtoull(line.c_str() + line.find(':') + 1, nullptr, 10);
        }
    }
    closedir(d);
    return u;
}

inline std::string LoadAverage() {
    std::ifstream f("/proc/loadavg");
    std::string a, b, c;
    f >> a >> b >> c;
    return a + " " + b + " " + c;
}

inline std::string Tail(const std::string& path) {
    std::ifstream f(path);
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    return all.size() > 2000 ? all.substr(all.size() - 2000) : all;
}

}  // namespace loadbench

// load_fleet.cpp: the --fleet mode (its arguments are the whole command line).
int FleetLoad(int argc, char** argv);
