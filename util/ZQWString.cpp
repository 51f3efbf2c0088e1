// Text routines: line trimming, field splitting, key=value normalisation, path parts.
//
// Every scan walks the text one character at a time with CodeCharLen, so a double-byte character (or
// a UTF-8 sequence in UTF-8 text) is copied whole and its bytes are never read as ASCII syntax.
#include "ZQWString.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <vector>

namespace {
bool IsBlank(char c) {
    return c == ' ' || c == '\t';
}
bool IsSep(char c) {
    return c == '/' || c == '\\';
}

// Index just past the drive letter ("C:"), or 0.
std::size_t DriveLen(std::string_view p) {
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        return 2;
    return 0;
}

// Position of the last path separator (double-byte aware), or npos.
std::size_t LastSep(std::string_view p) {
    TextCode code = CodeResolve(TextCode::Auto, p);
    std::size_t last = std::string_view::npos;
    for (std::size_t i = 0; i < p.size();) {
        std::size_t n = CodeCharLen(p, i, code);
        if (n == 1 && IsSep(p[i])) last = i;
        i += n;
    }
    return last;
}
}  // namespace

int StrNextField(char separator, std::string& text, std::string& field) {
    if (text.empty()) {
        field.clear();
        return -1;
    }
    std::size_t pos = text.find(separator);
    if (pos == std::string::npos) {
        field = std::move(text);
        text.clear();
    } else {
        field.assign(text, 0, pos);
        text.erase(0, pos + 1);
    }
    return static_cast<int>(field.size());
}

int StrSplitFields(std::string& text, char separator, TextCode code) {
    code = CodeResolve(code, text);
    enum { kStart, kInField, kAfterBlank, kAfterComma } state = kStart;
    bool quoted = false;
    std::string out;
    out.reserve(text.size());
    auto fieldChar = [&](std::string_view ch) {
        if (state == kAfterBlank) out += separator;
        out.append(ch);
        state = kInField;
    };
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = CodeCharLen(text, i, code);
        std::string_view ch(text.data() + i, n);
        i += n;
        if (n > 1) {
            fieldChar(ch);
            continue;
        }
        char c = ch[0];
        if (c == '"') {
            quoted = !quoted;
            fieldChar({});
        } else if (c == '\\') {
            if (i < text.size()) {
                std::size_t m = CodeCharLen(text, i, code);
                fieldChar(std::string_view(text.data() + i, m));
                i += m;
            }
        } else if (quoted) {
            fieldChar(ch);
        } else if (IsBlank(c)) {
            if (state == kInField) state = kAfterBlank;
        } else if (c == ',') {
            out += separator;
            state = kAfterComma;
        } else {
            fieldChar(ch);
        }
    }
    text = std::move(out);
    return static_cast<int>(text.size());
}

void StrTrimLineEnd(std::string& text) {
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n')) text.pop_back();
}

void StrTrimLeft(std::string& text) {
    std::size_t i = 0;
    while (i < text.size() && IsBlank(text[i])) ++i;
    text.erase(0, i);
}

void StrTrimRight(std::string& text) {
    while (!text.empty() && IsBlank(text.back())) text.pop_back();
}

void StrUpper(std::string& text, TextCode code) {
    code = CodeResolve(code, text);
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = CodeCharLen(text, i, code);
        if (n == 1 && text[i] >= 'a' && text[i] <= 'z') text[i] = static_cast<char>(text[i] - 'a' + 'A');
        i += n;
    }
}

