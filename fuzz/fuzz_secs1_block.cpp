// Fuzz target of the SECS-I block reader: the input is what a peer puts on the line.
//
// The first two bytes choose the options (SECSMODE bits of the block numbering, the line release and
// the role; DEVMODE; a message limit from 1 byte up, so that the too-long paths are reached); the rest
// is the line. Secs232CRead receives messages from it through a line of hooks that hands out the input
// byte by byte and records what the reader answers; when the input is used up the reader is told to
// end. Every message it gives must fit the limit, and must have been acknowledged: the last character
// the reader wrote before giving it is an ACK, and it wrote at least one ACK for every 244 bytes of it
// since the previous message.
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "ZQS232C.h"
#include "ZQWResult.h"

namespace {

// What a controller would own: the configuration, the trace, the line lock and the end flags.
struct Owner {
    LibConfig cfg;
    TraceSet trace;
    LockObject lockLine;
    std::atomic<int> fexit{0}, fshut{0}, xerr1{0};
    std::atomic<int> progress[3] = {};
};

struct Line {
    Owner* cb = nullptr;
    const std::uint8_t* data = nullptr;
    std::size_t size = 0, at = 0;
    std::vector<std::uint8_t> written;
};

int Read(void* argument, std::uint8_t* buffer, int n, int) {
    auto& l = *static_cast<Line*>(argument);
    if (l.cb->fexit.load() != 0) return E_INTR;
    int got = 0;
    while (got < n && l.at < l.size) buffer[got++] = l.data[l.at++];
    if (got == 0 && l.at >= l.size) l.cb->fexit.store(1);  // nothing more will ever come
    return got;
}

int Write(void* argument, const std::uint8_t* data, int n) {
    auto& l = *static_cast<Line*>(argument);
    l.written.insert(l.written.end(), data, data + n);
    return n;
}

int Wait(void* argument, int) {
    auto& l = *static_cast<Line*>(argument);
    if (l.at >= l.size) l.cb->fexit.store(1);
    return l.cb->fexit.load() != 0 ? E_INTR : 0;
}

void Kick(void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    Owner cb;
    LockInit(cb.lockLine);
    const std::uint8_t mode = data[0];
    cb.cfg.SECSMODE =
        ((mode & 0x01) != 0 ? SECSMODE_ANYFIRST : 0) | ((mode & 0x02) != 0 ? SECSMODE_NAKSEQ : 0) |
        ((mode & 0x04) != 0 ? SECSMODE_INTERLEAVE : 0) | ((mode & 0x08) != 0 ? SECSMODE_MASTER : 0);
    cb.cfg.DEVMODE = (mode & 0x10) != 0 ? DEVMODE_BLOCK1 : 0;
    cb.cfg.XMSGSIZE = data[1] == 0 ? 65536 : data[1] * 3;
    cb.cfg.T1 = 1;
    cb.cfg.INTER2 = 0;
    cb.trace.trctlevel.store((mode & 0x20) != 0 ? 9 : 0);  // with and without the character lines

    Line line;
    line.cb = &cb;
    line.data = data + 2;
    line.size = size - 2;
    Secs1Context cx;
    cx.cfg = &cb.cfg;
    cx.trace = &cb.trace;
    cx.lockLine = &cb.lockLine;
    cx.fexit = &cb.fexit;
    cx.fshut = &cb.fshut;
    for (int i = 0; i < 3; ++i) cx.progress[i] = &cb.progress[i];
    cx.xerr1 = &cb.xerr1;
    Secs1Line s1;
    s1.io.read = Read;
    s1.io.write = Write;
    s1.io.wait = Wait;
    s1.io.kick = Kick;
    s1.io.argument = &line;
    if (Secs1LineReset(cx, s1) != 0) abort();

    std::vector<std::uint8_t> out(static_cast<std::size_t>(cb.cfg.XMSGSIZE));
    std::size_t since = 0;  // written bytes before the current message
    for (int guard = 0; guard < 100000; ++guard) {
        MessageHeader h{};
        const int n = Secs232CRead(cx, s1, h, out.data(), static_cast<int>(out.size()));
        if (n == E_INTR) break;
        if (n < 0) continue;
        if (n > s1.limit || n > static_cast<int>(out.size())) abort();
        if (line.written.empty() || line.written.back() != S1_ACK) abort();
        std::size_t acks = 0;
        for (std::size_t i = since; i < line.written.size(); ++i) acks += line.written[i] == S1_ACK;
        // A block carries at most 244 bytes: at least that many blocks, each acknowledged.
        const std::size_t blocks = n == 0 ? 1 : (static_cast<std::size_t>(n) + S1_DATA_MAX - 1) / S1_DATA_MAX;
        if (acks < blocks) abort();
        since = line.written.size();
    }
    LockDelete(cb.lockLine);
    return 0;
}
