// Fixtures of the HSMS line tests: our side of the line (a communication control block opened in thread
// mode on an operating-condition file written for the test, whose receive callback records every
// message and event, and which can answer primaries itself), and a scripted peer on a raw loopback
// socket that writes exactly the bytes a test asks for and reads what comes back.
//
// Ports are never fixed: a passive side listens on port 0 and the test reads the port it got from the
// published listening socket; a scripted passive peer listens on port 0 as well.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSComm.h"
#include "ZQWResult.h"
#include "test_ZQSCommKit.h"

namespace hsmskit {

using Bytes = std::vector<std::uint8_t>;
constexpr int kWait = 15000;  // longest wait for anything that should happen at machine speed (TSan, load)

// Keys every side gets; a test adds or overrides its own after them.
inline const char* BaseKeys() {
    return "DEVID=1\nINTER0=50\nINTER1=50\nTRCTOUT=0\nQUEREC=64\nT3=10\nT5=2\nT6=10\nT7=10\nT8=2\n";
}

// One record seen by the receive callback.
struct Event {
    int event = 0;   // 0 message, 66-69 S9 copies, else the event code (91, 92, 99, ...)
    int result = 0;  // body length or the record's negative code
    int devid = 0;
    int sf = 0;
    std::uint32_t xid = 0;
    MessageHeader h{};
    Bytes body;
};

// Our side: a control block in thread mode, its state mirrored from the controller.
struct Side {
    std::string ini;
    std::string section = "ZQS";
    CommControlBlock cb;
    commkit::TraceSink sink;
    std::mutex m;
    std::condition_variable cv;
    std::vector<Event> events;
    // Called on the receive-callback thread for every message (event 0) before it is recorded.
    std::function<void(Side&, const Event&)> onMessage;
    bool open = false;

    Side(const commkit::TempDir& dir, const std::string& name, const std::string& keys) {
        ini = dir.File(name + ".ini");
        commkit::WriteFile(ini, "[ZQS]\n" + std::string(BaseKeys()) + keys);
    }
    ~Side() { Close(); }

    static void Recv(void* argument, const CommCallbackRecord* r) {
        auto* s = static_cast<Side*>(argument);
        Event e;
        e.event = r->event;
        e.result = r->result;
        e.devid = r->devid;
        e.sf = r->sf;
        e.xid = static_cast<std::uint32_t>(r->xid);
        e.h = r->header;
        if (r->body != nullptr && r->result > 0) e.body.assign(r->body, r->body + r->result);
        if (e.event == 0 && s->onMessage) s->onMessage(*s, e);
        {
            std::lock_guard<std::mutex> lock(s->m);
            s->events.push_back(std::move(e));
        }
        s->cv.notify_all();
    }

    int Open(int extraMode = 0) {
        const int rc = CommOpen(cb, COMM_XMODE_THREAD | COMM_OPEN_MIRROR | extraMode, ini.c_str(),
                                section.c_str(), Recv, this, nullptr, nullptr, commkit::TraceSink::Fn, &sink);
        open = rc == 0;
        return rc;
    }
    int Close() {
        if (!open) return 0;
        open = false;
        return CommClose(cb, 0);
    }

    // The port a passive side listens on (after its listen line).
    int Port() {
        if (!sink.WaitFor("INITIALIZE", kWait)) return -1;
        const int fd = cb.user.listenFd.load();
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (fd < 0 || getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return -1;
        return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    }

    int Mark() {
        std::lock_guard<std::mutex> lock(m);
        return static_cast<int>(events.size());
    }
    // The first event with code `event` (and sf when given) at or after index `from`.
    bool Wait(int event, int from, int ms = kWait, Event* out = nullptr, int sf = -1) {
        std::unique_lock<std::mutex> lock(m);
        int found = -1;
        cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            for (int i = from; i < static_cast<int>(events.size()); ++i)
                if (events[std::size_t(i)].event == event && (sf < 0 || events[std::size_t(i)].sf == sf)) {
                    found = i;
                    return true;
                }
            return false;
        });
        if (found >= 0 && out != nullptr) *out = events[std::size_t(found)];
        return found >= 0;
    }
    // Until `count` events with code `event` have been seen at or after index `from`.
    bool WaitCount(int event, int from, int count, int ms = kWait) {
        std::unique_lock<std::mutex> lock(m);
        return cv.wait_for(lock, std::chrono::milliseconds(ms), [&] {
            int n = 0;
            for (int i = from; i < static_cast<int>(events.size()); ++i)
                n += events[std::size_t(i)].event == event;
            return n >= count;
        });
    }
    // Event codes seen from index `from` on.
    std::vector<int> Codes(int from = 0) {
        std::lock_guard<std::mutex> lock(m);
        std::vector<int> codes;
        for (std::size_t i = std::size_t(from); i < events.size(); ++i) codes.push_back(events[i].event);
        return codes;
    }

    // A data message (sf with the W-bit in its stream byte); returns the transaction word or a code.
    int Send(int sf, const Bytes& body = {}, std::uint32_t xid = 0, int devid = -1,
             MessageHeader* out = nullptr) {
        return CommSend(cb, 0, devid, sf, xid, body.empty() ? nullptr : body.data(),
                        static_cast<int>(body.size()), out, nullptr);
    }
    // A control request of a kind (COMM_KIND_*), in test mode when cls is COMM_SEND_TEST.
    int Control(int kind, int cls = 0, int devid = -1, int sf = 0, const std::uint8_t* topt = nullptr) {
        return CommSend(cb, cls | (kind << COMM_SEND_KIND_SHIFT), devid, sf, 0, nullptr, 0, nullptr, topt);
    }
    int State() { return CommStatus(cb); }
    // Waits until the mirrored state is s.
    bool WaitState(int s, int ms = kWait) {
        const auto start = std::chrono::steady_clock::now();
        while (State() != s) {
            if (commkit::MsSince(start) > ms) return false;
            // The mirrored state has no event of its own; the trace callback runs on every change.
            std::unique_lock<std::mutex> lock(sink.mutex);
            sink.cv.wait_for(lock, std::chrono::milliseconds(20));
        }
        return true;
    }
    void SetUserControl(int bits) { cb.user.acbuo.store(bits); }
};

