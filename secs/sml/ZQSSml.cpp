// ZQSSml: SML message text (see ZQSSml.h for the dialects, the data model and the limits).
//
// Reading is in two steps: a tokenizer that drops comments and yields "<", ">", ".", bracket texts,
// quoted texts and words with their line numbers, and a parser over the tokens. Writing goes through
// the codec (MssgPut, MssgGet) for bodies and through plain text for the SML and definition forms.
#include "ZQSSml.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "ZQSMssg.h"
#include "ZQWResult.h"

namespace {

// ---- tokens ------------------------------------------------------------------------------------

enum class Tok { Open, Close, Dot, Bracket, Quoted, Word, End };

// A token carries its kind, its text (for brackets and quotes the inner text without the
// delimiters) and the line on which it began, which every problem report uses.
struct Token {
    Tok kind = Tok::End;
    std::string text;
    int line = 0;
};

// Characters that end a word. ']' and '.' are not among them, so "1.5" stays one word and a dot
// glued to a value stays in that word.
bool IsSpecial(char c) {
    return c == '<' || c == '>' || c == '[' || c == '"' || c == '\'' ||
           std::isspace(static_cast<unsigned char>(c));
}

// Walks the text once and counts newlines so that each token carries the line it starts on.
// Newlines inside block comments, brackets and quotes also advance the count. The list always ends
// with one End token, which Peek relies on as its end mark.
std::vector<Token> Tokenize(std::string_view s) {
    std::vector<Token> out;
    int line = 1;
    std::size_t i = 0;
    while (i < s.size()) {
        const char c = s[i];
        if (c == '\n') {
            ++line;
            ++i;
        } else if (std::isspace(static_cast<unsigned char>(c))) {
            ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '/') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (c == '/' && i + 1 < s.size() && s[i + 1] == '*') {
            i += 2;
            while (i < s.size() && !(s[i] == '*' && i + 1 < s.size() && s[i + 1] == '/'))
                line += s[i++] == '\n';
            i = std::min(s.size(), i + 2);
        } else if (c == '<' || c == '>') {
            out.push_back({c == '<' ? Tok::Open : Tok::Close, std::string(1, c), line});
            ++i;
        } else if (c == '[') {
            // A bracket without "]" takes the rest of the text as its content.
            const std::size_t end = s.find(']', i);
            const std::size_t stop = end == std::string_view::npos ? s.size() : end;
            out.push_back({Tok::Bracket, std::string(s.substr(i + 1, stop - i - 1)), line});
            for (std::size_t k = i; k < stop; ++k) line += s[k] == '\n';
            i = std::min(s.size(), stop + 1);
        } else if (c == '"' || c == '\'') {
            Token t{Tok::Quoted, "", line};
            ++i;
            // In double quotes, a backslash before '"' or '\\' is dropped and the next character
            // is kept. Single-quoted text has no escapes. An unclosed quote runs to the end, and
            // the step past the closing quote then leaves i beyond the size, which ends the outer
            // loop.
            while (i < s.size() && s[i] != c) {
                if (s[i] == '\\' && c == '"' && i + 1 < s.size() && (s[i + 1] == '"' || s[i + 1] == '\\'))
                    ++i;
                line += s[i] == '\n';
                t.text += s[i++];
            }
            ++i;
            out.push_back(std::move(t));
        } else {
            Token t{Tok::Word, "", line};
            // The first character is never special here, since every special case is taken above,
            // so a word always holds at least one character and the loop always advances. A lone
            // '/' stays inside the word.
            while (i < s.size() && !IsSpecial(s[i]) &&
                   !(s[i] == '/' && i + 1 < s.size() && (s[i + 1] == '/' || s[i + 1] == '*')))
                t.text += s[i++];
            // A lone "." or a run of dots only (such as "...") is the message end mark. A word
            // like "x." stays a word.
            if (t.text == ".") {
                t.kind = Tok::Dot;
            } else if (t.text.size() > 1 && t.text.back() == '.' &&
                       t.text.find_first_not_of('.') == std::string::npos) {
                t.kind = Tok::Dot;
            }
            out.push_back(std::move(t));
        }
    }
    out.push_back({Tok::End, "", line});
    return out;
}

// ASCII case folding, used for format names, Boolean words and the W keyword.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// ---- formats -----------------------------------------------------------------------------------

struct FormatName {
    const char* name;
    int code;
};

// Accepted spellings of each format, matched case-insensitively by FormatCode. Several names map
// to one code.
const FormatName kFormats[] = {
    {"L", MSSG_L},       {"LIST", MSSG_L},    {"B", MSSG_B},      {"BINARY", MSSG_B}, {"BOOLEAN", MSSG_TF},
    {"BOOL", MSSG_TF},   {"TF", MSSG_TF},     {"A", MSSG_A},      {"ASCII", MSSG_A},  {"J", MSSG_J},
    {"JIS8", MSSG_J},    {"K", MSSG_K},       {"I1", MSSG_I1},    {"I2", MSSG_I2},    {"I4", MSSG_I4},
    {"I8", MSSG_I8},     {"INT1", MSSG_I1},   {"INT2", MSSG_I2},  {"INT4", MSSG_I4},  {"INT8", MSSG_I8},
    {"U1", MSSG_U1},     {"U2", MSSG_U2},     {"U4", MSSG_U4},    {"U8", MSSG_U8},    {"UINT1", MSSG_U1},
    {"UINT2", MSSG_U2},  {"UINT4", MSSG_U4},  {"UINT8", MSSG_U8}, {"F4", MSSG_F4},    {"F8", MSSG_F8},
    {"FLOAT4", MSSG_F4}, {"FLOAT8", MSSG_F8},
};

// Example: "int4" folds to "INT4" and gives MSSG_I4. Any word not in the table gives -1.
int FormatCode(const std::string& word) {
    const std::string u = Upper(word);
    for (const FormatName& f : kFormats)
        if (u == f.name) return f.code;
    return -1;
}

// The common dialect's name of a format code: the codec's SML names, but Boolean spelled out (a
// lone "T" reads as a value in other dialects).
const char* WriteName(int code) {
    if (code == MSSG_TF) return "BOOLEAN";
    const int index = MssgFormatIndex(MssgMakeForm(code));
    // A code without a format index is written as "?".
    return index < 0 ? "?" : MssgFormatName(2, index);
}

bool IsText(int code) {
    return code == MSSG_A || code == MSSG_J || code == MSSG_K;
}
bool IsReal(int code) {
    return code == MSSG_F4 || code == MSSG_F8;
}
bool IsSigned(int code) {
    return code == MSSG_I1 || code == MSSG_I2 || code == MSSG_I4 || code == MSSG_I8;
}

// An integer word: decimal (optionally signed) or hexadecimal after 0x. False when not a number.
bool ParseInteger(const std::string& w, bool& negative, std::uint64_t& magnitude) {
    // Example: "-0x1F" sets negative, switches to base 16 at i = 3, and strtoull reads "1F" as 31.
    // "0x" alone stays decimal and fails at the 'x', because a digit must follow the prefix.
    if (w.empty()) return false;
    std::size_t i = 0;
    negative = false;
    if (w[0] == '-' || w[0] == '+') {
        negative = w[0] == '-';
        i = 1;
    }
    int base = 10;
    if (w.size() > i + 2 && w[i] == '0' && (w[i + 1] == 'x' || w[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    if (i >= w.size()) return false;
    errno = 0;
    char* end = nullptr;
    magnitude = std::strtoull(w.c_str() + i, &end, base);
    // strtoull itself would accept leading blanks and a sign. Requiring a hex digit at w[i]
    // rejects forms like "--5" or "+ 5". Overflow sets errno and gives false.
    return errno == 0 && end != nullptr && *end == '\0' && std::isxdigit(static_cast<unsigned char>(w[i]));
}

// Element value of an integer format, range-checked. False when the word is no number or out of range.
bool IntegerValue(int code, const std::string& w, std::uint64_t& v) {
    // A Boolean also takes T, TRUE, F and FALSE in any case. Other words fall through to integer
    // parsing with the element size of the Boolean format.
    if (code == MSSG_TF) {
        const std::string u = Upper(w);
        if (u == "T" || u == "TRUE") {
            v = 1;
            return true;
        }
        if (u == "F" || u == "FALSE") {
            v = 0;
            return true;
        }
    }
    bool negative = false;
    std::uint64_t m = 0;
    if (!ParseInteger(w, negative, m)) return false;
    const int size = MssgElementSize(MssgMakeForm(code));
    if (IsSigned(code)) {
        // Signed range check against 2^(bits−1). For I1, limit = 128: "-128" is taken (m equals
        // the limit) and stored as the 64-bit two's complement 0xFFFFFFFFFFFFFF80, while "128" is
        // rejected.
        const std::uint64_t limit = std::uint64_t(1) << (8 * size - 1);
        if (negative ? m > limit : m >= limit) return false;
        v = negative ? ~m + 1 : m;
        return true;
    }
    // Unsigned: "-0" is taken as 0. For U2, 65536 >> 16 = 1, so it is rejected. Size 8 skips the
    // shift, since shifting a 64-bit value by 64 is undefined.
    if (negative && m != 0) return false;
    if (size < 8 && m >> (8 * size) != 0) return false;
    v = m;
    return true;
}

// Halfway between the largest float and the next power of two: from here on a value rounds to infinity.
constexpr double kF4RoundsAway = 3.4028235677973366e38;

// strtod must consume the whole word. Overflow, inf and nan are rejected for both real formats.
bool RealValue(int code, const std::string& w, double& v) {
    if (w.empty()) return false;
    errno = 0;
    char* end = nullptr;
    v = std::strtod(w.c_str(), &end);
    if (errno != 0 || end == nullptr || *end != '\0' || !std::isfinite(v)) return false;
    if (code == MSSG_F8) return true;
    // F4: what rounds to the largest float is taken as it (its 9-digit text reads back above it).
    if (std::fabs(v) >= kF4RoundsAway) return false;
    // Example: 3.40282355e38 lies above the float maximum but below the halfway bound, so it is
    // clamped to the maximum with its sign kept.
    if (std::fabs(v) > std::numeric_limits<float>::max())
        v = std::copysign(double(std::numeric_limits<float>::max()), v);
    return true;
}

// Tells item names from values: the first character is a letter, '_' or '@', the rest letters,
// digits, '_' or '-'. So "Temp-1" is a name and "1abc" is not.
bool IsIdentifier(const std::string& w) {
    // '@' begins the names of our special items (@TIME, @FILE...), which an export writes.
    if (w.empty() || !(std::isalpha(static_cast<unsigned char>(w[0])) || w[0] == '_' || w[0] == '@'))
        return false;
    for (std::size_t i = 1; i < w.size(); ++i)
        if (!(std::isalnum(static_cast<unsigned char>(w[i])) || w[i] == '_' || w[i] == '-')) return false;
    return true;
}

// ---- parser ------------------------------------------------------------------------------------

struct Parser {
    // Tokens are read by index through Peek. Problems go into the caller's vector. items counts
    // across the whole text, because a Parser is made once per SmlRead and the count is never
    // reset, so SML_MAX_ITEMS bounds the whole read.
    std::vector<Token> t;
    std::size_t at = 0;
    std::vector<SmlProblem>& problems;
    int items = 0;

    // Positions past the end clamp to the last token, the End token, so any lookahead stays in
    // range.
    const Token& Peek(std::size_t k = 0) const { return t[std::min(at + k, t.size() - 1)]; }
    void Problem(int line, std::string text) { problems.push_back({line, std::move(text)}); }

    // Skips to after the ">" that closes the item whose "<" was just taken.
    void SkipItem() {
        // Counts nested "<" and ">" so that a rejected item is dropped with all its children. It
        // stops at End when the brackets do not balance.
        int depth = 1;
        while (Peek().kind != Tok::End && depth > 0) {
            if (Peek().kind == Tok::Open) ++depth;
            if (Peek().kind == Tok::Close) --depth;
            ++at;
        }
    }

    // One item after its "<". False when it was skipped (a problem was reported).
    bool Item(SmlItem& item, int depth) {
        const int line = Peek().line;
        item.line = line;
        // Through short-circuiting, an item refused for depth is not added to the item count.
        if (depth >= SML_MAX_DEPTH || ++items > SML_MAX_ITEMS) {
            Problem(line, depth >= SML_MAX_DEPTH ? "lists nested deeper than " + std::to_string(SML_MAX_DEPTH)
                                                 : "more than " + std::to_string(SML_MAX_ITEMS) + " items");
            SkipItem();
            return false;
        }
        if (Peek().kind != Tok::Word) {
            Problem(line, "an item without a type");
            SkipItem();
            return false;
        }
        std::string type = Peek().text;
        ++at;
        // "K2": a 0o22 item with its character-set code.
        if (type.size() > 1 && (type[0] == 'K' || type[0] == 'k') &&
            std::isdigit(static_cast<unsigned char>(type[1]))) {
            item.charset = std::atoi(type.c_str() + 1);
            type = "K";
        }
        item.code = FormatCode(type);
        if (item.code < 0) {
            Problem(line, "unknown item type \"" + type + "\": item left out");
            SkipItem();
            return false;
        }
        long declared = -1;
        // "[3]" declares 3 elements. A range such as "[0..5]" declares no count (-1).
        if (Peek().kind == Tok::Bracket) {
            const std::string b = Peek().text;
            ++at;
            const std::size_t dots = b.find("..");
            declared = dots == std::string::npos ? std::atol(b.c_str()) : -1;
        }
        if (item.code == MSSG_L) return List(item, depth, declared);
        return Data(item, declared);
    }

    bool List(SmlItem& item, int depth, long declared) {
        const int line = item.line;
        // Without a bracket, a bare number right after L (as in "<L 2 ...>") is taken as the
        // declared count. An identifier after it is the list's name.
        if (declared < 0 && Peek().kind == Tok::Word &&
            std::isdigit(static_cast<unsigned char>(Peek().text[0]))) {
            declared = std::atol(Peek().text.c_str());
            ++at;
        }
        if (Peek().kind == Tok::Word && IsIdentifier(Peek().text)) {
            item.name = Peek().text;
            ++at;
        }
        for (;;) {
            const Token& k = Peek();
            if (k.kind == Tok::Close) {
                ++at;
                break;
            }
            if (k.kind == Tok::End) {
                Problem(line, "list not closed with \">\"");
                break;
            }
            if (k.kind != Tok::Open) {
                Problem(k.line, "\"" + k.text + "\" inside a list left out");
                ++at;
                continue;
            }
            ++at;
            SmlItem child;
            // A child that Item refused has already been reported and is left out. The list goes
            // on with the next token.
            if (Item(child, depth + 1)) item.items.push_back(std::move(child));
        }
        // On a count mismatch the list keeps the children actually read. An unclosed list is still
        // returned as read.
        if (declared >= 0 && static_cast<std::size_t>(declared) != item.items.size())
            Problem(line, "list of " + std::to_string(declared) + " elements holds " +
                              std::to_string(item.items.size()) + ": taken as " +
                              std::to_string(item.items.size()));
        return true;
    }

    // first marks the first value token, the only place a name is accepted. A text item joins
    // quoted pieces and bare numbers 0-255 as single bytes, so <A "AB" 0x0D 0x0A> gives "AB\r\n".
    bool Data(SmlItem& item, long declared) {
        const int line = item.line;
        bool first = true;
        for (;;) {
            const Token& k = Peek();
            if (k.kind == Tok::Close || k.kind == Tok::End) {
                if (k.kind == Tok::End) Problem(line, "item not closed with \">\"");
                // Only a ">" is consumed. End stays in place so that the enclosing loops also
                // stop.
                at += k.kind == Tok::Close;
                break;
            }
            if (k.kind == Tok::Open) {
                Problem(k.line,
                        "an item inside a " + std::string(WriteName(item.code)) + " item: taken as its end");
                // The "<" is left unread, so the enclosing list reads it as the next sibling item.
                break;
            }
            ++at;
            if (IsText(item.code)) {
                std::uint64_t v = 0;
                if (k.kind == Tok::Quoted) {
                    item.text += k.text;
                } else if (k.kind == Tok::Word && IntegerValue(MSSG_U1, k.text, v)) {
                    item.text += static_cast<char>(v);
                } else if (first && k.kind == Tok::Word && IsIdentifier(k.text)) {
                    item.name = k.text;
                } else {
                    Problem(k.line, "\"" + k.text + "\" in a text item left out");
                }
            } else if (k.kind != Tok::Word && k.kind != Tok::Quoted) {
                Problem(k.line, "\"" + k.text + "\" in a " + WriteName(item.code) + " item left out");
            } else {
                // A quoted number list ("1 2 3") is read as its words.
                std::vector<std::string> words;
                // Quoted numbers are split at blanks and commas, so "1, 2 3" gives the values 1, 2
                // and 3. A name is taken only from an unquoted first word when none is set yet.
                if (k.kind == Tok::Quoted) {
                    std::string w;
                    for (char c : k.text + " ") {
                        if (c == ' ' || c == ',') {
                            if (!w.empty()) words.push_back(w);
                            w.clear();
                        } else {
                            w += c;
                        }
                    }
                } else {
                    words.push_back(k.text);
                }
                for (const std::string& w : words) {
                    std::uint64_t v = 0;
                    double r = 0;
                    if (IsReal(item.code) ? RealValue(item.code, w, r) : IntegerValue(item.code, w, v)) {
                        if (IsReal(item.code))
                            item.reals.push_back(r);
                        else
                            item.ints.push_back(v);
                    } else if (first && k.kind == Tok::Word && IsIdentifier(w) && item.name.empty()) {
                        item.name = w;
                    } else {
                        Problem(k.line,
                                "value \"" + w + "\" is not a " + WriteName(item.code) + " value: left out");
                    }
                }
            }
            first = false;
        }
        const std::size_t n = IsText(item.code)   ? item.text.size()
                              : IsReal(item.code) ? item.reals.size()
                                                  : item.ints.size();
        // An empty text item is not reported against its count, so <A[5]> with no text gives no
        // problem.
        if (declared >= 0 && static_cast<std::size_t>(declared) != n && !(IsText(item.code) && n == 0))
            Problem(line, std::string(WriteName(item.code)) + " item of " + std::to_string(declared) +
                              " elements holds " + std::to_string(n) + ": taken as " + std::to_string(n));
        return true;
    }

    // "S<s>F<f>" with an optional glued "W": true with the parts.
    static bool Header(const std::string& w, int& stream, int& function, bool& wbit) {
        // The pattern takes one s or S, up to 4 digits, one f or F and up to 4 digits; %n records
        // the characters used. "S1F13W" gives s = 1, f = 13, n = 5, then the W makes n = 6, which
        // equals the size. When n equals the size, w[n] reads the string's terminating NUL.
        int s = 0, f = 0, n = 0;
        if (std::sscanf(w.c_str(), "%*1[sS]%4d%*1[fF]%4d%n", &s, &f, &n) != 2) return false;
        wbit = false;
        if (w[static_cast<std::size_t>(n)] == 'W' || w[static_cast<std::size_t>(n)] == 'w') {
            wbit = true;
            ++n;
        }
        if (static_cast<std::size_t>(n) != w.size()) return false;
        stream = s;
        function = f;
        return true;
    }

    // Quoted tokens are accepted as headers too.
    static bool LooksLikeHeader(const Token& k) {
        if (k.kind != Tok::Word && k.kind != Tok::Quoted) return false;
        int s, f;
        bool w;
        return Header(k.text, s, f, w);
    }

    void Messages(std::vector<SmlMessage>& out) {
        std::string pendingName;
        int pendingLine = 0;
        while (Peek().kind != Tok::End) {
            const Token& k = Peek();
            // A name before the header: "Name:" or "Name :" followed by the header.
            if (k.kind == Tok::Word && !LooksLikeHeader(k) && k.text.size() > 1 && k.text.back() == ':') {
                pendingName = k.text.substr(0, k.text.size() - 1);
                pendingLine = k.line;
                ++at;
                continue;
            }
            if (k.kind == Tok::Word && Peek(1).kind == Tok::Word && Peek(1).text == ":" &&
                LooksLikeHeader(Peek(2))) {
                pendingName = k.text;
                pendingLine = k.line;
                at += 2;
                continue;
            }
            if (!LooksLikeHeader(k)) {
                if (k.kind == Tok::Open) {
                    Problem(k.line, "an item outside a message left out");
                    ++at;
                    SkipItem();
                } else {
                    Problem(k.line, "\"" + k.text + "\" outside a message left out");
                    ++at;
                }
                continue;
            }
            SmlMessage m;
            Header(k.text, m.stream, m.function, m.wbit);
            m.line = k.line;
            m.name = pendingName;
            if (!pendingName.empty() && pendingLine != k.line && pendingLine + 1 != k.line) m.name.clear();
            pendingName.clear();
            ++at;
            // The range is checked here, but a bad message is still parsed through its body and
            // end dot so that the cursor passes it before it is dropped.
            const bool good = m.stream >= 1 && m.stream <= 127 && m.function >= 0 && m.function <= 255;
            // "W" (or "[W]") after the header.
            while ((Peek().kind == Tok::Word || Peek().kind == Tok::Bracket) && Upper(Peek().text) == "W") {
                m.wbit = true;
                ++at;
            }
            if (Peek().kind == Tok::Open) {
                ++at;
                // hasBody stays false when the top item was refused.
                m.hasBody = Item(m.body, 0);
            }
            // Stray ">" tokens after the body are reported and skipped, so they are not seen as
            // text outside a message.
            while (Peek().kind == Tok::Close) {
                Problem(Peek().line, "\">\" without an open item left out");
                ++at;
            }
            if (Peek().kind == Tok::Dot) ++at;
            if (!good) {
                Problem(m.line, "header \"" + k.text +
                                    "\": stream 1-127 and function 0-255 expected; message left out");
                continue;
            }
            out.push_back(std::move(m));
        }
    }
};

// ---- writing -----------------------------------------------------------------------------------

void Hex2(std::string& out, unsigned v) {
    // Only the low byte is written, always as two upper-case hex digits.
    char b[8];
    std::snprintf(b, sizeof b, "0x%02X", v & 0xFF);
    out += b;
}

// Text as quoted pieces, with bytes outside the printable ASCII range (and the quote and the
// backslash, which some dialects read as an escape) as 0xNN.
void WriteText(const std::string& text, std::string& out) {
    // Examples: "AB\r" is written as ` "AB" 0x0D`, and "\"x" as ` 0x22 "x"`. An empty text writes
    // `""` so that the item still shows a value.
    if (text.empty()) {
        out += " \"\"";
        return;
    }
    bool open = false;
    for (unsigned char c : text) {
        const bool plain = c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
        if (plain && !open) {
            out += " \"";
            open = true;
        } else if (!plain && open) {
            out += '"';
            open = false;
        }
        if (plain) {
            out += static_cast<char>(c);
        } else {
            out += ' ';
            Hex2(out, c);
        }
    }
    if (open) out += '"';
}

// F4 is written with 9 significant digits and F8 with 17, enough for a float or double to read
// back to the same value. Signed values reinterpret the stored 64-bit pattern, so
// 0xFFFFFFFFFFFFFFFF prints as -1. Binary values are printed as 0xNN.
std::string Element(const SmlItem& item, std::size_t i) {
    char b[40];
    if (IsReal(item.code)) {
        std::snprintf(b, sizeof b, item.code == MSSG_F4 ? "%.9g" : "%.17g", item.reals[i]);
        return b;
    }
    const std::uint64_t v = item.ints[i];
    if (item.code == MSSG_TF) return v ? "TRUE" : "FALSE";
    if (item.code == MSSG_B) {
        std::snprintf(b, sizeof b, "0x%02X", static_cast<unsigned>(v & 0xFF));
        return b;
    }
    if (IsSigned(item.code)) {
        std::snprintf(b, sizeof b, "%" PRId64, static_cast<std::int64_t>(v));
        return b;
    }
    std::snprintf(b, sizeof b, "%" PRIu64, v);
    return b;
}

// The element count: children for a list, bytes for text, otherwise the number of values.
std::size_t Count(const SmlItem& item) {
    if (item.code == MSSG_L) return item.items.size();
    if (IsText(item.code)) return item.text.size();
    return IsReal(item.code) ? item.reals.size() : item.ints.size();
}

// A name of our definitions: upper case, letters, digits and '_' only (a leading '@' kept), at most
// SML_NAME_MAX.
std::string DefinitionName(const std::string& raw) {
    // Example: "@time-of day" becomes "@TIME_OF_DAY". An '@' after the first character turns into
    // '_'.
    std::string n;
    for (char c : raw) {
        const unsigned char u = static_cast<unsigned char>(c);
        n += std::isalnum(u) ? static_cast<char>(std::toupper(u)) : c == '@' && n.empty() ? '@' : '_';
    }
    return n.substr(0, SML_NAME_MAX);
}

// Writes one item in the definition form. List children get positions joined by '_', with the top
// item at the empty position.
void DefinitionItem(const SmlItem& item, const std::string& position, int indent, int line, std::string& out,
                    std::vector<SmlProblem>& problems) {
    out.append(static_cast<std::size_t>(indent), ' ');
    const std::size_t n = Count(item);
    if (item.code == MSSG_L) {
        out += "<L[" + std::to_string(n) + "]";
        if (n == 0) {
            out += ">\n";
            return;
        }
        out += "\n";
        for (std::size_t i = 0; i < n; ++i)
            DefinitionItem(item.items[i], position + (position.empty() ? "" : "_") + std::to_string(i + 1),
                           indent + 2, line, out, problems);
        out.append(static_cast<std::size_t>(indent), ' ');
        out += ">\n";
        return;
    }
    // An unnamed item is named by its position. The third child of the top list's second child
    // becomes "ITEM2_3", and a non-list top item becomes "ITEM".
    std::string name = item.name.empty() ? "ITEM" + position : DefinitionName(item.name);
    if (name.size() > SML_NAME_MAX) {
        problems.push_back({item.line ? item.line : line,
                            "item name " + name + " cut to " + std::to_string(SML_NAME_MAX) + " characters"});
        name.resize(SML_NAME_MAX);
    }
    out += "<";
    // The definition form writes Booleans as T, with values T and F.
    out += item.code == MSSG_TF ? "T" : WriteName(item.code);
    if (item.code == MSSG_K && item.charset) out += std::to_string(item.charset);
    out += "[" + std::to_string(n) + "]" + name + " ";
    if (IsText(item.code)) {
        std::string v;
        bool bad = false;
        // Bytes below 0x20 and DEL become blanks, reported once per item. A '"' gets a backslash,
        // matching the escape the tokenizer reads. Bytes from 0x80 on are written unchanged.
        for (char c : item.text) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                bad = true;
                c = ' ';
            }
            if (c == '"') v += '\\';
            v += c;
        }
        if (bad)
            problems.push_back({item.line ? item.line : line,
                                "item " + name + ": control characters in its text written as blanks"});
        out += "\"" + v + "\">\n";
        return;
    }
    std::string v;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) v += ",";
        std::string e = Element(item, i);
        if (item.code == MSSG_TF) e = item.ints[i] ? "T" : "F";
        v += e;
    }
    // A single value is written bare. Several values are joined by commas and quoted, so U1 values
    // 1 and 2 give "1,2".
    out += (n == 1 ? v : "\"" + v + "\"") + ">\n";
}

}  // namespace

