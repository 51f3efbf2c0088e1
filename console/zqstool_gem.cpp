// zqstool gem: GEM model files from the command line.
//
//   zqstool gem FILE            what the model declares: settings and the number of variables,
//                               constants, events, alarms and remote commands
//   zqstool gem FILE --lint     also every finding of the loader, one "FILE:LINE: reason" line each
//                               (unknown format, duplicate id, a value outside its range, an event or
//                               alarm naming an unknown variable or event, ...)
//
// The file is read with the model loader of the simulator (gem/ZQMModel.h); nothing runs. Exit codes:
// 0 done (nothing reported); 1 the file cannot be read, or --lint reported something; 2 usage error.
// Single-threaded.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "ZQMModel.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool gem FILE [--lint]\n"
    "  FILE: GEM model file; shows its settings and what it declares\n"
    "  --lint: also reports, as FILE:LINE: reason, every finding of the loader\n";

int Count(const GemModel& m, int kind) {
    int n = 0;
    for (const GemVar& v : m.vars) n += v.kind == kind ? 1 : 0;
    return n;
}

}  // namespace

int ZqsToolGem(int argc, char** argv) {
    const char* file = nullptr;
    bool lint = false;
    if (const int rc = ZqsToolFileArgs(argc, argv, "gem", kUsage, &file, &lint); rc >= 0) return rc;

    GemModel m;
    std::vector<GemNote> notes;
    const int rc = GemModelLoadFile(file, m, notes);
    if (rc < 0) {
        for (const GemNote& n : notes) std::fprintf(stderr, "zqstool gem: %s\n", GemNoteText(n).c_str());
        return 1;
    }
    std::printf("MDLN %s, SOFTREV %s, control %s, on-line %s, communication %s, ids %s\n", m.mdln.c_str(),
                m.softrev.c_str(), GemControlName(m.initialControl), GemControlName(m.onlineControl),
                m.commEnabled ? "enabled" : "disabled", GemFormName(m.idForm));
    std::printf("%d SV, %d DV, %d EC, %zu CE, %zu ALARM, %zu RCMD\n", Count(m, GEM_SV), Count(m, GEM_DV),
                Count(m, GEM_EC), m.events.size(), m.alarms.size(), m.commands.size());
    if (!lint) return 0;
    for (const GemNote& n : notes) std::printf("%s\n", GemNoteText(n).c_str());
    if (notes.empty()) std::printf("%s: no findings\n", file);
    return notes.empty() ? 0 : 1;
}