// ---- the scripted peer ---------------------------------------------------------------------------

inline MessageHeader Ctl(int stype, std::uint32_t sys, int session = 0xFFFF, int byte2 = 0, int byte3 = 0) {
    MessageHeader h{};
    h.devid = static_cast<std::uint16_t>(session);
    h.stream = static_cast<std::uint8_t>(byte2);
    h.function = static_cast<std::uint8_t>(byte3);
    h.stype = static_cast<std::uint8_t>(stype);
    MssgSetXidWord(h, sys);
    return h;
}

inline MessageHeader Data(int devid, int sf, std::uint32_t sys) {
    MessageHeader h{};
    h.devid = static_cast<std::uint16_t>(devid);
    MssgSetSFCode(h, sf);
    MssgSetXidWord(h, sys);
    return h;
}

inline Bytes Frame(const MessageHeader& h, const Bytes& body = {}) {
    Bytes f(14 + body.size());
    const std::uint32_t len = static_cast<std::uint32_t>(10 + body.size());
    f[0] = std::uint8_t(len >> 24);
    f[1] = std::uint8_t(len >> 16);
    f[2] = std::uint8_t(len >> 8);
    f[3] = std::uint8_t(len);
    MssgHeaderToWire(h, f.data() + 4);
    std::copy(body.begin(), body.end(), f.begin() + 14);
    return f;
}

// A listening socket on the loopback, port chosen by the system.
struct PeerListener {
    int fd = -1;
    int port = 0;
    PeerListener() {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof a;
        if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~PeerListener() {
        if (fd >= 0) close(fd);
    }
    // Accepts one connection within ms (-1 when none).
    int Accept(int ms = kWait) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return -1;
        return accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    }
};

// A port that was free a moment ago.
inline int FreePort() {
    PeerListener l;
    return l.port;
}

struct Peer {
    int fd = -1;
    Peer() = default;
    explicit Peer(int accepted) : fd(accepted) {}
    ~Peer() { Close(); }
    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;

    bool Connect(int port) {
        fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
    void Close() {
        if (fd >= 0) close(fd);
        fd = -1;
    }
    bool Raw(const Bytes& bytes) {
        return send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(bytes.size());
    }
    bool Send(const MessageHeader& h, const Bytes& body = {}) { return Raw(Frame(h, body)); }

    // Reads exactly n bytes within ms for the first and each later piece: 1, 0 time-out, -1 closed.
    int ReadExact(std::uint8_t* to, std::size_t n, int ms) {
        std::size_t got = 0;
        while (got < n) {
            pollfd p{fd, POLLIN, 0};
            const int pr = poll(&p, 1, ms);
            if (pr == 0) return 0;
            if (pr < 0) return -1;
            const ssize_t r = recv(fd, to + got, n - got, 0);
            if (r <= 0) return -1;
            got += std::size_t(r);
        }
        return 1;
    }
    // One message: 1 read, 0 nothing within ms, -1 the connection ended.
    int Read(MessageHeader& h, Bytes* body = nullptr, int ms = kWait) {
        std::uint8_t prefix[14];
        const int r = ReadExact(prefix, sizeof prefix, ms);
        if (r <= 0) return r;
        const std::uint32_t len = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                                  std::uint32_t(prefix[2]) << 8 | prefix[3];
        h = MssgHeaderFromWire(prefix + 4);
        if (len < 10 || len > 1000000) return -1;
        Bytes b(len - 10);
        if (!b.empty() && ReadExact(b.data(), b.size(), ms) <= 0) return -1;
        if (body != nullptr) *body = std::move(b);
        return 1;
    }
    // The next message whose S-type is stype (others are skipped), within ms.
    bool Expect(int stype, MessageHeader& h, Bytes* body = nullptr, int ms = kWait) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const int left = ms - static_cast<int>(commkit::MsSince(start));
            if (left <= 0) return false;
            if (Read(h, body, left) != 1) return false;
            if (h.stype == stype) return true;
        }
    }
    // Whether the other side closed the connection within ms (messages before the end are dropped).
    bool Ended(int ms = kWait) {
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const int left = ms - static_cast<int>(commkit::MsSince(start));
            if (left <= 0) return false;
            MessageHeader h;
            const int r = Read(h, nullptr, left);
            if (r < 0) return true;
            if (r == 0) return false;
        }
    }
    // Select.req and its response: the select status, or -1.
    int Select(std::uint32_t sys = 0x10001, int session = 0xFFFF) {
        if (!Send(Ctl(1, sys, session))) return -1;
        MessageHeader h;
        if (!Expect(2, h)) return -1;
        return h.function;
    }
};

// Body of one Binary item holding a header in wire order (what S9Fx carry).
inline Bytes S9Body(const MessageHeader& h) {
    Bytes b(12);
    b[0] = 0x21;
    b[1] = 10;
    MssgHeaderToWire(h, b.data() + 2);
    return b;
}

}  // namespace hsmskit
