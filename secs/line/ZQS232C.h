// ZQS232C: SECS-I block transfer (SEMI E4). One SECS message at a time moves over the line as a
// sequence of blocks; each block is sent after a line bid (ENQ answered by EOT) and confirmed by ACK or
// refused by NAK. Secs232CRead receives one whole message, Secs232CWrite sends one.
//
// Block on the line (words big-endian): length byte (10 + data length, 10..254), the 10-byte header
// (R-bit and device id, W-bit and stream, function, E-bit and block number, system bytes), 0..244 data
// bytes, and a 16-bit checksum (sum of the header and data bytes modulo 65536). Inside the program the
// header is the MessageHeader of ZQSMssg.h in host order, bytes 4-5 one block word.
//
// The line: this module knows nothing of serial ports or sockets. It moves bytes through the hooks of
// Secs1Io, which the controller's SECS-I line (ZQSContSecs.cpp: a serial port or a TCP connection) or a
// test or fuzz harness provides. A read hook waits for each byte with its own time-out (the per-
// character rule of the protocol) and ends at once when the controller is told to end.
//
// Threads and the line lock: the receive thread runs Secs232CRead, the send thread Secs232CWrite, on one
// Secs1Line. The controller's line lock (lockLine) decides who owns the line: the receiver holds it
// from a peer's ENQ to the ACK or NAK of that block (and for up to INTER2 ms between the blocks of one
// message, waiting for the next ENQ); the sender from its first ENQ to the end of the message (with
// SECSMODE_INTERLEAVE to the end of each block), giving it back after every failed bid. The receiver
// waits for an idle line without the lock (the wait hook: poll on the line, woken by the sender's kick
// or the end), so a waiting sender takes the line at once. Contention (both sides bid at once): the
// sender reads the peer's ENQ where it expected EOT; a master ignores one ENQ; a slave sets the taken-
// ENQ flag, gives the lock back, kicks the receiver and waits for the takeover flag, which the receiver
// sets (holding the lock) when it answers that ENQ. The flags live under Secs1Line::mu.
//
// Receive state (sblk, slen, the message and previous headers, the T4 deadline, the reassembly buffer)
// belongs to the receive thread; it lasts across calls, so that a message whose block was refused with
// NAK (checksum, or a wrong number with SECSMODE_NAKSEQ) goes on in the next call.
//
// Errors: Secs232CRead gives the message length or E_INTR (-4, the end), E_2BIG (-7, too long),
// E_NOEXEC (-8, checksum), EZ_PROTO (-134, length byte below 10), E_ILLBLOCK (-980), E_T2TIMEDOUT
// (-982), E_T4TIMEDOUT (-984), or a failure of the line (E_IO). Secs232CWrite gives the bytes sent or
// E_INTR, E_2BIG (more than 32767 blocks), EZ_PROTO (a block not written whole), E_RETRYOVER (-989),
// or the failure of a write.
//
// Validated input: the length byte is checked (10..254) before any byte of the block is read; a block
// number and the message length are checked before data is stored; at most the message limit
// (min(XMSGSIZE, 7995148)) is ever stored, never past the reassembly buffer; a block whose checksum
// does not match is never used. Nothing is stored for a message that was not acknowledged.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSCapture.h"
#include "ZQSLib.h"
#include "ZQSMssg.h"
#include "ZQSTCP.h"
#include "ZQSTrace.h"
#include "ZQWThread.h"

// Control characters.
constexpr std::uint8_t S1_EOT = 0x04;  // ready to receive
constexpr std::uint8_t S1_ENQ = 0x05;  // line bid
constexpr std::uint8_t S1_ACK = 0x06;  // block accepted
constexpr std::uint8_t S1_NAK = 0x15;  // block refused

constexpr int S1_DATA_MAX = 244;         // data bytes of a full block
constexpr int S1_LENGTH_MIN = 10;        // length byte of a header-only block
constexpr int S1_LENGTH_MAX = 254;       // length byte of a full block
constexpr int S1_BLOCKS_MAX = 32767;     // block numbers are 15 bits
constexpr int S1_MESSAGE_MAX = 7995148;  // S1_BLOCKS_MAX * S1_DATA_MAX
constexpr int S1_BLOCK_BYTES = 258;      // longest block on the line: length byte 255, 255 bytes, checksum
constexpr int S1_RECOVERY_READ = 265;    // characters dropped per read while waiting for a quiet line

// Checksum of a block: the sum of its header and data bytes modulo 65536.
std::uint16_t Secs1Checksum(const std::uint8_t* bytes, int n);
// Builds one block (length byte, header in wire order with the block word, data, checksum) into out
// (at least n + 13 bytes; n at most 245). Returns the bytes of the block.
int Secs1BuildBlock(std::uint8_t* out, const MessageHeader& header, std::uint16_t blockWord,
                    const std::uint8_t* data, int n);
