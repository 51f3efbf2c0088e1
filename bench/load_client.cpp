// pelkara-load: a load client that measures HSMS equipment from the outside, the way a factory host
// would meet it, and compares it with a floor and with an independent library in one run.
//
// What runs, one after the other, each as a child process on a port chosen at run time:
//   raw        a minimal responder built into this program (--raw-responder): blocking reads of one
//              frame (length and header, then the body) and one write of the reply. The floor.
//   ours       our console (pelkara-console +e -a) as a passive equipment answering automatically, with
//              the communication trace off (TRCTOUT 0).
//   ours+trace the same with the communication trace at its defaults (a file, level 5, listing).
//   secs4js    the npm package secs4js as a passive equipment (tests/interop/bench_peer.mjs), when
//              node and tests/interop/node_modules are there.
// Against each the client connects, selects, and runs every cell of the table:
//   S1F1 seq   S1F1 W -> S1F2, one transaction at a time (round trips per second)
//   S1F1 xK    the same with K transactions outstanding (K = --window, 16)
//   1kB xK     S7F3 W of about 1 kB with K outstanding
//   1kB seq, 64kB seq, 1MiB seq   S7F3 W (a process program: <L <A PPID> <B PPBODY>>) of that size,
//              one at a time; the equipment answers S7F4 <B 0>
// For each cell: transactions per second, body megabytes per second, p50 and p99 of the round-trip
// latency, and the server's CPU time and context switches per transaction, read from
// /proc/<pid>/task/*/schedstat and status before and after the measured interval. Then the ratios
// of the targets, each marked met or not. Figures are only compared within one run: the machine may be
// shared, and its load average is printed with the table.
//
// The client itself is one thread on a blocking socket with TCP_NODELAY: it writes the requests of a
// window in one gathered write and parses every frame a read brings. It answers Linktest.req and
// treats anything else unexpected (a Reject, S9Fx, SxF0, a reply to no request, no reply within 15 s)
// as a failure of the cell, which makes the exit status 1.
//
// Usage: pelkara-load [--seconds S] [--window K] [--quick] [--only raw,ours,trace,secs4js]
//                     [--console PATH] [--interop DIR]
//        pelkara-load --fleet N [--rate R] [--seconds S] ...: a host against N equipments of
//                     pelkara-fleet (load_fleet.cpp)
//   --quick  a short round (0.2 s a cell) for CI: it checks that everything runs, not the targets.
// Exit: 0 every cell ran; 1 a cell failed; 2 a server could not be started; 3 bad arguments.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "../tests/TestPort.h"
#include "../tests/TestSpawn.h"
#include "load_common.h"

#ifndef PELKARA_CONSOLE_PATH
#define PELKARA_CONSOLE_PATH ""
#endif
#ifndef PELKARA_INTEROP_DIR
#define PELKARA_INTEROP_DIR ""
#endif

