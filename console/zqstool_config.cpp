// zqstool config and zqstool errors: the communication library's configuration and result codes.
//
//   zqstool config FILE [SECTION]   the configuration dump of SECTION (default "ZQS") of FILE, with
//                                   DEFAULT and SECSCOMMON applied: the lines the library writes into
//                                   its traces
//   zqstool errors [--lang en|ja]   the error-code list (Japanese texts unless English is asked)
//
//   zqstool config --lint FILE [SECTION]
//                                   the keys as written: unknown keys, numbers that are not written as
//                                   numbers, values out of range, contradicting mode bits, folders
//                                   that do not exist (the checker of ZQSLibLint.h, which the
//                                   simulator's start runs too)
//
// A file that cannot be opened is reported with its name and the reason (exit 1); a missing section
// prints the defaults and exits 1. Single-threaded.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "ZQSCommErr.h"
#include "ZQSConsoleLang.h"
#include "ZQSLib.h"
#include "ZQSLibLint.h"
#include "ZQWString.h"
#include "ZQWText.h"
#include "zqstool.h"

namespace {
bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

const char kConfigUsage[] =
    "usage: zqstool config FILE [SECTION]\n"
    "       zqstool config --lint FILE [SECTION]\n"
    "  Prints the configuration read from SECTION of the operating-condition file FILE (default\n"
    "  section ZQS; the sections DEFAULT and SECSCOMMON apply first): one line per key, as the\n"
    "  communication library dumps it. A missing section prints the defaults and exits 1.\n"
    "  --lint: reports keys the library does not know (with the nearest known key), numbers that are\n"
    "  not written as numbers, values out of range, mode bits that contradict each other, folders\n"
    "  (TRCDIR, QUEDIR) that do not exist; every section, or DEFAULT, SECSCOMMON and SECTION. Exit 1\n"
    "  when anything is found. The console shows the same findings for its section when it starts.\n";

// ---- lint ------------------------------------------------------------------------------------------

// zqstool config --lint FILE [SECTION]: every finding as "FILE:LINE: ...", exit 1 when there is one.
int Lint(const char* file, const char* section) {
    std::vector<LibLintNote> notes;
    LibLintConfig(file, section, notes);
    for (const LibLintNote& n : notes) {
        if (n.line > 0)
            std::printf("%s:%d: %s\n", file, n.line, n.text.c_str());
        else
            std::printf("%s: %s\n", file, n.text.c_str());
    }
    if (notes.empty()) std::printf("%s: no findings\n", file);
    return notes.empty() ? 0 : 1;
}

const char kErrorsUsage[] =
    "usage: zqstool errors [--english | --lang en|ja]\n"
    "  Prints the list of result codes with their texts, in Japanese or, with --english or --lang en\n"
    "  (or PELKARA_LANG=en, or auto with a locale that is not Japanese), in English.\n";
}  // namespace

int ZqsToolConfig(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(kConfigUsage, stdout);
        return 0;
    }
    bool lint = false;
    std::vector<const char*> args;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lint") == 0)
            lint = true;
        else
            args.push_back(argv[i]);
    }
    if (args.empty() || args.size() > 2 || args[0][0] == '\0' || (args.size() == 2 && args[1][0] == '\0')) {
        std::fputs(kConfigUsage, stderr);
        return 2;
    }
    const char* file = args[0];
    if (FILE* probe = std::fopen(file, "rb")) {
        std::fclose(probe);
    } else {
        std::fprintf(stderr, "zqstool config: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    if (lint) return Lint(file, args.size() > 1 ? args[1] : nullptr);
    const char* section = args.size() > 1 ? args[1] : "ZQS";
    LibConfig cfg;
    int rc = LibReadConfig(cfg, file, section);
    if (rc < 0) {
        std::fprintf(stderr, "zqstool config: %s: cannot be read (%d)\n", file, rc);
        return 1;
    }
    std::vector<std::string> lines;
    LibDumpConfigLines(cfg, lines);
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    const LibIniText ini = LibIniRead(file);
    if (!ini.Has(section)) {
        std::fprintf(stderr,
                     "zqstool config: %s: section [%s] is not in the file (its sections: %s): the lines "
                     "above are the defaults\n",
                     file, section, ini.SectionList().c_str());
        return 1;
    }
    return 0;
}

int ZqsToolErrors(int argc, char** argv) {
    if (WantsHelp(argc, argv)) {
        std::fputs(kErrorsUsage, stdout);
        return 0;
    }
    // PELKARA_LANG first, then --lang en|ja (or --english).
    if (!ConsoleSetLanguage(""))
        return ZqsToolUsage("errors", kErrorsUsage, "PELKARA_LANG takes en, ja or auto");
    bool english = ConsoleEnglish();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--english") == 0) {
            english = true;
        } else if (std::strcmp(argv[i], "--lang") == 0) {
            if (i + 1 >= argc || !ConsoleSetLanguage(argv[i + 1]))
                return ZqsToolUsage("errors", kErrorsUsage, "--lang takes en or ja");
            english = ConsoleEnglish();
            ++i;
        } else {
            std::fprintf(stderr, "zqstool errors: unknown argument '%s'\n", argv[i]);
            std::fputs(kErrorsUsage, stderr);
            return 2;
        }
    }
    std::string text;
    CommErrorList(english, text);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
