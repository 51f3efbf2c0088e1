// ZQGItems: labels, edited values and reply candidates of the message tree (see ZQGItems.h).
#include "ZQGItems.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZQGRules.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQWCode.h"
#include "ZQWString.h"

namespace {

// The attribute lets the compiler check each call's arguments against its format string. The text
// is built in a stack buffer of 2 * GUI_LABEL_MAX (2048) bytes.
std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Format(const char* fmt, ...) {
    char buf[GUI_LABEL_MAX * 2];
    va_list ap;
    va_start(ap, fmt);
    // vsnprintf returns the length the whole text would have had, so n can exceed the buffer. The
    // min below keeps the copy within the 2047 bytes actually written. A negative n means a
    // formatting error and gives an empty string.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return n < 0 ? std::string() : std::string(buf, std::size_t(std::min<int>(n, int(sizeof buf) - 1)));
}

// The format code of the row's format word, which the switches and the list and numeric tests
// compare with the MSSG_ codes.
int Code(const ZQSSItem& r) {
    return MssgFormCode(std::uint32_t(r.form));
}

// Takes the value bytes up to the first zero byte or the end of the vector, whichever comes first.
// strnlen stops at value.size(), so a value stored without a terminator is not read past its end.
// An empty value returns before data() is used.
std::string ValueString(const ZQSSItem& r) {
    if (r.value.empty()) return {};
    const char* v = reinterpret_cast<const char*>(r.value.data());
    return std::string(v, strnlen(v, r.value.size()));
}

bool Signed(int code) {
    return code == MSSG_I1 || code == MSSG_I2 || code == MSSG_I4 || code == MSSG_I8;
}

// Element i of a numeric row as a 64-bit pattern (0 beyond the stored value).
std::uint64_t Element(const ZQSSItem& r, int i, int esize) {
    // The bytes are copied with memcpy in the machine's order, so no alignment is needed. The
    // default branch serves 8-byte elements.
    std::uint64_t bits = 0;
    const std::size_t at = std::size_t(i) * std::size_t(esize);
    // A value shorter than its count reads as zeros from here on. Example: count 3, esize 2 and a
    // 4-byte value give element 2 at offset 4, so 4 + 2 > 4 and the result is 0.
    if (at + std::size_t(esize) > r.value.size()) return 0;
    switch (esize) {
        case 1:
            bits = r.value[at];
            break;
        case 2: {
            std::uint16_t v;
            std::memcpy(&v, &r.value[at], 2);
            bits = v;
            break;
        }
        case 4: {
            std::uint32_t v;
            std::memcpy(&v, &r.value[at], 4);
            bits = v;
            break;
        }
        default: {
            std::memcpy(&bits, &r.value[at], 8);
            break;
        }
    }
    return bits;
}

// Each signed format is first cast to its own width so the sign is extended: I2 with bits 0xFFFE
// prints -2, while U2 prints 65534. B and BOOLEAN print only the low byte in hex. F4 reads the low
// 32 bits as a float. Any other code gives an empty text.
std::string ElementText(int code, std::uint64_t bits) {
    switch (code) {
        case MSSG_B:
        case MSSG_TF:
            return Format("0x%02x", unsigned(bits & 0xFF));
        case MSSG_I1:
            return Format("%d", int(std::int8_t(bits)));
        case MSSG_I2:
            return Format("%d", int(std::int16_t(bits)));
        case MSSG_I4:
            return Format("%d", int(std::int32_t(bits)));
        case MSSG_I8:
            return Format("%lld", static_cast<long long>(bits));
        case MSSG_U1:
            return Format("%u", unsigned(std::uint8_t(bits)));
        case MSSG_U2:
            return Format("%u", unsigned(std::uint16_t(bits)));
        case MSSG_U4:
            return Format("%u", unsigned(std::uint32_t(bits)));
        case MSSG_U8:
            return Format("%llu", static_cast<unsigned long long>(bits));
        case MSSG_F4: {
            float f;
            const std::uint32_t w = std::uint32_t(bits);
            std::memcpy(&f, &w, 4);
            return Format("%13.5e", double(f));
        }
        case MSSG_F8: {
            double d;
            std::memcpy(&d, &bits, 8);
            return Format("%23.15Le", static_cast<long double>(d));
        }
        default:
            return {};
    }
}

// Removes leading and trailing white space. The cast to unsigned char keeps isspace defined for
// bytes above 0x7F in Shift-JIS or UTF-8 text.
std::string Trim(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
    while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
    return std::string(s.substr(b, e - b));
}

// One token as the 64-bit pattern of the format (cut to its width by the caller's store).
std::uint64_t TokenBits(int code, const std::string& token) {
    // Floating-point tokens go through strtod. A token with no number at all (end == s) reads as
    // 0. F4 narrows to float and returns that pattern in the low 32 bits.
    if (code == MSSG_F4 || code == MSSG_F8) {
        const char* s = token.c_str();
        char* end = nullptr;
        double d = std::strtod(s, &end);
        if (end == s) d = 0;
        if (code == MSSG_F4) {
            const float f = float(d);
            std::uint32_t w;
            std::memcpy(&w, &f, 4);
            return w;
        }
        std::uint64_t bits;
        std::memcpy(&bits, &d, 8);
        return bits;
    }
    // A hex prefix may be a lone "x"/"X" or "0x"/"0X"; it is stripped and the base set to 16.
    // "xFF" and "0xff" both give 255. A bare "x" leaves no digits and so gives 0.
    std::string digits = token;
    int base = 10;
    if (!digits.empty() && (digits[0] == 'x' || digits[0] == 'X')) {
        digits = digits.substr(1);
        base = 16;
    } else if (digits.size() >= 2 && digits[0] == '0' && (digits[1] == 'x' || digits[1] == 'X')) {
        digits = digits.substr(2);
        base = 16;
    }
    errno = 0;
    // Decimal tokens of signed formats use strtoll, so "-1" becomes all ones and StoreElement
    // later cuts it to the width (I1: 0xFF). Hex tokens always use strtoull, so "0xFF" for I1 also
    // stores 0xFF, which reads back as -1. Text that is no number gives 0. Out-of-range values
    // saturate, as strtoll and strtoull do.
    if (base == 10 && Signed(code))
        return static_cast<std::uint64_t>(std::strtoll(digits.c_str(), nullptr, 10));
    return std::strtoull(digits.c_str(), nullptr, base);
}

// Appends one element of esize bytes in the machine's order, the inverse of Element. The pattern
// is cut to the width, so 300 stored as U1 keeps only 300 & 0xFF = 44.
void StoreElement(std::vector<std::uint8_t>& out, std::uint64_t bits, int esize) {
    const std::size_t at = out.size();
    out.resize(at + std::size_t(esize));
    switch (esize) {
        case 1:
            out[at] = std::uint8_t(bits);
            break;
        case 2: {
            const std::uint16_t v = std::uint16_t(bits);
            std::memcpy(&out[at], &v, 2);
            break;
        }
        case 4: {
            const std::uint32_t v = std::uint32_t(bits);
            std::memcpy(&out[at], &v, 4);
            break;
        }
        default:
            std::memcpy(&out[at], &bits, 8);
            break;
    }
}

}  // namespace