namespace {

using namespace loadbench;

constexpr int kReplyWaitMs = 15000;   // longest wait for any reply
constexpr int kStartWaitMs = 15000;   // longest wait for a server to listen
constexpr std::uint16_t kDevice = 1;  // the session id of every data message
constexpr int kMaxWindow = 256;

// S7F3 <L[2] <A "PPBENCH"> <B[n]>> of `total` bytes at least.
Bytes ProcessProgram(std::size_t total) {
    const std::string ppid = "PPBENCH";
    Bytes b;
    ItemHeader(b, 0, 2);
    ItemHeader(b, 020, ppid.size());
    b.insert(b.end(), ppid.begin(), ppid.end());
    // The Binary item fills the rest: its header takes 2, 3 or 4 bytes by its length.
    std::size_t n = 0;
    for (std::size_t lb = 1; lb <= 3; ++lb) {
        const std::size_t rest = total > b.size() + 1 + lb ? total - b.size() - 1 - lb : 0;
        if (rest < (std::size_t(1) << (8 * lb))) {
            n = rest;
            break;
        }
    }
    ItemHeader(b, 010, n);
    for (std::size_t i = 0; i < n; ++i) b.push_back(std::uint8_t(i * 7 + 1));
    return b;
}

// Body of the S1F2 every responder gives: <L <A "MDLN"> <A "1.0">>, 13 bytes.
const Bytes kS1F2{0x01, 0x02, 0x41, 0x04, 'M', 'D', 'L', 'N', 0x41, 0x03, '1', '.', '0'};
// Body of the S7F4: <B 0>.
const Bytes kAck{0x21, 0x01, 0x00};

// ---- the raw responder (--raw-responder PORT) ---------------------------------------------------------

// The floor: listens, prints "ready", takes one connection and answers frame by frame until it ends.
int RawResponder(int port) {
    const int ls = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(ls, 4) != 0) return 2;
    std::printf("ready\n");
    std::fflush(stdout);
    const int fd = accept4(ls, nullptr, nullptr, SOCK_CLOEXEC);
    close(ls);
    if (fd < 0) return 2;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    Bytes body;
    std::uint8_t in[kPrefix], out[kPrefix];
    for (;;) {
        if (!ReadFull(fd, in, kPrefix)) break;
        const std::uint32_t len = GetBE32(in);
        if (len < 10) break;
        body.resize(len - 10);
        if (!body.empty() && !ReadFull(fd, body.data(), body.size())) break;
        const unsigned session = unsigned(in[4]) << 8 | in[5];
        const unsigned b2 = in[6], b3 = in[7], stype = in[9];
        const std::uint32_t sys = GetBE32(in + 10);
        const Bytes* reply = nullptr;
        if (stype == 1 || stype == 5) {
            Prefix(out, 0, session, 0, 0, stype + 1, sys);  // Select.rsp status 0, Linktest.rsp
        } else if (stype == 9) {
            break;
        } else if (stype == 0 && (b2 & 0x80) != 0 && (b3 & 1) != 0) {
            reply = (b2 & 0x7F) == 1 && b3 == 1 ? &kS1F2 : &kAck;
            Prefix(out, std::uint32_t(reply->size()), session, b2 & 0x7F, b3 + 1, 0, sys);
        } else {
            continue;
        }
        iovec iov[2] = {{out, kPrefix},
                        {const_cast<std::uint8_t*>(reply ? reply->data() : out), reply ? reply->size() : 0}};
        if (!WriteAllV(fd, iov, reply ? 2 : 1)) break;
    }
    close(fd);
    return 0;
}

// ---- server processes -----------------------------------------------------------------------------------

struct Server {
    std::string name;
    SpawnedChild child;
    int port = 0;
    std::string dir;  // scratch directory (ours), removed at the end
    std::string log;  // where its output goes (ours), shown when it fails

    // Ends the child: its input closes (each of them ends on that), then SIGTERM, then SIGKILL.
    void Stop() {
        if (child.inFd >= 0) close(child.inFd);
        child.inFd = -1;
        if (child.pid > 0) {
            const auto until = Clock::now() + std::chrono::seconds(10);
            int status = 0;
            bool done = false;
            for (int signalled = 0; !done;) {
                const pid_t r = waitpid(child.pid, &status, WNOHANG);
                if (r == child.pid || (r < 0 && errno != EINTR)) break;
                if (Clock::now() >= until && signalled == 0) {
                    kill(child.pid, SIGTERM);
                    signalled = 1;
                } else if (Clock::now() >= until + std::chrono::seconds(3)) {
                    kill(child.pid, SIGKILL);
                    ReapChild(child.pid);
                    done = true;
                } else {
                    pollfd p{child.outFd, POLLIN, 0};  // the pipe's end shows the exit at once
                    if (child.outFd < 0 || poll(&p, 1, 50) > 0) {
                        char scrap[4096];
                        if (child.outFd >= 0 && read(child.outFd, scrap, sizeof scrap) <= 0) {
                            close(child.outFd);
                            child.outFd = -1;
                        }
                    }
                }
            }
        }
        child.pid = 0;
        if (child.outFd >= 0) close(child.outFd);
        child.outFd = -1;
        if (!dir.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir, ec);
        }
    }
};

