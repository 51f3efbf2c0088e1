// zqstool ping: a health probe of an HSMS peer that listens (an equipment simulator, a host):
// connect, Select.req, Linktest.req, Separate.req, and the round-trip time of the Linktest.
//
// One thread, one connection, owned here and closed on every path. Each step waits at most T6 (the
// control transaction time-out, --t6): the connect, the Select.rsp and the Linktest.rsp. The peer's
// Linktest.req met on the way is answered; its data messages are read and dropped.
//
// Exit: 0 the peer selected and answered the Linktest (with --alive: the peer answered at all, also
// by refusing the select or by closing a connection it does not want); 1 the reason on standard
// error: refused, nothing within T6, select refused with its status, Reject.req with its reason, the
// connection closed; 2 usage.
//
// Validated input: HOST:PORT (the port 1-65535; [addr]:port for IPv6), the device id 0-0x7FFF or
// 0xFFFF, T6 1-240 s. From the wire: the length field is checked (at least the 10-byte header)
// before anything else is read; a body is read in pieces of a small buffer and dropped; every piece
// waits at most T6, so a peer that stops in the middle of a message cannot hold the probe.
//
// The console programs stay above the communication library's line layer, so this probe has its own
// few lines of socket and frame code (header-only control messages, the header through
// MssgHeaderToWire/MssgHeaderFromWire of the codec).
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZQSMssg.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool ping HOST:PORT [--device N] [--t6 S] [--alive]\n"
    "  Connects to an HSMS peer that listens on HOST:PORT ([ADDR]:PORT for IPv6), selects, sends a\n"
    "  Linktest and separates; prints the Linktest round trip. Exit 0 when the peer answered,\n"
    "  1 with the reason otherwise (refused, no Select.rsp within T6, select refused, Reject.req).\n"
    "  --device N  session id of the control messages: the device id of an HSMS-GS peer\n"
    "              (default 0xFFFF, HSMS-SS)\n"
    "  --t6 S      control transaction time-out in seconds: the connect and each answer (default 5)\n"
    "  --alive     any answer counts: a select refused because a host is already selected, or a\n"
    "              connection the peer closes at once (a liveness probe of a busy equipment)\n";

// HSMS control messages (header byte 5, the S-type) that the probe exchanges.
constexpr std::uint8_t kSelectReq = 1;
constexpr std::uint8_t kSelectRsp = 2;
constexpr std::uint8_t kLinktestReq = 5;
constexpr std::uint8_t kLinktestRsp = 6;
constexpr std::uint8_t kRejectReq = 7;
constexpr std::uint8_t kSeparateReq = 9;
constexpr int kLengthSize = 4;  // the length field in front of the header

// Results of the probe's socket steps.
constexpr int kTimedOut = -1;  // nothing within T6
constexpr int kClosed = -2;    // the peer closed or reset the connection
constexpr int kRefused = -3;   // connect refused: nothing listens
constexpr int kBroken = -4;    // a length field below the header size, or another socket failure

constexpr int kDefaultT6 = 5;
constexpr int kMaxT6 = 240;
constexpr int kMaxDevice = 0x7FFF;
constexpr int kBodyKept = 1024;         // a peer's data message is read and dropped
constexpr std::uint16_t kFirstXid = 1;  // system bytes of our control messages: 1, 2, 3
constexpr std::uint16_t kSourceId = 0;

using Clock = std::chrono::steady_clock;

// Select.rsp status texts (SelectStatus of HSMS; 4 is HSMS-GS's unknown entity).
const char* SelectStatusText(int status) {
    switch (status) {
        case 1:
            return "communication already active (a host is selected)";
        case 2:
            return "connection not ready";
        case 3:
            return "connection exhausted (a host is connected)";
        case 4:
            return "no such device id (HSMS-GS: entity unknown; see --device)";
        default:
            return status >= 128 ? "entity-specific reason" : "reserved status";
    }
}

// Reject.req reason texts (ReasonCode of HSMS).
const char* RejectReasonText(int reason) {
    switch (reason) {
        case 1:
            return "S-type not supported";
        case 2:
            return "P-type not supported";
        case 3:
            return "transaction not open";
        case 4:
            return "entity not selected";
        default:
            return "entity-specific reason";
    }
}

bool ParseNumber(const char* text, long lo, long hi, long& out) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 0);
    if (end == text || *end != '\0' || v < lo || v > hi) return false;
    out = v;
    return true;
}

// HOST:PORT, [ADDR]:PORT.
bool SplitAddress(const std::string& text, std::string& host, int& port) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    host = text.substr(0, colon);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    long p = 0;
    if (host.empty() || !ParseNumber(text.c_str() + colon + 1, 1, 65535, p)) return false;
    port = int(p);
    return true;
}

double Ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

struct Probe {
    int fd = -1;
    std::uint16_t session = MSSG_CONTROL_SESSION;
    int t6 = kDefaultT6;
    std::uint16_t xid = kFirstXid;

    ~Probe() {
        if (fd >= 0) close(fd);
    }

