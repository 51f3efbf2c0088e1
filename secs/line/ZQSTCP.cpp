// ZQSTCP: HSMS framing on a TCP connection (see ZQSTCP.h for the wire form, results and limits).
//
// Reading: wait up to the header time-out for the first bytes, then read the rest of the 14-byte
// prefix and the body with T8 for each piece. A body longer than the kept size is read to its end
// and the rest dropped through a bounded scratch buffer, so the next message starts where it should.
// Writing: one gathered write of prefix and body, or chunks of the test-mode size.
#include "ZQSTCP.h"

#include <sys/uio.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "ZQSTrace.h"
#include "ZQWResult.h"

namespace {

void Trace(const TcpFraming& fr, int kind, const MessageHeader* hd, const uint8_t* body, int lengthOrCode,
           const char* source, int line) {
    if (fr.trace) fr.trace(fr.traceArgument, kind, hd, body, lengthOrCode, source, line);
}

// A failed read: traced unless it is a time-out or the connection is being closed.
int ReadFailure(const TcpFraming& fr, int code, const MessageHeader* hd, const char* source, int line) {
    bool closing = fr.fshut && fr.fshut->load() != 0;
    if (code != E_NOMSSGTO && code != E_T8TIMEDOUT && !closing)
        Trace(fr, TRACE_RECEIVE, hd, nullptr, code, source, line);
    return code;
}

// Reads size bytes of a message already begun, T8 for each piece; a time-out becomes -988.
int ReadPiece(const NetConn& conn, const TcpFraming& fr, uint8_t* to, int size) {
    int rc = NetRecvAll(conn, to, size, fr.t8);
    if (rc == EZ_TIMEDOUT) return E_T8TIMEDOUT;
    return rc < 0 ? rc : 0;
}

uint32_t GetBE32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

void PutBE32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Writes data in pieces of at most chunk bytes (0: whole). Returns 0 or the failing send's code.
int WriteChunked(const NetConn& conn, const uint8_t* data, std::size_t size, std::size_t chunk) {
    while (size > 0) {
        std::size_t n = std::min(size, chunk);
        int rc = NetSendAll(conn, data, static_cast<int>(n));
        if (rc < 0) return rc;
        if (static_cast<std::size_t>(rc) != n) return -1;
        data += n;
        size -= n;
    }
    return 0;
}

}  // namespace

int TCPRead(const NetConn& conn, const TcpFraming& fr, MessageHeader& hd, std::span<uint8_t> body,
            int headerTimeout, int* xerr1, const char* source, int line) {
    if (xerr1) *xerr1 = 0;
    uint8_t prefix[HSMS_PREFIX_SIZE];

    // The first bytes within the caller's time-out; once a message has begun, T8 covers the rest.
    int got = NetRecv(conn, prefix, HSMS_PREFIX_SIZE, headerTimeout);
    if (got < 0) return ReadFailure(fr, got == EZ_TIMEDOUT ? E_NOMSSGTO : got, nullptr, source, line);
    if (got < HSMS_PREFIX_SIZE) {
        int rc = ReadPiece(conn, fr, prefix + got, HSMS_PREFIX_SIZE - got);
        if (rc < 0) return ReadFailure(fr, rc, nullptr, source, line);
    }

    uint32_t length = GetBE32(prefix);
    hd = MssgHeaderFromWire(prefix + HSMS_LENGTH_SIZE);
    if (length < MSSG_HEADER_SIZE) {
        // Not a message: the framing is lost and the connection has to be closed.
        int code = static_cast<int>(length) - MSSG_HEADER_SIZE;
        return ReadFailure(fr, code, &hd, source, line);
    }
    uint32_t bodyLength = length - MSSG_HEADER_SIZE;
    if (bodyLength == 0) {
        Trace(fr, TRACE_RECEIVE, &hd, nullptr, 0, source, line);
        return 0;
    }

    std::size_t limit = fr.xmsgsize > 0 ? static_cast<std::size_t>(fr.xmsgsize) : HSMS_DEFAULT_XMSGSIZE;
    limit = std::min(limit, body.size());
    int keep = static_cast<int>(std::min<std::size_t>(bodyLength, limit));
    uint32_t rest = bodyLength - static_cast<uint32_t>(keep);
    if (keep > 0) {
        int rc = ReadPiece(conn, fr, body.data(), keep);
        if (rc < 0) return ReadFailure(fr, rc, &hd, source, line);
    }
    if (rest > 0) {
        // Longer than we store: read it to its end and drop it, so that the next message is found.
        if (xerr1) *xerr1 = E_2BIG;
        std::vector<uint8_t> scratch(std::min<uint32_t>(rest, HSMS_DRAIN_PIECE));
        while (rest > 0) {
            int n = static_cast<int>(std::min<uint32_t>(rest, HSMS_DRAIN_PIECE));
            int rc = ReadPiece(conn, fr, scratch.data(), n);
            if (rc < 0) return ReadFailure(fr, rc, &hd, source, line);
            rest -= static_cast<uint32_t>(n);
        }
    }
    Trace(fr, TRACE_RECEIVE, &hd, body.data(), keep, source, line);
    return keep;
}