// Only the two-byte K format looks at the character set as well as the code, so one code yields
// four names.
const char* GuiFormatName(int form) {
    switch (MssgFormCode(std::uint32_t(form))) {
        case MSSG_L:
            return "L ";
        case MSSG_B:
            return "B ";
        case MSSG_TF:
            return "T ";
        case MSSG_A:
            return "A ";
        case MSSG_J:
            return "J ";
        case MSSG_K:
            switch (MssgFormCharset(std::uint32_t(form))) {
                case MSSG_CS_UTF8:
                    return "M2";
                case MSSG_CS_SJIS:
                    return "M8";
                case MSSG_CS_EUCJP:
                    return "M9";
                default:
                    return "M ";
            }
        case MSSG_I8:
            return "I8";
        case MSSG_I1:
            return "I1";
        case MSSG_I2:
            return "I2";
        case MSSG_I4:
            return "I4";
        case MSSG_F8:
            return "F8";
        case MSSG_F4:
            return "F4";
        case MSSG_U8:
            return "U8";
        case MSSG_U1:
            return "U1";
        case MSSG_U2:
            return "U2";
        case MSSG_U4:
            return "U4";
        default:
            return "  ";
    }
}

// MD_ANY (no upper limit) is written as nothing, giving labels such as "(1..)".
std::string GuiMaxText(int maxc) {
    return maxc == MD_ANY ? std::string() : std::to_string(maxc);
}

