// Ini file reader and writer: the sectioned key = value files of the system (the operating-condition
// file and the window settings).
//
// File syntax: physical lines end with LF, CR bytes are dropped, a backslash right before the line
// end joins the next line. Blank lines and lines whose first non-blank characters are '#', ';', '\'',
// "//" or "/*" are comments. "[name]" starts a section (name without blanks, upper case, at most 127
// characters; longer names are cut). Other lines are normalised by StrKeyValue (ZQWString.h); keys
// and section names compare in upper case, values keep their case. Entries before the first section
// are never delivered. A file that is valid UTF-8 (a leading byte-order mark is skipped) keeps its
// multibyte sequences whole; any other file follows the Shift-JIS double-byte rule.
//
// Ownership: an IniReader belongs to one caller at a time and has no lock. The handle table (256
// slots, handles 1..256) is guarded by its own mutex. Errors: -2 file not openable, -120 no further
// entry, -9 bad handle, -28 table full, -12 no memory; IniPutValue codes below.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "ZQWCode.h"

constexpr int INI_DEFAULT = 0x01;  // entries of section DEFAULT are delivered
constexpr int INI_COMMON = 0x02;   // entries of section COMMON are delivered
constexpr int INI_ENVIRON = 0x10;  // $(NAME) and ${NAME} in values are replaced by the environment

constexpr std::size_t INI_MAX_LINE = 4095;    // logical line; longer lines are cut
constexpr std::size_t INI_MAX_SECTION = 127;  // section name
constexpr std::size_t INI_MAX_ENVNAME = 259;  // name inside an environment reference
constexpr std::size_t INI_MAX_VALUE = 4095;   // expanded value

struct IniReader {
    std::string text;     // the whole file, read at open
    std::size_t pos = 0;  // next unread byte
    bool open = false;
    TextCode code = TextCode::Sjis;
    int state = 0;  // 0 outside, 1 requested section, 2 any section, 3 DEFAULT, 4 COMMON
    int mode = INI_DEFAULT;
    std::string requested;  // upper case; empty: every section
    std::string current;    // upper case name of the last section header
    std::string rest;       // what followed the value of the last delivered entry (a trailing comment)
};

// Opens the file at the section (empty: every section); mode becomes INI_DEFAULT. 0; -2.
int IniOpen(IniReader& reader, std::string_view path, std::string_view section);
int IniSetMode(IniReader& reader, int mode);
// Delivers the next entry: section (upper case), key (upper case), value. 0; -120 at the end
// (also at the header that follows the requested section).
int IniNext(IniReader& reader, std::string& section, std::string& key, std::string& value);
int IniClose(IniReader& reader);

// Value of key in section (the last entry of the section, or of DEFAULT/COMMON sections before it as
// the mode allows). 0 found; -2 not found or file not openable.
int IniGetValue(std::string_view path, std::string_view section, std::string_view key, std::string& value);
int IniGetValueMode(std::string_view path, std::string_view section, std::string_view key, std::string& value,
                    int mode);

// Writes key = "value" into section, keeping every other line and the trailing comment of a replaced
// line. The file is rewritten through "<path>.tmp", which is then renamed over the file (the file is
// replaced in one step and never deleted first). A value's '"' and '\' are written escaped, so it reads
// back as given. 0; -1 file neither readable nor creatable; -2 not reopenable; -3 temporary file not
// creatable; -4 temporary file not completely written; -5 rename failed. On every failure the file
// stays as it was and the temporary file is removed.
int IniPutValue(std::string_view path, std::string_view section, std::string_view key,
                std::string_view value);

// Whole-file helpers (also for the window settings file, ZQWProfile.h). IniReadFile: false when the
// file cannot be opened or read. IniReplaceFile writes text to "<path>.tmp" (the file's permissions
// kept, 0644 for a new file), syncs it and renames it over the file: 0; -3 temporary file not
// creatable; -4 not completely written; -5 rename failed. On failure the temporary file is removed and
// the file stays as it was.
bool IniReadFile(std::string_view path, std::string& out);
int IniReplaceFile(std::string_view path, std::string_view text);

// Names of the sections of a file in file order, upper case, each once. 0; -2.
int IniSectionNames(std::string_view path, std::vector<std::string>& names);

// Handle table: readers reached by number (1..256).
int IniHandleOpen(std::string_view path, std::string_view section);  // handle; -28; -12; -2
int IniHandleSetMode(int handle, int mode);                          // 0; -9
int IniHandleNext(int handle, std::string& section, std::string& key, std::string& value);  // 0; -120; -9
int IniHandleClose(int handle);                                                             // 0; -9