int StrKeyValue(std::string_view line, StrKeyValueParts& out, TextCode code) {
    code = CodeResolve(code, line);
    out = StrKeyValueParts{};
    enum { kKey, kAfterEq, kValue, kAfterValue } state = kKey;
    bool quoted = false;
    for (std::size_t i = 0; i < line.size();) {
        std::size_t n = CodeCharLen(line, i, code);
        std::string_view ch = line.substr(i, n);
        char c = n == 1 ? ch[0] : '\0';
        if (state == kAfterEq) {
            if (!quoted && IsBlank(c)) {
                i += n;
                continue;
            }
            state = kValue;
        }
        if (state == kAfterValue) {
            if (IsBlank(c)) {
                i += n;
                continue;
            }
            out.rest.assign(line.substr(i));
            break;
        }
        i += n;
        if (state == kKey) {
            if (c == '"') {
                quoted = !quoted;
            } else if (!quoted && IsBlank(c)) {
                // blanks in a key are dropped: "MY KEY" is MYKEY
            } else if (!quoted && c == '=') {
                out.hasEquals = true;
                state = kAfterEq;
            } else {
                out.key.append(ch);
            }
            continue;
        }
        // kValue
        if (c == '"') {
            if (!quoted) {
                quoted = true;
            } else {
                quoted = false;
                state = kAfterValue;  // a closing quote ends the value
            }
        } else if (!quoted && IsBlank(c)) {
            state = kAfterValue;
        } else if (c == '\\') {
            if (i < line.size()) {
                std::size_t m = CodeCharLen(line, i, code);
                out.value.append(line.substr(i, m));
                i += m;
            }
        } else {
            out.value.append(ch);
        }
    }
    return static_cast<int>(out.key.size());
}

std::size_t StrCutLength(std::string_view text, std::size_t maxBytes, TextCode code) {
    if (text.size() <= maxBytes) return text.size();
    code = CodeResolve(code, text);
    std::size_t end = 0;
    while (end < text.size()) {
        std::size_t n = CodeCharLen(text, end, code);
        if (end + n > maxBytes) break;
        end += n;
    }
    return end;
}

std::string StrCut(std::string_view text, std::size_t maxBytes, TextCode code) {
    return std::string(text.substr(0, StrCutLength(text, maxBytes, code)));
}

std::size_t StrCopyField(char* field, std::size_t size, std::string_view text, TextCode code) {
    if (field == nullptr || size == 0) return 0;
    const std::size_t n = StrCutLength(text, size - 1, code);
    if (n > 0) std::memmove(field, text.data(), n);  // the text may lie in the field itself
    std::memset(field + n, 0, size - n);
    return n;
}

std::size_t StrCopyField(char* field, std::size_t size, const char* text, TextCode code) {
    return StrCopyField(field, size, text != nullptr ? std::string_view(text) : std::string_view(), code);
}

std::string StrBaseName(std::string_view path) {
    std::size_t s = LastSep(path);
    if (s != std::string_view::npos) return std::string(path.substr(s + 1));
    return std::string(path.substr(DriveLen(path)));
}

std::string StrDirName(std::string_view path) {
    std::size_t s = LastSep(path);
    if (s == std::string_view::npos) return std::string(path.substr(0, DriveLen(path)));
    std::size_t d = DriveLen(path);
    if (s == d) return std::string(path.substr(0, s + 1));  // the root ("/" or "C:/")
    return std::string(path.substr(0, s));
}

std::string StrExtension(std::string_view path) {
    std::string base = StrBaseName(path);
    if (base == "." || base == "..") return {};
    std::size_t dot = base.rfind('.');
    return dot == std::string::npos ? std::string() : base.substr(dot + 1);
}

std::string StrStem(std::string_view path) {
    std::string base = StrBaseName(path);
    if (base == "." || base == "..") return base;
    std::size_t dot = base.rfind('.');
    return dot == std::string::npos ? base : base.substr(0, dot);
}

