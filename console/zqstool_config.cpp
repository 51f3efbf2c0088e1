// zqstool config and zqstool errors: the communication library's configuration and result codes.
//
//   zqstool config FILE [SECTION]   the configuration dump of SECTION (default "ZQS") of FILE, with
//                                   DEFAULT and SECSCOMMON applied: the lines the library writes into
//                                   its traces
//   zqstool errors [--lang en|ja]   the error-code list (Japanese texts unless English is asked)
//
//   zqstool config --lint FILE [SECTION]
//                                   the keys as written: unknown keys, numbers that are not written as
//                                   numbers, values out of range, contradicting mode bits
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
#include "ZQWString.h"
#include "ZQWText.h"
#include "zqstool.h"

namespace {
// Scans every argument, not only the first, so "--help" or "-h" anywhere wins over all other
// arguments and over their validation. Both commands then print their usage on standard output and
// return 0.
bool WantsHelp(int argc, char** argv) {
    for (int i = 1; i < argc; ++i)
        if (std::strcmp(argv[i], "--help") == 0 || std::strcmp(argv[i], "-h") == 0) return true;
    return false;
}

// Printed on standard output for --help, and on standard error with exit 2 when the arguments are
// wrong.
const char kConfigUsage[] =
    "usage: zqstool config FILE [SECTION]\n"
    "       zqstool config --lint FILE [SECTION]\n"
    "  Prints the configuration read from SECTION of the operating-condition file FILE (default\n"
    "  section ZQS; the sections DEFAULT and SECSCOMMON apply first): one line per key, as the\n"
    "  communication library dumps it. A missing section prints the defaults and exits 1.\n"
    "  --lint: reports keys the library does not know (with the nearest known key), numbers that are\n"
    "  not written as numbers, values out of range, mode bits that contradict each other; every\n"
    "  section, or DEFAULT, SECSCOMMON and SECTION. Exit 1 when anything is found.\n";

// ---- lint ------------------------------------------------------------------------------------------

// One entry of the file as written: its section, key, value (without a trailing comment), line.
struct IniEntry {
    // section is the name of the nearest [..] line above the entry, as written. key is upper-cased
    // by ReadIni. value has its trailing comment and its blanks already removed.
    std::string section, key, value;
    // A 1-based count of the lines getline returned, comment and blank lines included, so it
    // matches the "FILE:LINE:" position in an editor.
    int line;
};
struct IniText {
    // Duplicates are kept. Has compares names case-insensitively.
    std::vector<std::string> sections;  // in file order, as written
    std::vector<IniEntry> entries;
    // Set by ReadIni; Lint then refuses the whole file.
    bool binary = false;  // a NUL byte: no text file
    bool Has(const std::string& name) const {
        for (const std::string& s : sections)
            if (StrEqualNoCase(s, name)) return true;
        return false;
    }
    std::string SectionList() const {
        std::string t;
        // For example, sections {"DEFAULT", "ZQS"} give "DEFAULT, ZQS", and a file without
        // sections gives "none".
        for (const std::string& s : sections) t += (t.empty() ? "" : ", ") + s;
        return t.empty() ? "none" : t;
    }
};

// Removes spaces and tabs at both ends, and also '\r' at the end, so a file with CRLF line ends
// reads like one with LF.
std::string Trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
}

// The value part before a trailing comment (';', '#', "//"), outside double quotes.
std::string ValueText(std::string_view v) {
    bool quoted = false;
    for (std::size_t i = 0; i < v.size(); ++i) {
        const char c = v[i];
        if (c == '"') quoted = !quoted;
        if (quoted) continue;
        if (c == ';' || c == '#' || (c == '/' && i + 1 < v.size() && (v[i + 1] == '/' || v[i + 1] == '*')))
            return Trimmed(v.substr(0, i));
    }
    return Trimmed(v);
}