// Data bytes per block of a send: 244, or chunk - 12 with the test-mode chunk option (kept within
// 1..245, so that a length byte of 255 can be sent on purpose but never one that does not fit a byte).
int Secs1BlockData(const TcpSendOptions* options);
// Blocks of a message of len bytes with per bytes a block (at least 1).
int Secs1BlockCount(int len, int per);

// How the block transfer moves bytes. Time-outs in milliseconds: 0 do not wait, -1 no limit.
struct Secs1Io {
    // Reads up to n bytes, each within timeoutMs. The count read (0..n; fewer when a byte did not come
    // in time, or the connection broke: its loss is reported by the next wait); E_INTR when the end was
    // signalled before any byte; E_IO when the line failed for good.
    int (*read)(void* argument, std::uint8_t* buffer, int n, int timeoutMs) = nullptr;
    // Writes the bytes. The count written (fewer: not all went out), or a negative code.
    int (*write)(void* argument, const std::uint8_t* data, int n) = nullptr;
    // Waits (without the line lock) until a byte may be there, the receiver is kicked, the end is
    // signalled or timeoutMs passes; a connection that was lost is restored here. 0 (look at the line
    // again), E_IO once for a line that was lost (the loss is then reported), E_INTR at the end.
    int (*wait)(void* argument, int timeoutMs) = nullptr;
    // Wakes the receiver's wait.
    void (*kick)(void* argument) = nullptr;
    // Whether the line broke (the peer closed it, the port failed), so that a short read is not taken
    // for a time-out; the loss itself is reported by the next wait. May be null: never.
    bool (*broken)(void* argument) = nullptr;
    void* argument = nullptr;
};

// What the block transfer uses of the controller that owns the line: the controller fills it when the
// line opens (ContSecsOpen), a test or fuzz harness from its own fields. Every pointer is set and
// outlives the line; the numbers of the configuration are read with LibLiveKey (a re-read may change
// them while the line runs).
struct Secs1Context {
    const LibConfig* cfg = nullptr;  // T1, T2, T4, INTER2, XRETRY, SECSMODE, DEVMODE, XMSGSIZE
    TraceSet* trace = nullptr;       // t and p streams; its userControl (UCW_QUIET) silences the line
    LockObject* lockLine = nullptr;  // the line lock (see above)
    const std::atomic<int>* fexit = nullptr;  // set: every wait ends with E_INTR
    const std::atomic<int>* fshut = nullptr;  // set while the line closes: a failed read is not traced
    std::atomic<int>* progress[3] = {};       // progress markers in trace lines: control, receive, send side
    std::atomic<int>* xerr1 = nullptr;        // E_2BIG after a message longer than the caller's buffer
    CaptureSet* capture = nullptr;            // PCAPFILE: every block as on the line (null: none)
};

struct Secs1Line {
    Secs1Io io;

    // Shown in trace lines: SDEVICE (or the peer), the TCP port, the descriptor.
    std::string peer;
    std::atomic<int> port{0};
    std::atomic<int> descriptor{0};

    // Receive state (receive thread).
    int sblk = -1;               // block number of the last accepted block; -1 when no message is in progress
    int slen = 0;                // bytes of the message collected so far
    MessageHeader head{};        // the first block's header
    std::uint8_t prev[10] = {};  // the last accepted block's header as on the line
    bool prevSet = false;        // prev holds a header ...
    std::int64_t prevUntil = 0;  // ... until this time (its T4 deadline), also past its message
    std::int64_t t4at = 0;       // T4 deadline of the message in progress (0: none)
    std::vector<std::uint8_t> buffer;  // reassembly buffer (limit bytes)
    int limit = 0;                     // message limit min(XMSGSIZE, 7995148)

    // Contention flags (mu): the sender took the peer's ENQ; the receiver took the line over.
    std::mutex mu;
    std::condition_variable cv;
    bool takenEnq = false;
    bool takeover = false;
};

// Allocates the reassembly buffer for the configuration's message limit and clears the receive
// state and the flags. 0 or E_NOMEM.
int Secs1LineReset(const Secs1Context& cx, Secs1Line& line);
// Wakes a sender that waits for the takeover flag (the end).
void Secs1LineWake(Secs1Line& line);

// Receives one whole message: its header (block word of the last block) and up to size bytes of its
// body. The message length (E_2BIG when longer than size: size bytes are given), or a code.
int Secs232CRead(const Secs1Context& cx, Secs1Line& line, MessageHeader& header, std::uint8_t* data,
                 int size);
// Sends one message; header receives the block word of the last block. The bytes sent, or a code.
int Secs232CWrite(const Secs1Context& cx, Secs1Line& line, MessageHeader& header, const std::uint8_t* data,
                  int len, const TcpSendOptions* options);

// Trace lines of the line: a message line (t stream level 1, p stream level 4), a status or error line
// (t and p, level 1).
void Secs1Trace(const Secs1Context& cx, const Secs1Line& line, int kind, const MessageHeader* header,
                const std::uint8_t* body, int lengthOrCode, int sourceLine);
void Secs1Status(const Secs1Context& cx, const Secs1Line& line, int kind, int code, int sourceLine);