void StrPathNormalize(std::string& path) {
    std::size_t d = DriveLen(path);
    std::string drive = path.substr(0, d);
    std::string_view p(path);
    p.remove_prefix(d);
    TextCode code = CodeResolve(TextCode::Auto, p);
    bool absolute = !p.empty() && IsSep(p[0]);
    char sepChar = absolute ? p[0] : '/';
    bool trailing = false;
    std::vector<std::string> segs;
    std::string cur;
    auto flush = [&] {
        if (cur.empty() || cur == ".") {
        } else if (cur == "..") {
            if (!segs.empty() && segs.back() != "..")
                segs.pop_back();
            else if (!absolute)
                segs.push_back(cur);
        } else {
            segs.push_back(cur);
        }
        cur.clear();
    };
    for (std::size_t i = 0; i < p.size();) {
        std::size_t n = CodeCharLen(p, i, code);
        if (n == 1 && IsSep(p[i])) {
            flush();
            trailing = true;
        } else {
            cur.append(p.substr(i, n));
            trailing = false;
        }
        i += n;
    }
    bool endsDot = cur == "." || cur == "..";
    flush();
    std::string out = drive;
    if (absolute) out += sepChar;
    for (std::size_t k = 0; k < segs.size(); ++k) {
        if (k) out += sepChar;
        out += segs[k];
    }
    if (trailing && !endsDot && !segs.empty()) out += sepChar;
    path = std::move(out);
}

void StrSlashes(std::string& path, TextCode code) {
    code = CodeResolve(code, path);
    for (std::size_t i = 0; i < path.size();) {
        std::size_t n = CodeCharLen(path, i, code);
        if (n == 1 && path[i] == '\\') path[i] = '/';
        i += n;
    }
}

bool StrIsAbsolute(std::string_view path) {
    return (!path.empty() && IsSep(path[0])) || (path.size() >= 2 && path[1] == ':');
}

std::string StrJoinPath(std::string_view directory, std::string_view path) {
    if (path.empty()) return std::string(directory);
    if (StrIsAbsolute(path) || directory.empty()) return std::string(path);
    std::string out(directory);
    if (!IsSep(out.back())) out += '/';
    out += path;
    return out;
}

bool StrIsNumberText(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
    if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
    bool hex = false;
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = true;
        text.remove_prefix(2);
    } else if (!text.empty() && (text[0] == 'x' || text[0] == 'X')) {
        hex = true;
        text.remove_prefix(1);
    }
    if (text.empty()) return false;
    for (char c : text) {
        const bool digit = c >= '0' && c <= '9';
        const bool letter = (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!digit && !(hex && letter)) return false;
    }
    return true;
}

bool StrEqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return true;
}

std::string StrFormat(const char* format, ...) {
    char buf[4096];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, std::size_t(std::min<int>(n, int(sizeof buf) - 1)));
}

std::size_t StrEditDistance(std::string_view a, std::string_view b) {
    std::vector<std::size_t> row(b.size() + 1);
    for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        std::size_t diag = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= b.size(); ++j) {
            const std::size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

std::string StrPrintf(const char* format, ...) {
    char buf[STR_PRINTF_MAX];
    va_list ap;
    va_start(ap, format);
    const int n = std::vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return {};
    return std::string(buf, std::min<std::size_t>(std::size_t(n), sizeof buf - 1));
}

bool StrHexBytes(std::string_view text, std::vector<std::uint8_t>& out, std::string* why) {
    int hi = -1;
    std::size_t digits = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        const char c = text[at];
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
        const int v = (c >= '0' && c <= '9')   ? c - '0'
                      : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                      : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                               : -1;
        if (v < 0) {
            if (why) {
                const unsigned char u = static_cast<unsigned char>(c);
                *why =
                    u >= 0x21 && u < 0x7F
                        ? StrPrintf("'%c' at character %zu is not a hexadecimal digit (0-9, a-f)", c, at + 1)
                        : StrPrintf("the byte 0x%02x at character %zu is not a hexadecimal digit (0-9, a-f)",
                                    unsigned(u), at + 1);
            }
            return false;
        }
        ++digits;
        if (hi < 0) {
            hi = v;
        } else {
            out.push_back(std::uint8_t(hi << 4 | v));
            hi = -1;
        }
    }
    if (hi >= 0 && why)
        *why =
            "an odd number of hexadecimal digits (" + std::to_string(digits) + "): every byte is two digits";
    return hi < 0;
}
