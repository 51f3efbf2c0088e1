// zqstool ssl: scenario files (".ssl") from the command line.
//
//   zqstool ssl FILE            the programs and functions with their line numbers
//   zqstool ssl FILE --lint     also what a run would trip over, one "FILE:LINE: reason" line each:
//                               lines the loader cuts or drops, unknown statements, IF and WHILE blocks
//                               not closed, GOTO to a missing label, CALL of a missing function,
//                               variable references outside 0-99
//
// The file is loaded with the scenario engine's own loader into an area of this program (no
// simulation runs). Exit codes: 0 done (nothing reported); 1 the file cannot be read, or --lint
// reported something; 2 usage error. Single-threaded.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ZQSAppSScr.h"
#include "ZQWResult.h"
#include "ZQWSystem.h"
#include "zqstool.h"

namespace {

const char kUsage[] =
    "usage: zqstool ssl FILE [--lint]\n"
    "  FILE: scenario file; lists its programs (PROG) and functions (FUNC) with their line numbers\n"
    "  --lint: also reports, as FILE:LINE: reason, what the loader or a run would trip over\n";

int Usage(const char* why) {
    return ZqsToolUsage("ssl", kUsage, why);
}

// The loader's limits, checked on the file's bytes: lines it cuts, lines and text it drops.
void LoaderNotes(const std::string& data, std::vector<ScrLintNote>& notes) {
    std::size_t pos = 0, stored = 0, bytes = 0;
    int line = 0;
    while (pos < data.size()) {
        const std::size_t nl = data.find('\n', pos);
        std::size_t len = (nl == std::string::npos ? data.size() : nl) - pos;
        while (len > 0 && data[pos + len - 1] == '\r') --len;
        ++line;
        if (len > std::size_t(SCR_LINE_MAX))
            notes.push_back({line, "line longer than " + std::to_string(SCR_LINE_MAX) +
                                       " bytes: the rest is read as a line of its own"});
        const std::size_t parts = len == 0 ? 1 : (len + SCR_LINE_MAX - 1) / SCR_LINE_MAX;
        stored += parts;
        bytes += len + 2 * parts;
        if (stored > std::size_t(SIM_SCRIPT_LINES) || bytes > std::size_t(SIM_SCRIPT_TEXT)) {
            notes.push_back({line, "the loader keeps " + std::to_string(SIM_SCRIPT_LINES) + " lines and " +
                                       std::to_string(SIM_SCRIPT_TEXT) +
                                       " bytes: this line and the rest are dropped"});
            return;
        }
        pos = nl == std::string::npos ? data.size() : nl + 1;
    }
}

}  // namespace

int ZqsToolSsl(int argc, char** argv) {
    const char* file = nullptr;
    bool lint = false;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--lint") == 0) {
            lint = true;
        } else if (argv[i][0] == '-') {
            return Usage((std::string("unknown option ") + argv[i]).c_str());
        } else if (!file) {
            file = argv[i];
        } else {
            return Usage("one file only");
        }
    }
    if (!file) return Usage("no file given");

    std::string data;
    const int read = SysReadFile(file, data);
    if (read == E_NOENT) {
        std::fprintf(stderr, "zqstool ssl: %s: cannot open the file\n", file);
        return 1;
    }
    if (read != 0) {
        std::fprintf(stderr, "zqstool ssl: %s: read error\n", file);
        return 1;
    }

    auto sa = std::make_unique<ZQSSSAcb>();
    if (ScrLoadText(*sa, data) < 0) {
        std::fprintf(stderr, "zqstool ssl: %s: not enough memory\n", file);
        return 1;
    }
    std::vector<ScrUnit> units;
    ScrUnits(*sa, units);
    for (const ScrUnit& u : units)
        std::printf("%-5s %-31s line %d\n", u.function ? "FUNC" : "PROG", u.name.c_str(), u.line);
    if (!lint) return 0;

    std::vector<ScrLintNote> notes;
    LoaderNotes(data, notes);
    std::vector<ScrLintNote> run;
    ScrLint(*sa, run);
    notes.insert(notes.end(), run.begin(), run.end());
    std::stable_sort(notes.begin(), notes.end(),
                     [](const ScrLintNote& a, const ScrLintNote& b) { return a.line < b.line; });
    for (const ScrLintNote& n : notes) std::printf("%s:%d: %s\n", file, n.line, n.reason.c_str());
    if (notes.empty()) std::printf("%s: no findings\n", file);
    return notes.empty() ? 0 : 1;
}
