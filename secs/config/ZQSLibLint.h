// ZQSLibLint: the check of an operating-condition file as written, for the operator. One checker with
// two callers: `zqstool config --lint` prints its findings, and the simulator's start shows them for
// the section it opens, so that a misread setting is said before the link runs with it.
//
// What it finds: a file that is no ini file (a NUL byte, or no [SECTION] line), a section that is not
// in the file, keys the library does not know (with the nearest known key), numbers that are not
// written as numbers (and how the library reads them: letters make a number hexadecimal), values out
// of the range a key can mean, mode bits that contradict each other, and folders (TRCDIR, QUEDIR)
// that do not exist.
//
// Threads: none of its own; it reads the file with its own stream and the library's reader, so it may
// run on any thread while nothing writes the file. Errors: a file that cannot be opened gives the one
// finding "not an ini file" (the callers check that the file opens first). Validated input: the file
// is untrusted text; lines are read as they come, keys compared in upper case, values converted with
// the library's own number rule.
#pragma once

#include <string>
#include <vector>

// One entry of the file as written: its section, key (upper case), value (without a trailing
// comment), line number (from 1).
struct LibIniEntry {
    std::string section, key, value;
    int line = 0;
};

// The sections (in file order, as written) and entries of an operating-condition file.
struct LibIniText {
    std::vector<std::string> sections;
    std::vector<LibIniEntry> entries;
    bool binary = false;  // a NUL byte: no text file
    bool Has(const std::string& name) const;
    // "A, B, C" or "none".
    std::string SectionList() const;
};
LibIniText LibIniRead(const std::string& path);

// What a finding is about. The first two end the check: nothing else was looked at.
constexpr int LIB_LINT_NOT_INI = 1;     // a NUL byte, or no [SECTION] line
constexpr int LIB_LINT_NO_SECTION = 2;  // the section asked for is not in the file
constexpr int LIB_LINT_KEY = 3;         // a key, a value, mode bits or a folder

// One finding: the line it is about (0: the file or a section as a whole), its kind and its text.
struct LibLintNote {
    int line = 0;
    std::string text;
    int kind = LIB_LINT_KEY;
};

// Checks `path`: every section when `section` is null or empty, else DEFAULT, SECSCOMMON and that
// section. The number of findings (appended to `notes`).
int LibLintConfig(const std::string& path, const char* section, std::vector<LibLintNote>& notes);