// Reads the file's sections and entries with their line numbers (what the lint checks; the library
// reads the file itself).
IniText ReadIni(const char* path) {
    IniText t;
    // Opened in binary mode, so a '\r' stays in the line and Trimmed removes it.
    std::ifstream in(path, std::ios::binary);
    std::string section;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // Checked before trimming and before comments are skipped, so a NUL on any line, even a
        // comment line, marks the file as binary.
        if (line.find('\0') != std::string::npos) t.binary = true;
        const std::string l = Trimmed(line);
        if (l.empty() || l[0] == ';' || l[0] == '#' || l.rfind("//", 0) == 0) continue;
        // A '[' line without ']' is skipped and keeps the previous section. "[]" records an empty
        // name, and the entries under it are then dropped.
        if (l[0] == '[') {
            const std::size_t close = l.find(']');
            if (close != std::string::npos) {
                section = Trimmed(std::string_view(l).substr(1, close - 1));
                t.sections.push_back(section);
            }
            continue;
        }
        const std::size_t eq = l.find('=');
        // Lines with no '=' are dropped, and so is every entry before the first section.
        if (eq == std::string::npos || section.empty()) continue;
        std::string key = Trimmed(std::string_view(l).substr(0, eq));
        // Lint compares keys with LibKeyTable names and kRanges keys using ==, so this
        // upper-casing is what makes key case irrelevant.
        for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Splits at the first '=', so "A = b=c" gives the value "b=c".
        t.entries.push_back({section, key, ValueText(std::string_view(l).substr(eq + 1)), n});
    }
    return t;
}

// A key's range where a value outside it cannot be meant.
struct KeyRange {
    const char* key;
    // Both bounds are inclusive and are compared with the value as TextToLong reads it.
    long lo, hi;
    const char* unit;
};
const KeyRange kRanges[] = {
    {"PORT", 1, 65535, "a TCP port"},
    {"TRCTPORT", 0, 65535, "a TCP port"},
    {"T1", 0, 10000, "milliseconds; 0: 100"},
    {"T2", 1, 25, "seconds"},
    {"T3", 1, 120, "seconds"},
    {"T4", 1, 120, "seconds"},
    {"T5", 1, 240, "seconds"},
    {"T6", 1, 240, "seconds"},
    {"T7", 0, 240, "seconds; 0: off"},
    {"T8", 1, 120, "seconds"},
    {"XMSGSIZE", 1, 7995148, "bytes"},
    {"SCSIZE", 5, 8, "bits"},
    {"SPARITY", 0, 4, "0 none, 1 odd, 2 even, 3 mark, 4 space"},
    {"SSTOP", 1, 2, "stop bits"},
    {"XDEV", 1, 65535, "devices"},
};

// Mode bits of one kind of link only: they need the bits `need` set and `clear` clear.
struct BitRule {
    // need: every bit of it must be set. clear: no bit of it may be set. A zero means no
    // requirement on that side.
    long bits, need, clear;
    const char* what;  // what the bits are
    const char* why;   // what contradicts them
};
constexpr long kSecs1Only =
    SECSMODE_SECS1TCP | SECSMODE_MASTER | SECSMODE_INTERLEAVE | SECSMODE_ANYFIRST | SECSMODE_NAKSEQ;
constexpr long kHsmsOnly = SECSMODE_REPLACE | SECSMODE_HSMS15 | SECSMODE_CTLDEV | SECSMODE_CTLWBIT |
                           SECSMODE_TURNAWAY | SECSMODE_SEPEND | SECSMODE_ENDIDLE | SECSMODE_PERDEV |
                           SECSMODE_SHAREPORT;
constexpr long kPassiveOnly = SECSMODE_REUSE | SECSMODE_REPLACE | SECSMODE_TURNAWAY | SECSMODE_SHAREPORT;
constexpr long kGsOnly = SECSMODE_SEPEND | SECSMODE_ENDIDLE;
// A rule is checked only when SECSMODE sets at least one bit of its group. For example,
// SECSMODE_HSMS together with SECSMODE_SECS1TCP breaks the first rule.
const BitRule kBitRules[] = {
    {kSecs1Only, 0, SECSMODE_HSMS, "SECS-I bits", "0x00000001 selects HSMS"},
    {kHsmsOnly, SECSMODE_HSMS, 0, "HSMS bits", "0x00000001 (HSMS) is clear"},
    {kPassiveOnly, 0, SECSMODE_ACTIVE, "bits of a listening side", "0x00000040 makes this side active"},
    {kGsOnly, SECSMODE_PERDEV, 0, "HSMS-GS bits", "0x00008000 (HSMS-GS) is clear"},
};

// The known key nearest to an unknown one ("" when none is near).
std::string Nearest(const std::string& key) {
    std::string best;
    // Only keys within two edits get a suggestion. The strict < keeps the earliest table entry
    // among equally near keys.
    std::size_t bestD = 3;  // more than two edits: no suggestion
    for (const LibKeyInfo& k : LibKeyTable()) {
        const std::size_t d = StrEditDistance(key, k.name);
        if (d < bestD) {
            bestD = d;
            best = k.name;
        }
    }
    return best;
}

