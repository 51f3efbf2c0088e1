// pelkara-load --fleet N: a factory host against a fleet of N equipment simulators (pelkara-fleet).
//
// What runs: pelkara-fleet starts N consoles from a template written into a scratch directory; each
// runs the procedure EVENTS headless: it waits for the host's S2F41 (the start command), answers
// S2F42, then sends S6F11 W at --rate events per second (a due time advanced by the period, so a late
// event does not lower the rate) with three items: DATAID the wall-clock time of the send in
// milliseconds, CEID its instance number, SEQ a sequence number from 0; it waits for each S6F12.
// This client is the host of all N: one thread, one blocking-free loop over N sockets (poll), which
// selects every equipment, starts them all, acknowledges every S6F11 at once with S6F12 and answers
// Linktest.req.
//
// Measured over --seconds after --warmup: events per second (all instances), events lost (gaps in an
// instance's sequence numbers), event-to-acknowledge latency p50/p99 (from DATAID to the moment the
// S6F12 is written: the equipment's send path, the wire and the host; milliseconds, resolution 1 ms
// because DATAID is), CPU time of all consoles per event (from /proc/<pid>/task/*/schedstat), RSS, PSS and
// threads per simulator when idle (selected, before the start command) and under load, and the
// instances that lost selection (a Separate.req or a closed connection before the stop) or were
// restarted by the fleet. Without --quick a run with one simulator (at most 60 s) comes first, so that the
// CPU per event of the fleet is shown as a ratio of one simulator alone. At the end the fleet is stopped with
// SIGTERM: every equipment should separate, and the fleet should end with exit 0.
//
// Exit: 0 ran and nothing was lost; 1 events lost, selection lost or an unclean fleet end; 2 the fleet
// did not come up.
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "../tests/TestPort.h"
#include "load_common.h"

#ifndef PELKARA_FLEET_PATH
#define PELKARA_FLEET_PATH ""
#endif

extern char** environ;

