// Character code helpers: Shift-JIS double-byte rule, UTF-8 validation, CP932 <-> UTF-8 via iconv,
// UTF-8 -> JIS-8 by table (the few characters JIS X 0201 has).
#include "ZQWCode.h"

#include <iconv.h>

#include <cctype>
#include <cerrno>

namespace {
// Length of a valid UTF-8 sequence at pos, or 0 when the bytes there are not one.
std::size_t Utf8SeqLen(std::string_view s, std::size_t pos) {
    auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    unsigned char c = b(pos);
    std::size_t n = s.size() - pos;
    if (c < 0x80) return 1;
    auto cont = [&](std::size_t i) { return pos + i < s.size() && (b(pos + i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3 || !cont(1) || !cont(2)) return 0;
        unsigned char c1 = b(pos + 1);
        if (c == 0xE0 && c1 < 0xA0) return 0;   // overlong
        if (c == 0xED && c1 >= 0xA0) return 0;  // surrogate
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        unsigned char c1 = b(pos + 1);
        if (c == 0xF0 && c1 < 0x90) return 0;
        if (c == 0xF4 && c1 >= 0x90) return 0;
        return 4;
    }
    return 0;
}

// Converts text; a byte that does not convert becomes '?' or, with `escape`, a backslash and three
// octal digits.
std::string Convert(const char* to, const char* from, std::string_view text, bool escape = false) {
    std::string out;
    iconv_t cd = iconv_open(to, from);
    if (cd == reinterpret_cast<iconv_t>(-1)) {
        for (char c : text) out += (static_cast<unsigned char>(c) < 0x80) ? c : '?';
        return out;
    }
    std::string in(text);
    char* ip = in.data();
    size_t il = in.size();
    char buf[1024];
    while (il > 0) {
        char* op = buf;
        size_t ol = sizeof buf;
        size_t r = iconv(cd, &ip, &il, &op, &ol);
        out.append(buf, static_cast<size_t>(op - buf));
        if (r == static_cast<size_t>(-1)) {
            if (errno == E2BIG) continue;
            // EILSEQ or EINVAL (incomplete at the end): skip one byte, show it as '?' or its escape.
            if (escape) {
                const unsigned char c = static_cast<unsigned char>(*ip);
                out += '\\';
                out += static_cast<char>('0' + (c >> 6));
                out += static_cast<char>('0' + ((c >> 3) & 7));
                out += static_cast<char>('0' + (c & 7));
            } else {
                out += '?';
            }
            ++ip;
            --il;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
        }
    }
    iconv_close(cd);
    return out;
}
}  // namespace

bool CodeIsUtf8(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        std::size_t n = Utf8SeqLen(text, i);
        if (n == 0) return false;
        i += n;
    }
    return true;
}

TextCode CodeResolve(TextCode code, std::string_view text) {
    if (code != TextCode::Auto) return code;
    return CodeIsUtf8(text) ? TextCode::Utf8 : TextCode::Sjis;
}

std::size_t CodeCharLen(std::string_view text, std::size_t pos, TextCode code) {
    if (pos >= text.size()) return 1;
    unsigned char c = static_cast<unsigned char>(text[pos]);
    if (c < 0x80) return 1;
    if (code == TextCode::Utf8) {
        std::size_t n = Utf8SeqLen(text, pos);
        return n ? n : 1;
    }
    if (CodeIsLead(c) && pos + 1 < text.size() && static_cast<unsigned char>(text[pos + 1]) >= 0x40) return 2;
    return 1;
}

std::string CodeToDisplay(std::string_view text) {
    if (CodeIsUtf8(text)) return std::string(text);
    return Convert("UTF-8", "CP932", text);
}

std::string CodeToTerminal(std::string_view text, std::string_view codeset) {
    const std::string utf8 = CodeIsUtf8(text) ? std::string(text) : Convert("UTF-8", "CP932", text, true);
    std::string cs(codeset);
    for (char& c : cs) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // A terminal of the C locale (ANSI_X3.4-1968) is taken as UTF-8, as the texts of this program are.
    if (cs.empty() || cs == "UTF-8" || cs == "UTF8" || cs == "ANSI_X3.4-1968" || cs == "ASCII" ||
        cs == "US-ASCII")
        return utf8;
    return Convert(cs.c_str(), "UTF-8", utf8);
}

std::string CodeUtf8ToSjis(std::string_view text) {
    return Convert("CP932", "UTF-8", text);
}

std::size_t CodeUtf8ToJis8(std::string_view text, std::string& out) {
    out.clear();
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = Utf8SeqLen(text, i);
        if (n == 0) return i;
        auto b = [&](std::size_t k) {
            return static_cast<unsigned>(static_cast<unsigned char>(text[i + k]));
        };
        // The code point: the payload bits of the lead byte, then 6 bits per continuation byte.
        constexpr unsigned kLeadPayload[5] = {0, 0x7F, 0x1F, 0x0F, 0x07};  // by sequence length
        constexpr unsigned kContinuationBits = 6, kContinuationPayload = 0x3F;
        unsigned cp = b(0) & kLeadPayload[n];
        for (std::size_t k = 1; k < n; ++k) cp = cp << kContinuationBits | (b(k) & kContinuationPayload);
        constexpr unsigned kKanaFirst = 0xFF61, kKanaLast = 0xFF9F, kKanaByte = 0xA1;
        constexpr unsigned kAsciiEnd = 0x80, kYenSign = 0x00A5, kOverline = 0x203E;
        if (cp < kAsciiEnd)
            out.push_back(static_cast<char>(cp));
        else if (cp >= kKanaFirst && cp <= kKanaLast)
            out.push_back(static_cast<char>(kKanaByte + (cp - kKanaFirst)));
        else if (cp == kYenSign)
            out.push_back('\\');
        else if (cp == kOverline)
            out.push_back('~');
        else
            return i;
        i += n;
    }
    return std::string_view::npos;
}