// Appends to messages and problems without clearing them, and returns only the number of messages
// this text added.
int SmlRead(std::string_view text, std::vector<SmlMessage>& messages, std::vector<SmlProblem>& problems) {
    Parser p{Tokenize(text), 0, problems, 0};
    const std::size_t before = messages.size();
    p.Messages(messages);
    return static_cast<int>(messages.size() - before);
}

// Each nesting level indents by two spaces. Names are written only with SML_W_NAMES. An empty list
// closes on its own line, as in "<L [0]>".
void SmlWriteItem(const SmlItem& item, int options, int indent, std::string& out) {
    out.append(static_cast<std::size_t>(indent), ' ');
    out += "<";
    out += WriteName(item.code);
    if (item.code == MSSG_K && item.charset) out += std::to_string(item.charset);
    const std::size_t n = Count(item);
    out += " [" + std::to_string(n) + "]";
    if ((options & SML_W_NAMES) && !item.name.empty()) out += " " + item.name;
    if (item.code == MSSG_L) {
        if (n == 0) {
            out += ">\n";
            return;
        }
        out += "\n";
        for (const SmlItem& c : item.items) SmlWriteItem(c, options, indent + 2, out);
        out.append(static_cast<std::size_t>(indent), ' ');
        out += ">\n";
        return;
    }
    if (IsText(item.code)) {
        WriteText(item.text, out);
    } else {
        for (std::size_t i = 0; i < n; ++i) out += " " + Element(item, i);
    }
    out += ">\n";
}