namespace {

using namespace loadbench;

constexpr int kUpWaitMs = 120000;        // the fleet's instances all listening
constexpr int kStopWaitMs = 30000;       // the fleet's end after SIGTERM
constexpr int kSelectWaitMs = 15000;     // Select.rsp, S2F42
constexpr double kBaselineSeconds = 60;  // the longest run of one simulator alone
constexpr std::uint8_t kSTypeLinktestReq = 5, kSTypeLinktestRsp = 6, kSTypeSeparate = 9, kSTypeSelectRsp = 2;

// Ctrl-C or SIGTERM of the client: the run ends early and the fleet is still stopped (its consoles are
// not left behind).
std::atomic<int> gInterrupted{0};
void OnInterrupt(int) {
    gInterrupted.store(1);
}

struct FleetOptions {
    int n = 0;
    int rate = 10;
    double seconds = 30;
    double warmup = 3;
    bool quick = false;
    bool baseline = true;
    std::string fleet = PELKARA_FLEET_PATH;
};

struct Equipment {
    int fd = -1;
    int k = 0;
    int pid = 0;  // its console
    Bytes in;
    std::size_t have = 0;
    bool started = false;  // S2F42 came
    bool lost = false;     // selection lost before the stop
    bool separated = false;
    std::int64_t nextSeq = 0;
};

struct Figures {
    int n = 0;
    double eventsPerSec = 0;
    std::uint64_t events = 0, lost = 0;
    double p50 = 0, p99 = 0;
    double cpuUsPerEvent = 0;
    double rssIdle = 0, pssIdle = 0, rssLoad = 0, pssLoad = 0;  // MB per simulator
    double threads = 0;
    int lostSelection = 0, restarts = 0, separated = 0, fleetExit = -1;
    std::string failure;
};

std::int64_t WallMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void WriteScratch(const std::string& dir, int rate) {
    std::ofstream(dir + "/fleet.ini")
        << "[DEFAULT]\nDEVID = ${PELKARA_DEVID}\nT3 = 45\nT5 = 1\nT6 = 5\nT7 = 10\n"
           "T8 = 5\nLINKINT = 0\nMDMSSG = fleet.sml\nTRCDIR = .\nQUEDIR = .\n"
           "TRCTOUT = 0\n"
           "[EQ]\nSECSMODE = 0x15\nDEVMODE = 0x1800\nPORT = ${PELKARA_PORT}\n";
    std::ofstream(dir + "/fleet.sml")
        << "S2F41 W H\n<A[0..20] RCMD \"START\">\n"
           "S2F42 E\n<B[1] HCACK 0x00>\n"
           "S6F11 W E\n<L[3]\n  <U8[1] DATAID 0>\n  <U4[1] CEID 0>\n  <U4[1] SEQ 0>\n>\n"
           "S6F12 H\n<B[1] ACKC6 0x00>\n";
    std::ofstream(dir + "/fleet.ssl") << "PROG EVENTS\n"
                                         "    RESV S2F41 S6F12\n"
                                         "    WAIT\n"
                                         "    SEND S2F42 HCACK=0\n"
                                         "    SET %1 = 0\n"
                                         "    SET %4 = !TM * 1000\n"
                                         "    SET %4 = %4 + !MS\n"
                                         "    WHILE %1 >= 0 DO\n"
                                         "        SET %3 = !TM * 1000\n"
                                         "        SET %3 = %3 + !MS\n"
                                         "        SEND S6F11 DATAID=%3 CEID=%90 SEQ=%1\n"
                                         "        WAIT 30000\n"
                                         "        RECV S6F12 %2=ACKC6\n"
                                         "        SET %1 = %1 + 1\n"
                                         "        SET %4 = %4 + "
                                      << std::max(1, 1000 / std::max(1, rate))
                                      << "\n"
                                         "        SET %5 = !TM * 1000\n"
                                         "        SET %5 = %5 + !MS\n"
                                         "        SET %6 = %4 - %5\n"
                                         "        IF %6 > 0 THEN SLEEP %6\n"
                                         "    ENDWHILE\n"
                                         "END\n";
}

std::string ReadAll(const std::string& path) {
    std::ifstream f(path);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// The consoles of the fleet: its children.
std::vector<int> Children(int pid) {
    std::vector<int> out;
    std::ifstream f("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
    for (int c; f >> c;) out.push_back(c);
    return out;
}

// One number of a /proc file's "Name:   value" lines (kB for sizes), 0 when it is not there.
double ProcField(const std::string& path, const char* name) {
    std::ifstream f(path);
    const std::size_t len = std::strlen(name);
    for (std::string line; std::getline(f, line);)
        if (line.compare(0, len, name) == 0) return std::atof(line.c_str() + len);
    return 0;
}

// Memory and threads of the simulators, averages over them: RSS counts the shared libraries in
// every process; PSS shares each shared page among the processes that map it, so N x PSS is what
// the fleet costs.
void Sample(const std::vector<int>& pids, double& rssMb, double& pssMb, double& threads) {
    double rss = 0, pss = 0, th = 0;
    for (int p : pids) {
        const std::string base = "/proc/" + std::to_string(p);
        rss += ProcField(base + "/status", "VmRSS:");
        th += ProcField(base + "/status", "Threads:");
        pss += ProcField(base + "/smaps_rollup", "Pss:");
    }
    const double n = pids.empty() ? 1 : double(pids.size());
    rssMb = rss / n / 1024;
    pssMb = pss / n / 1024;
    threads = th / n;
}

std::uint64_t CpuNs(const std::vector<int>& pids) {
    std::uint64_t ns = 0;
    for (int p : pids) ns += ProcessUsage(p).cpuNs;
    return ns;
}

bool SendFrame(int fd, unsigned session, unsigned b2, unsigned b3, unsigned stype, std::uint32_t sys,
               const Bytes& body) {
    std::uint8_t p[kPrefix];
    Prefix(p, std::uint32_t(body.size()), session, b2, b3, stype, sys);
    iovec iov[2] = {{p, kPrefix}, {const_cast<std::uint8_t*>(body.data()), body.size()}};
    return WriteAllV(fd, iov, body.empty() ? 1 : 2);
}

bool ConnectSelect(Equipment& e, int port) {
    e.fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(std::uint16_t(port));
    if (connect(e.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    const int one = 1;
    setsockopt(e.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (!SendFrame(e.fd, 0xFFFF, 0, 0, 1, 1, {})) return false;
    std::uint8_t rsp[kPrefix];
    pollfd pf{e.fd, POLLIN, 0};
    if (poll(&pf, 1, kSelectWaitMs) != 1 || !ReadFull(e.fd, rsp, kPrefix)) return false;
    if (rsp[9] != kSTypeSelectRsp || rsp[7] != 0) return false;
    fcntl(e.fd, F_SETFL, O_NONBLOCK);
    e.in.resize(1 << 16);
    return true;
}

// S6F11 <L[3] <U8 DATAID> <U4 CEID> <U4 SEQ>>: DATAID and SEQ, false for any other body.
bool EventItems(const std::uint8_t* b, std::size_t n, std::int64_t& dataid, std::int64_t& seq) {
    if (n != 2 + 10 + 6 + 6 || b[0] != 0x01 || b[1] != 3 || b[2] != 0xA1 || b[3] != 8 || b[12] != 0xB1 ||
        b[13] != 4 || b[18] != 0xB1 || b[19] != 4)
        return false;
    std::uint64_t d = 0;
    for (int i = 0; i < 8; ++i) d = d << 8 | b[4 + i];
    dataid = std::int64_t(d);
    seq = std::int64_t(GetBE32(b + 20));
    return true;
}

class FleetRun {
  public:
    FleetRun(const FleetOptions& o, int n) : o_(o), n_(n) {}
    ~FleetRun() {
        for (Equipment& e : eq_)
            if (e.fd >= 0) close(e.fd);
        if (fleetPid_ > 0) {
            kill(fleetPid_, SIGKILL);
            int st = 0;
            waitpid(fleetPid_, &st, 0);
        }
        if (!dir_.empty()) {
            std::error_code ec;
            std::filesystem::remove_all(dir_, ec);
        }
    }

    Figures Run() {
        Figures f;
        f.n = n_;
        if (!Start(f.failure)) return f;
        std::vector<int> pids = Children(fleetPid_);
        Sample(pids, f.rssIdle, f.pssIdle, f.threads);
        // The start command to all, then warm-up and the measured interval.
        std::uint32_t sys = 0x100;
        const Bytes start{0x41, 0x05, 'S', 'T', 'A', 'R', 'T'};
        for (Equipment& e : eq_)
            if (!SendFrame(e.fd, unsigned(1 + e.k), 0x82, 41, 0, ++sys, start))
                return f.failure = "S2F41 not written", f;
        const auto t0 = Clock::now();
        const auto measureFrom = t0 + std::chrono::milliseconds(std::int64_t(o_.warmup * 1000));
        const auto stopAt = measureFrom + std::chrono::milliseconds(std::int64_t(o_.seconds * 1000));
        bool measuring = false;
        std::uint64_t cpu0 = 0, events0 = 0, lost0 = 0;
        Clock::time_point m0;
        std::vector<pollfd> fds(eq_.size());
        while (Clock::now() < stopAt && !gInterrupted.load()) {
            if (!measuring && Clock::now() >= measureFrom) {
                measuring = true;
                pids = Children(fleetPid_);
                cpu0 = CpuNs(pids);
                events0 = events_;
                lost0 = lost_;
                m0 = Clock::now();
                latencies_.clear();
            }
            for (std::size_t i = 0; i < eq_.size(); ++i) fds[i] = pollfd{eq_[i].fd, POLLIN, 0};
            if (poll(fds.data(), nfds_t(fds.size()), 100) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < eq_.size(); ++i)
                if (fds[i].revents) Read(eq_[i], measuring);
        }
        const auto m1 = Clock::now();
        pids = Children(fleetPid_);
        const std::uint64_t cpu1 = CpuNs(pids);
        Sample(pids, f.rssLoad, f.pssLoad, f.threads);
        const double secs = Seconds(m1 - m0);
        f.events = events_ - events0;
        f.lost = lost_ - lost0;
        f.eventsPerSec = secs > 0 ? double(f.events) / secs : 0;
        f.cpuUsPerEvent = f.events ? double(cpu1 - cpu0) / 1000.0 / double(f.events) : 0;
        std::sort(latencies_.begin(), latencies_.end());
        auto pct = [&](double q) {
            return latencies_.empty()
                       ? 0.0
                       : double(latencies_[std::min(latencies_.size() - 1,
                                                    std::size_t(q * double(latencies_.size())))]);
        };
        f.p50 = pct(0.50);
        f.p99 = pct(0.99);
        for (const Equipment& e : eq_)
            if (e.lost) ++f.lostSelection;
        if (std::any_of(eq_.begin(), eq_.end(), [](const Equipment& e) { return !e.started; }))
            f.failure = "an equipment never answered the start command";
        Stop(f);
        return f;
    }

  private:
    bool Start(std::string& why) {
        char tmpl[] = "/tmp/pelkara-fleetload-XXXXXX";
        if (mkdtemp(tmpl) == nullptr) return why = "no scratch directory", false;
        dir_ = tmpl;
        WriteScratch(dir_, o_.rate);
        base_ = FreePortRange(n_);
        if (base_ < 0) return why = "no free port range", false;
        std::vector<std::string> argv = {o_.fleet,   "-n",        std::to_string(n_),
                                         "-i",       "fleet.ini", "-s",
                                         "EQ",       "-p",        std::to_string(base_),
                                         "+s",       "fleet.ssl", "+r",
                                         "EVENTS",   "--logs",    "logs",
                                         "--status", "5"};
        std::vector<char*> cargv;
        for (std::string& a : argv) cargv.push_back(a.data());
        cargv.push_back(nullptr);
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&fa, 1, (dir_ + "/fleet.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                         0644);
        posix_spawn_file_actions_adddup2(&fa, 1, 2);
        posix_spawn_file_actions_addchdir_np(&fa, dir_.c_str());
        pid_t pid = 0;
        const int rc = posix_spawn(&pid, o_.fleet.c_str(), &fa, nullptr, cargv.data(), environ);
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) return why = "cannot start " + o_.fleet, false;
        fleetPid_ = pid;
        // Up when the fleet's status shows every instance listening.
        const std::string want = "listening " + std::to_string(n_) + " ";
        const auto until = Clock::now() + std::chrono::milliseconds(kUpWaitMs);
        while (ReadAll(dir_ + "/fleet.out").find(want) == std::string::npos) {
            int st = 0;
            if (waitpid(fleetPid_, &st, WNOHANG) == fleetPid_) {
                fleetPid_ = 0;
                return why = "the fleet ended: " + Tail(dir_ + "/fleet.out"), false;
            }
            if (Clock::now() >= until || gInterrupted.load())
                return why = "not all instances listen: " + Tail(dir_ + "/fleet.out"), false;
            poll(nullptr, 0, 50);  // the status line is written to a file: look again shortly
        }
        eq_.resize(std::size_t(n_));
        for (int k = 0; k < n_; ++k) {
            eq_[std::size_t(k)].k = k;
            if (!ConnectSelect(eq_[std::size_t(k)], base_ + k))
                return why = "instance " + std::to_string(k) + " not selected", false;
        }
        return true;
    }

    // Takes what arrived; the frames before a closed connection count (the Separate.req of a stop).
    void Read(Equipment& e, bool measuring) {
        bool closed = false;
        for (;;) {
            if (e.in.size() - e.have < 4096) e.in.resize(e.in.size() * 2);
            const ssize_t r = recv(e.fd, e.in.data() + e.have, e.in.size() - e.have, 0);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0 && errno == EAGAIN) break;
            if (r <= 0) {
                closed = true;
                break;
            }
            e.have += std::size_t(r);
        }
        Frames(e, measuring);
        if (closed) {
            if (!stopping_) e.lost = true;
            close(e.fd);
            e.fd = -1;
        }
    }

    void Frames(Equipment& e, bool measuring) {
        std::size_t pos = 0;
        while (e.have - pos >= std::size_t(kPrefix)) {
            const std::uint8_t* p = e.in.data() + pos;
            const std::uint32_t len = GetBE32(p);
            if (len < 10 || len > (1u << 20)) {
                e.lost = true;
                return;
            }
            if (e.have - pos < len + 4) break;
            Frame(e, p, len - 10, measuring);
            pos += len + 4;
        }
        std::memmove(e.in.data(), e.in.data() + pos, e.have - pos);
        e.have -= pos;
    }

    void Frame(Equipment& e, const std::uint8_t* p, std::uint32_t bodyLen, bool measuring) {
        const unsigned session = unsigned(p[4]) << 8 | p[5];
        const unsigned b2 = p[6], b3 = p[7], stype = p[9];
        const std::uint32_t sys = GetBE32(p + 10);
        if (stype == kSTypeLinktestReq) {
            SendFrame(e.fd, 0xFFFF, 0, 0, kSTypeLinktestRsp, sys, {});
            return;
        }
        if (stype == kSTypeSeparate) {
            e.separated = true;
            if (!stopping_) e.lost = true;
            return;
        }
        if (stype != 0) return;
        if ((b2 & 0x7F) == 2 && b3 == 42) {
            e.started = true;
            return;
        }
        if ((b2 & 0x7F) != 6 || b3 != 11) return;
        std::int64_t dataid = 0, seq = 0;
        const bool ok = EventItems(p + kPrefix, bodyLen, dataid, seq);
        static const Bytes kAck6{0x21, 0x01, 0x00};
        if (b2 & 0x80) SendFrame(e.fd, session, 6, 12, 0, sys, kAck6);
        ++events_;
        if (!ok) return;
        if (measuring) latencies_.push_back(WallMs() - dataid);
        if (seq > e.nextSeq) lost_ += std::uint64_t(seq - e.nextSeq);
        e.nextSeq = seq + 1;
    }

    void Stop(Figures& f) {
        stopping_ = true;
        const std::string out = ReadAll(dir_ + "/fleet.out");
        const std::size_t r = out.rfind("restarts ");
        if (r != std::string::npos) f.restarts = std::atoi(out.c_str() + r + 9);
        kill(fleetPid_, SIGTERM);
        const auto until = Clock::now() + std::chrono::milliseconds(kStopWaitMs);
        std::vector<pollfd> fds(eq_.size());
        while (Clock::now() < until && std::any_of(eq_.begin(), eq_.end(), [](const Equipment& e) {
                   return e.fd >= 0 && !e.separated;
               })) {
            for (std::size_t i = 0; i < eq_.size(); ++i) fds[i] = pollfd{eq_[i].fd, POLLIN, 0};
            if (poll(fds.data(), nfds_t(fds.size()), 100) < 0 && errno != EINTR) break;
            for (std::size_t i = 0; i < eq_.size(); ++i)
                if (fds[i].revents && eq_[i].fd >= 0) Read(eq_[i], false);
        }
        for (const Equipment& e : eq_)
            if (e.separated) ++f.separated;
        int st = 0;
        for (;;) {
            const pid_t w = waitpid(fleetPid_, &st, WNOHANG);
            if (w == fleetPid_) break;
            if (Clock::now() >= until) {
                kill(fleetPid_, SIGKILL);
                waitpid(fleetPid_, &st, 0);
                break;
            }
            poll(nullptr, 0, 50);  // the fleet's end: it waits up to 15 s for its instances
        }
        fleetPid_ = 0;
        f.fleetExit = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        if (f.fleetExit != 0)
            f.failure = "fleet exit " + std::to_string(f.fleetExit) + ": " + Tail(dir_ + "/fleet.out");
    }

    const FleetOptions& o_;
    int n_;
    int base_ = 0;
    int fleetPid_ = 0;
    std::string dir_;
    std::vector<Equipment> eq_;
    std::uint64_t events_ = 0, lost_ = 0;
    std::vector<std::int64_t> latencies_;
    bool stopping_ = false;
};

void Print(const Figures& f, int rate) {
    std::printf(
        "%5d %6d %9.1f %9.1f %8llu %7.1f %7.1f %10.1f %6.2f/%-6.2f %6.2f/%-6.2f %7.1f %6d %6d %5d/%-5d %4d\n",
        f.n, rate, f.eventsPerSec, double(f.n * rate), (unsigned long long)f.lost, f.p50, f.p99,
        f.cpuUsPerEvent, f.rssIdle, f.pssIdle, f.rssLoad, f.pssLoad, f.threads, f.lostSelection, f.restarts,
        f.separated, f.n, f.fleetExit);
    std::fflush(stdout);
}

}  // namespace

int FleetLoad(int argc, char** argv) {
    FleetOptions o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool more = i + 1 < argc;
        if (a == "--fleet" && more) {
            o.n = std::atoi(argv[++i]);
        } else if (a == "--rate" && more) {
            o.rate = std::clamp(std::atoi(argv[++i]), 1, 1000);
        } else if (a == "--seconds" && more) {
            o.seconds = std::max(0.5, std::atof(argv[++i]));
        } else if (a == "--warmup" && more) {
            o.warmup = std::max(0.0, std::atof(argv[++i]));
        } else if (a == "--quick") {
            o.quick = true;
            o.seconds = 2;
            o.warmup = 1;
            o.baseline = false;
        } else if (a == "--no-baseline") {
            o.baseline = false;
        } else if (a == "--fleet-program" && more) {
            o.fleet = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: pelkara-load --fleet N [--rate R] [--seconds S] [--warmup W] [--quick] "
                         "[--no-baseline] [--fleet-program PATH]\n");
            return 3;
        }
    }
    if (o.n < 1 || o.n > 4096) {
        std::fprintf(stderr, "pelkara-load: --fleet takes 1 to 4096 equipments\n");
        return 3;
    }
    signal(SIGPIPE, SIG_IGN);
    struct sigaction sa {};
    sa.sa_handler = OnInterrupt;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    std::printf(
        "pelkara-load --fleet: %d events/s per equipment, %.1f s measured after %.1f s warm-up; load average "
        "%s\n",
        o.rate, o.seconds, o.warmup, LoadAverage().c_str());
    std::printf("%5s %6s %9s %9s %8s %7s %7s %10s %13s %13s %7s %6s %6s %11s %4s\n", "N", "ev/s/1",
                "events/s", "expected", "lost", "p50 ms", "p99 ms", "cpu us/ev", "RSS/PSS idle",
                "RSS/PSS load", "thr/sim", "unsel", "restrt", "separated", "exit");
    std::vector<int> sizes;
    if (o.baseline && o.n > 1) sizes.push_back(1);
    sizes.push_back(o.n);
    std::vector<Figures> all;
    int exitCode = 0;
    for (int n : sizes) {
        if (gInterrupted.load()) break;
        FleetOptions one = o;  // the run of one simulator alone measures at most a minute
        if (n != o.n) one.seconds = std::min(o.seconds, kBaselineSeconds);
        FleetRun run(one, n);
        Figures f = run.Run();
        if (!f.failure.empty() && f.events == 0) {
            std::printf("%5d FAILED: %s\n", n, f.failure.c_str());
            return 2;
        }
        Print(f, o.rate);
        if (!f.failure.empty()) std::printf("      %s\n", f.failure.c_str());
        if (f.lost > 0 || f.lostSelection > 0 || f.restarts > 0 || !f.failure.empty()) exitCode = 1;
        all.push_back(f);
    }
    if (all.size() == 2 && all[0].cpuUsPerEvent > 0) {
        const double ratio = all[1].cpuUsPerEvent / all[0].cpuUsPerEvent;
        std::printf("CPU per event, %d simulators / one alone: %.2f (target <= 2.00: %s)\n", o.n, ratio,
                    ratio <= 2.0 ? "met" : "NOT met");
    }
    if (gInterrupted.load()) {
        std::printf("pelkara-load: interrupted: the figures above cover only part of the run\n");
        exitCode = 1;
    }
    std::printf("load average at the end: %s\n", LoadAverage().c_str());
    return exitCode;
}
