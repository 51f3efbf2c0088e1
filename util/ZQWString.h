// Text routines shared by the ini reader, the scenario loader and the message definition loader:
// line trimming, field splitting, key=value normalisation and path parts.
//
// Every routine is double-byte aware (see ZQWCode.h): a two-byte Shift-JIS character, or a whole
// UTF-8 sequence when the text is valid UTF-8, is copied whole and never taken as a separator, quote,
// blank or backslash. Routines take a TextCode (default Auto: decided from the text itself); callers
// that know the encoding of a whole file pass it. All routines are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZQWCode.h"

// Separator byte of StrSplitFields results and of key/value/rest in normalised lines.
constexpr char STR_FIELD_SEP = '\x01';

// Copies the text up to the first separator into `field` and removes field and separator from the
// front of `text`. Returns the field's length, or -1 when `text` is empty.
int StrNextField(char separator, std::string& text, std::string& field);

// Rewrites a list in place so that its fields are separated by `separator`: commas and runs of
// blanks/tabs separate fields; blanks around a comma count as that comma; two commas in a row give
// an empty field; leading and trailing blanks give nothing; '"' toggles quoting (dropped), inside
// quotes blanks and commas stay; '\' is dropped and the next character taken literally.
// Returns the new length.
int StrSplitFields(std::string& text, char separator = STR_FIELD_SEP, TextCode code = TextCode::Auto);

// Drops trailing CR/LF; leading blanks/tabs; trailing blanks/tabs; converts ASCII letters to upper
// case (bytes of double-byte characters are left alone).
void StrTrimLineEnd(std::string& text);
void StrTrimLeft(std::string& text);
void StrTrimRight(std::string& text);
void StrUpper(std::string& text, TextCode code = TextCode::Auto);

// One ini-style line split into key, value and trailing rest (see StrKeyValue).
struct StrKeyValueParts {
    std::string key;    // blanks outside quotes removed, quotes dropped; case as written
    std::string value;  // unquoted and unescaped
    std::string rest;   // everything after the value, verbatim (a trailing comment)
    bool hasEquals = false;
};

// Normalises one line into key, value and rest:
//  key: '"' toggles quoting and is dropped; blanks/tabs outside quotes are dropped; the first '='
//       outside quotes ends it. After '=', blanks are skipped until the value begins.
//  value: '"' toggles quoting and is dropped; a closing quote ends the value unless a non-blank
//       follows; a blank or tab outside quotes ends it; '\' is dropped and the next character taken
//       literally.
//  rest: after the value, blanks are skipped; the remainder is kept verbatim.
// A line without '=' is all key. Returns the key's length.
int StrKeyValue(std::string_view line, StrKeyValueParts& out, TextCode code = TextCode::Auto);

// Cuts text to at most `maxBytes` bytes without splitting a double-byte character.
std::string StrCut(std::string_view text, std::size_t maxBytes, TextCode code = TextCode::Auto);
// The length StrCut would keep.
std::size_t StrCutLength(std::string_view text, std::size_t maxBytes, TextCode code = TextCode::Auto);

// Copies text into a fixed text field of `size` bytes: cut to at most size - 1 bytes without splitting
// a double-byte character, NUL-terminated, the rest of the field zero-filled. Nothing is written when
// size is 0. The const char* form takes a NUL-terminated text or null (empty). Returns the bytes kept.
std::size_t StrCopyField(char* field, std::size_t size, std::string_view text,
                         TextCode code = TextCode::Auto);
std::size_t StrCopyField(char* field, std::size_t size, const char* text, TextCode code = TextCode::Auto);
template <std::size_t N>
std::size_t StrCopyField(char (&field)[N], std::string_view text, TextCode code = TextCode::Auto) {
    return StrCopyField(field, N, text, code);
}
template <std::size_t N>
std::size_t StrCopyField(char (&field)[N], const char* text, TextCode code = TextCode::Auto) {
    return StrCopyField(field, N, text, code);
}

// printf into a string (at most STR_PRINTF_MAX - 1 bytes; a longer result is cut).
constexpr std::size_t STR_PRINTF_MAX = 4096;
std::string StrPrintf(const char* format, ...) __attribute__((format(printf, 1, 2)));

// True when text (blanks around it ignored) is a whole number as a user writes one: an optional sign,
// then decimal digits, or hexadecimal digits after "x" or "0x". "abc" or "12ab" are not.
bool StrIsNumberText(std::string_view text);

// Appends the bytes of a hexadecimal text (blanks, tabs and line ends ignored) to out; false when a
// character is not a hexadecimal digit or the digits do not pair up (out then holds the bytes before);
// why, when given, then says which character or that the count is odd.
bool StrHexBytes(std::string_view text, std::vector<std::uint8_t>& out, std::string* why = nullptr);

// The number of single-character insertions, deletions and substitutions that turn a into b.
std::size_t StrEditDistance(std::string_view a, std::string_view b);

// printf into a string of at most 4095 bytes (a longer text is cut: a display line's size).
std::string StrFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Equal when compared without regard to the case of ASCII letters.
bool StrEqualNoCase(std::string_view a, std::string_view b);

// Path parts with '/' and '\' both as separators and an optional drive letter ("C:").
std::string StrBaseName(std::string_view path);   // after the last separator
std::string StrDirName(std::string_view path);    // before the last separator ("" when none)
std::string StrExtension(std::string_view path);  // after the last '.' of the base name, no dot
std::string StrStem(std::string_view path);       // base name without its extension

// Normalises a path in place: doubled separators become one; after an optional drive letter,
// leading "/.." and "/." segments are dropped; "/./" segments are removed; each "/name/.." is
// removed; a trailing "/." or "/.." is resolved the same way.
void StrPathNormalize(std::string& path);

// Turns every '\' into '/' (the form in which paths are stored). Double-byte aware.
void StrSlashes(std::string& path, TextCode code = TextCode::Auto);

// True when the path is absolute in the stored sense: begins with '/' or '\', or has ':' as its
// second character.
bool StrIsAbsolute(std::string_view path);

// Joins a relative path to a directory with '/' (an absolute path is returned as it is; an empty one
// gives the directory).
std::string StrJoinPath(std::string_view directory, std::string_view path);