bool GuiRowIsText(const ZQSSItem& row) {
    return MssgIsText(std::uint32_t(row.form));
}

bool GuiRowIsList(const ZQSSItem& row) {
    return Code(row) == MSSG_L;
}

// A row whose smallest and largest counts are equal has a fixed count.
bool GuiRowFixed(const ZQSSItem& row) {
    return row.minc == row.maxc;
}

// A list with a fixed count has nothing to edit: neither its count nor a value of its own.
bool GuiRowEditable(const ZQSSItem& row) {
    return !(GuiRowIsList(row) && GuiRowFixed(row));
}

// Using the larger of maxc and minc as the upper bound keeps std::clamp's rule lo <= hi even when
// maxc is below minc. Example: minc 2, maxc 5: a count of 9 gives 5 and a count of -1 gives 2.
int GuiClampCount(const ZQSSItem& row, long long count) {
    const long long hi = std::max(row.maxc, row.minc);
    return int(std::clamp<long long>(count, row.minc, hi));
}

// A row without a value reports its element count instead of measuring text.
int GuiTextLength(const ZQSSItem& row) {
    if (!row.vset) return row.count;
    std::string text = ValueString(row);
    const int charset = MssgFormCharset(std::uint32_t(row.form));
    // A two-byte value in a character set other than the system's is first converted to system
    // text. The output buffer holds four bytes per input byte plus four. A negative conversion
    // result leaves the text empty.
    if (Code(row) == MSSG_K && charset != 0 && charset != MSSG_CS_SYSTEM) {
        std::vector<std::uint8_t> out(text.size() * 4 + 4);
        const int n =
            MssgConvertText(charset, MSSG_CS_SYSTEM, reinterpret_cast<const std::uint8_t*>(text.data()),
                            int(text.size()), out.data(), int(out.size()));
        text.assign(reinterpret_cast<const char*>(out.data()), std::size_t(std::max(n, 0)));
    }
    const TextCode code = CodeResolve(TextCode::Auto, text);
    int length = 0;
    // Lengths are summed in bytes. A backslash followed by three octal digits, the first of them
    // 0-3, counts as 1 byte and skips 4. Any other character counts the byte length that
    // CodeCharLen gives under the resolved code. Example: "a\101b" gives 1 + 1 + 1 = 3. "\000" is
    // not taken as an escape and goes through the character path.
    for (std::size_t i = 0; i < text.size();) {
        const bool escape = text[i] == '\\' && i + 3 < text.size() && text[i + 1] >= '0' &&
                            text[i + 1] <= '3' && text[i + 2] >= '0' && text[i + 2] <= '7' &&
                            text[i + 3] >= '0' && text[i + 3] <= '7' && text.compare(i, 4, "\\000") != 0;
        if (escape) {
            length += 1;
            i += 4;
            continue;
        }
        const std::size_t n = CodeCharLen(text, i, code);
        length += int(n);
        i += n;
    }
    return length;
}

// Text and file rows show their stored text unchanged. Numeric rows format each element, and esize
// is at least 1 so the offsets in Element advance.
std::string GuiValueText(const ZQSSItem& row) {
    if (GuiRowIsText(row) || (row.attr & MD_IF_FILE)) return ValueString(row);
    const int code = Code(row);
    const int esize = std::max(MssgElementSize(std::uint32_t(row.form)), 1);
    std::string out;
    for (int i = 0; i < row.count; ++i) {
        if (i > 0) out += ',';
        out += ElementText(code, Element(row, i, esize));
        // The loop stops once the joined text passes 2 * GUI_VALUE_MAX (8000) bytes, so a row with
        // a very large count is not formatted in full.
        if (out.size() > std::size_t(GUI_VALUE_MAX) * 2) break;  // a label shows at most 1024 bytes anyway
    }
    return out;
}

// A sendable message gets "!" before its name, any other a blank. A null name is shown as empty.
std::string GuiMessageLabel(const char* name, bool sendable) {
    return StrCut(Format("%c %s", sendable ? '!' : ' ', name ? name : ""), GUI_LABEL_MAX);
}