    int LeftMs(Clock::time_point until) const {
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        return ms > 0 ? int(ms) : 0;
    }

    // Connects to the first address of host that answers within T6. 0, kRefused, kTimedOut, kBroken
    // (the resolver's or the system's failure in `why`).
    int Connect(const std::string& host, int port, std::string& why) {
        addrinfo hints{};
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int gai = getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list);
        if (gai != 0) return why = gai_strerror(gai), kBroken;
        const auto until = Clock::now() + std::chrono::seconds(t6);
        int rc = kBroken;
        for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
            fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
            if (fd < 0) continue;
            int err = connect(fd, a->ai_addr, a->ai_addrlen) == 0 ? 0 : errno;
            if (err == EINPROGRESS) {
                pollfd p{fd, POLLOUT, 0};
                if (poll(&p, 1, LeftMs(until)) <= 0) {
                    err = ETIMEDOUT;
                } else {
                    socklen_t len = sizeof err;
                    getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                }
            }
            if (err == 0) {
                const int one = 1;
                setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
                rc = 0;
                break;
            }
            rc = err == ECONNREFUSED ? kRefused : err == ETIMEDOUT ? kTimedOut : kBroken;
            why = std::strerror(err);
            close(fd);
            fd = -1;
        }
        freeaddrinfo(list);
        return rc;
    }

    bool Send(std::uint8_t stype, std::uint16_t sessionId, std::uint16_t txid, std::uint8_t status = 0) {
        MessageHeader h;
        h.devid = sessionId;
        h.function = status;
        h.stype = stype;
        h.srcid = kSourceId;
        h.xid = txid;
        std::uint8_t frame[kLengthSize + MSSG_HEADER_SIZE] = {0, 0, 0, MSSG_HEADER_SIZE};
        MssgHeaderToWire(h, frame + kLengthSize);
        const auto until = Clock::now() + std::chrono::seconds(t6);
        for (std::size_t done = 0; done < sizeof frame;) {
            const ssize_t n = send(fd, frame + done, sizeof frame - done, MSG_NOSIGNAL);
            if (n > 0) {
                done += std::size_t(n);
                continue;
            }
            pollfd p{fd, POLLOUT, 0};
            if ((n < 0 && errno != EAGAIN && errno != EINTR) || poll(&p, 1, LeftMs(until)) <= 0) return false;
        }
        return true;
    }

    // Exactly n bytes (into `to`, or dropped when it is null), each piece within T6. 0, kTimedOut,
    // kClosed, kBroken.
    int ReadExactly(std::uint8_t* to, std::size_t n) {
        std::uint8_t scrap[kBodyKept];
        while (n > 0) {
            pollfd p{fd, POLLIN, 0};
            const int pr = poll(&p, 1, t6 * 1000);
            if (pr == 0) return kTimedOut;
            if (pr < 0 && errno != EINTR) return kBroken;
            const std::size_t want = to ? n : std::min(n, sizeof scrap);
            const ssize_t r = recv(fd, to ? to : scrap, want, 0);
            if (r == 0 || (r < 0 && (errno == ECONNRESET || errno == EPIPE))) return kClosed;
            if (r < 0) {
                if (errno == EAGAIN || errno == EINTR) continue;
                return kBroken;
            }
            if (to) to += r;
            n -= std::size_t(r);
        }
        return 0;
    }

    // One message: the length field (checked), the header, the body dropped.
    int Read(MessageHeader& got) {
        std::uint8_t prefix[kLengthSize + MSSG_HEADER_SIZE];
        int rc = ReadExactly(prefix, kLengthSize);
        if (rc != 0) return rc;
        const std::uint32_t length = std::uint32_t(prefix[0]) << 24 | std::uint32_t(prefix[1]) << 16 |
                                     std::uint32_t(prefix[2]) << 8 | prefix[3];
        if (length < std::uint32_t(MSSG_HEADER_SIZE)) return kBroken;
        if ((rc = ReadExactly(prefix + kLengthSize, MSSG_HEADER_SIZE)) != 0) return rc;
        got = MssgHeaderFromWire(prefix + kLengthSize);
        return ReadExactly(nullptr, length - MSSG_HEADER_SIZE);
    }

    // Waits up to T6 for the answer of S-type `want` to our request `txid`. 0 and the answer in
    // `got`; kTimedOut, kClosed, kBroken. A Reject.req or Separate.req of the peer is returned in
    // `got` as well (its S-type says which).
    int Await(std::uint8_t want, std::uint16_t txid, MessageHeader& got) {
        const auto until = Clock::now() + std::chrono::seconds(t6);
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            const int pr = poll(&p, 1, LeftMs(until));
            if (pr == 0) return kTimedOut;
            if (pr < 0 && errno != EINTR) return kBroken;
            if (pr < 0) continue;
            const int rc = Read(got);
            if (rc != 0) return rc;
            if (got.stype == kLinktestReq) {
                Send(kLinktestRsp, MSSG_CONTROL_SESSION, got.xid);
                continue;
            }
            if (got.stype == kRejectReq || got.stype == kSeparateReq) return 0;
            if (got.stype == want && got.xid == txid && got.srcid == kSourceId) return 0;
        }
    }
};

