// zqstool: command-line tools over the Pelkara libraries.
//
//   zqstool SUBCOMMAND [ARGS...]     zqstool --help     zqstool SUBCOMMAND --help
//
// The table below names each subcommand, its entry (declared in zqstool.h, defined in its own
// zqstool_<name>.cpp) and a one-line summary. Single-threaded. Exit codes: those of the subcommand;
// 2 for a missing or unknown subcommand.
#include "zqstool.h"

#include <cstdio>
#include <cstring>

#include "ZQWString.h"

namespace {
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
    {"replay", ZqsToolReplay, "write a scenario that plays one side of a packet capture"},
    {"secs2", ZqsToolSecs2, "decode or encode SECS-II message bodies"},
    {"sml", ZqsToolSml, "list, build and match message definition files"},
    {"ssl", ZqsToolSsl, "list and check scenario files"},
};

void Usage(FILE* out) {
    std::fputs(
        "usage: zqstool SUBCOMMAND [ARGS...]\n"
        "       zqstool SUBCOMMAND --help\n"
        "subcommands:\n",
        out);
    for (const Subcommand& s : kSubcommands) std::fprintf(out, "  %-8s %s\n", s.name, s.summary);
}
}  // namespace

int ZqsToolUsage(const char* name, const char* usage, const char* why) {
    if (why) std::fprintf(stderr, "zqstool %s: %s\n", name, why);
    std::fputs(usage, stderr);
    return 2;
}

bool ZqsToolParseHex(std::string_view text, std::vector<std::uint8_t>& out) {
    return StrHexBytes(text, out);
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
    for (const Subcommand& s : kSubcommands)
        if (std::strcmp(argv[1], s.name) == 0) return s.run(argc - 1, argv + 1);
    std::fprintf(stderr, "zqstool: unknown subcommand '%s'\n", argv[1]);
    Usage(stderr);
    return 2;
}