// Example: a variable U2 row with minc 1, maxc MD_ANY, two stored values 1 and 2 and the name "ID"
// gives "U2[2(1..)]ID=1,2". A fixed text row instead shows its text length and its fixed count, as
// in "A [5(5)]NAME".
std::string GuiItemLabel(const ZQSSItem& row) {
    const char* fmt = GuiFormatName(row.form);
    const bool text = GuiRowIsText(row), list = GuiRowIsList(row);
    const std::string max = GuiMaxText(row.maxc);
    std::string label;
    if (GuiRowFixed(row)) {
        label = text ? Format("%s[%d(%d)]%s", fmt, GuiTextLength(row), row.minc, row.name)
                     : Format("%s[%d]%s", fmt, row.count, row.name);
    } else {
        const int n = text ? GuiTextLength(row) : row.count;
        // Lists that take one of two counts (MD_IF_ALT) show "min|max" rather than a range.
        label = list && (row.attr & MD_IF_ALT)
                    ? Format("%s[%d(%d|%s)]%s", fmt, n, row.minc, max.c_str(), row.name)
                    : Format("%s[%d(%d..%s)]%s", fmt, n, row.minc, max.c_str(), row.name);
    }
    // Only non-list rows with a stored value get "=value". Text and file values are quoted,
    // numeric ones are joined by commas.
    if (!list && row.vset) {
        if (text || (row.attr & MD_IF_FILE))
            label += "=\"" + ValueString(row) + "\"";
        else
            label += "=" + GuiValueText(row);
    }
    return StrCut(label, GUI_LABEL_MAX);
}

// A fixed text row still shows its required length, but a fixed numeric row shows nothing, because
// its count cannot be changed.
std::string GuiAllowedCounts(const ZQSSItem& row) {
    if (GuiRowFixed(row)) return GuiRowIsText(row) ? Format("(%d)", row.minc) : std::string();
    const std::string max = GuiMaxText(row.maxc);
    return GuiRowIsList(row) && (row.attr & MD_IF_ALT) ? Format("(%d|%s)", row.minc, max.c_str())
                                                       : Format("(%d..%s)", row.minc, max.c_str());
}

// The text is cut to GUI_VALUE_MAX before anything else, so both branches see at most that much.
GuiEditedValue GuiReadValue(const ZQSSItem& row, std::string_view text, int count) {
    GuiEditedValue v;
    const std::string cut = StrCut(text, GUI_VALUE_MAX);
    if (GuiRowIsText(row) || (row.attr & MD_IF_FILE)) {
        v.bytes.assign(cut.begin(), cut.end());
        v.text = cut;
        // A file row's value is a file name, so its count is the one the caller passes in. A text
        // row's count is its byte length held within the row's counts.
        v.count = (row.attr & MD_IF_FILE) ? count : GuiClampCount(row, (long long)cut.size());
        return v;
    }
    const int code = Code(row);
    const int esize = std::max(MssgElementSize(std::uint32_t(row.form)), 1);
    std::vector<std::string> tokens;
    // Blank input gives no tokens at all, so the count clamps to minc and every element is 0.
    // Example: " 1, 0x10 ,x" gives "1", "0x10" and "x", that is 1, 16 and 0. "1," gives two
    // tokens, the second empty and so 0.
    if (!Trim(cut).empty()) {
        std::size_t pos = 0;
        for (;;) {
            const std::size_t comma = cut.find(',', pos);
            // When no comma is left, comma - pos exceeds what remains and substr simply takes the
            // rest.
            tokens.push_back(Trim(std::string_view(cut).substr(pos, comma - pos)));
            if (comma == std::string::npos) break;
            pos = comma + 1;
        }
    }
    // Tokens beyond maxc are dropped. When there are fewer tokens than minc, the missing elements
    // are stored as 0.
    v.count = GuiClampCount(row, (long long)tokens.size());
    for (int i = 0; i < v.count; ++i)
        StoreElement(v.bytes, std::size_t(i) < tokens.size() ? TokenBits(code, tokens[std::size_t(i)]) : 0,
                     esize);
    // The shown text is rebuilt from the stored bytes, so it shows values as cut to the width:
    // "300" typed into a U1 row comes back as "44".
    ZQSSItem shown = row;
    shown.count = v.count;
    shown.value = v.bytes;
    v.text = StrCut(GuiValueText(shown), GUI_VALUE_MAX);
    return v;
}