int Fail(const std::string& where, const std::string& why) {
    std::fprintf(stderr, "zqstool ping %s: %s\n", where.c_str(), why.c_str());
    return 1;
}

std::string ReadFailure(int rc, const char* answer, int t6) {
    if (rc == kTimedOut) return std::string("no ") + answer + " within T6 (" + std::to_string(t6) + " s)";
    if (rc == kClosed) return std::string("the peer closed the connection before its ") + answer;
    return std::string("reading the ") + answer + " failed (a broken frame or connection)";
}

}  // namespace

int ZqsToolPing(int argc, char** argv) {
    std::string address;
    long device = MSSG_CONTROL_SESSION, t6 = kDefaultT6;
    bool alive = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--help") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (a == "--alive") {
            alive = true;
        } else if (a == "--device") {
            if (i + 1 >= argc) return ZqsToolUsage("ping", kUsage, "--device needs a device id");
            if (!ParseNumber(argv[++i], 0, 0xFFFF, device) || (device > kMaxDevice && device != 0xFFFF))
                return ZqsToolUsage("ping", kUsage, "--device takes 0-32767 (0x7FFF) or 0xFFFF");
        } else if (a == "--t6") {
            if (i + 1 >= argc || !ParseNumber(argv[++i], 1, kMaxT6, t6))
                return ZqsToolUsage("ping", kUsage, "--t6 takes seconds from 1 to 240");
        } else if (address.empty() && a[0] != '-') {
            address = a;
        } else {
            return ZqsToolUsage("ping", kUsage, ("unexpected argument '" + a + "'").c_str());
        }
    }
    std::string host;
    int port = 0;
    if (address.empty()) return ZqsToolUsage("ping", kUsage, "HOST:PORT is missing");
    if (!SplitAddress(address, host, port))
        return ZqsToolUsage("ping", kUsage,
                            ("'" + address + "' is not HOST:PORT with a port 1-65535").c_str());

    Probe p;
    p.session = std::uint16_t(device);
    p.t6 = int(t6);

    // 1. Connect.
    const auto t0 = Clock::now();
    std::string why;
    int rc = p.Connect(host, port, why);
    if (rc == kRefused) return Fail(address, "connection refused (nothing listens there)");
    if (rc == kTimedOut) return Fail(address, "no connection within T6 (" + std::to_string(p.t6) + " s)");
    if (rc != 0) return Fail(address, "cannot connect: " + why);
    const auto connected = Clock::now();

    // 2. Select.
    MessageHeader got;
    const std::uint16_t selectXid = p.xid++;
    if (!p.Send(kSelectReq, p.session, selectXid)) return Fail(address, "Select.req not sent");
    rc = p.Await(kSelectRsp, selectXid, got);
    if (rc == kClosed && alive) {
        std::printf("%s: alive: the connection was accepted and closed by the peer (busy)\n",
                    address.c_str());
        return 0;
    }
    if (rc != 0) return Fail(address, ReadFailure(rc, "Select.rsp", p.t6));
    if (got.stype == kRejectReq) {
        if (alive) {
            std::printf("%s: alive: Select rejected, reason %d\n", address.c_str(), got.function);
            return 0;
        }
        return Fail(address, "Select rejected: Reject.req reason " + std::to_string(got.function) + " (" +
                                 RejectReasonText(got.function) + ")");
    }
    if (got.stype == kSeparateReq) return Fail(address, "the peer separated instead of selecting");
    if (got.function != 0) {
        if (alive) {
            std::printf("%s: alive: Select.rsp status %d (%s)\n", address.c_str(), got.function,
                        SelectStatusText(got.function));
            return 0;
        }
        return Fail(address, "Select refused: Select.rsp status " + std::to_string(got.function) + " (" +
                                 SelectStatusText(got.function) + ")");
    }
    const auto selected = Clock::now();

    // 3. Linktest.
    const std::uint16_t linkXid = p.xid++;
    if (!p.Send(kLinktestReq, MSSG_CONTROL_SESSION, linkXid)) return Fail(address, "Linktest.req not sent");
    const auto linkSent = Clock::now();
    rc = p.Await(kLinktestRsp, linkXid, got);
    const auto linkDone = Clock::now();
    if (rc != 0) return Fail(address, ReadFailure(rc, "Linktest.rsp", p.t6));
    if (got.stype == kRejectReq)
        return Fail(address, "Linktest rejected: Reject.req reason " + std::to_string(got.function) + " (" +
                                 RejectReasonText(got.function) + ")");
    if (got.stype == kSeparateReq) return Fail(address, "the peer separated instead of the Linktest.rsp");

    // 4. Separate (no answer in HSMS), then close.
    p.Send(kSeparateReq, p.session, p.xid++);
    std::printf("%s: Linktest round trip %.3f ms (connect %.3f ms, select %.3f ms)\n", address.c_str(),
                Ms(linkDone - linkSent), Ms(connected - t0), Ms(selected - connected));
    return 0;
}
