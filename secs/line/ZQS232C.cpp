// ZQS232C: blocks, checksum, and the receive and send procedures of SECS-I (see ZQS232C.h).
//
// Timers: T1 (ms, below 1: 100) is the quiet time before a NAK after a faulty block; T2 (s, below 1:
// 1) the wait for the peer's EOT, for each character of a block and for the ACK of a sent block; T4
// (s, below 1: off) the wait between the blocks of one message; INTER2 (ms) how long the receiver
// keeps the line between blocks waiting for the next ENQ. All timers run on the monotonic clock of the
// line (TimeMonotonicMs).
//
// Character trace lines (level 6) are built only when the trace would keep them.
#include "ZQS232C.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZQWResult.h"
#include "ZQWTime.h"

namespace {

constexpr const char* kSource = "ZQS232C";

bool Exiting(const Secs1Context& cx) {
    return cx.fexit->load() != 0;
}

int T1Ms(const Secs1Context& cx) {
    const int t1 = LibLiveKey(cx.cfg->T1);
    return t1 < 1 ? 100 : t1;
}
int T2Ms(const Secs1Context& cx) {
    const int t2 = LibLiveKey(cx.cfg->T2);
    return (t2 < 1 ? 1 : std::min(t2, 86400)) * 1000;
}
// 0: T4 is off.
std::int64_t T4Ms(const Secs1Context& cx) {
    const int t4 = LibLiveKey(cx.cfg->T4);
    return t4 < 1 ? 0 : std::int64_t(t4) * 1000;
}

// The line lock as one call holds it.
class LineHold {
  public:
    explicit LineHold(const Secs1Context& cx) : cx_(cx) {}
    ~LineHold() { Give(); }
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;
    void Take() {
        if (!held_) held_ = Lock(*cx_.lockLine) == 0;
    }
    void Give() {
        if (held_) Unlock(*cx_.lockLine);
        held_ = false;
    }
    bool held() const { return held_; }

