// ZQSAppS statistics: the simulator's side of the per stream/function message statistics that the
// controller keeps (ZQSContStat.cpp): whether they are on, clearing them, reading one cell, showing
// both tables as display lines and asking the controller to write them into the communication trace.
//
// Threads: any front-end thread. The controller counts with atomics in a table allocated whole at its
// start; the simulator only reads copies of cells (CommStatGet) and sets request bits of the user
// control word, so showing never takes a lock and may show a snapshot taken during an update.
//
// Errors: SimStatsGet gives -1 without tables (statistics off or no session), -2 no cell, -3 a cell
// without counts. Validated input: the table number and the stream/function are masked to the table.
#include "ZQSAppSIn.h"

namespace {

int ReadOpen(void*, int table, int sf, ContStatRecord* out) {
    return SimStatsGet(table, sf, out);
}

}  // namespace

int SimStatsEnabled() {
    return SimIsOpen() && (SimKey(SimCfg().STATISINFO) & 1) ? 1 : 0;
}

int SimStatsClear() {
    if (!SimIsOpen()) return E_BADF;
    return CommStatClear(SimCA().cb);
}

int SimStatsGet(int table, int sf, ContStatRecord* out) {
    if (!out) return E_INVAL;
    std::memset(out, 0, sizeof *out);
    if (!SimStatsEnabled()) return -1;
    return CommStatGet(SimCA().cb, table & 1, MssgSFNoWait(sf), out);
}

int SimStatsTrace(int form) {
    if (!SimIsOpen()) return E_BADF;
    if (form != 0 && form != 1) return 0;
    return CommStatWrite(SimCA().cb, form);
}

int SimStatsTraceForSide() {
    return SimStatsTrace(SimCA().host ? 1 : 0);
}

void SimStatsLines(SimStatReader reader, void* argument, std::vector<std::string>& lines) {
    for (int table = 0; table < 2; ++table) {
        lines.emplace_back(
            "\n   SC  FC: Primary: Second.:Async T3TO: S9F1   F3   F5   F7   F9  F11  F13:  Total.ms (   "
            "Ave. ms)\n");
        for (int s = 0; s < 128; ++s) {
            for (int f = 0; f < 256; f = f == 0 ? 1 : f + 2) {
                ContStatRecord r;
                if (reader(argument, table, s * 256 + f, &r) != 0) continue;
                const double ave = double(r.totalMs) / (r.secondary != 0 ? r.secondary : 1);
                lines.push_back(
                    SimFormat("  %3d %3d:%8d:%8d:%5d%5d:%5u%5u%5u%5u%5u%5u%5u:%8lldms (%8.1fms)\n", s, f,
                              r.primary, r.secondary, r.async, r.t3, r.s9[0], r.s9[1], r.s9[2], r.s9[3],
                              r.s9[4], r.s9[5], r.s9[6], static_cast<long long>(r.totalMs), ave));
            }
        }
    }
}

void SimStatsShow() {
    std::vector<std::string> lines;
    SimStatsLines(ReadOpen, nullptr, lines);
    SimDisplayLock();
    for (const std::string& l : lines) SimOutputText(0, l);
    SimDisplayUnlock();
}
