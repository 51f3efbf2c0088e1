// Fixtures of the interoperability tests: the HSMS peer process (tests/interop/peer.mjs on Node.js,
// an independent HSMS implementation) started with posix_spawn and steered through its standard input
// and output, and our side of the line: a communication control block opened in thread mode on an
// operating-condition file written for the test, whose receive callback records every message and event
// and, when asked, answers primaries with W-bit itself.
//
// Ownership: each fixture owns what it starts. PeerProcess owns the child process, its pipes and the
// thread that reads its output; its destructor closes the child's input (the peer then ends by itself),
// kills it when it has not ended within two seconds, reaps it with waitpid and joins the reader, also
// when the test failed. OurSide owns the control block and closes it in its destructor.
// Ports are chosen at run time (FreePort), never fixed.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../TestPeer.h"
#include "../TestPort.h"
#include "../TestSpawn.h"
#include "ZQSComm.h"
#include "ZQWResult.h"
#include "test_ZQSCommKit.h"

extern char** environ;

namespace interop {

using Bytes = std::vector<std::uint8_t>;

using testpeer::FindNode;
using testpeer::InteropDir;

inline std::string Hex(const std::uint8_t* p, std::size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        s += digits[p[i] >> 4];
        s += digits[p[i] & 15];
    }
    return n == 0 ? "-" : s;
}
inline std::string Hex(const Bytes& b) {
    return Hex(b.data(), b.size());
}

// Words of one output line.
inline std::vector<std::string> Words(const std::string& line) {
    std::vector<std::string> w;
    std::stringstream in(line);
    std::string s;
    while (in >> s) w.push_back(s);
    return w;
}

// Value of "key=value" in a line ("" when absent).
inline std::string Field(const std::string& line, const std::string& key) {
    for (const std::string& w : Words(line))
        if (w.rfind(key + "=", 0) == 0) return w.substr(key.size() + 1);
    return "";
}

// The peer process: node peer.mjs with the given arguments.
class PeerProcess {
  public:
    explicit PeerProcess(const std::string& stderrPath) : stderrPath_(stderrPath) {}
    PeerProcess(const PeerProcess&) = delete;
    PeerProcess& operator=(const PeerProcess&) = delete;
    ~PeerProcess() { Stop(); }

    // script: the peer program in tests/interop (peer.mjs: HSMS; peer_secs1.mjs: SECS-I).
    bool Start(const std::vector<std::string>& args, const std::string& script = "peer.mjs") {
        std::vector<std::string> argv{FindNode(), InteropDir() + "/" + script};
        argv.insert(argv.end(), args.begin(), args.end());
        SpawnedChild child;
        if (!SpawnPiped(std::move(argv), stderrPath_, "", child)) return false;
        pid_ = child.pid;
        inFd_ = child.inFd;
        outFd_ = child.outFd;
        reader_ = std::thread([this] { ReadLoop(); });
        return true;
    }

    // Ends the peer: its input closes (it then closes its communicator and exits); after two seconds
    // it is killed. Always reaped.
    void Stop() {
        if (pid_ == 0) return;
        if (inFd_ >= 0) close(inFd_);
        inFd_ = -1;
        {
            std::unique_lock<std::mutex> lock(m_);
            if (!cv_.wait_for(lock, std::chrono::seconds(2), [&] { return eof_; })) kill(pid_, SIGKILL);
        }
        ReapChild(pid_);
        pid_ = 0;
        if (reader_.joinable()) reader_.join();
        if (outFd_ >= 0) close(outFd_);
        outFd_ = -1;
    }

    // Kills the peer at once, as a crash would (the connection breaks without any HSMS message).
    void Kill() {
        if (pid_ != 0) kill(pid_, SIGKILL);
        Stop();
    }

    void Command(const std::string& line) {
        const std::string l = line + "\n";
        if (inFd_ >= 0) (void)!write(inFd_, l.data(), l.size());
    }