// Reads the child's output until a line holds `text`, or it ends, or the time is up.
bool WaitLine(Server& s, const std::string& text, int ms, std::string& seen) {
    const auto until = Clock::now() + std::chrono::milliseconds(ms);
    char buf[4096];
    while (seen.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
        if (left <= 0) return false;
        pollfd p{s.child.outFd, POLLIN, 0};
        if (poll(&p, 1, int(left)) <= 0) continue;
        const ssize_t n = read(s.child.outFd, buf, sizeof buf);
        if (n <= 0) return false;
        seen.append(buf, std::size_t(n));
    }
    return true;
}

std::string SelfPath() {
    char p[4096];
    const ssize_t n = readlink("/proc/self/exe", p, sizeof p - 1);
    return n > 0 ? std::string(p, std::size_t(n)) : std::string();
}

bool StartRaw(Server& s, std::string& why) {
    s.port = FreePort();
    if (!SpawnPiped({SelfPath(), "--raw-responder", std::to_string(s.port)}, "", "", s.child))
        return why = "cannot start the raw responder", false;
    std::string seen;
    if (!WaitLine(s, "ready", kStartWaitMs, seen)) return why = "raw responder: " + seen, false;
    return true;
}

bool StartSecs4js(Server& s, const std::string& interop, std::string& why) {
    s.port = FreePort();
    const std::string script = interop + "/bench_peer.mjs";
    if (!SpawnPiped({"/usr/bin/env", "node", script, "--port", std::to_string(s.port)}, "", interop, s.child))
        return why = "cannot start node", false;
    std::string seen;
    if (!WaitLine(s, "ready", kStartWaitMs, seen)) return why = "secs4js peer: " + seen, false;
    return true;
}

