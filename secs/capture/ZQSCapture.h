// ZQSCapture: packet capture of the line in pcap form, beside the communication trace, for Wireshark
// and tshark.
//
// What is written: every HSMS message the controller sends and receives (data and control messages,
// the turn-away connection's too) becomes one IPv4 or IPv6 packet with a TCP header (link type
// LINKTYPE_RAW) carrying the real addresses and ports of its connection. The TCP sequence and
// acknowledgement numbers follow each direction's byte stream, so Wireshark's TCP reassembly and its
// HSMS dissector (`-d tcp.port==PORT,hsms`) read the conversation as it was on the wire. A message
// longer than CAPTURE_MAX_SEGMENT bytes (4-byte length, header and body) is split into consecutive
// segments, which the dissector reassembles. On a SECS-I line every block is one record of the user
// link type CAPTURE_LINKTYPE_SECS1 (see there); no dissector exists for it.
//
// Data model: a CaptureSet is the capture of one controller. Its state (pcap handles, the queue, the
// sequence numbers of each connection, the writer thread) lives behind `state`, which is null while
// the capture is off.
//
// Ownership and threads: the owner opens the set before its line threads start and closes it after
// they have been joined. Between the two, the line's threads (receive, send, connection and turn-away
// threads) call CaptureHsms/CaptureSecs1 at once: a call copies the bytes with their time stamp onto
// a queue and returns; it never writes to disk. A writer thread owned by the set builds the packets,
// writes them with libpcap and rotates the files; CaptureClose writes what is queued and joins it.
// When the queue holds CaptureSettings::queueBytes bytes, a caller waits until the writer has taken
// enough (back-pressure): nothing is dropped.
//
// Files: `path` is the current file. When writing a packet would make it larger than sizeLimit, it
// is renamed to "<stem>.1<ext>" (the older ones move up: ".1" to ".2" ...) and a new file begins;
// at most `files` files are kept, the oldest is removed. An existing file at open moves up the same
// way, so an earlier run's capture is kept.
//
// Errors: CaptureOpen returns 0 or the mapped system code of the first file (then nothing stays
// open); E_INVAL for a size limit below one packet's room. The writers return nothing; a failed
// write or rotation of the writer thread is counted (CaptureCounters) and the thread goes on.
//
// Validated input: body lengths (negative or absent bodies are written as header-only messages),
// socket addresses (only IPv4 and IPv6; IPv4-mapped IPv6 addresses are written as IPv4; a socket
// without a peer is not captured), SECS-I block sizes (1..CAPTURE_SECS1_BLOCK_MAX bytes).
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "ZQSMssg.h"

// User link type of SECS-I captures (LINKTYPE_USER0 = DLT_USER0). One record is one block:
// byte 0 the direction (CAPTURE_DIR_RECEIVED or CAPTURE_DIR_SENT, seen from the controller that
// wrote the file), then the block as on the line: length byte, 10-byte header, data, 2-byte checksum.
constexpr int CAPTURE_LINKTYPE_SECS1 = 147;
constexpr std::uint8_t CAPTURE_DIR_RECEIVED = 0;
constexpr std::uint8_t CAPTURE_DIR_SENT = 1;
constexpr int CAPTURE_SECS1_BLOCK_MAX = 1 + 254 + 2;  // length byte, at most 254 bytes, checksum

// Largest TCP payload of one captured packet: an IPv4 packet is at most 65535 bytes with 20 bytes
// of IP and 20 of TCP header.
constexpr std::size_t CAPTURE_MAX_SEGMENT = 65535 - 20 - 20;
constexpr int CAPTURE_SNAPLEN = 65535;  // the largest packet we write, so none is cut

constexpr std::int64_t CAPTURE_DEFAULT_SIZE = 5000000;
constexpr int CAPTURE_DEFAULT_FILES = 10;
constexpr std::size_t CAPTURE_DEFAULT_QUEUE = 16u << 20;

struct CaptureSettings {
    std::string path;                                // "" : capture off
    std::int64_t sizeLimit = CAPTURE_DEFAULT_SIZE;   // bytes per file (<= 0: the default)
    int files = CAPTURE_DEFAULT_FILES;               // files kept, the current one included (<= 0: default)
    bool secs1 = false;                              // SECS-I blocks instead of TCP/IP packets
    std::size_t queueBytes = CAPTURE_DEFAULT_QUEUE;  // back-pressure limit of the writer's queue
};

struct CaptureCounters {
    std::uint64_t packets = 0;   // records written
    std::uint64_t failures = 0;  // failed writes, opens and renames of the writer thread
};

struct CaptureState;

struct CaptureSet {
    std::unique_ptr<CaptureState> state;  // null while off
    CaptureSet();
    ~CaptureSet();  // closes (writes what is queued)
    CaptureSet(const CaptureSet&) = delete;
    CaptureSet& operator=(const CaptureSet&) = delete;
};

// Opens the capture (nothing when settings.path is empty). 0; E_BUSY already open; E_INVAL; the
// mapped code of the first file.
int CaptureOpen(CaptureSet& set, const CaptureSettings& settings);
// Writes what is queued, joins the writer, closes the file. Returns the number of failures met.
int CaptureClose(CaptureSet& set);
// Waits until everything queued so far is in the file (flushed). 0; E_BADF when off.
int CaptureFlush(CaptureSet& set);
CaptureCounters CaptureCount(const CaptureSet& set);

// One HSMS message on the TCP connection `socket`, sent or received by this side. The addresses are
// taken from the socket now. length < 0 or a null body: a header-only message.
void CaptureHsms(CaptureSet& set, int socket, bool sent, const MessageHeader& header,
                 const std::uint8_t* body, int length);
// The same with the addresses given (local: this side).
void CaptureHsmsAt(CaptureSet& set, const sockaddr_storage& local, const sockaddr_storage& peer, bool sent,
                   const MessageHeader& header, const std::uint8_t* body, int length);
// One SECS-I block as on the line (length byte, header, data, checksum), sent or received.
void CaptureSecs1(CaptureSet& set, bool sent, const std::uint8_t* block, int size);
