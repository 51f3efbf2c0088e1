// Fixtures of the console tests: a program started with posix_spawn whose standard input is a pipe
// the test writes lines into and whose standard output (and error) a reader thread collects; a
// scratch directory with an operating-condition file written for the test on a port free at run time.
//
// Ownership: Program owns the child, both pipes and the reader thread. Its destructor closes the
// child's input (the console then ends as with request 0), kills the child when it has not ended
// within a few seconds, reaps it and joins the reader, also when the test failed. Scratch removes its
// directory.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../TestPort.h"
#include "../TestSpawn.h"

extern char** environ;

namespace console_test {

namespace fs = std::filesystem;

inline std::string ConsoleProgram() {
    return std::string(PELKARA_BINARY_DIR) + "/console/pelkara-console";
}
inline std::string QuietProgram() {
    return std::string(PELKARA_BINARY_DIR) + "/console/zqss";
}

// The example message definitions (host and equipment sides).
inline std::string ExampleSml() {
    return std::string(PELKARA_SOURCE_DIR) + "/examples/pelkara.sml";
}

// A scratch directory with an operating-condition file: sections HOST (active) and EQUIP (passive)
// on one free port, short timers, statistics on, no trace files. `extra` lines go into [DEFAULT].
class Scratch {
  public:
    explicit Scratch(const std::string& tag, const std::string& extra = "", int t3 = 1) {
        dir_ = fs::temp_directory_path() /
               ("pelkara_console_" + tag + "_" + std::to_string(getpid()) + "_" + std::to_string(++Count()));
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        port_ = FreePort();
        std::ofstream ini(dir_ / "sim.ini");
        ini << "[DEFAULT]\nDEVID = 1\nT3 = " << t3
            << "\nT5 = 1\nT6 = 2\nT7 = 5\nT8 = 2\nLINKINT = 0\nINTER0 = 10\n"
            << "INTER1 = 20\nSTATISINFO = 1\nTRCTOUT = 0\nTRCDIR = " << dir_.string()
            << "\nQUEDIR = " << dir_.string() << "\n"
            << extra << "\n[SECSCOMMON]\nHOST = 127.0.0.1\nPORT = " << port_ << "\n"
            << "[HOST]\nSECSMODE = 0x41\nDEVMODE = 0x1800\n[EQUIP]\nSECSMODE = 0x15\nDEVMODE = 0x1800\n";
        fs::copy_file(ExampleSml(), dir_ / "sim.sml");
        std::ofstream(dir_ / "sim.ssl") << "PROG MAIN\nEND\n";
    }
    ~Scratch() {
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }
    std::string Ini() const { return Path("sim.ini"); }
    int Port() const { return port_; }
    const fs::path& Dir() const { return dir_; }

  private:
    static int& Count() {
        static int n = 0;
        return n;
    }
    fs::path dir_;
    int port_ = 0;
};

// A console program (or any program) with its standard streams in the test's hands.
class Program {
  public:
    Program() = default;
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;
    ~Program() { Stop(5000); }

    bool Start(const std::string& path, const std::vector<std::string>& args, const std::string& cwd) {
        std::vector<std::string> argv{path};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnedChild child;
        if (!SpawnPiped(std::move(argv), "", cwd, child)) return false;
        pid_ = child.pid;
        inFd_ = child.inFd;
        outFd_ = child.outFd;
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
    }

    // Writes one line to the program's input.
    void Line(const std::string& text) {
        const std::string l = text + "\n";
        if (inFd_ >= 0) (void)!write(inFd_, l.data(), l.size());
    }
    void Lines(const std::vector<std::string>& lines) {
        for (const std::string& l : lines) Line(l);
    }
    // Sends a signal to the running program.
    void Signal(int sig) {
        if (pid_ != 0) kill(pid_, sig);
    }
    void CloseInput() {
        if (inFd_ >= 0) close(inFd_);
        inFd_ = -1;
    }

