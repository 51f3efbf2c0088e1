// ZQSCaptureRead: the messages of a packet capture, read back from the pcap files that ZQSCapture
// writes (or any capture of HSMS over TCP, such as one tcpdump made) for the tools that print and
// replay a recorded conversation.
//
// Data model: a CapturedMessage is one HSMS message (or one SECS-I message put together from its
// blocks) with its time stamp, its two ends and its header and body. Records are read with libpcap;
// link types LINKTYPE_RAW, Ethernet, Linux cooked (SLL) and the SECS-I user link type of ZQSCapture.
// TCP payloads are joined per direction of each connection in sequence-number order; an HSMS message
// is taken once all its bytes are there.
//
// Threads: plain functions on the caller's data.
//
// Errors and validated input: nothing in the file is trusted. Every IP, TCP and HSMS length is
// checked against the bytes present before use; a segment that does not continue its direction's
// byte stream (a gap or an overlap) drops that direction's partial message and starts again at the
// next segment; an HSMS length below 10 or above CAPTURE_READ_MAX_MESSAGE bytes drops the direction's
// bytes; SECS-I records of a wrong size, bad checksum or block number are skipped. What was dropped is
// counted in CaptureReadStats. CaptureRead returns E_NOENT when the file cannot be opened, E_INVAL
// when it is no pcap file or has a link type that is not read (the text says which).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ZQSMssg.h"

constexpr std::size_t CAPTURE_READ_MAX_MESSAGE = 16u << 20;  // largest message joined (bytes)

struct CapturedMessage {
    std::int64_t sec = 0;  // time stamp: seconds since 1970 (UTC) and microseconds
    int usec = 0;
    std::string from, to;  // "address:port" (HSMS); "sent" / "received" ends for SECS-I ("local", "peer")
    bool secs1 = false;
    bool sent = false;  // SECS-I: written by the side that made the capture
    MessageHeader header;
    std::vector<std::uint8_t> body;
};

struct CaptureReadStats {
    std::uint64_t records = 0;  // pcap records read
    std::uint64_t skipped = 0;  // records that are not TCP, not IPv4/IPv6, too short, or bad SECS-I blocks
    std::uint64_t gaps = 0;     // segments that did not continue their byte stream
    std::uint64_t dropped = 0;  // partial or oversized messages dropped
};

// What kind of HSMS message it is: a data message (S-type 0; every SECS-I message), a Select.req (S-type
// 1), and the name of a control message ("Select.req", "Linktest.rsp", ...).
bool CaptureIsData(const CapturedMessage& m);
bool CaptureIsSelectRequest(const CapturedMessage& m);
const char* CaptureControlName(const CapturedMessage& m);

// Reads every message of the pcap file. 0; E_NOENT; E_INVAL (error says why).
int CaptureRead(const std::string& path, std::vector<CapturedMessage>& out, CaptureReadStats& stats,
                std::string& error);
// The same for a capture held in memory (fuzzing, tests).
int CaptureReadMemory(const std::uint8_t* data, std::size_t size, std::vector<CapturedMessage>& out,
                      CaptureReadStats& stats, std::string& error);