    // The first line (from index `from`) that starts with `prefix`, waiting up to `ms`.
    std::optional<std::string> Wait(const std::string& prefix, int ms = 15000, std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_);
        std::optional<std::string> found;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (std::size_t i = from; i < lines_.size(); ++i)
                if (lines_[i].rfind(prefix, 0) == 0) {
                    found = lines_[i];
                    return true;
                }
            return eof_;
        });
        return found;
    }
    // The result line of command `tag` ("ok <tag> ..." or "fail <tag> ...").
    std::string Result(const std::string& tag, int ms = 15000) {
        std::unique_lock<std::mutex> lock(m_);
        std::string found;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (const std::string& l : lines_)
                if (l.rfind("ok " + tag, 0) == 0 || l.rfind("fail " + tag, 0) == 0) {
                    const std::string rest = l.substr(l.find(' ') + 1 + tag.size());
                    if (!rest.empty() && rest[0] != ' ') continue;  // tag "a" must not match "ab"
                    found = l;
                    return true;
                }
            return eof_;
        });
        return found;
    }
    // Waits until at least n lines start with `prefix`.
    bool WaitCount(const std::string& prefix, std::size_t n, int ms = 15000) {
        std::unique_lock<std::mutex> lock(m_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return CountLocked(prefix) >= n; });
    }
    std::size_t Count(const std::string& prefix) {
        std::lock_guard<std::mutex> lock(m_);
        return CountLocked(prefix);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_.size();
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_);
        return lines_;
    }
    bool Running() const { return pid_ != 0; }

  private:
    std::size_t CountLocked(const std::string& prefix) const {
        std::size_t n = 0;
        for (const std::string& l : lines_)
            if (l.rfind(prefix, 0) == 0) ++n;
        return n;
    }
    void ReadLoop() {
        std::string partial;
        char buf[4096];
        for (;;) {
            const ssize_t n = read(outFd_, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            partial.append(buf, static_cast<std::size_t>(n));
            std::size_t nl;
            while ((nl = partial.find('\n')) != std::string::npos) {
                {
                    std::lock_guard<std::mutex> lock(m_);
                    lines_.push_back(partial.substr(0, nl));
                }
                cv_.notify_all();
                partial.erase(0, nl + 1);
            }
        }
        {
            std::lock_guard<std::mutex> lock(m_);
            eof_ = true;
        }
        cv_.notify_all();
    }

    std::string stderrPath_;
    pid_t pid_ = 0;
    int inFd_ = -1;
    int outFd_ = -1;
    std::thread reader_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    bool eof_ = false;
};

// One record our receive callback got.
struct Rec {
    int event = 0;
    int result = 0;
    int devid = 0;
    int sf = 0;
    std::uint32_t xid = 0;
    MessageHeader header{};
    Bytes body;
};

constexpr int kSecsHsms = 0x01;
constexpr int kSecsEquip = 0x10;
constexpr int kSecsActive = 0x40;
constexpr int kSecsReuse = 0x04;

// Bodies our side answers with: S1F2 <L <A "OURS"> <A "1.0">>, S1F14 <L <B 0> <L <A "OURS"> <A "1.0">>>.
inline Bytes OurS1F2() {
    return {0x01, 0x02, 0x41, 0x04, 'O', 'U', 'R', 'S', 0x41, 0x03, '1', '.', '0'};
}
inline Bytes OurS1F14() {
    return {0x01, 0x02, 0x21, 0x01, 0x00, 0x01, 0x02, 0x41, 0x04,
            'O',  'U',  'R',  'S',  0x41, 0x03, '1',  '.',  '0'};
}

