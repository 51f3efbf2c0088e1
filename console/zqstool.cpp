// zqstool: command-line tools over the Pelkara libraries.
//
//   zqstool SUBCOMMAND [ARGS...]     zqstool --help     zqstool SUBCOMMAND --help     zqstool --version
//
// The table below names each subcommand, its entry (declared in zqstool.h, defined in its own
// zqstool_<name>.cpp) and a one-line summary. Single-threaded. Exit codes: those of the subcommand;
// 2 for a missing or unknown subcommand.
#include "zqstool.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "ZQSAppS.h"
#include "ZQWString.h"

namespace {
// One row of the dispatch table: main compares argv[1] with name and calls run with argc - 1 and
// argv + 1, so each subcommand sees its own name as argv[0].
struct Subcommand {
    const char* name;
    int (*run)(int argc, char** argv);
    const char* summary;
};

// One line per subcommand.
const Subcommand kSubcommands[] = {
    {"capture", ZqsToolCapture, "print a packet capture (PCAPFILE) as timed SML text"},
    {"config", ZqsToolConfig, "show the configuration of a section of an operating-condition file"},
    {"errors", ZqsToolErrors, "show the error-code list"},
    {"gem", ZqsToolGem, "show and check GEM model files"},
    {"ping", ZqsToolPing, "connect, select, Linktest and separate: an HSMS health probe"},
    {"replay", ZqsToolReplay, "write a scenario that plays one side of a packet capture"},
    {"secs2", ZqsToolSecs2, "decode or encode SECS-II message bodies"},
    {"sml", ZqsToolSml, "list, build and match message definition files"},
    {"ssl", ZqsToolSsl, "list and check scenario files"},
};

void Usage(FILE* out) {
    std::fputs(
        "usage: zqstool SUBCOMMAND [ARGS...]\n"
        "       zqstool SUBCOMMAND --help\n"
        "       zqstool --version\n"
        "subcommands:\n",
        out);
    // Names are left-aligned in 8 columns, so a name longer than 8 characters pushes its summary
    // right instead of being cut.
    for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
}
}  // namespace

int ZqsToolUsage(const char* name, const char* usage, const char* why) {
    // A null why prints only the usage text, with no "zqstool NAME:" line before it.
    if (why) std::fprintf(stderr, "zqstool %s: %s\n", name, why);
    std::fputs(usage, stderr);
    return 2;
}

int ZqsToolFileArgs(int argc, char** argv, const char* name, const char* usage, const char** file,
                    bool* lint) {
    *file = nullptr;
    *lint = false;
    // Arguments are checked in order, so "--help" returns 0 only when no bad option or second file
    // comes before it: "-x --help" returns 2 at "-x".
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--help") == 0) {
            std::fputs(usage, stdout);
            return 0;
        }
        if (std::strcmp(argv[i], "--lint") == 0) {
            *lint = true;
        } else if (argv[i][0] == '-') {
            // The temporary string lives to the end of the full expression, so c_str() stays valid
            // for the whole call.
            return ZqsToolUsage(name, usage, (std::string("unknown option ") + argv[i]).c_str());
        } else if (!*file) {
            *file = argv[i];
        } else {
            return ZqsToolUsage(name, usage, "one file only");
        }
    }
    if (!*file) return ZqsToolUsage(name, usage, "no file given");
    // -1 is neither 0 nor 2, so the caller can tell "go on" from an exit code; e.g. "x.sml --lint"
    // gives file "x.sml", lint true, -1.
    return -1;
}

bool ZqsToolParseHex(std::string_view text, std::vector<std::uint8_t>& out, std::string* why) {
    return StrHexBytes(text, out, why);
}

int main(int argc, char** argv) {
    if (argc < 2) {
        Usage(stderr);
        return 2;
    }
    if (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
        std::strcmp(argv[1], "help") == 0) {
        Usage(stdout);
        return 0;
    }
    if (std::strcmp(argv[1], "--version") == 0) {
        // The last number is the pointer width in bits, e.g. 8 bytes * 8 = 64.
        std::printf("zqstool Ver:%s (20%s00) (%dbit)\n", SimVersion(), SimVersionDate(),
                    int(sizeof(void*) * 8));
        return 0;
    }
    // Matching is exact and case-sensitive, so "Capture" finds no entry and ends with 2 after the
    // usage text.
    for (const Subcommand& s : kSubcommands)
        if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
    std::fprintf(stderr, "zqstool: unknown subcommand '%s'\n", argv[1]);
    Usage(stderr);
    return 2;
}