    // Waits until the output holds `text` at or after byte `from`; the offset after the match, or
    // npos when it did not come within `ms` (or the output ended first).
    std::size_t WaitFor(const std::string& text, int ms = 15000, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_);
        std::size_t at = std::string::npos;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            at = from <= out_.size() ? out_.find(text, from) : std::string::npos;
            return at != std::string::npos || eof_;
        });
        if (at == std::string::npos) at = from <= out_.size() ? out_.find(text, from) : std::string::npos;
        return at == std::string::npos ? at : at + text.size();
    }
    bool Saw(const std::string& text, int ms = 15000, std::size_t from = 0) {
        return WaitFor(text, ms, from) != std::string::npos;
    }

    // Waits for the program to end by itself (its output ends with it); its exit status, or -1 when
    // it is still running after `ms`.
    int Wait(int ms) {
        if (pid_ == 0) return status_;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return eof_; })) return -1;
        }
        const int st = ReapChild(pid_);
        pid_ = 0;
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        Join();
        return status_;
    }

    // Closes the input, waits up to `ms`, then kills; always reaps. The exit status.
    int Stop(int ms) {
        if (pid_ == 0) {
            Join();
            return status_;
        }
        CloseInput();
        if (Wait(ms) >= 0) return status_;
        kill(pid_, SIGKILL);
        ReapChild(pid_);
        pid_ = 0;
        status_ = 128 + SIGKILL;
        Join();
        return status_;
    }

    std::string Output() {
        std::lock_guard<std::mutex> lock(m_);
        return out_;
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(m_);
        return out_.size();
    }
    // The complete lines of the output.
    std::vector<std::string> OutputLines() {
        std::vector<std::string> lines;
        std::stringstream ss(Output());
        std::string l;
        while (std::getline(ss, l)) lines.push_back(l);
        return lines;
    }

  private:
    void Join() {
        if (reader_.joinable()) reader_.join();
        if (outFd_ >= 0) close(outFd_);
        outFd_ = -1;
        CloseInput();
    }
    void ReadLoop() {
        char buf[4096];
        for (;;) {
            const ssize_t n = read(outFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            std::lock_guard<std::mutex> lock(m_);
            if (n <= 0) {
                eof_ = true;
                cv_.notify_all();
                return;
            }
            out_.append(buf, std::size_t(n));
            cv_.notify_all();
        }
    }

    pid_t pid_ = 0;
    int status_ = -1;
    int inFd_ = -1, outFd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::string out_;
    bool eof_ = false;
};

// A listener on a port (of the loopback address, or `address`): the peer of an active console, or
// another program that holds the port.
struct Listener {
    int fd = -1;
    explicit Listener(int port, std::uint32_t address = INADDR_LOOPBACK) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(address);
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0) {
            close(fd);
            fd = -1;
        }
    }
    ~Listener() {
        if (fd >= 0) close(fd);
    }
    int Accept(int ms) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// The lines of `text` that hold `part`.
inline std::vector<std::string> LinesWith(const std::string& text, const std::string& part) {
    std::vector<std::string> found;
    std::stringstream ss(text);
    std::string l;
    while (std::getline(ss, l))
        if (l.find(part) != std::string::npos) found.push_back(l);
    return found;
}

// The GEM example's files (examples/gem) in the scratch directory, its port replaced by the scratch
// port.
inline void CopyGemExample(const Scratch& sc) {
    const fs::path from = fs::path(PELKARA_SOURCE_DIR) / "examples" / "gem";
    for (const char* f : {"gem.sml", "gem.ssl", "model.gem"}) fs::copy_file(from / f, sc.Dir() / f);
    std::ifstream in(from / "gem.ini");
    std::stringstream ini;
    ini << in.rdbuf();
    const std::string port = "PORT        = 5000";
    std::string text = ini.str();
    const std::size_t at = text.find(port);
    if (at != std::string::npos) text.replace(at, port.size(), "PORT = " + std::to_string(sc.Port()));
    std::ofstream(sc.Path("gem.ini")) << text;
}

// The example GEM tool (section GEMEQUIP, program EQUIPMENT) headless, as docs/gem.md starts it, in
// the scratch directory of CopyGemExample; true once its program runs.
inline bool StartGemTool(Program& eq, const Scratch& sc) {
    return eq.Start(ConsoleProgram(), {"+e", "-a", "-i", "gem.ini", "-s", "GEMEQUIP", "+r", "EQUIPMENT"},
                    sc.Dir().string()) &&
           eq.Saw("start program [EQUIPMENT]", 10000);
}

}  // namespace console_test