// Writes "Name: S1F13 W" style headers, then the body, and ends with a "." line unless SML_W_NOEND
// is set.
std::string SmlWrite(const SmlMessage& m, int options) {
    std::string out;
    if (!m.name.empty()) out += m.name + ": ";
    out += "S" + std::to_string(m.stream) + "F" + std::to_string(m.function);
    if (m.wbit) out += " W";
    out += "\n";
    if (m.hasBody) SmlWriteItem(m.body, options, 0, out);
    if (!(options & SML_W_NOEND)) out += ".\n";
    return out;
}

namespace {

// The character set goes into the form only for K. A list puts its count first, then each child.
// The first failing child's code is kept and stops the rest.
int PutItem(MssgObject& mo, const SmlItem& item) {
    const std::uint32_t form = MssgMakeForm(item.code, item.code == MSSG_K ? item.charset : 0);
    if (MssgFormatIndex(form) < 0) return E_INVAL;
    const int n = static_cast<int>(Count(item));
    if (item.code == MSSG_L) {
        int rc = MssgPut(&mo, 0, form, n, nullptr);
        for (const SmlItem& c : item.items)
            if (rc >= 0) rc = PutItem(mo, c);
        return rc;
    }
    if (IsText(item.code)) {
        // The codec takes NUL-terminated text; a text with NUL bytes goes in as Binary-like bytes.
        if (item.text.find('\0') == std::string::npos) return MssgPut(&mo, 0, form, n, item.text.c_str());
        return MssgPutBounded(&mo, 0, form, item.text.data(), n, n, n);
    }
    const int size = MssgElementSize(form);
    // The one extra byte keeps the buffer non-empty, so data() points at storage even for an item
    // with no elements.
    std::vector<std::uint8_t> data(static_cast<std::size_t>(n) * static_cast<std::size_t>(size) + 1);
    for (int i = 0; i < n; ++i) {
        std::uint8_t* at = data.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(size);
        if (IsReal(item.code))
            MssgStoreReal(static_cast<std::uint32_t>(item.code), item.reals[static_cast<std::size_t>(i)], at);
        else
            MssgStoreInteger(static_cast<std::int64_t>(item.ints[static_cast<std::size_t>(i)]), size, at);
    }
    return MssgPut(&mo, 0, form, n, data.data());
}

// Reads one item (and its elements) from the parser.
int GetItem(MssgObject& mo, std::vector<std::uint8_t>& buf, SmlItem& item, int depth) {
    // The caller sizes buf to the body length plus one. Depth beyond SML_MAX_DEPTH is refused with
    // E_PROTO.
    if (depth > SML_MAX_DEPTH) return E_PROTO;
    std::uint32_t form = 0;
    int esize = 0, count = 0;
    const int rc = MssgGet(&mo, 0, &form, &esize, &count, buf.data(), static_cast<int>(buf.size()));
    if (rc < 0) return rc;
    item.code = MssgFormCode(form);
    item.charset = MssgFormCharset(form);
    if (item.code == MSSG_L) {
        item.items.resize(static_cast<std::size_t>(count));
        for (SmlItem& c : item.items) {
            const int r = GetItem(mo, buf, c, depth + 1);
            // E_NODATA on a child means the list announced more items than the body holds, which
            // is reported as E_2BIG.
            if (r < 0) return r == E_NODATA ? E_2BIG : r;
        }
        return 0;
    }
    if (MssgIsText(form)) {
        item.text.assign(reinterpret_cast<const char*>(buf.data()), static_cast<std::size_t>(count));
        return 0;
    }
    for (int i = 0; i < count; ++i) {
        // Elements are read at esize steps through memcpy, which works whatever the alignment of
        // p. Signed formats are sign-extended to 64 bits, so an I1 byte 0xFF gives -1 while a U1
        // 0xFF gives 255.
        const std::uint8_t* p = buf.data() + static_cast<std::size_t>(i) * static_cast<std::size_t>(esize);
        if (item.code == MSSG_F4) {
            float f;
            std::memcpy(&f, p, sizeof f);
            item.reals.push_back(f);
        } else if (item.code == MSSG_F8) {
            double d;
            std::memcpy(&d, p, sizeof d);
            item.reals.push_back(d);
        } else {
            std::uint64_t v = 0;
            switch (esize) {
                case 1:
                    v = IsSigned(item.code) ? std::uint64_t(std::int64_t(std::int8_t(p[0]))) : p[0];
                    break;
                case 2: {
                    std::uint16_t x;
                    std::memcpy(&x, p, 2);
                    v = IsSigned(item.code) ? std::uint64_t(std::int64_t(std::int16_t(x))) : x;
                    break;
                }
                case 4: {
                    std::uint32_t x;
                    std::memcpy(&x, p, 4);
                    v = IsSigned(item.code) ? std::uint64_t(std::int64_t(std::int32_t(x))) : x;
                    break;
                }
                default:
                    std::memcpy(&v, p, 8);
                    break;
            }
            item.ints.push_back(v);
        }
    }
    return 0;
}

}  // namespace