// Our side of the line: the communication API in thread mode on a file written for the test.
class OurSide {
  public:
    // keys: extra "KEY=value" lines for the section.
    OurSide(const commkit::TempDir& dir, int secsmode, int port, const std::string& keys) {
        ini_ = dir.File(secsmode & kSecsEquip ? "equip.ini" : "host.ini");
        char head[256];
        std::snprintf(head, sizeof head,
                      "[ZQS]\nSECSMODE=0x%x\nDEVID=1\nHOST=127.0.0.1\nPORT=%d\nINTER0=50\nINTER1=100\n"
                      "T3=5\nT5=2\nT6=2\nT7=5\nT8=2\nQUEREC=256\nTRCDIR=%s\nQUEDIR=%s\n",
                      secsmode, port, dir.path.c_str(), dir.path.c_str());
        commkit::WriteFile(ini_, head + keys);
    }
    ~OurSide() { Close(); }
    OurSide(const OurSide&) = delete;
    OurSide& operator=(const OurSide&) = delete;

    // withSendResult: register a send-result callback too (CommSend then does not wait for results).
    int Open(bool withSendResult = false) {
        const int r = CommOpen(cb, COMM_XMODE_THREAD, ini_.c_str(), "ZQS", &OurSide::OnRecv, this,
                               withSendResult ? &OurSide::OnSendResult : nullptr, this,
                               &commkit::TraceSink::Fn, &trace);
        open_ = r == 0;
        return r;
    }
    void Close() {
        Release();
        if (open_) CommClose(cb, 0);
        open_ = false;
    }

    // Send-result callbacks: while held, the callback (and so the send-result thread) waits.
    void Hold() {
        std::lock_guard<std::mutex> lock(m_);
        held_ = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_);
            held_ = false;
        }
        cv_.notify_all();
    }
    // Waits until the send-result callback has been entered n times; the results seen so far.
    std::vector<int> WaitSendResults(std::size_t n, int ms = 15000) {
        std::unique_lock<std::mutex> lock(m_);
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return sendResults_.size() >= n; });
        return sendResults_;
    }

    // A control request (COMM_KIND_*), waiting for its send result.
    int Control(int kind, int test = 0) {
        return CommSend(cb, (kind << COMM_SEND_KIND_SHIFT) | test, 1, 0, 0, nullptr, 0, nullptr, nullptr);
    }
    // A data message; sf carries the W-bit in its stream byte. Returns the transaction word or a code.
    int Send(int sf, const Bytes& body, MessageHeader* sent = nullptr, std::uint32_t xid = 0) {
        return CommSend(cb, 0, 1, sf, xid, body.empty() ? nullptr : body.data(),
                        static_cast<int>(body.size()), sent, nullptr);
    }

    // The first record (from index `from`) that satisfies `pred`, waiting up to `ms`.
    std::optional<Rec> Wait(const std::function<bool(const Rec&)>& pred, int ms = 15000,
                            std::size_t from = 0) {
        std::unique_lock<std::mutex> lock(m_);
        std::optional<Rec> found;
        cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (std::size_t i = from; i < recs_.size(); ++i)
                if (pred(recs_[i])) {
                    found = recs_[i];
                    return true;
                }
            return false;
        });
        return found;
    }
    std::optional<Rec> WaitEvent(int event, int ms = 15000, std::size_t from = 0) {
        return Wait([event](const Rec& r) { return r.event == event; }, ms, from);
    }
    std::optional<Rec> WaitMessage(int sf, int ms = 15000, std::size_t from = 0) {
        return Wait([sf](const Rec& r) { return r.event == 0 && r.sf == sf; }, ms, from);
    }
    std::size_t Size() {
        std::lock_guard<std::mutex> lock(m_);
        return recs_.size();
    }
    std::vector<Rec> Records() {
        std::lock_guard<std::mutex> lock(m_);
        return recs_;
    }
    // Waits until xstat has the value (the state follows the events the callback thread handles).
    bool WaitState(int state, int ms = 15000) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        std::unique_lock<std::mutex> lock(m_);
        while (CommStatus(cb) != state) {
            if (cv_.wait_until(lock, end) == std::cv_status::timeout) return CommStatus(cb) == state;
        }
        return true;
    }

    CommControlBlock cb;
    commkit::TraceSink trace;
    std::atomic<bool> autoReply{true};  // answer primaries with W-bit from the receive callback
    std::atomic<int> replyResult{0};    // result of the last automatic reply

  private:
    static void OnRecv(void* arg, const CommCallbackRecord* r) {
        auto* self = static_cast<OurSide*>(arg);
        Rec rec;
        rec.event = r->event;
        rec.result = r->result;
        rec.devid = r->devid;
        rec.sf = r->sf;
        rec.xid = static_cast<std::uint32_t>(r->xid);
        rec.header = r->header;
        if (r->body != nullptr && r->result > 0) rec.body.assign(r->body, r->body + r->result);
        if (rec.event == 0 && rec.result >= 0 && (rec.sf & 0x8000) != 0 && (rec.sf & 1) != 0 &&
            self->autoReply) {
            const int s = (rec.sf >> 8) & 0x7F, f = rec.sf & 0xFF;
            Bytes reply = rec.body;
            if (s == 1 && f == 1) reply = OurS1F2();
            if (s == 1 && f == 13) reply = OurS1F14();
            self->replyResult = CommSend(self->cb, 0, rec.devid, s * 256 + f + 1, rec.xid,
                                         reply.empty() ? nullptr : reply.data(),
                                         static_cast<int>(reply.size()), nullptr, nullptr);
        }
        {
            std::lock_guard<std::mutex> lock(self->m_);
            self->recs_.push_back(std::move(rec));
        }
        self->cv_.notify_all();
    }

    static void OnSendResult(void* arg, const CommCallbackRecord* r) {
        auto* self = static_cast<OurSide*>(arg);
        std::unique_lock<std::mutex> lock(self->m_);
        self->sendResults_.push_back(r->result);
        self->cv_.notify_all();
        self->cv_.wait(lock, [&] { return !self->held_; });
    }

    std::string ini_;
    bool open_ = false;
    bool held_ = false;
    std::vector<int> sendResults_;
    std::mutex m_;
    std::condition_variable cv_;
    std::vector<Rec> recs_;
};

