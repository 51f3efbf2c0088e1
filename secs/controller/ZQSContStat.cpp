// ZQSCont statistics: per stream and function counts of the messages the controller sends and
// receives, kept in two tables (sent, received) of 128 streams x 129 slots (slot 0 is function 0, slot
// (f + 1) / 2 holds the odd function f with its reply f + 1), and their text and CSV lines.
//
// Threads: the send and receive threads count, the control thread clears and writes, the API reads
// copies (CommStatGet) — every counter is atomic and no lock is taken, so a copy may show a snapshot
// taken during an update. The table is allocated whole at start (a cell "exists" from its first use).
//
// Validated input: the stream-9 header inside a body is read only when the body holds the Binary item
// of 10 bytes; stream and function indexes are masked into the table.
#include <cstdio>
#include <cstring>

#include "ZQSCont.h"

namespace {

ContStatCell& Cell(ContStatTable& t, int dir, int stream, int function) {
    return t.cell[dir & 1][stream & 0x7F][((function & 0xFF) + 1) / 2];
}

// Both cells of a slot come into existence together.
void Touch(ContStatTable& t, int stream, int function) {
    Cell(t, STAT_SENT, stream, function).used.store(true);
    Cell(t, STAT_RECV, stream, function).used.store(true);
}

// A reply: matched to a pending primary (with its time) or counted as asynchronous.
void Reply(ContStatCell& c, std::int64_t nowMs) {
    const std::int64_t start = c.pending.exchange(0);
    if (start != 0) {
        c.secondary.fetch_add(1);
        c.totalMs.fetch_add(nowMs - start);
    } else {
        c.async.fetch_add(1);
    }
}

}  // namespace

void ContStatCountMessage(ContControlBlock& cb, int dir, const MessageHeader& hd, const std::uint8_t* body,
                          int len, std::int64_t nowMs) {
    if (cb.user == nullptr) return;
    std::shared_ptr<ContStatTable> t;
    {
        std::lock_guard<std::mutex> lock(cb.user->statMutex);
        t = cb.user->stats;
    }
    if (t) ContStatCount(*t, dir, hd, body, len, nowMs);
}

void ContStatCount(ContStatTable& t, int dir, const MessageHeader& hd, const std::uint8_t* body, int len,
                   std::int64_t nowMs) {
    const int stream = MssgHeaderStream(hd);
    const int function = hd.function;
    if (stream == 9 && (function & 1) != 0 && function <= 11) {
        // S9F1..S9F11: the first item is the 10-byte header of the message they refer to (Binary,
        // one length byte).
        if (body == nullptr || len < 12 || body[0] != 0x21 || body[1] != 10) return;
        const int s = body[4] & 0x7F;
        const int f = body[5];
        Touch(t, s, f);
        if (function == 9) {
            ContStatCell& c = Cell(t, dir, s, f);
            c.t3.fetch_add(1);
            c.s9[4].fetch_add(1);
            c.pending.store(0);
        } else {
            const int table = (f & 1) != 0 ? dir ^ 1 : dir;
            Cell(t, table, s, f).s9[function / 2].fetch_add(1);
        }
        return;
    }
    if (stream == 9 && function == 13) return;
    Touch(t, stream, function);
    if ((function & 1) != 0) {
        ContStatCell& c = Cell(t, dir, stream, function);
        c.primary.fetch_add(1);
        c.pending.store(nowMs);
    } else {
        // The reply counts on the primary's side: a received reply on the sent table and vice versa.
        Reply(Cell(t, dir ^ 1, stream, function), nowMs);
    }
}

int ContStatGet(const ContStatTable& t, int dir, int sf, ContStatRecord& out) {
    std::memset(&out, 0, sizeof out);
    const ContStatCell& c = t.cell[dir & 1][MssgSFStream(sf)][(MssgSFFunction(sf) + 1) / 2];
    if (!c.used.load()) return -2;
    out.primary = c.primary.load();
    out.secondary = c.secondary.load();
    out.async = c.async.load();
    out.t3 = c.t3.load();
    for (int i = 0; i < 7; ++i) out.s9[i] = c.s9[i].load();
    out.pending = c.pending.load();
    out.totalMs = c.totalMs.load();
    if (out.primary == 0 && out.secondary == 0 && out.async == 0 && out.t3 == 0) return -3;
    return 0;
}

void ContStatClear(ContStatTable& t) {
    for (auto& dir : t.cell)
        for (auto& stream : dir)
            for (ContStatCell& c : stream) {
                c.primary = 0;
                c.secondary = 0;
                c.async = 0;
                c.t3 = 0;
                for (auto& s : c.s9) s = 0;
                c.pending = 0;
                c.totalMs = 0;
            }
}

void ContStatLines(const ContStatTable& t, bool csv, const char* lineEnd, std::vector<std::string>& lines) {
    static const char* const kTitle[2] = {"[Sent Primary Message Information]",
                                          "[Received Primary Message Information]"};
    lines.push_back(std::string(lineEnd) + "..");
    for (int dir = 0; dir < 2; ++dir) {
        lines.push_back(std::string(csv ? ",," : "") + kTitle[dir]);
        lines.push_back(
            csv ? ",, SC, FC, Primary, Second.,Async, T3TO, S9F1, S9F3, S9F5, S9F7, S9F9,S9F11,S9F13,  "
                  "Total ms,  Ave.ms"
                : "   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:    "
                  "Total ms (   Ave. ms)");
        for (int s = 0; s < 128; ++s)
            for (int slot = 0; slot < 129; ++slot) {
                const ContStatCell& c = t.cell[dir][s][slot];
                const int p = c.primary.load(), sec = c.secondary.load(), a = c.async.load(),
                          t3 = c.t3.load();
                if (p == 0 && sec == 0 && a == 0 && t3 == 0) continue;
                unsigned s9[7];
                for (int i = 0; i < 7; ++i) s9[i] = c.s9[i].load();
                const long long total = static_cast<long long>(c.totalMs.load());
                const double ave = static_cast<double>(total) / (sec != 0 ? sec : 1);
                const int f = slot == 0 ? 0 : slot * 2 - 1;
                char row[256];
                std::snprintf(row, sizeof row,
                              csv ? ",,%3d,%3d,%8d,%8d,%5d,%5d,%5u,%5u,%5u,%5u,%5u,%5u,%5u,%10lld,%8.1lf"
                                  : "  %3d %3d:%8d:%8d:%5d%5d:%5u%5u%5u%5u%5u%5u%5u:%10lldms (%8.1lfms)",
                              s, f, p, sec, a, t3, s9[0], s9[1], s9[2], s9[3], s9[4], s9[5], s9[6], total,
                              ave);
                lines.emplace_back(row);
            }
    }
    lines.push_back(std::string(lineEnd) + "..");
}