int SmlToBody(const SmlItem& item, std::vector<std::uint8_t>& body) {
    // The size estimate is 16 bytes plus, per item, 4 header bytes and 8 per element. Eight is the
    // widest element size, so no format can overrun it. <L[2] <U1 1 2> <A "hi">> gives 16 + 20 +
    // 20 + 20 = 76. The explicit stack walks deep trees without recursion.
    std::size_t need = 16;
    std::vector<const SmlItem*> todo{&item};
    while (!todo.empty()) {
        const SmlItem* i = todo.back();
        todo.pop_back();
        need += 4 + Count(*i) * 8;
        for (const SmlItem& c : i->items) todo.push_back(&c);
    }
    body.assign(need, 0);
    MssgObject mo;
    MssgPutOpen(&mo, MSSG_OPT_MAXLEN, body.data(), static_cast<int>(need), nullptr, static_cast<int>(need));
    const int rc = PutItem(mo, item);
    // The writer is closed before rc is checked, so it is closed on failure too. On failure body
    // keeps the estimated size.
    const int len = MssgPutClose(&mo);
    if (rc < 0) return rc;
    body.resize(static_cast<std::size_t>(len < 0 ? 0 : len));
    return 0;
}

// item is reset first. *any tells whether the body held any bytes, and an empty body gives 0 with
// an empty item. The length is checked before it is narrowed to int.
int SmlFromBody(const std::uint8_t* body, std::size_t length, SmlItem& item, bool* any) {
    item = SmlItem{};
    if (any) *any = length > 0;
    if (length == 0) return 0;
    if (length > static_cast<std::size_t>(MSSG_MAX_ITEM_LENGTH) + 4) return E_2BIG;
    MssgObject mo;
    int rc = MssgGetOpen(&mo, 0, body, static_cast<int>(length), nullptr, static_cast<int>(length));
    std::vector<std::uint8_t> buf(length + 1);
    if (rc >= 0) rc = GetItem(mo, buf, item, 0);
    if (rc >= 0) {
        std::uint32_t form;
        // After the top item the reader must report E_NODATA. Anything else, such as a second
        // top-level item, gives E_2BIG.
        const int more = MssgGet(&mo, 0, &form, nullptr, nullptr, buf.data(), static_cast<int>(buf.size()));
        if (more != E_NODATA) rc = E_2BIG;
    }
    MssgGetClose(&mo);
    return rc;
}