// Our console as a passive equipment with automatic reply, in a scratch directory of its own. Its
// output (two display lines per transaction) goes to a file there, opened for appending so that the
// client can empty it between cells; it is shown when the start fails.
bool StartOurs(Server& s, const std::string& console, bool trace, std::string& why) {
    char tmpl[] = "/tmp/pelkara-load-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return why = "no scratch directory", false;
    s.dir = tmpl;
    s.port = FreePort();
    std::ofstream(s.dir + "/bench.sml")
        << "S1F1 W\n"
           "S1F2 E\n<L[2]\n  <A[0..20] MDLN \"MDLN\">\n  <A[0..20] SOFTREV \"1.0\">\n>\n"
           "S7F3 W H\n<L[2]\n  <A[0..80] PPID \"PPBENCH\">\n  <B[0..N] PPBODY>\n>\n"
           "S7F4 E\n<B[1] ACKC7 0x00>\n";
    std::ofstream(s.dir + "/bench.ssl");  // no scenario
    std::ofstream(s.dir + "/bench.ini")
        << "[DEFAULT]\nDEVID=1\nT3=45\nT6=5\nT7=10\nT8=5\nLINKINT=0\n"
           "XMSGSIZE=2097152\nMDMXPOOL=4194304\nMDMSSG=bench.sml\nTRCDIR=.\nQUEDIR=.\n"
        << (trace ? "" : "TRCTOUT=0\n") << "[EQUIP]\nSECSMODE=0x15\nDEVMODE=0x1800\nPORT=" << s.port << "\n";
    s.log = s.dir + "/console.out";
    // Standard input stays a pipe the client owns (closing it ends the console); the output goes to the
    // log file.
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return why = "no pipe", false;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addopen(&fa, 1, s.log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    posix_spawn_file_actions_addchdir_np(&fa, s.dir.c_str());
    std::vector<std::string> argv = {console, "+e",    "-a", "-i",       "bench.ini",
                                     "-s",    "EQUIP", "+s", "bench.ssl"};
    std::vector<char*> cargv;
    for (std::string& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, console.c_str(), &fa, nullptr, cargv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    if (rc != 0) {
        close(in[1]);
        return why = "cannot start " + console, false;
    }
    s.child = SpawnedChild{pid, in[1], -1};
    return true;
}

// ---- the client ---------------------------------------------------------------------------------------

struct Cell {
    const char* name;
    bool s1f1;         // S1F1 (else S7F3 of `size` bytes)
    std::size_t size;  // body size of an S7F3
    int window;        // transactions outstanding
};

struct Result {
    bool ran = false;
    std::string failure;
    double rate = 0;  // transactions per second
    double mbps = 0;  // primary body megabytes per second
    double p50us = 0, p99us = 0;
    double cpuUs = 0;     // server CPU per transaction
    double switches = 0;  // server context switches per transaction
};

class Client {
  public:
    ~Client() {
        if (fd_ >= 0) close(fd_);
    }

    // Connects (retrying while the server is not yet listening) and selects.
    bool Open(int port, pid_t server, std::string& why) {
        const auto until = Clock::now() + std::chrono::milliseconds(kStartWaitMs);
        for (;;) {
            fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(std::uint16_t(port));
            if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) break;
            close(fd_);
            fd_ = -1;
            int status = 0;
            if (waitpid(server, &status, WNOHANG) == server) return why = "the server ended", false;
            if (Clock::now() >= until) return why = "no listening port", false;
            // A server that is still starting: try again shortly (its listen comes after its start line).
            poll(nullptr, 0, 10);
        }
        const int one = 1;
        setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::uint8_t req[kPrefix];
        Prefix(req, 0, 0xFFFF, 0, 0, 1, ++sys_);
        iovec iov{req, kPrefix};
        if (!WriteAllV(fd_, &iov, 1)) return why = "Select.req not written", false;
        for (;;) {
            Frame f;
            if (!Next(f, why)) return false;
            if (f.stype == 2) {
                if (f.b3 != 0) return why = "Select.rsp status " + std::to_string(f.b3), false;
                return true;
            }
        }
    }

    void Close() {
        if (fd_ < 0) return;
        std::uint8_t req[kPrefix];
        Prefix(req, 0, 0xFFFF, 0, 0, 9, ++sys_);
        iovec iov{req, kPrefix};
        WriteAllV(fd_, &iov, 1);
        close(fd_);
        fd_ = -1;
    }

    // Runs a cell: warm-up, then `seconds` measured.
    Result Run(const Cell& c, pid_t server, double seconds, double warmup, std::uint64_t least) {
        Result r;
        const Bytes body = c.s1f1 ? Bytes{} : ProcessProgram(c.size);
        const unsigned stream = c.s1f1 ? 1 : 7, function = c.s1f1 ? 1 : 3;
        const int window = std::clamp(c.window, 1, kMaxWindow);
        std::vector<std::uint8_t> prefixes(std::size_t(window) * kPrefix);
        std::vector<iovec> iov(std::size_t(window) * 2);
        std::vector<std::int64_t> sentAt(kMaxWindow * 4, 0);  // by system bytes % size
        std::vector<std::uint32_t> sentSys(sentAt.size(), 0);
        std::vector<std::int64_t> lat;
        lat.reserve(1 << 20);
        int outstanding = 0;
        std::uint64_t done = 0;
        const auto t0 = Clock::now();
        const auto measureFrom =
            t0 + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(warmup));
        const auto stopAt =
            measureFrom + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        bool measuring = false;
        Usage u0;
        Clock::time_point m0;
        std::uint64_t done0 = 0;
        std::string why;
        for (;;) {
            const auto now = Clock::now();
            if (!measuring && now >= measureFrom) {
                measuring = true;
                u0 = ProcessUsage(server);
                m0 = now;
                done0 = done;
            }
            const bool sending = now < stopAt || !measuring || done - done0 < least;
            if (!sending && outstanding == 0) break;
            // Fill the window in one gathered write.
            int n = 0;
            while (sending && outstanding < window) {
                std::uint8_t* p = prefixes.data() + std::size_t(n) * kPrefix;
                const std::uint32_t sys = ++sys_;
                Prefix(p, std::uint32_t(body.size()), kDevice, 0x80 | stream, function, 0, sys);
                iov[std::size_t(2 * n)] = {p, kPrefix};
                iov[std::size_t(2 * n + 1)] = {const_cast<std::uint8_t*>(body.data()), body.size()};
                const std::size_t slot = sys % sentAt.size();
                sentAt[slot] = Clock::now().time_since_epoch().count();
                sentSys[slot] = sys;
                ++outstanding;
                ++n;
            }
            if (n > 0) {
                // Without a body the second piece of each pair is empty: leave it out.
                std::vector<iovec> pieces;
                for (int i = 0; i < 2 * n; ++i)
                    if (iov[std::size_t(i)].iov_len > 0) pieces.push_back(iov[std::size_t(i)]);
                if (!WriteAllV(fd_, pieces.data(), int(pieces.size()))) return r.failure = "write failed", r;
            }
            // Take every reply the next read brings.
            Frame f;
            if (!Next(f, why)) return r.failure = why, r;
            do {
                if (f.stype == 5) {  // Linktest.req of the server
                    std::uint8_t rsp[kPrefix];
                    Prefix(rsp, 0, 0xFFFF, 0, 0, 6, f.sys);
                    iovec one{rsp, kPrefix};
                    WriteAllV(fd_, &one, 1);
                    continue;
                }
                if (f.stype != 0) return r.failure = "control message S-type " + std::to_string(f.stype), r;
                const std::size_t slot = f.sys % sentAt.size();
                if ((f.b2 & 0x7F) != stream || f.b3 != function + 1 || sentSys[slot] != f.sys ||
                    sentAt[slot] == 0) {
                    char text[96];
                    std::snprintf(text, sizeof text, "unexpected S%uF%u sys=%08x", f.b2 & 0x7F, f.b3, f.sys);
                    return r.failure = text, r;
                }
                const std::int64_t t = Clock::now().time_since_epoch().count();
                if (measuring) lat.push_back(t - sentAt[slot]);
                sentAt[slot] = 0;
                --outstanding;
                ++done;
            } while (Buffered(f));
        }
        const auto m1 = Clock::now();
        const Usage u1 = ProcessUsage(server);
        const double count = double(done - done0);
        const double secs = Seconds(m1 - m0);
        r.ran = true;
        if (count <= 0 || secs <= 0) return r.failure = "no transaction measured", r;
        r.rate = count / secs;
        r.mbps = r.rate * double(body.size()) / 1e6;
        std::sort(lat.begin(), lat.end());
        auto pct = [&](double q) {
            if (lat.empty()) return 0.0;
            return double(lat[std::min(lat.size() - 1, std::size_t(q * double(lat.size())))]) / 1000.0;
        };
        r.p50us = pct(0.50);
        r.p99us = pct(0.99);
        r.cpuUs = double(u1.cpuNs - u0.cpuNs) / 1000.0 / count;
        r.switches = double(u1.switches - u0.switches) / count;
        return r;
    }

  private:
    struct Frame {
        unsigned b2 = 0, b3 = 0, stype = 0;
        std::uint32_t sys = 0;
        std::uint32_t len = 0;
    };

    // The next frame: from what is buffered, else after reads (at most kReplyWaitMs of silence).
    bool Next(Frame& f, std::string& why) {
        while (!Parse(f)) {
            if (pos_ > 0) {
                std::memmove(in_.data(), in_.data() + pos_, have_ - pos_);
                have_ -= pos_;
                pos_ = 0;
            }
            if (in_.size() - have_ < 65536) in_.resize(std::max<std::size_t>(in_.size() * 2, 1 << 17));
            pollfd p{fd_, POLLIN, 0};
            const int pr = poll(&p, 1, kReplyWaitMs);
            if (pr < 0 && errno == EINTR) continue;
            if (pr == 0) return why = "no reply within 15 s", false;
            const ssize_t n = recv(fd_, in_.data() + have_, in_.size() - have_, 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return why = "connection closed by the server", false;
            have_ += std::size_t(n);
        }
        return true;
    }
    // The next frame when one is wholly buffered.
    bool Buffered(Frame& f) { return Parse(f); }

    bool Parse(Frame& f) {
        if (have_ - pos_ < kPrefix) return false;
        const std::uint8_t* p = in_.data() + pos_;
        const std::uint32_t len = GetBE32(p);
        if (len < 10) {
            f.stype = 0xFF;  // broken framing: reported as a control message
            pos_ = have_;
            return true;
        }
        if (have_ - pos_ < std::size_t(len) + 4) {
            if (in_.size() < std::size_t(len) + 4 + 65536) in_.resize(std::size_t(len) + 4 + 65536);
            return false;
        }
        f.len = len;
        f.b2 = p[6];
        f.b3 = p[7];
        f.stype = p[9];
        f.sys = GetBE32(p + 10);
        pos_ += std::size_t(len) + 4;
        return true;
    }

    int fd_ = -1;
    std::uint32_t sys_ = 0x100;
    Bytes in_ = Bytes(1 << 17);
    std::size_t have_ = 0, pos_ = 0;
};

// ---- the run ----------------------------------------------------------------------------------------

struct Options {
    double seconds = 1.5;
    double warmup = 0.3;
    int window = 16;
    bool quick = false;
    std::vector<std::string> only;
    std::string console = PELKARA_CONSOLE_PATH;
    std::string interop = PELKARA_INTEROP_DIR;
};

bool Wanted(const Options& o, const std::string& key) {
    return o.only.empty() || std::find(o.only.begin(), o.only.end(), key) != o.only.end();
}

void PrintUsage() {
    std::fprintf(stderr,
                 "usage: pelkara-load [--seconds S] [--window K] [--quick] [--only raw,ours,trace,secs4js]\n"
                 "                    [--console PATH] [--interop DIR]\n");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 3 && std::strcmp(argv[1], "--raw-responder") == 0) return RawResponder(std::atoi(argv[2]));
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--fleet") == 0) return FleetLoad(argc, argv);
    signal(SIGPIPE, SIG_IGN);
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--quick") {
            o.quick = true;
            o.seconds = 0.2;
            o.warmup = 0.05;
        } else if (a == "--seconds" && more) {
            o.seconds = std::max(0.05, std::atof(argv[++i]));
        } else if (a == "--window" && more) {
            o.window = std::clamp(std::atoi(argv[++i]), 1, kMaxWindow);
        } else if (a == "--only" && more) {
            std::string list = argv[++i];
            for (std::size_t p = 0; p <= list.size();) {
                const std::size_t c = std::min(list.find(',', p), list.size());
                o.only.push_back(list.substr(p, c - p));
                p = c + 1;
            }
        } else if (a == "--console" && more) {
            o.console = argv[++i];
        } else if (a == "--interop" && more) {
            o.interop = argv[++i];
        } else {
            PrintUsage();
            return 3;
        }
    }

    const std::string K = std::to_string(o.window);
    const std::string s1k = "S1F1 x" + K, kbk = "1kB x" + K;
    const std::vector<Cell> cells = {
        {"S1F1 seq", true, 0, 1},    {s1k.c_str(), true, 0, o.window}, {kbk.c_str(), false, 1024, o.window},
        {"1kB seq", false, 1024, 1}, {"64kB seq", false, 65536, 1},    {"1MiB seq", false, 1 << 20, 1},
    };
    struct Target {
        std::string key, title;
    };
    std::vector<Target> servers;
    if (Wanted(o, "raw")) servers.push_back({"raw", "raw responder"});
    if (Wanted(o, "ours")) servers.push_back({"ours", "ours, trace off"});
    if (Wanted(o, "trace")) servers.push_back({"trace", "ours, default trace"});
    const bool node = !o.interop.empty() && std::filesystem::exists(o.interop + "/node_modules/secs4js");
    if (Wanted(o, "secs4js")) {
        if (node)
            servers.push_back({"secs4js", "secs4js (node)"});
        else if (o.quick) {  // the CI round: a peer that is not there is a failure
            std::fprintf(stderr, "pelkara-load: secs4js is not installed under %s\n", o.interop.c_str());
            return 2;
        } else {
            std::printf("secs4js: not installed under %s (npm ci there), left out\n", o.interop.c_str());
        }
    }

    std::printf("pelkara-load: %.2f s a cell after %.2f s warm-up, window %d; load average %s\n", o.seconds,
                o.warmup, o.window, LoadAverage().c_str());
    std::printf("%-20s %-10s %10s %9s %9s %9s %10s %8s\n", "server", "cell", "trans/s", "MB/s", "p50 us",
                "p99 us", "cpu us/tr", "csw/tr");
    std::map<std::string, std::map<std::string, Result>> all;
    int exitCode = 0;
    for (const Target& t : servers) {
        Server s;
        s.name = t.key;
        std::string why;
        bool up;
        if (t.key == "raw")
            up = StartRaw(s, why);
        else if (t.key == "secs4js")
            up = StartSecs4js(s, o.interop, why);
        else
            up = StartOurs(s, o.console, t.key == "trace", why);
        Client c;
        if (up && !c.Open(s.port, s.child.pid, why)) up = false;
        if (!up) {
            std::printf("%-20s could not be started: %s\n", t.title.c_str(), why.c_str());
            if (!s.log.empty()) std::printf("%s\n", Tail(s.log).c_str());
            s.Stop();
            exitCode = 2;
            continue;
        }
        for (const Cell& cell : cells) {
            if (!s.log.empty()) truncate(s.log.c_str(), 0);  // the console's display lines of the last cell
            // A cell of a slow peer runs on until it has measured a few transactions.
            Result r = c.Run(cell, s.child.pid, o.seconds, o.warmup, o.quick ? 1 : 5);
            all[t.key][cell.name] = r;
            if (!r.failure.empty()) {
                std::printf("%-20s %-10s FAILED: %s\n", t.title.c_str(), cell.name, r.failure.c_str());
                if (!s.log.empty()) std::printf("%s\n", Tail(s.log).c_str());
                exitCode = 1;
                break;
            }
            std::printf("%-20s %-10s %10.0f %9.2f %9.1f %9.1f %10.2f %8.2f\n", t.title.c_str(), cell.name,
                        r.rate, r.mbps, r.p50us, r.p99us, r.cpuUs, r.switches);
            std::fflush(stdout);
        }
        c.Close();
        s.Stop();
    }

    // The targets, as ratios of this run.
    auto rate = [&](const std::string& server, const std::string& cell, bool bytes = false) {
        auto si = all.find(server);
        if (si == all.end()) return 0.0;
        auto ci = si->second.find(cell);
        if (ci == si->second.end() || !ci->second.failure.empty()) return 0.0;
        return bytes ? ci->second.mbps : ci->second.rate;
    };
    auto cpu = [&](const std::string& server, const std::string& cell) {
        auto si = all.find(server);
        if (si == all.end()) return 0.0;
        auto ci = si->second.find(cell);
        return ci == si->second.end() ? 0.0 : ci->second.cpuUs;
    };
    struct Ratio {
        std::string title;
        double num, den;
        bool atLeast;
        double target;
    };
    const std::vector<Ratio> ratios = {
        {"S1F1 seq: ours / raw", rate("ours", "S1F1 seq"), rate("raw", "S1F1 seq"), true, 0.7},
        {"S1F1 seq: ours / secs4js", rate("ours", "S1F1 seq"), rate("secs4js", "S1F1 seq"), true, 1.5},
        {"S1F1 x" + K + ": ours / raw", rate("ours", s1k), rate("raw", s1k), true, 0.5},
        {"S1F1 x" + K + ": ours / secs4js", rate("ours", s1k), rate("secs4js", s1k), true, 1.5},
        {"1MiB seq MB/s: ours / raw", rate("ours", "1MiB seq", true), rate("raw", "1MiB seq", true), true,
         0.5},
        {"S1F1 seq: default trace / trace off", rate("trace", "S1F1 seq"), rate("ours", "S1F1 seq"), true,
         0.8},
        {"S1F1 x" + K + ": default trace / trace off", rate("trace", s1k), rate("ours", s1k), true, 0.8},
        {"CPU per S1F1 seq: ours / raw", cpu("ours", "S1F1 seq"), cpu("raw", "S1F1 seq"), false, 3.0},
        {"CPU per S1F1 x" + K + ": ours / raw", cpu("ours", s1k), cpu("raw", s1k), false, 3.0},
    };
    std::printf("\n%-40s %8s %8s\n", "ratio (this run)", "value", "target");
    for (const Ratio& r : ratios) {
        if (r.num <= 0 || r.den <= 0) {
            std::printf("%-40s %8s\n", r.title.c_str(), "-");
            continue;
        }
        const double v = r.num / r.den;
        const bool met = r.atLeast ? v >= r.target : v <= r.target;
        std::printf("%-40s %8.2f %s%-6.2f %s\n", r.title.c_str(), v, r.atLeast ? ">=" : "<=", r.target,
                    met ? "met" : "NOT met");
    }
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    return exitCode;
}
