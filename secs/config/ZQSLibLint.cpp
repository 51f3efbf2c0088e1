// ZQSLibLint: the check of an operating-condition file as written (see ZQSLibLint.h). The file is
// read twice: once line by line here (sections, keys and values with their line numbers), once by the
// library's own reader (LibReadConfig) for the values a section ends up with.
#include "ZQSLibLint.h"

#include <cctype>
#include <cstdio>
#include <fstream>

#include "ZQSLib.h"
#include "ZQWString.h"
#include "ZQWSystem.h"
#include "ZQWText.h"

// Compares case-insensitively against every section name as written, so `[Tool]` is found for
// "TOOL"; a section that appears twice in the file still matches.
bool LibIniText::Has(const std::string& name) const {
    for (const std::string& s : sections)
        if (StrEqualNoCase(s, name)) return true;
    return false;
}

// Joins the names in file order with ", ", for example "A, B" for sections A and B; with no
// sections the text is "none", so an error line always lists something.
std::string LibIniText::SectionList() const {
    std::string t;
    for (const std::string& s : sections) t += (t.empty() ? "" : ", ") + s;
    return t.empty() ? "none" : t;
}

namespace {

// Spaces and tabs go at both ends, and a carriage return only at the end, so a line from a CRLF
// file loses its trailing '\r' before it is parsed.
std::string Trimmed(std::string_view v) {
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r')) v.remove_suffix(1);
    return std::string(v);
}

// The value part before a trailing comment (';', '#', "//"), outside double quotes.
std::string ValueText(std::string_view v) {
    // Each '"' flips `quoted`, so a ';' or '#' between quotes stays in the value. For example,
    // `"a;b" ; note` gives `"a;b"`. A quote that is never closed keeps the whole rest of the line.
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

// A key's range where a value outside it cannot be meant.
struct KeyRange {
    const char* key;
    long lo, hi;
    const char* unit;
};
// Only the keys listed here get a range check. `lo` and `hi` are inclusive, and `unit` is appended
// to the finding in parentheses. Names are matched exactly against the upper-cased keys from
// LibIniRead.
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
    // A rule fires only when some of `bits` are set. Then every bit of `need` must be set and
    // every bit of `clear` must be clear; a zero `need` or `clear` means that side has no
    // condition.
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
// Take the first rule: a mode with SECSMODE_MASTER and SECSMODE_HSMS both set breaks `clear`. The
// finding then names the SECS-I bits that are set, with "0x00000001 selects HSMS" as the reason.
const BitRule kBitRules[] = {
    {kSecs1Only, 0, SECSMODE_HSMS, "SECS-I bits", "0x00000001 selects HSMS"},
    {kHsmsOnly, SECSMODE_HSMS, 0, "HSMS bits", "0x00000001 (HSMS) is clear"},
    {kPassiveOnly, 0, SECSMODE_ACTIVE, "bits of a listening side", "0x00000040 makes this side active"},
    {kGsOnly, SECSMODE_PERDEV, 0, "HSMS-GS bits", "0x00008000 (HSMS-GS) is clear"},
};

// The known key nearest to an unknown one ("" when none is near).
std::string Nearest(const std::string& key) {
    std::string best;
    // Only keys within two edits are kept. The strict `<` below keeps the first key of LibKeyTable
    // at the smallest distance when two keys tie.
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

// The entry of `key` that section `sect` reads (its own, else SECSCOMMON, else DEFAULT), or null.
const LibIniEntry* ReadEntry(const LibIniText& ini, const std::string& sect, const char* key) {
    // Rank 3 is the section's own entry, 2 is SECSCOMMON and 1 is DEFAULT; entries of other
    // sections rank 0 and are never taken. Because of `r >= rank`, the last entry in the file wins
    // among entries of the same rank. `key` is compared exactly, so callers pass upper-case names.
    const LibIniEntry* found = nullptr;
    int rank = 0;
    for (const LibIniEntry& e : ini.entries) {
        if (e.key != key) continue;
        const int r = StrEqualNoCase(e.section, sect)           ? 3
                      : StrEqualNoCase(e.section, "SECSCOMMON") ? 2
                      : StrEqualNoCase(e.section, "DEFAULT")    ? 1
                                                                : 0;
        if (r >= rank && r > 0) {
            rank = r;
            found = &e;
        }
    }
    return found;
}

}  // namespace

// Counts every line from 1, blank and comment lines included, so the numbers match an editor. A
// file that cannot be opened yields no sections, which LibLintConfig reports as "not an ini file".
// Lines before the first section, lines without '=', and '[' lines without ']' are skipped.
LibIniText LibIniRead(const std::string& path) {
    LibIniText t;
    std::ifstream in(path, std::ios::binary);
    std::string section;
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        ++n;
        // A NUL byte only sets the flag; reading goes on so the rest of the file is still parsed.
        if (line.find('\0') != std::string::npos) t.binary = true;
        const std::string l = Trimmed(line);
        // A whole-line comment is one starting, after trimming, with ';', '#' or "//".
        if (l.empty() || l[0] == ';' || l[0] == '#' || l.rfind("//", 0) == 0) continue;
        if (l[0] == '[') {
            const std::size_t close = l.find(']');
            if (close != std::string::npos) {
                // The name between '[' and the first ']' is trimmed. "[]" gives an empty name: it
                // is still listed in `sections`, but the entries under it are dropped until the
                // next named section.
                section = Trimmed(std::string_view(l).substr(1, close - 1));
                t.sections.push_back(section);
            }
            continue;
        }
        const std::size_t eq = l.find('=');
        if (eq == std::string::npos || section.empty()) continue;
        std::string key = Trimmed(std::string_view(l).substr(0, eq));
        // The cast to unsigned char keeps std::toupper defined for bytes above 127.
        for (char& c : key) c = char(std::toupper(static_cast<unsigned char>(c)));
        // Only the first '=' splits the line, so a value may itself contain '='.
        t.entries.push_back({section, key, ValueText(std::string_view(l).substr(eq + 1)), n});
    }
    return t;
}

// Returns only the notes added by this call, measured from `before`, so the caller's vector may
// already hold notes from earlier checks.
int LibLintConfig(const std::string& path, const char* sectionArg, std::vector<LibLintNote>& notes) {
    const std::size_t before = notes.size();
    // An empty section name is treated like null, meaning every section is checked.
    const char* section = sectionArg && *sectionArg ? sectionArg : nullptr;
    const LibIniText ini = LibIniRead(path);
    auto say = [&](int line, const std::string& text, int kind = LIB_LINT_KEY) {
        notes.push_back(LibLintNote{line, text, kind});
    };
    // A file with a NUL byte or no section ends the check with this single note; nothing else is
    // looked at.
    if (ini.binary || ini.sections.empty()) {
        say(0, "error: this is not an ini file (no [SECTION] line with KEY = VALUE lines under it)",
            LIB_LINT_NOT_INI);
        return int(notes.size() - before);
    }
    // A requested section that is missing also ends the check, and the note lists the sections the
    // file has.
    if (section && !ini.Has(section)) {
        say(0,
            std::string("error: section [") + section +
                "] is not in the file (its sections: " + ini.SectionList() + ")",
            LIB_LINT_NO_SECTION);
        return int(notes.size() - before);
    }
    const std::vector<LibKeyInfo> keys = LibKeyTable();
    // With no section requested, every entry is checked. Otherwise only entries of that section,
    // DEFAULT and SECSCOMMON are checked, all compared case-insensitively.
    auto applies = [&](const std::string& sect) {
        return !section || StrEqualNoCase(sect, section) || StrEqualNoCase(sect, "DEFAULT") ||
               StrEqualNoCase(sect, "SECSCOMMON");
    };
    for (const LibIniEntry& e : ini.entries) {
        if (!applies(e.section)) continue;
        const LibKeyInfo* k = nullptr;
        for (const LibKeyInfo& info : keys)
            if (e.key == info.name) k = &info;
        // Keys the simulator reads itself (the library ignores them): the GEM model and its scenario.
        if (!k && (e.key == "GEMMODEL" || e.key == "GEMSCRIPT")) continue;
        if (!k) {
            const std::string near = Nearest(e.key);
            say(e.line, "[" + e.section + "] " + e.key + ": unknown key, the library ignores it" +
                            (near.empty() ? std::string() : "; did you mean " + near + "?"));
            continue;
        }
        // Only keys the table marks as numbers, and only with a non-empty value, are checked
        // further.
        if (!k->number || e.value.empty()) continue;
        std::string v = e.value;
        // One pair of surrounding quotes is removed first, so `"5000"` is checked as 5000.
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
        // DEVID is a list split on commas, spaces and tabs. The appended "," flushes the last
        // field, and empty fields from adjacent separators are ignored. For example, "1, 2,x"
        // gives one note, for 'x'.
        if (e.key == "DEVID") {
            std::string field;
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
        // `read` is what the library's number rule makes of the text. The note shows it in decimal
        // and hex so the operator sees the value the link would use.
        const long read = TextToLong(v, 0);
        if (!StrIsNumberText(v)) {
            say(e.line,
                StrFormat("[%s] %s = %s is not a number as written: it is read as %ld (0x%lx)%s",
                          e.section.c_str(), e.key.c_str(), v.c_str(), read, static_cast<unsigned long>(read),
                          v.find_first_of("abcdefABCDEF") != std::string::npos
                              ? ", hexadecimal because of its letters; write 0x before a hexadecimal "
                                "number"
                              : ""));
            // A value that is not a number gets no range check, so each entry gives at most one
            // finding here.
            continue;
        }
        // For example, `T2 = 30` is outside 1..25 and gives "outside 1..25 (seconds)".
        for (const KeyRange& r : kRanges) {
            if (e.key != r.key || (read >= r.lo && read <= r.hi)) continue;
            say(e.line, StrFormat("[%s] %s = %s is outside %ld..%ld (%s)", e.section.c_str(), e.key.c_str(),
                                  v.c_str(), r.lo, r.hi, r.unit));
        }
    }
    // Mode bits and folders, as the library reads them for each section that sets them.
    for (const std::string& sect : ini.sections) {
        // DEFAULT and SECSCOMMON are not opened as links. Their values are checked through each
        // section that reads them.
        if (StrEqualNoCase(sect, "DEFAULT") || StrEqualNoCase(sect, "SECSCOMMON")) continue;
        if (section && !StrEqualNoCase(sect, section)) continue;
        LibConfig cfg;
        // `cfg` holds the values after the library's own inheritance. A section the library cannot
        // read is skipped here without a note.
        if (LibReadConfig(cfg, path, sect) < 0) continue;
        // The finding points at the SECSMODE entry the section reads. The line is 0 when no entry
        // sets it, so the mode is the library's default.
        const LibIniEntry* mode = ReadEntry(ini, sect, "SECSMODE");
        const int line = mode ? mode->line : 0;
        // A mode that is no number was said above; what would follow from the number read is noise.
        const bool modeKnown = !mode || StrIsNumberText(mode->value);
        if (modeKnown) {
            const long sm = cfg.SECSMODE;
            for (const BitRule& r : kBitRules) {
                if ((sm & r.bits) == 0) continue;
                if ((r.need && (sm & r.need) != r.need) || (r.clear && (sm & r.clear) != 0))
                    say(line, StrFormat("[%s] SECSMODE = 0x%08lx: 0x%08lx are %s, but %s", sect.c_str(),
                                        static_cast<unsigned long>(sm),
                                        static_cast<unsigned long>(sm & r.bits), r.what, r.why));
            }
            // This is the same condition on which ContOpen returns E_INVAL.
            if ((cfg.DEVMODE & DEVMODE_NODEVCHK) == 0 && cfg.ndev == 0)
                say(0, "[" + sect +
                           "] no DEVID, and DEVMODE lacks 0x0001 (any device ID): the library does not open");
            if ((cfg.DEVMODE & DEVMODE_BLOCK1) != 0 && (sm & SECSMODE_HSMS) != 0)
                say(0, "[" + sect + "] DEVMODE 0x0004 (SECS-I block number 1) has no effect on HSMS");
            // A link is TCP when it is HSMS or SECS-I over TCP. Anything else is a serial line,
            // which needs SDEVICE instead of PORT.
            const bool tcp = (sm & SECSMODE_HSMS) != 0 || (sm & SECSMODE_SECS1TCP) != 0;
            if (tcp && cfg.PORT == 0) say(0, "[" + sect + "] PORT is not set: a TCP link needs one");
            if (tcp && (sm & SECSMODE_ACTIVE) != 0 && cfg.HOST.empty())
                say(0, "[" + sect + "] HOST is not set: an active side connects to HOST:PORT");
            if (!tcp && cfg.SDEVICE.empty())
                say(0, "[" + sect + "] SDEVICE is not set: SECS-I on a serial line needs it");
        }
        // `path` refers to the strings in `cfg`, which lives until the end of this section's pass.
        struct Folder {
            const char* key;
            const std::string& path;
            const char* use;
        };
        for (const Folder& f : {Folder{"TRCDIR", cfg.TRCDIR, "the trace files"},
                                Folder{"QUEDIR", cfg.QUEDIR, "the queue files"}}) {
            // An empty folder key means no folder is configured, so there is nothing to check.
            if (f.path.empty() || SysIsFolder(f.path)) continue;
            const LibIniEntry* e = ReadEntry(ini, sect, f.key);
            // The note names the section whose entry set the folder, such as DEFAULT. When no
            // entry as written is found, it names the checked section.
            const std::string where = e ? e->section : sect;
            const std::string note = StrFormat(
                "[%s] %s: the folder %s does not exist (%s go there; relative paths are taken from the "
                "folder of "
                "the .ini file): create it or correct %s",
                where.c_str(), f.key, f.path.c_str(), f.use, f.key);
            bool said = false;  // a folder of DEFAULT or SECSCOMMON is said once, not for every section
            // The search covers every note in the vector, including ones from before this call,
            // and matches on the exact text.
            for (const LibLintNote& n : notes) said = said || n.text == note;
            if (!said) say(e ? e->line : 0, note);
        }
    }
    return int(notes.size() - before);
}