// Prints what both sides saw, for a failed test.
inline void DumpOnFailure(PeerProcess& peer, OurSide& ours, const std::string& stderrPath) {
    if (!::testing::Test::HasFailure()) return;
    std::fprintf(stderr, "---- peer output\n");
    for (const std::string& l : peer.Lines())
        std::fprintf(stderr, "  %.300s%s\n", l.c_str(), l.size() > 300 ? " ..." : "");
    const std::string err = ReadFile(stderrPath);
    if (!err.empty()) std::fprintf(stderr, "---- peer stderr\n%s\n", err.c_str());
    std::fprintf(stderr, "---- our records\n");
    for (const Rec& r : ours.Records())
        std::fprintf(stderr, "  event=%d result=%d dev=%d sf=0x%04x xid=0x%08x body=%.200s\n", r.event,
                     r.result, r.devid, r.sf, r.xid, Hex(r.body).c_str());
    std::fprintf(stderr, "---- our trace\n");
    for (const auto& l : ours.trace.Copy()) std::fprintf(stderr, "  [%d] %s\n", l.kind, l.text.c_str());
}

// Eight hex digits of a system-bytes word, as the peer prints it.
inline std::string Hex8(std::uint32_t v) {
    char s[16];
    std::snprintf(s, sizeof s, "%08x", v);
    return s;
}

// The peer's answers to S1F1 and S1F13 (hex bodies).
inline const std::string kPeerS1F2 = "01024104504545524105302e342e37";  // <L <A "PEER"> <A "0.4.7">>
inline const std::string kPeerS1F14 = "010221010001024104504545524105302e342e37";

// Base of the interoperability tests: fails when the peer cannot run, picks the port, and holds the
// scratch directory, the peer and our side. Each test class ends both sides in its own order.
class PeerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        PELKARA_REQUIRE_PEER();
        port_ = FreePort();
        ASSERT_GT(port_, 0);
    }

    commkit::TempDir dir_;
    int port_ = 0;
    std::unique_ptr<PeerProcess> peer_;
    std::unique_ptr<OurSide> ours_;
};

}  // namespace interop