// zqstool config --lint FILE [SECTION]: every finding as "FILE:LINE: ...", exit 1 when there is one.
int Lint(const char* file, const char* section) {
    // Lint parses the file itself for line numbers. The mode checks below use the library's
    // reading instead.
    const IniText ini = ReadIni(file);
    int findings = 0;
    auto say = [&](int line, const std::string& text) {
        ++findings;
        if (line > 0)
            std::printf("%s:%d: %s\n", file, line, text.c_str());
        else
            std::printf("%s: %s\n", file, text.c_str());
    };
    if (ini.binary || ini.sections.empty()) {
        say(0, "error: this is not an ini file (no [SECTION] line with KEY = VALUE lines under it)");
        return 1;
    }
    // The section name is compared case-insensitively. An unknown section ends the lint with this
    // single finding.
    if (section && !ini.Has(section)) {
        say(0, std::string("error: section [") + section +
                   "] is not in the file (its sections: " + ini.SectionList() + ")");
        return 1;
    }
    const std::vector<LibKeyInfo> keys = LibKeyTable();
    // Without SECTION every section is checked; with it, only that section plus DEFAULT and
    // SECSCOMMON.
    auto applies = [&](const std::string& sect) {
        return !section || StrEqualNoCase(sect, section) || StrEqualNoCase(sect, "DEFAULT") ||
               StrEqualNoCase(sect, "SECSCOMMON");
    };
    for (const IniEntry& e : ini.entries) {
        if (!applies(e.section)) continue;
        const LibKeyInfo* k = nullptr;
        for (const LibKeyInfo& info : keys)
            if (e.key == info.name) k = &info;
        if (!k) {
            const std::string near = Nearest(e.key);
            say(e.line, "[" + e.section + "] " + e.key + ": unknown key, the library ignores it" +
                            (near.empty() ? std::string() : "; did you mean " + near + "?"));
            continue;
        }
        // Only keys the table marks as numbers, with a non-empty value, go on to the number and
        // range checks.
        if (!k->number || e.value.empty()) continue;
        std::string v = e.value;
        // Surrounding double quotes are removed, so "5000" is checked as 5000.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        if (e.key == "DEVID") {
            std::string field;
            // The appended ',' flushes the last field. Commas, spaces and tabs all separate
            // fields, and empty fields are skipped. For example, "1, 2,x" yields 1, 2 and x, and
            // only x is reported.
            for (char c : v + ",") {
                if (c == ',' || c == ' ' || c == '\t') {
                    if (!field.empty() && !StrIsNumberText(field))
                        say(e.line, "[" + e.section + "] DEVID: '" + field + "' is not a number");
                    field.clear();
                } else {
                    field += c;
                }
            }
            continue;
        }
        // Read before the check, so the message can show the value the text turns into.
        const long read = TextToLong(v, 0);
        // A value that is not a number skips the range check, so each line gets at most one
        // finding of these two kinds.
        if (!StrIsNumberText(v)) {
            char text[200];
            std::snprintf(text, sizeof text,
                          "[%s] %s = %s is not a number as written: it is read as %ld (0x%lx)%s",
                          e.section.c_str(), e.key.c_str(), v.c_str(), read, static_cast<unsigned long>(read),
                          v.find_first_of("abcdefABCDEF") != std::string::npos
                              ? ", hexadecimal because of its letters; write 0x before a hexadecimal number"
                              : "");
            say(e.line, text);
            continue;
        }
        // For example, T2 = 30 is reported as outside 1..25 (seconds).
        for (const KeyRange& r : kRanges) {
            if (e.key != r.key || (read >= r.lo && read <= r.hi)) continue;
            char text[200];
            std::snprintf(text, sizeof text, "[%s] %s = %s is outside %ld..%ld (%s)", e.section.c_str(),
                          e.key.c_str(), v.c_str(), r.lo, r.hi, r.unit);
            say(e.line, text);
        }
    }
    // Mode bits, as the library reads them for each section that sets them.
    for (const std::string& sect : ini.sections) {
        // DEFAULT and SECSCOMMON are not checked as links of their own. Their keys reach each
        // section through LibReadConfig.
        if (StrEqualNoCase(sect, "DEFAULT") || StrEqualNoCase(sect, "SECSCOMMON")) continue;
        if (section && !StrEqualNoCase(sect, section)) continue;
        LibConfig cfg;
        // A section the library cannot read is skipped without a finding.
        if (LibReadConfig(cfg, file, sect) < 0) continue;
        int line = 0;
        for (const IniEntry& e : ini.entries)
            if (e.key == "SECSMODE" && (StrEqualNoCase(e.section, sect) || line == 0)) line = e.line;
        const long sm = cfg.SECSMODE;
        for (const BitRule& r : kBitRules) {
            if ((sm & r.bits) == 0) continue;
            // A rule is broken when any bit of need is missing or any bit of clear is set.
            if ((r.need && (sm & r.need) != r.need) || (r.clear && (sm & r.clear) != 0)) {
                char text[240];
                std::snprintf(text, sizeof text, "[%s] SECSMODE = 0x%08lx: 0x%08lx are %s, but %s",
                              sect.c_str(), static_cast<unsigned long>(sm),
                              static_cast<unsigned long>(sm & r.bits), r.what, r.why);
                say(line, text);
            }
        }
        if ((cfg.DEVMODE & DEVMODE_NODEVCHK) == 0 && cfg.ndev == 0)
            say(0, "[" + sect +
                       "] no DEVID, and DEVMODE lacks 0x0001 (any device ID): the library does not open");
        if ((cfg.DEVMODE & DEVMODE_BLOCK1) != 0 && (sm & SECSMODE_HSMS) != 0)
            say(0, "[" + sect + "] DEVMODE 0x0004 (SECS-I block number 1) has no effect on HSMS");
        // Neither HSMS nor SECS-I over TCP means a serial SECS-I link, which is why SDEVICE is
        // checked below.
        const bool tcp = (sm & SECSMODE_HSMS) != 0 || (sm & SECSMODE_SECS1TCP) != 0;
        if (tcp && cfg.PORT == 0) say(0, "[" + sect + "] PORT is not set: a TCP link needs one");
        if (tcp && (sm & SECSMODE_ACTIVE) != 0 && cfg.HOST.empty())
            say(0, "[" + sect + "] HOST is not set: an active side connects to HOST:PORT");
        if (!tcp && cfg.SDEVICE.empty())
            say(0, "[" + sect + "] SDEVICE is not set: SECS-I on a serial line needs it");
    }
    if (findings == 0) std::printf("%s: no findings\n", file);
    // Exit 1 means at least one finding, including the two early errors above.
    return findings == 0 ? 0 : 1;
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
    // --lint may stand anywhere. Every other argument is positional, so an unknown option such as
    // "-x" is taken as FILE.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--lint") == 0)
            lint = true;
        else
            args.push_back(argv[i]);
    }
    // One or two positional arguments, neither empty; anything else is a usage error with exit 2.
    if (args.empty() || args.size() > 2 || args[0][0] == '\0' || (args.size() == 2 && args[1][0] == '\0')) {
        std::fputs(kConfigUsage, stderr);
        return 2;
    }
    const char* file = args[0];
    // Opening the file once here lets errno give the reason with the file name before the library
    // reads it.
    if (FILE* probe = std::fopen(file, "rb")) {
        std::fclose(probe);
    } else {
        std::fprintf(stderr, "zqstool config: %s: %s\n", file, std::strerror(errno));
        return 1;
    }
    // Without SECTION the lint checks all sections, unlike the dump, which defaults to ZQS.
    if (lint) return Lint(file, args.size() > 1 ? args[1] : nullptr);
    const char* section = args.size() > 1 ? args[1] : "ZQS";
    LibConfig cfg;
    int rc = LibReadConfig(cfg, file, section);
    // A negative result from the library means the file could not be read.
    if (rc < 0) {
        std::fprintf(stderr, "zqstool config: %s: cannot be read (%d)\n", file, rc);
        return 1;
    }
    std::vector<std::string> lines;
    LibDumpConfigLines(cfg, lines);
    for (const std::string& l : lines) std::printf("%s\n", l.c_str());
    // The lines are printed before the section check, so a missing section still shows the
    // defaults and then exits 1.
    const IniText ini = ReadIni(file);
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
    // Arguments are applied in order and the last one wins: "--english --lang ja" gives Japanese,
    // and "--lang ja --english" gives English.
    bool english = ConsoleEnglish();
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--english") == 0) {
            english = true;
        } else if (std::strcmp(argv[i], "--lang") == 0) {
            if (i + 1 >= argc || !ConsoleSetLanguage(argv[i + 1]))
                return ZqsToolUsage("errors", kErrorsUsage, "--lang takes en or ja");
            english = ConsoleEnglish();
            // Skips the language value that was just consumed.
            ++i;
        } else {
            std::fprintf(stderr, "zqstool errors: unknown argument '%s'\n", argv[i]);
            std::fputs(kErrorsUsage, stderr);
            return 2;
        }
    }
    std::string text;
    CommErrorList(english, text);
    // fwrite writes exactly size bytes of the text CommErrorList built.
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}