  private:
    const Secs1Context& cx_;
    bool held_ = false;
};

// ---- character trace ---------------------------------------------------------------------------

bool CharsTraced(const Secs1Context& cx) {
    const bool quiet = cx.trace->userControl != nullptr && (cx.trace->userControl->load() & UCW_QUIET) != 0;
    return !quiet && cx.trace->trctlevel.load() >= 6;
}

// A diagnostic line of the controller into the p stream, built only when its level is wanted.
void Log(const Secs1Context& cx, int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void Log(const Secs1Context& cx, int level, const char* category, const char* format, ...) {
    if (!cx.trace->pOpen || level > cx.trace->trcplevel.load()) return;
    char text[2048];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    TraceLog(*cx.trace, TRACE_STREAM_P, "ZQSCont", 0, level, category, "%s", text);
}

void TraceChar(const Secs1Context& cx, int side, int direction, std::uint8_t c, int sourceLine) {
    if (!CharsTraced(cx)) return;
    char text[64];
    TraceFormatChar(text, sizeof text, direction, c);
    TraceChars(*cx.trace, kSource, sourceLine, side, text);
}

void TraceLength(const Secs1Context& cx, int side, int direction, std::uint8_t c, int sourceLine) {
    if (!CharsTraced(cx)) return;
    char text[64];
    TraceFormatLength(text, sizeof text, direction, c);
    TraceChars(*cx.trace, kSource, sourceLine, side, text);
}

void TraceBlock(const Secs1Context& cx, int side, int direction, const std::uint8_t* block, int size,
                int sourceLine) {
    if (cx.capture != nullptr) CaptureSecs1(*cx.capture, direction == TRACE_CH_SEND, block, size);
    if (!CharsTraced(cx) || size < 1) return;
    char text[160];
    TraceFormatBlock(text, sizeof text, direction, block[0], block + 1, static_cast<std::size_t>(size - 1));
    TraceChars(*cx.trace, kSource, sourceLine, side, text);
}

// One control character written (and traced on the given side).
int SendChar(const Secs1Context& cx, Secs1Line& line, int side, std::uint8_t c, int sourceLine) {
    TraceChar(cx, side, TRACE_CH_SEND, c, sourceLine);
    const int n = line.io.write(line.io.argument, &c, 1);
    return n == 1 ? 0 : n < 0 ? n : E_IO;
}

// Whether a short read came from a line that broke rather than from a time-out.
bool Broken(const Secs1Line& line) {
    return line.io.broken != nullptr && line.io.broken(line.io.argument);
}

// ---- receiving ---------------------------------------------------------------------------------

// Why the wait for an ENQ ended.
constexpr int kGotEnq = 1;

// Step 2: waits for the peer's ENQ (or the line a yielding sender hands over). Returns kGotEnq with the
// line lock held, E_T4TIMEDOUT (lock held), E_INTR, or a failure of the line (lock given back).
int WaitEnq(const Secs1Context& cx, Secs1Line& line, LineHold& hold) {
    const int side = TRACE_SECS1_RECV;
    for (;;) {
        if (Exiting(cx)) return E_INTR;
        hold.Take();
        {
            std::lock_guard<std::mutex> lock(line.mu);
            if (line.takenEnq) {
                // The sender read the peer's ENQ while bidding and yields the line to us.
                line.takenEnq = false;
                line.takeover = true;
                line.cv.notify_all();
                return kGotEnq;
            }
        }
        // Between the blocks of a message the line is kept for INTER2 ms; otherwise only a character
        // already there is taken.
        const bool between = line.sblk >= 0;
        const int inter2 = std::max(0, LibLiveKey(cx.cfg->INTER2));
        std::uint8_t c = 0;
        const int n = line.io.read(line.io.argument, &c, 1, between ? inter2 : 0);
        if (n == 1) {
            if (c == S1_ENQ) {
                TraceChar(cx, side, TRACE_CH_RECEIVE, c, __LINE__);
                return kGotEnq;
            }
            TraceChar(cx, side, TRACE_CH_CONTROL, c, __LINE__);
            continue;  // anything else is dropped; look again at once
        }
        if (n < 0 && n != E_INTR) {
            hold.Give();
            return n;
        }
        if (line.t4at != 0 && TimeMonotonicMs() >= line.t4at) return E_T4TIMEDOUT;
        hold.Give();
        if (Exiting(cx)) return E_INTR;
        std::int64_t wait = -1;
        if (line.t4at != 0) wait = std::max<std::int64_t>(1, line.t4at - TimeMonotonicMs());
        const int w =
            line.io.wait(line.io.argument, static_cast<int>(std::min<std::int64_t>(wait, 86400000)));
        if (w < 0 && w != E_INTR) return w;
    }
}

// Step 10: drops characters until the line has been quiet for T1 ms (or the end).
void Recover(const Secs1Context& cx, Secs1Line& line) {
    std::uint8_t scrap[S1_RECOVERY_READ];
    const int t1 = T1Ms(cx);
    long dropped = 0;
    for (;;) {
        const int n = line.io.read(line.io.argument, scrap, S1_RECOVERY_READ, t1);
        if (n > 0) dropped += n;
        if (n < S1_RECOVERY_READ) break;  // quiet for T1, the end, or a failed line
    }
    if (dropped > 0) Log(cx, 5, "RT", "232CRead  7.10 Recovery: %ld characters dropped", dropped);
}

// A message in progress is given up without a report of its own.
void Drop(Secs1Line& line, LineHold& hold) {
    hold.Give();
    line.sblk = -1;
    line.slen = 0;
    line.t4at = 0;
}

// Step 12: ends a message in progress after a failure.
int Fail(const Secs1Context& cx, Secs1Line& line, LineHold& hold, int code, const MessageHeader* h,
         int sourceLine) {
    if (cx.fshut->load() == 0 && code != E_INTR)
        Secs1Trace(cx, line, TRACE_RECEIVE, h, nullptr, code, sourceLine);
    hold.Give();
    line.sblk = -1;
    line.slen = 0;
    line.t4at = 0;
    return code;
}

// Steps 10-12 for a faulty block: quiet line (when asked), NAK, failure.
int Refuse(const Secs1Context& cx, Secs1Line& line, LineHold& hold, int code, bool quiet,
           const MessageHeader* h, int sourceLine) {
    if (quiet) Recover(cx, line);
    if (!Exiting(cx)) SendChar(cx, line, TRACE_SECS1_RECV, S1_NAK, sourceLine);
    return Fail(cx, line, hold, code, h, sourceLine);
}

bool SameHeader(const std::uint8_t* a, const std::uint8_t* b) {
    return std::memcmp(a, b, MSSG_HEADER_SIZE) == 0;
}

}  // namespace

// ---- blocks ------------------------------------------------------------------------------------

std::uint16_t Secs1Checksum(const std::uint8_t* bytes, int n) {
    unsigned sum = 0;
    for (int i = 0; i < n; ++i) sum += bytes[i];
    return static_cast<std::uint16_t>(sum);  // the low 16 bits
}

int Secs1BuildBlock(std::uint8_t* out, const MessageHeader& header, std::uint16_t blockWord,
                    const std::uint8_t* data, int n) {
    n = std::clamp(n, 0, 255 - S1_LENGTH_MIN);
    MessageHeader h = header;
    MssgHeaderSetBlock(h, blockWord);
    out[0] = static_cast<std::uint8_t>(S1_LENGTH_MIN + n);
    MssgHeaderToWire(h, out + 1, true);
    if (n > 0) std::memcpy(out + 1 + MSSG_HEADER_SIZE, data, static_cast<std::size_t>(n));
    const std::uint16_t sum = Secs1Checksum(out + 1, MSSG_HEADER_SIZE + n);
    out[1 + MSSG_HEADER_SIZE + n] = static_cast<std::uint8_t>(sum >> 8);
    out[2 + MSSG_HEADER_SIZE + n] = static_cast<std::uint8_t>(sum & 0xFF);
    return 3 + MSSG_HEADER_SIZE + n;
}

int Secs1BlockData(const TcpSendOptions* options) {
    if (options == nullptr || (options->xmod & TCP_OPT_ON) == 0 || (options->select & TCP_OPT_CHUNK) == 0)
        return S1_DATA_MAX;
    return std::clamp(static_cast<int>(options->xpr1[0]) - 12, 1, 255 - S1_LENGTH_MIN);
}

int Secs1BlockCount(int len, int per) {
    if (per < 1) per = 1;
    return len <= per ? 1 : static_cast<int>((static_cast<std::int64_t>(len) + per - 1) / per);
}

// ---- line --------------------------------------------------------------------------------------

int Secs1LineReset(const Secs1Context& cx, Secs1Line& line) {
    const int xmsg = cx.cfg->XMSGSIZE > 0 ? cx.cfg->XMSGSIZE : 0;
    line.limit = std::min(xmsg, S1_MESSAGE_MAX);
    try {
        line.buffer.assign(static_cast<std::size_t>(line.limit), 0);
    } catch (const std::bad_alloc&) {
        line.limit = 0;
        return E_NOMEM;
    }
    line.sblk = -1;
    line.slen = 0;
    line.prevSet = false;
    line.t4at = 0;
    std::lock_guard<std::mutex> lock(line.mu);
    line.takenEnq = false;
    line.takeover = false;
    return 0;
}

void Secs1LineWake(Secs1Line& line) {
    { std::lock_guard<std::mutex> lock(line.mu); }
    line.cv.notify_all();
}

namespace {

// What trace lines show of the line and of the progress markers.
TraceLine LineOf(const Secs1Context& cx, const Secs1Line& line) {
    TraceLine ln;
    ln.peer = line.peer;
    ln.port = line.port.load();
    ln.descriptor = line.descriptor.load();
    ln.progress[0] = cx.progress[0]->load();
    ln.progress[1] = cx.progress[1]->load();
    ln.progress[2] = cx.progress[2]->load();
    return ln;
}

}  // namespace

void Secs1Trace(const Secs1Context& cx, const Secs1Line& line, int kind, const MessageHeader* header,
                const std::uint8_t* body, int lengthOrCode, int sourceLine) {
    const TraceLine ln = LineOf(cx, line);
    TraceMessage(*cx.trace, kind, header, body, lengthOrCode, 1, ln, kSource, sourceLine);
    if (header != nullptr)
        TraceMessage(*cx.trace, kind | TRACE_TO_P, header, body, lengthOrCode, 4, ln, kSource, sourceLine);
}

void Secs1Status(const Secs1Context& cx, const Secs1Line& line, int kind, int code, int sourceLine) {
    const TraceLine ln = LineOf(cx, line);
    TraceMessage(*cx.trace, kind, nullptr, nullptr, code, 1, ln, kSource, sourceLine);
    TraceMessage(*cx.trace, kind | TRACE_TO_P, nullptr, nullptr, code, 1, ln, kSource, sourceLine);
}

// ---- receive -----------------------------------------------------------------------------------

namespace {

// What a step of the receive gives the loop besides a final result (0 or more, or a negative code).
constexpr int kNextBlock = -100000;  // the block is done with: wait for the next ENQ

// Steps 3-5: EOT, the length byte, the rest of the block, each character within T2. The length byte,
// kNextBlock when the line failed (the message is lost; the next wait reports the failure once), or
// the final result of a failure.
int ReadBlock(const Secs1Context& cx, Secs1Line& line, LineHold& hold, std::uint8_t* block) {
    const int side = TRACE_SECS1_RECV;
    cx.progress[1]->store(520);
    const int t2 = T2Ms(cx);
    if (SendChar(cx, line, side, S1_EOT, __LINE__) < 0) {
        Drop(line, hold);
        return kNextBlock;
    }
    int n = line.io.read(line.io.argument, block, 1, t2);
    if (n == E_INTR) return Fail(cx, line, hold, E_INTR, nullptr, __LINE__);
    if (n != 1 && Broken(line)) {
        Drop(line, hold);  // a close is no time-out: the next wait reports the loss (once)
        return kNextBlock;
    }
    if (n != 1) return Refuse(cx, line, hold, E_T2TIMEDOUT, false, nullptr, __LINE__);
    TraceLength(cx, side, TRACE_CH_RECEIVE, block[0], __LINE__);
    const int length = block[0];
    if (length < S1_LENGTH_MIN) return Refuse(cx, line, hold, EZ_PROTO, true, nullptr, __LINE__);
    if (length > S1_LENGTH_MAX) return Refuse(cx, line, hold, E_2BIG, true, nullptr, __LINE__);
    cx.progress[1]->store(530);
    n = line.io.read(line.io.argument, block + 1, length + 2, t2);
    if (n == E_INTR) return Fail(cx, line, hold, E_INTR, nullptr, __LINE__);
    if (n != length + 2 && Broken(line)) {
        Drop(line, hold);
        return kNextBlock;
    }
    if (n != length + 2) return Refuse(cx, line, hold, E_T2TIMEDOUT, false, nullptr, __LINE__);
    TraceBlock(cx, side, TRACE_CH_RECEIVE, block, length + 3, __LINE__);
    return length;
}

// Steps 7-8: whether the block may come now: the first block of a message (its number, its size), or
// the next block of the message in progress (T4, the size so far, the number). 0 with the message's
// state updated, or the final result of a refusal.
int CheckBlockNumber(const Secs1Context& cx, Secs1Line& line, LineHold& hold, int sm, const MessageHeader& bh,
                     int number, bool last, int dlen, std::int64_t now) {
    if (line.sblk < 0) {
        const bool ok = number == 1 || (last && number == 0) || (!last && (sm & SECSMODE_ANYFIRST) != 0);
        if (!ok) return Refuse(cx, line, hold, E_ILLBLOCK, true, &bh, __LINE__);
        if (dlen > line.limit) return Refuse(cx, line, hold, E_2BIG, true, &bh, __LINE__);
        line.head = bh;
        line.sblk = number;
        line.slen = 0;
        return 0;
    }
    if (line.t4at != 0 && now > line.t4at)
        return Refuse(cx, line, hold, E_T4TIMEDOUT, true, &line.head, __LINE__);
    if (dlen > line.limit - line.slen) return Refuse(cx, line, hold, E_2BIG, true, &line.head, __LINE__);
    if (number != ((line.sblk + 1) & MSSG_BLOCK_MASK)) {
        if ((sm & SECSMODE_NAKSEQ) != 0) {
            SendChar(cx, line, TRACE_SECS1_RECV, S1_NAK, __LINE__);
            Secs1Trace(cx, line, TRACE_RECEIVE, &bh, nullptr, E_ILLBLOCK, __LINE__);
            hold.Give();
            return E_ILLBLOCK;
        }
        return Refuse(cx, line, hold, E_ILLBLOCK, true, &bh, __LINE__);
    }
    line.sblk = number;
    return 0;
}

// The last block is in: the whole message (up to size bytes) to the caller, traced. Its length, or
// E_2BIG (xerr1 set) when it was longer than the caller's buffer.
int Deliver(const Secs1Context& cx, Secs1Line& line, LineHold& hold, int word, MessageHeader& header,
            std::uint8_t* data, int size) {
    hold.Give();
    header = line.head;
    MssgHeaderSetBlock(header, static_cast<std::uint16_t>(word));
    const int total = line.slen;
    const int give = std::min(total, std::max(size, 0));
    if (give > 0) std::memcpy(data, line.buffer.data(), std::size_t(give));
    line.sblk = -1;
    line.slen = 0;
    line.t4at = 0;
    Secs1Trace(cx, line, TRACE_RECEIVE, &header, data, give, __LINE__);
    if (total > give) {
        cx.xerr1->store(E_2BIG);
        return E_2BIG;
    }
    return total;
}

}  // namespace

int Secs232CRead(const Secs1Context& cx, Secs1Line& line, MessageHeader& header, std::uint8_t* data,
                 int size) {
    const int side = TRACE_SECS1_RECV;
    const int sm = LibLiveKey(cx.cfg->SECSMODE);
    cx.xerr1->store(0);
    LineHold hold(cx);
    std::uint8_t block[S1_BLOCK_BYTES];
    for (;;) {
        // Step 2: the peer's ENQ.
        cx.progress[1]->store(510);
        const int w = WaitEnq(cx, line, hold);
        if (w == E_INTR) return Fail(cx, line, hold, E_INTR, nullptr, __LINE__);
        if (w == E_T4TIMEDOUT) return Refuse(cx, line, hold, E_T4TIMEDOUT, true, &line.head, __LINE__);
        if (w < 0) return Fail(cx, line, hold, w, line.sblk >= 0 ? &line.head : nullptr, __LINE__);

        // Steps 3-5: the block.
        const int length = ReadBlock(cx, line, hold, block);
        if (length == kNextBlock) continue;
        if (length < 0) return length;

        // Step 6: checksum. A refused block is repeated by the sender; the message goes on.
        const std::uint8_t* wire = block + 1;
        const int dlen = length - S1_LENGTH_MIN;
        const std::uint16_t sum = static_cast<std::uint16_t>(block[length + 1] << 8 | block[length + 2]);
        const MessageHeader bh = MssgHeaderFromWire(wire, true);
        if (sum != Secs1Checksum(wire, length)) {
            SendChar(cx, line, side, S1_NAK, __LINE__);
            Secs1Trace(cx, line, TRACE_RECEIVE, &bh, nullptr, E_NOEXEC, __LINE__);
            hold.Give();
            return E_NOEXEC;  // -8: checksum
        }
        const int word = MssgHeaderBlock(bh);
        const bool last = (word & MSSG_EBIT) != 0;
        const int number = word & MSSG_BLOCK_MASK;
        const std::int64_t now = TimeMonotonicMs();
        const std::int64_t t4 = T4Ms(cx);

        // A repeat of the last accepted block (the sender missed our ACK): acknowledged, not stored.
        // The previous header is kept while its T4 time runs, so a repeated last block of a message
        // is not taken for a new message either.
        if (line.prevSet && SameHeader(wire, line.prev) && (t4 == 0 || now < line.prevUntil)) {
            cx.progress[1]->store(540);
            SendChar(cx, line, side, S1_ACK, __LINE__);
            Log(cx, 5, "RT", "232CRead  8.10 Duplicate block ACKed (block=0x%04x)", word);
            if (line.sblk < 0) hold.Give();
            continue;
        }
        // Steps 7-8: the first or the next block of a message.
        if (const int rc = CheckBlockNumber(cx, line, hold, sm, bh, number, last, dlen, now); rc < 0)
            return rc;

        // Step 9: the block is accepted.
        cx.progress[1]->store(550);
        if (dlen > 0) std::memcpy(line.buffer.data() + line.slen, wire + MSSG_HEADER_SIZE, std::size_t(dlen));
        line.slen += dlen;
        std::memcpy(line.prev, wire, MSSG_HEADER_SIZE);
        line.prevSet = true;
        line.prevUntil = now + t4;
        line.t4at = t4 > 0 ? now + t4 : 0;
        if (SendChar(cx, line, side, S1_ACK, __LINE__) < 0) {
            Drop(line, hold);
            continue;
        }
        if ((sm & SECSMODE_INTERLEAVE) != 0) hold.Give();
        if (last) return Deliver(cx, line, hold, word, header, data, size);
    }
}

// ---- send --------------------------------------------------------------------------------------

namespace {

// Step 4.2: the line bid. 0 with EOT read and the lock held; E_INTR, E_RETRYOVER, or a failed write.
int Bid(const Secs1Context& cx, Secs1Line& line, LineHold& hold) {
    const int side = TRACE_SECS1_SEND;
    const bool master = (LibLiveKey(cx.cfg->SECSMODE) & SECSMODE_MASTER) != 0;
    int j = 0;
    for (;;) {
        if (Exiting(cx)) return E_INTR;
        if (j > std::max(0, LibLiveKey(cx.cfg->XRETRY))) return E_RETRYOVER;
        cx.progress[2]->store(610);
        hold.Take();
        const int rc = SendChar(cx, line, side, S1_ENQ, __LINE__);
        if (rc < 0) return rc;
        bool ignored = false;  // a master ignores one ENQ of the peer
        bool again = false;
        while (!again) {
            std::uint8_t c = 0;
            const int n = line.io.read(line.io.argument, &c, 1, T2Ms(cx));
            if (n == E_INTR) return E_INTR;
            if (n != 1) {
                Log(cx, 5, "ST", "232CWrite 4.20 No EOT within T2 (%d) bid=%d", E_T2TIMEDOUT, j);
                again = true;
                break;
            }
            TraceChar(cx, side, c == S1_EOT || c == S1_ENQ ? TRACE_CH_RECEIVE : TRACE_CH_CONTROL, c,
                      __LINE__);
            if (c == S1_EOT) return 0;
            if (c != S1_ENQ) {
                again = true;
                break;
            }
            // Both sides bid at once.
            if (master) {
                if (!ignored) {
                    ignored = true;
                    continue;
                }
                again = true;
                break;
            }
            // The slave yields: the receiver answers the peer's ENQ and takes its message; the next bid
            // waits for the line until then.
            cx.progress[2]->store(620);
            {
                std::lock_guard<std::mutex> lock(line.mu);
                line.takenEnq = true;
                line.takeover = false;
            }
            hold.Give();
            if (line.io.kick != nullptr) line.io.kick(line.io.argument);
            {
                std::unique_lock<std::mutex> lock(line.mu);
                line.cv.wait(lock, [&] { return line.takeover || Exiting(cx); });
                line.takeover = false;
                // At the end the flag may still be up: nobody answers it any more.
                line.takenEnq = false;
            }
            Log(cx, 5, "ST", "232CWrite 4.30 Line given to the peer (slave)");
            j = -1;  // the bid starts over
            again = true;
        }
        hold.Give();
        ++j;
    }
}

}  // namespace

int Secs232CWrite(const Secs1Context& cx, Secs1Line& line, MessageHeader& header, const std::uint8_t* data,
                  int len, const TcpSendOptions* options) {
    const int side = TRACE_SECS1_SEND;
    const int sm = LibLiveKey(cx.cfg->SECSMODE);
    const int dm = LibLiveKey(cx.cfg->DEVMODE);
    if (len < 0 || (len > 0 && data == nullptr)) return E_INVAL;
    const int per = Secs1BlockData(options);
    const int blocks = Secs1BlockCount(len, per);
    MessageHeader h = header;
    MssgHeaderSetBlock(h, 0);
    if (blocks > S1_BLOCKS_MAX) {
        Secs1Trace(cx, line, TRACE_SEND, &h, data, E_2BIG, __LINE__);
        return E_2BIG;
    }
    Secs1Trace(cx, line, TRACE_SEND, &h, data, len, __LINE__);

    LineHold hold(cx);
    int result = len;
    std::uint16_t word = 0;
    std::uint8_t block[S1_BLOCK_BYTES];
    for (int b = 0; b < blocks && result >= 0; ++b) {
        const bool last = b == blocks - 1;
        const int number = blocks == 1 ? ((dm & DEVMODE_BLOCK1) != 0 ? 1 : 0) : b + 1;
        word = static_cast<std::uint16_t>((last ? MSSG_EBIT : 0) | number);
        const int off = b * per;
        const int n = std::min(per, len - off);
        const int size = Secs1BuildBlock(block, h, word, data != nullptr ? data + off : nullptr, n);
        Log(cx, 5, "ST",
            "232CWrite 3.40 len:%d head:did=0x%02x%02x s=0x%02x f=0x%02x block=0x%02x%02x "
            "sid=0x%02x%02x xid=0x%02x%02x sum=0x%02x%02x",
            block[0], block[1], block[2], block[3], block[4], block[5], block[6], block[7], block[8],
            block[9], block[10], block[size - 2], block[size - 1]);
        for (int i = 0;; ++i) {
            cx.progress[2]->store(600);
            if (Exiting(cx)) {
                result = E_INTR;
                break;
            }
            if (i > std::max(0, LibLiveKey(cx.cfg->XRETRY))) {
                result = E_RETRYOVER;
                break;
            }
            const int rc = Bid(cx, line, hold);
            if (rc < 0) {
                result = rc;
                break;
            }
            cx.progress[2]->store(630);
            TraceBlock(cx, side, TRACE_CH_SEND, block, size, __LINE__);
            const int w = line.io.write(line.io.argument, block, size);
            if (w != size) {
                result = w < 0 ? w : EZ_PROTO;
                break;
            }
            std::uint8_t c = 0;
            const int r = line.io.read(line.io.argument, &c, 1, T2Ms(cx));
            if (r == E_INTR) {
                result = E_INTR;
                break;
            }
            if (r == 1)
                TraceChar(cx, side, c == S1_ACK || c == S1_NAK ? TRACE_CH_RECEIVE : TRACE_CH_CONTROL, c,
                          __LINE__);
            if (r == 1 && c == S1_ACK) break;
            Log(cx, 5, "ST", "232CWrite 5.20 Block not acknowledged (%d) try=%d", r == 1 ? c : E_T2TIMEDOUT,
                i);
            hold.Give();  // the block goes again after a new bid
        }
        if ((sm & SECSMODE_INTERLEAVE) != 0) hold.Give();
    }
    hold.Give();
    if (result >= 0) {
        MssgHeaderSetBlock(header, word);
    } else if (result != E_INTR) {
        MessageHeader failed = h;
        MssgHeaderSetBlock(failed, word);
        Secs1Trace(cx, line, TRACE_SEND, &failed, nullptr, result, __LINE__);
    }
    return result;
}
