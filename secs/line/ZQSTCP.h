// ZQSTCP: HSMS framing on a TCP connection (SEMI E37): one message in, one message out.
//
// Wire form, all multi-byte fields big-endian: a 4-byte length (10 + body length), the 10-byte
// header (session id, byte 2 W-bit/stream or control status, byte 3 function or reason, P-type,
// S-type, system bytes) and the body. Inside the program the header is the MessageHeader record of
// ZQSMssg (machine byte order); MssgHeaderToWire/MssgHeaderFromWire convert it.
//
// TCPRead reads exactly one message, TCPWrite writes exactly one. Both hand every message and every
// failure to the caller's trace hook (kind TRACE_RECEIVE or TRACE_SEND of ZQSTrace), so that all that
// crosses the wire is traced at this level; the session logic decides what a message means.
//
// What the framing needs is passed in: the connection (a NetConn, or a NetSharedConn that is borrowed
// for the call), the limits in TcpFraming, and per call the time-out and test-mode options. There is
// no state of its own; a TcpFraming may be shared by the reading and the writing thread as long as
// nobody changes it meanwhile.
//
// Stopping: a read blocked on the socket (waiting for a header, or within T8 for the rest) is ended by
// shutting the socket down from another thread (NetSharedConn::Stop, NetShutdown); it then returns
// -108 at once. While the `fshut` word of the framing is set, such failures are not traced.
//
// Results of TCPRead: the kept body length (0 for a header-only message); -990 nothing arrived within
// the header time-out (not traced: the polling receive loop's normal answer); -988 a message began
// but a later piece (the rest of the length and header, or the body) did not arrive within T8 (not
// traced here: the receive loop reports it as a T8 time-out); length − 10 (negative) for a length
// field below 10, after which the connection is to be closed; -108 the peer closed or reset the
// connection; -9 no connection; other negative mapped codes.
// Results of TCPWrite: the body length; -22 for a body too long for the length field; the failing
// send's code (-108 when the peer has gone).
//
// Validated input: the length field is checked before any body byte is read; at most XMSGSIZE bytes
// (and never more than the caller's buffer) are stored, the rest is read into a 64 KiB scratch buffer
// and dropped, so memory use is bounded whatever the peer announces. T8 applies to every piece after
// the first byte of a message, the length bytes included, so a peer that stops mid-header cannot make
// the reader lose the message boundary.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>

#include "ZQNLib.h"
#include "ZQNTCPIo.h"
#include "ZQSMssg.h"

constexpr int HSMS_LENGTH_SIZE = 4;                                    // length field
constexpr int HSMS_PREFIX_SIZE = HSMS_LENGTH_SIZE + MSSG_HEADER_SIZE;  // length field and header: 14
constexpr int HSMS_DRAIN_PIECE = 65536;                                // piece size of dropping a cut rest
constexpr int HSMS_DEFAULT_XMSGSIZE = 65536;

// HSMS session types (header byte 5).
constexpr uint8_t HSMS_DATA = 0;
constexpr uint8_t HSMS_SELECT_REQ = 1;
constexpr uint8_t HSMS_SELECT_RSP = 2;
constexpr uint8_t HSMS_DESELECT_REQ = 3;
constexpr uint8_t HSMS_DESELECT_RSP = 4;
constexpr uint8_t HSMS_LINKTEST_REQ = 5;
constexpr uint8_t HSMS_LINKTEST_RSP = 6;
constexpr uint8_t HSMS_REJECT_REQ = 7;
constexpr uint8_t HSMS_SEPARATE_REQ = 9;

// Test-mode send options: the 8 bytes at offset 8 of the queue record, in that layout.
struct TcpSendOptions {
    uint8_t xmod = 0;       // bit 0: the options below are in force
    uint8_t select = 0;     // bit 0: P-type of xpr0[0]; bit 1: S-type of xpr0[1]; bit 2: chunk size
    uint8_t xpr0[2] = {};   // P-type, S-type to put on the wire
    uint16_t xpr1[2] = {};  // chunk size in bytes (machine order), spare
};
static_assert(sizeof(TcpSendOptions) == 8, "TcpSendOptions mirrors 8 bytes of the queue record");

constexpr uint8_t TCP_OPT_ON = 0x01;     // xmod
constexpr uint8_t TCP_OPT_PTYPE = 0x01;  // select
constexpr uint8_t TCP_OPT_STYPE = 0x02;  // select
constexpr uint8_t TCP_OPT_CHUNK = 0x04;  // select

// Trace hook: kind is TRACE_RECEIVE or TRACE_SEND; header is null when no header arrived; body and
// lengthOrCode give the (kept) body, or lengthOrCode is the failure code (negative) with body null.
// Called on the reading or writing thread.
using TcpTraceHook = void (*)(void* argument, int kind, const MessageHeader* header, const uint8_t* body,
                              int lengthOrCode, const char* source, int sourceLine);

// Limits and hooks of one connection's framing.
struct TcpFraming {
    int t8 = 5;  // inter-piece limit once a message has begun: seconds (> 0), -ms (< 0), 0 none
    int xmsgsize = HSMS_DEFAULT_XMSGSIZE;     // largest body kept (<= 0: 65536)
    const std::atomic<int>* fshut = nullptr;  // while set (connection closing), failures are not traced
    TcpTraceHook trace = nullptr;
    void* traceArgument = nullptr;
};

// Reads one message. headerTimeout follows the read convention (positive seconds, negative
// milliseconds, 0 no limit) and limits the wait for its first byte; the receive loop passes -1000,
// the turn-away thread T7 seconds. The kept body (min(length − 10, XMSGSIZE, body.size()) bytes) is
// stored in body; *xerr1 (when given) is cleared, and set to -7 when the body was cut.
int TCPRead(const NetConn& conn, const TcpFraming& framing, MessageHeader& header, std::span<uint8_t> body,
            int headerTimeout, int* xerr1, const char* source, int sourceLine);
// The same on a shared connection, borrowed for the call (-9 when none is held or it is stopping).
int TCPRead(NetSharedConn& conn, const TcpFraming& framing, MessageHeader& header, std::span<uint8_t> body,
            int headerTimeout, int* xerr1, const char* source, int sourceLine);

// Writes one message: prefix (length, header) and body. With options in force (options->xmod bit 0)
// header byte 4 and/or 5 on the wire are replaced and every piece is written in chunks of at most
// the chunk size; the trace shows the header as requested. Without chunking, prefix and body go out
// in one gathered write. Short sends are continued; a failing send ends the call with its code.
int TCPWrite(const NetConn& conn, const TcpFraming& framing, const MessageHeader& header,
             std::span<const uint8_t> body, const TcpSendOptions* options, const char* source,
             int sourceLine);
int TCPWrite(NetSharedConn& conn, const TcpFraming& framing, const MessageHeader& header,
             std::span<const uint8_t> body, const TcpSendOptions* options, const char* source,
             int sourceLine);