// messages and entries grow in step while definitions are added, so an entry's index finds its
// definition.
GuiReplyList GuiReplyCandidates(const ZQSSInfo& info, int replyCode, int receivedStream, bool anySide,
                                bool host, bool hsms, const char* suggested) {
    GuiReplyList list;
    const std::string code = Format("S%dF%d", MssgSFStream(replyCode), MssgSFFunction(replyCode));
    std::vector<std::string> names;  // the name each entry stands for
    // The loop is bounded by mssgCount and by the sizes of all three parallel tables, so a short
    // table ends it.
    for (int i = 0; i < info.mssgCount && std::size_t(i) < info.messages.size(); ++i) {
        if (std::size_t(i) >= info.mcodes.size() || std::size_t(i) >= info.mflags.size()) break;
        if ((info.mcodes[std::size_t(i)] & MSSG_SF_MASK) != (replyCode & MSSG_SF_MASK)) continue;
        // Unless anySide is set, flag bit 1 admits a definition the host sends and bit 2 one the
        // equipment sends.
        if (!anySide && !(info.mflags[std::size_t(i)] & (host ? 1 : 2))) continue;
        const char* name = info.messages[std::size_t(i)].data();
        list.entries.push_back(Format("%-8s : %s", code.c_str(), name));
        list.messages.push_back(i);
        names.push_back(name);
    }
    // The fixed entries follow the definitions: S<stream>F0 with the stream's top bit masked off,
    // then S9F1, S9F3, S9F5, S9F7, S9F9 and S9F11 (six entries), and "Reject" only on HSMS.
    list.entries.push_back(Format("S%dF0", receivedStream & 0x7F));
    for (int f = 1; f <= 11; f += 2) list.entries.push_back(Format("S9F%d", f));
    if (hsms) list.entries.push_back("Reject");
    // Pads messages with -1 for the fixed entries, so it stays as long as entries.
    list.messages.resize(list.entries.size(), -1);
    for (std::size_t i = 0; i < list.entries.size(); ++i) {
        std::string text = list.entries[i];
        const int m = list.messages[i];
        // Only definition entries whose text occurs more than once get the suffix. Example: "S1F2
        // : DATA" defined at indices 3 (flags 1) and 7 (flags 2) is shown as "... [#4 H]" and "...
        // [#8 E]".
        if (m >= 0 && std::count(list.entries.begin(), list.entries.end(), text) > 1) {
            const int flags = info.mflags[std::size_t(m)];
            text += Format("   [#%d %s]", m + 1,
                           (flags & 3) == 3 ? "H,E"
                           : (flags & 1)    ? "H"
                           : (flags & 2)    ? "E"
                                            : "-");
        }
        list.shown.push_back(text);
    }
    // names is extended with the fixed entries' own texts, so a suggestion such as "S9F7" or
    // "Reject" can select them too.
    for (std::size_t i = names.size(); i < list.entries.size(); ++i) names.push_back(list.entries[i]);
    // The match ignores case, and the first equal name wins. A null or empty suggestion leaves
    // selected at -1.
    std::string want = suggested ? suggested : "";
    StrUpper(want);
    for (std::size_t i = 0; i < names.size() && !want.empty(); ++i) {
        std::string n = names[i];
        StrUpper(n);
        if (n == want) {
            list.selected = int(i);
            break;
        }
    }
    return list;
}

// Names are compared without regard to case. Example: "ABC" at index 2 with flags 2 and at index 5
// with flags 1: side 1 gives 5, side 2 gives 2.
int GuiMessageIndex(const ZQSSInfo& info, const char* name, int side) {
    std::string want = name ? name : "";
    StrUpper(want);
    int any = -1;
    for (int i = 0; i < info.mssgCount && std::size_t(i) < info.messages.size(); ++i) {
        std::string n = info.messages[std::size_t(i)].data();
        StrUpper(n);
        if (n != want) continue;
        if (std::size_t(i) < info.mflags.size() && (info.mflags[std::size_t(i)] & side)) return i;
        if (any < 0) any = i;
    }
    return any;
}

// Example: "S1F2     : DATA" gives "DATA". An entry that ends within two characters of its colon
// gives an empty name, and one with no colon ("S9F1", "Reject") is its own name.
std::string GuiReplyName(const std::string& entry) {
    const std::size_t colon = entry.find(':');
    std::string name =
        colon == std::string::npos ? entry : (colon + 2 <= entry.size() ? entry.substr(colon + 2) : "");
    return StrCut(name, SIM_NAMESZ - 1);
}