int TCPRead(NetSharedConn& shared, const TcpFraming& fr, MessageHeader& hd, std::span<uint8_t> body,
            int headerTimeout, int* xerr1, const char* source, int line) {
    NetBorrow b(shared);
    if (!b.ok()) {
        if (xerr1) *xerr1 = 0;
        return b.rc();
    }
    return TCPRead(b.conn(), fr, hd, body, headerTimeout, xerr1, source, line);
}

int TCPWrite(const NetConn& conn, const TcpFraming& fr, const MessageHeader& hd,
             std::span<const uint8_t> body, const TcpSendOptions* opt, const char* source, int line) {
    if (body.size() > static_cast<std::size_t>(INT_MAX - MSSG_HEADER_SIZE)) {
        Trace(fr, TRACE_SEND, &hd, nullptr, E_INVAL, source, line);
        return E_INVAL;
    }
    int bodyLength = static_cast<int>(body.size());
    uint8_t prefix[HSMS_PREFIX_SIZE];
    PutBE32(prefix, static_cast<uint32_t>(bodyLength + MSSG_HEADER_SIZE));
    MssgHeaderToWire(hd, prefix + HSMS_LENGTH_SIZE);
    std::size_t chunk = 0;
    if (opt && (opt->xmod & TCP_OPT_ON)) {
        if (opt->select & TCP_OPT_PTYPE) prefix[HSMS_LENGTH_SIZE + 4] = opt->xpr0[0];
        if (opt->select & TCP_OPT_STYPE) prefix[HSMS_LENGTH_SIZE + 5] = opt->xpr0[1];
        if ((opt->select & TCP_OPT_CHUNK) && opt->xpr1[0] > 0) chunk = opt->xpr1[0];
    }

    // The trace shows the message as requested, before anything is written.
    Trace(fr, TRACE_SEND, &hd, bodyLength ? body.data() : nullptr, bodyLength, source, line);

    int rc;
    if (chunk == 0) {
        iovec pieces[2] = {{prefix, sizeof prefix}, {const_cast<uint8_t*>(body.data()), body.size()}};
        rc = NetSendAllV(conn, std::span<const iovec>(pieces, bodyLength ? 2 : 1));
        if (rc >= 0) rc = rc == bodyLength + HSMS_PREFIX_SIZE ? 0 : -1;
    } else {
        rc = WriteChunked(conn, prefix, sizeof prefix, chunk);
        if (rc == 0 && bodyLength) rc = WriteChunked(conn, body.data(), body.size(), chunk);
    }
    if (rc < 0) {
        Trace(fr, TRACE_SEND, &hd, nullptr, rc, source, line);
        return rc;
    }
    return bodyLength;
}

int TCPWrite(NetSharedConn& shared, const TcpFraming& fr, const MessageHeader& hd,
             std::span<const uint8_t> body, const TcpSendOptions* opt, const char* source, int line) {
    NetBorrow b(shared);
    if (!b.ok()) {
        Trace(fr, TRACE_SEND, &hd, nullptr, b.rc(), source, line);
        return b.rc();
    }
    return TCPWrite(b.conn(), fr, hd, body, opt, source, line);
}