// Appends the listing split into lines without their newlines. Every line SmlWriteItem writes ends
// in '\n', so the search always finds one. An empty body adds no lines.
int SmlListing(const std::uint8_t* body, std::size_t length, std::vector<std::string>& lines) {
    SmlItem item;
    bool any = false;
    const int rc = SmlFromBody(body, length, item, &any);
    if (rc < 0) return rc;
    std::string text;
    if (any) SmlWriteItem(item, 0, 0, text);
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = text.find('\n', at);
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return 0;
}

std::string SmlToDefinition(const SmlMessage& m, std::vector<SmlProblem>& problems) {
    // The length limit applies to the whole "S1F13:NAME" head, not to the name alone.
    std::string head = "S" + std::to_string(m.stream) + "F" + std::to_string(m.function);
    if (!m.name.empty()) {
        std::string full = head + ":" + DefinitionName(m.name);
        if (full.size() > SML_NAME_MAX) {
            problems.push_back({m.line, "message name " + m.name + " cut to " + std::to_string(SML_NAME_MAX) +
                                            " characters"});
            full.resize(SML_NAME_MAX);
        }
        head = full;
    }
    std::string out = head + (m.wbit ? " W" : "") + "\n";
    if (m.hasBody) DefinitionItem(m.body, m.body.code == MSSG_L ? "" : "", 0, m.line, out, problems);
    return out;
}
