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
// 0xFFFF, T6 1-240 s; everything read from the wire passes TCPRead (length checked before use, body
// kept up to a small buffer).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ZQNTCPClient.h"
#include "ZQSTCP.h"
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
    NetConn conn;
    TcpFraming framing;
    std::uint16_t session = MSSG_CONTROL_SESSION;
    int t6 = kDefaultT6;
    std::uint16_t xid = kFirstXid;

    ~Probe() {
        if (conn.socket >= 0) NetClose(conn);
    }

    int Send(std::uint8_t stype, std::uint16_t sessionId, std::uint16_t txid, std::uint8_t status = 0) {
        MessageHeader h;
        h.devid = sessionId;
        h.function = status;
        h.stype = stype;
        h.srcid = kSourceId;
        h.xid = txid;
        return TCPWrite(conn, framing, h, {}, nullptr, __FILE__, __LINE__);
    }

    // Waits up to T6 for the answer of S-type `want` to our request `txid`. 0 and the answer in
    // `got`; -990 time-out; -108 closed; other negative codes. A Reject.req or Separate.req of the
    // peer is returned in `got` as well (its S-type says which).
    int Await(std::uint8_t want, std::uint16_t txid, MessageHeader& got) {
        const auto until = Clock::now() + std::chrono::seconds(t6);
        std::uint8_t body[kBodyKept];
        for (;;) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) return -990;
            const int rc = TCPRead(conn, framing, got, body, -int(left), nullptr, __FILE__, __LINE__);
            if (rc < 0) return rc;
            if (got.stype == HSMS_LINKTEST_REQ) {
                Send(HSMS_LINKTEST_RSP, MSSG_CONTROL_SESSION, got.xid);
                continue;
            }
            if (got.stype == HSMS_REJECT_REQ || got.stype == HSMS_SEPARATE_REQ) return 0;
            if (got.stype == want && got.xid == txid && got.srcid == kSourceId) return 0;
        }
    }
};

int Fail(const std::string& where, const std::string& why) {
    std::fprintf(stderr, "zqstool ping %s: %s\n", where.c_str(), why.c_str());
    return 1;
}

std::string ReadFailure(int rc, const char* answer, int t6) {
    if (rc == -990) return std::string("no ") + answer + " within T6 (" + std::to_string(t6) + " s)";
    if (rc == -108) return std::string("the peer closed the connection before its ") + answer;
    return std::string("reading the ") + answer + " failed (" + std::to_string(rc) + ")";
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
    p.framing.t8 = p.t6;
    p.framing.xmsgsize = kBodyKept;

    // 1. Connect.
    const auto t0 = Clock::now();
    int rc = NetSocket(p.conn, 0, host.c_str());
    if (rc < 0) return Fail(address, "cannot resolve " + host + " (" + std::to_string(rc) + ")");
    rc = NetConnect(p.conn, 0, host.c_str(), port, p.t6 * 1000);
    if (rc == -107) return Fail(address, "connection refused (nothing listens there)");
    if (rc == -138) return Fail(address, "no connection within T6 (" + std::to_string(p.t6) + " s)");
    if (rc < 0) return Fail(address, "cannot connect (" + std::to_string(rc) + ")");
    const auto connected = Clock::now();

    // 2. Select.
    MessageHeader got;
    const std::uint16_t selectXid = p.xid++;
    if ((rc = p.Send(HSMS_SELECT_REQ, p.session, selectXid)) < 0)
        return Fail(address, "Select.req not sent (" + std::to_string(rc) + ")");
    rc = p.Await(HSMS_SELECT_RSP, selectXid, got);
    if (rc == -108 && alive) {
        std::printf("%s: alive: the connection was accepted and closed by the peer (busy)\n",
                    address.c_str());
        return 0;
    }
    if (rc < 0) return Fail(address, ReadFailure(rc, "Select.rsp", p.t6));
    if (got.stype == HSMS_REJECT_REQ) {
        if (alive) {
            std::printf("%s: alive: Select rejected, reason %d\n", address.c_str(), got.function);
            return 0;
        }
        return Fail(address, "Select rejected: Reject.req reason " + std::to_string(got.function) + " (" +
                                 RejectReasonText(got.function) + ")");
    }
    if (got.stype == HSMS_SEPARATE_REQ) return Fail(address, "the peer separated instead of selecting");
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
    if ((rc = p.Send(HSMS_LINKTEST_REQ, MSSG_CONTROL_SESSION, linkXid)) < 0)
        return Fail(address, "Linktest.req not sent (" + std::to_string(rc) + ")");
    const auto linkSent = Clock::now();
    rc = p.Await(HSMS_LINKTEST_RSP, linkXid, got);
    const auto linkDone = Clock::now();
    if (rc < 0) return Fail(address, ReadFailure(rc, "Linktest.rsp", p.t6));
    if (got.stype == HSMS_REJECT_REQ)
        return Fail(address, "Linktest rejected: Reject.req reason " + std::to_string(got.function) + " (" +
                                 RejectReasonText(got.function) + ")");
    if (got.stype == HSMS_SEPARATE_REQ)
        return Fail(address, "the peer separated instead of the Linktest.rsp");

    // 4. Separate (no answer in HSMS), then close.
    p.Send(HSMS_SEPARATE_REQ, p.session, p.xid++);
    std::printf("%s: Linktest round trip %.3f ms (connect %.3f ms, select %.3f ms)\n", address.c_str(),
                Ms(linkDone - linkSent), Ms(connected - t0), Ms(selected - connected));
    return 0;
}
