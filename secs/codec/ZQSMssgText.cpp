// ZQSMssg text forms: item heads and values in the four listing styles (0 display, 1 compact,
// 2 SML, 4 table), listing lines of a body (MssgGetList: indentation, continuation lines,
// hexadecimal column) and reading one item back from such a line (MssgPutText).
//
// Threads: as the codec; the routines touch only the caller's object and buffers.
//
// Errors: MssgGetList passes the parser's codes and ends the listing with E_PROTO when lists nest
// deeper than MSSG_MAX_DEPTH; MssgPutText gives E_INVAL for a format name or value it cannot read.
//
// Validated input: every write into a line goes through one appender that never passes the line
// limit and keeps the line NUL-terminated; the list stack is never indexed past its 32 levels;
// MssgPutText reads only up to the text's terminating NUL.
#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ZQSMssg.h"

namespace {

// In continuation mode NumberValues lists at most this many elements per call.
constexpr int kContElements = 20;  // elements per continuation call
// In continuation mode TextValues lists at most this many text bytes per call.
constexpr int kContChars = 100;    // text characters per continuation call

// Format names per style, in the order of the format table.
const char* const kNames[5][MSSG_NFORMATS] = {
    {"L", "B", "T", "A", "J", "K", "M", "I8", "I1", "I2", "I4", "F8", "F4", "U8", "U1", "U2", "U4"},
    {"L", "B", "T", "A", "J", "K", "K", "8S", "1S", "2S", "4S", "8F", "4F", "8U", "1U", "2U", "4U"},
    {"L", "B", "T", "A", "J", "K", "M", "I8", "I1", "I2", "I4", "F8", "F4", "U8", "U1", "U2", "U4"},
    {},
    {"<L", "B", "T", "A", "J", "W", "W", "I8", "I1", "I2", "I4", "F8", "F4", "U8", "U1", "U2", "U4"},
};

// Appends to a caller's line without ever passing its limit; the line stays NUL-terminated.
struct Line {
    // Caller's buffer; every write below stays inside p[0..limit).
    char* p;
    int limit;  // buffer size, terminator included
    int len;

    // The starting length is clamped into 0..limit-1, so a stale or too-large length cannot write
    // past the buffer. For example, lim 80 and cur 100 give len 79. With limit 0, len becomes 0
    // and nothing is written.
    Line(char* line, int lim, int cur) : p(line), limit(lim), len(std::clamp(cur, 0, std::max(lim - 1, 0))) {
        if (limit > 0) p[len] = '\0';
    }
    // Characters still writable before the terminator. This is -1 for a zero-size buffer, and then
    // every Put returns without writing.
    int Room() const { return limit - 1 - len; }
    void Put(const char* s, int n) {
        // Text that does not fit is silently cut, never reported.
        n = std::min(n, Room());
        if (n <= 0) return;
        std::memcpy(p + len, s, size_t(n));
        len += n;
        p[len] = '\0';
    }
    void Put(const char* s) { Put(s, int(std::strlen(s))); }
    void Char(char c) { Put(&c, 1); }
    void Blanks(int n) {
        n = std::min(n, Room());
        if (n <= 0) return;
        std::memset(p + len, ' ', size_t(n));
        len += n;
        p[len] = '\0';
    }
    // Only shortens the line; a length outside 0..len-1 leaves it as it is.
    void Cut(int n) {
        if (n >= 0 && n < len) {
            len = n;
            p[len] = '\0';
        }
    }
    // Formats into a 128-byte temporary and then appends through Put, so the line limit still
    // holds.
    template <typename... A>
    void Fmt(const char* f, A... a) {
        char tmp[128];
        int n = std::snprintf(tmp, sizeof tmp, f, a...);
        // snprintf returns the length it would have written, so the copy is capped at the 127
        // bytes tmp actually holds. A negative result (encoding error) appends nothing.
        if (n > 0) Put(tmp, std::min(n, int(sizeof tmp) - 1));
    }
};

// Text of one numeric element (machine order) in the given style.
int ElementText(char* out, size_t size, int code, int style, const uint8_t* p) {
    // B is always hexadecimal. TF shows T/F only in styles 2 and 4, otherwise hexadecimal. F4 and
    // F8 use fixed exponent forms with 8 and 17 fraction digits. Each value is read with memcpy,
    // because the element may be unaligned inside the work buffer.
    switch (code) {
        case MSSG_B:
            return std::snprintf(out, size, "0x%02x", p[0]);
        case MSSG_TF:
            if (style == 2 || style == 4) return std::snprintf(out, size, "%s", p[0] ? "T" : "F");
            return std::snprintf(out, size, "0x%02x", p[0]);
        case MSSG_I1:
            return std::snprintf(out, size, "%d", int(int8_t(p[0])));
        case MSSG_U1:
            return std::snprintf(out, size, "%u", unsigned(p[0]));
        case MSSG_I2: {
            int16_t v;
            std::memcpy(&v, p, 2);
            return std::snprintf(out, size, "%hd", v);
        }
        case MSSG_U2: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return std::snprintf(out, size, "%hu", v);
        }
        case MSSG_I4: {
            int32_t v;
            std::memcpy(&v, p, 4);
            return std::snprintf(out, size, "%d", v);
        }
        case MSSG_U4: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return std::snprintf(out, size, "%u", v);
        }
        case MSSG_I8: {
            int64_t v;
            std::memcpy(&v, p, 8);
            return std::snprintf(out, size, "%lld", static_cast<long long>(v));
        }
        case MSSG_U8: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            return std::snprintf(out, size, "%llu", static_cast<unsigned long long>(v));
        }
        case MSSG_F4: {
            float v;
            std::memcpy(&v, p, 4);
            return std::snprintf(out, size, "%13.8e", double(v));
        }
        case MSSG_F8: {
            double v;
            std::memcpy(&v, p, 8);
            return std::snprintf(out, size, "%22.17e", v);
        }
        default:
            // An unknown code gives an empty text of length 0.
            out[0] = '\0';
            return 0;
    }
}

// Length of the longest prefix of text[0..n) that does not end inside a Shift-JIS double-byte
// character.
int SjisBoundary(const uint8_t* text, int n, int total) {
    // Lead bytes 0x81-0x9F and 0xE0-0xFC take two bytes only when a following byte exists within
    // total. For example, with n=100 and a lead byte at 99 and total 150, the character would end
    // at 101 > 100, so the result is 99.
    int i = 0;
    while (i < n) {
        uint8_t c = text[i];
        bool lead = (c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC);
        int w = (lead && i + 1 < total) ? 2 : 1;
        if (i + w > n) break;
        i += w;
    }
    return i;
}

void TextValues(Line& ln, int code, int style, int count, const uint8_t* text, int* next) {
    // The continuation index is clamped to 0..count, so a stray *next cannot read outside the
    // text.
    const int start = next ? std::clamp(*next, 0, count) : 0;
    int n = count - start;
    if (next) {
        n = std::min(n, kContChars);
        // For 0o22 text with more bytes left, the chunk ends on a character boundary. It is at
        // least one byte, so every call makes progress.
        if (code == MSSG_K && start + n < count)
            n = std::max(SjisBoundary(text + start, n, count - start), 1);
    }
    // The quote is chosen from the whole item, not just this chunk, so every continuation line
    // uses the same quote. A text holding both quote characters is shown unquoted.
    bool dq = std::memchr(text, '"', size_t(count)) != nullptr;
    bool sq = std::memchr(text, '\'', size_t(count)) != nullptr;
    const char quote = !dq ? '"' : !sq ? '\'' : '\0';
    // Head, text and 5 more characters must fit; otherwise cut the text to the room left (even, so
    // that a double-byte character is not split) and mark the cut.
    bool cutText = ln.len + n + 5 > ln.limit - 1;
    int shown = n;
    if (cutText) {
        // Seven places are kept for the quotes and the " ..." mark. For example, limit 80, len 40
        // and n 50 give 40+50+5 = 95 > 79, so shown = 79-40-7 = 32.
        shown = std::max(ln.limit - 1 - ln.len - 7, 0);
        shown &= ~1;
        shown = std::min(shown, n);
    }
    if (quote) ln.Char(quote);
    ln.Put(reinterpret_cast<const char*>(text + start), shown);
    if (cutText) ln.Put(" ...");
    if (quote) ln.Char(quote);
    // In continuation mode a cut chunk counts only its shown bytes, so the next call resumes
    // there. A single-line listing counts the whole item as done.
    int done = start + (next && cutText ? shown : n);
    if (next) *next = done;
    // Style 2 closes the item only when all its text has been shown, and never after a single-line
    // listing had to cut it.
    if (style == 2 && done >= count && !(cutText && !next)) ln.Char('>');
}

// Resumes at *next in continuation mode and lists up to 20 elements; otherwise it lists all of
// them.
void NumberValues(Line& ln, int code, int es, int style, int count, const uint8_t* data, int* next) {
    int i = next ? std::clamp(*next, 0, count) : 0;
    const int stop = next ? std::min(count, i + kContElements) : count;
    char tmp[64];
    for (; i < stop; ++i) {
        int n = ElementText(tmp, sizeof tmp, code, style, data + size_t(i) * size_t(es));
        // snprintf can report more than it wrote into tmp, so n is capped to the buffer.
        n = std::clamp(n, 0, int(sizeof tmp) - 1);
        int sep = i > 0 ? 1 : 0;
        // If this element, its comma and seven more places do not fit, listing stops. i stays at
        // the unlisted element, so a continuation starts there.
        if (ln.len + sep + n + 7 >= ln.limit) {
            ln.Put(sep ? ",..." : "...");  // a field of its own, so that the line reads back
            break;
        }
        if (sep) ln.Char(',');
        ln.Put(tmp, n);
    }
    if (next) *next = i;
    // The style 2 closing ">" appears only after the last element.
    if (style == 2 && i >= count) ln.Char('>');
}

// Hexadecimal column: pad (or cut) the line to its column, then the item's offset and bytes.
void HexColumn(Line& ln, int options, bool text, int offset, const uint8_t* bytes, int size) {
    // The column starts at 60, or 72 with 20 bytes per row. HEXRIGHT moves it two places further
    // right.
    int col = (options & MSSG_LIST_HEX20) ? 72 : 60;
    if (options & MSSG_LIST_HEXRIGHT) col += 2;
    const int shown = (options & MSSG_LIST_HEX20) ? 20 : 16;
    // A line already past the column is cut so that " ... " ends at or before it. Number lines are
    // cut at the last comma before col-6, so no element is shown half. For example, with col 60
    // and a comma at index 50, the line becomes 55 characters and is then padded to 60.
    if (ln.len > col) {
        int at = col - 5;
        if (!text) {
            for (int i = std::min(ln.len, col - 6) - 1; i >= 0; --i) {
                if (ln.p[i] == ',') {
                    at = i;
                    break;
                }
            }
        }
        ln.Cut(at);
        ln.Put(" ... ");
    }
    ln.Blanks(col - ln.len);
    // offset is the item's position in the body, counted from the start of its format byte.
    ln.Fmt(":[%6d]", offset);
    int n = std::min(size, shown);
    for (int i = 0; i < n; ++i) {
        ln.Fmt(" %02x", bytes[i]);
        // An extra blank after the middle byte (the 8th of 16, or the 10th of 20) splits the row
        // in two, but only when more bytes follow.
        if (i == shown / 2 - 1 && i + 1 < n) ln.Char(' ');
    }
    if (size > shown) ln.Put(" ... ");
}

// Keeps every negative result in xerr before returning it, as the codec's error rule requires.
int Fail(MssgObject* mo, int rc) {
    mo->xerr = rc;
    return rc;
}

// ---- MssgPutText helpers ---------------------------------------------------------------------

const char* SkipBlanks(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    return s;
}

// Stores the low es bytes of v as one element in the machine's order.
void StoreInt(uint8_t* out, uint64_t v, int es) {
    // Any size other than 1, 2 or 4 stores 8 bytes. ParseElement passes only 1, 2, 4 and 8.
    switch (es) {
        case 1:
            out[0] = uint8_t(v);
            break;
        case 2: {
            uint16_t w = uint16_t(v);
            std::memcpy(out, &w, 2);
            break;
        }
        case 4: {
            uint32_t w = uint32_t(v);
            std::memcpy(out, &w, 4);
            break;
        }
        default:
            std::memcpy(out, &v, 8);
            break;
    }
}

// One numeric field of a value list into element slot `out` (machine order). False when the
// field is not a number of the format or lies outside its range.
bool ParseElement(int code, const char* s, const char* e, uint8_t* out) {
    // A field of 96 characters or more is rejected rather than truncated.
    char tmp[96];
    while (s < e && (*s == ' ' || *s == '\t')) ++s;
    while (e > s && (e[-1] == ' ' || e[-1] == '\t')) --e;
    size_t n = size_t(e - s);
    if (n == 0 || n >= sizeof tmp) return false;
    std::memcpy(tmp, s, n);
    tmp[n] = '\0';
    char* end = nullptr;
    // errno is cleared so that an ERANGE from the strto* call below can be told apart from an
    // earlier one.
    errno = 0;
    switch (code) {
        case MSSG_TF:
            // TF accepts the letters T and F; any other field is read as a hexadecimal byte, like
            // B.
            if (n == 1 && (tmp[0] == 'T' || tmp[0] == 'F')) {
                out[0] = tmp[0] == 'T' ? 1 : 0;
                return true;
            }
            [[fallthrough]];
        case MSSG_B: {
            // strtoull would accept a sign and wrap "-1" to a huge value, so signed text is
            // refused.
            if (tmp[0] == '-' || tmp[0] == '+') return false;
            unsigned long long v = std::strtoull(tmp, &end, 16);
            if (errno == ERANGE || v > 0xFF) return false;
            out[0] = uint8_t(v);
            break;
        }
        case MSSG_I1:
        case MSSG_I2:
        case MSSG_I4:
        case MSSG_I8: {
            long long v = std::strtoll(tmp, &end, 10);
            const int es = MssgElementSize(uint32_t(code));
            // The signed range is derived from the element size: es 1 gives lim 127 and a range of
            // -128..127. For es 8 the shift would overflow, so INT64_MAX is used and ERANGE
            // catches values outside it.
            const long long lim = es == 8 ? INT64_MAX : (1LL << (8 * es - 1)) - 1;
            if (errno == ERANGE || v > lim || v < -lim - 1) return false;
            StoreInt(out, uint64_t(v), es);
            break;
        }
        case MSSG_U1:
        case MSSG_U2:
        case MSSG_U4:
        case MSSG_U8: {
            if (tmp[0] == '-' || tmp[0] == '+') return false;
            unsigned long long v = std::strtoull(tmp, &end, 10);
            const int es = MssgElementSize(uint32_t(code));
            // A bit left above the element size means the value is too large. For example, U2
            // 65536 >> 16 = 1, so it is rejected. Size 8 skips the shift, which would be
            // undefined, and relies on ERANGE.
            if (errno == ERANGE || (es < 8 && v >> (8 * es) != 0)) return false;
            StoreInt(out, uint64_t(v), es);
            break;
        }
        case MSSG_F4: {
            float v = std::strtof(tmp, &end);
            std::memcpy(out, &v, 4);
            break;
        }
        case MSSG_F8: {
            double v = std::strtod(tmp, &end);
            std::memcpy(out, &v, 8);
            break;
        }
        default:
            return false;
    }
    // The field must have parsed something and been consumed to its end; "12x" fails.
    return end != tmp && *end == '\0';
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Item head and values
// ---------------------------------------------------------------------------------------------

const char* MssgFormatName(int style, int index) {
    // Styles other than 1, 2 and 4 fall back to 0, because row 3 of the name table is empty.
    if (index < 0 || index >= MSSG_NFORMATS) return "";
    if (style != 1 && style != 2 && style != 4) style = 0;
    return kNames[style][index];
}

int MssgItemHead(char* line, int limit, int len, const char* name, uint32_t form, int options, int style,
                 int count) {
    // Without a line buffer nothing is written and the result is 0.
    if (line == nullptr || limit <= 0) return 0;
    Line ln(line, limit, len);
    int idx = MssgFormatIndex(form);
    // An unknown format code appends nothing; the length is returned unchanged.
    if (idx < 0) return ln.len;
    if (style != 1 && style != 2 && style != 4) style = 0;
    const bool named = name != nullptr && name[0] != '\0';
    const int code = MssgFormCode(form);
    const int cs = MssgFormCharset(form);
    // With ALTNAMES a 0o22 item takes the name at index 6: M in styles 0 and 2, K in 1, W in 4.
    const bool alt = code == MSSG_K && (options & MSSG_LIST_ALTNAMES);
    const char* f = MssgFormatName(style, alt ? 6 : idx);
    // List heads end without a separator because no values follow. For example, count 3 gives
    // "L[3]" (0), "L3" (1), "<L[3]" (2) and "<L,3" (4).
    if (code == MSSG_L) {
        switch (style) {
            case 0:
                named ? ln.Fmt("%s[%d]%s", f, count, name) : ln.Fmt("%s[%d]", f, count);
                break;
            case 1:
                named ? ln.Fmt("%s%d,%s", f, count, name) : ln.Fmt("%s%d", f, count);
                break;
            case 2:
                named ? ln.Fmt("<%s[%d]%s", f, count, name) : ln.Fmt("<%s[%d]", f, count);
                break;
            default:
                named ? ln.Fmt("%s,%d,%s", f, count, name) : ln.Fmt("%s,%d", f, count);
                break;
        }
    } else if (alt && cs != 0) {
        switch (style) {
            case 1:
                named ? ln.Fmt("%s%d,%s ", f, cs, name) : ln.Fmt("%s%d ", f, cs);
                break;
            case 2:
                named ? ln.Fmt("<%s%d[%d]%s ", f, cs, count, name) : ln.Fmt("<%s%d[%d] ", f, cs, count);
                break;
            default:
                named ? ln.Fmt("%s%d[%d]%s=", f, cs, count, name) : ln.Fmt("%s%d[%d]=", f, cs, count);
                break;
        }
    } else {
        // The head ends with "=" in styles 0 and 4 and with a blank in 1 and 2; MssgPutText looks
        // for that separator. Style 1 shows no count.
        switch (style) {
            case 1:
                named ? ln.Fmt("%s,%s ", f, name) : ln.Fmt("%s ", f);
                break;
            case 2:
                named ? ln.Fmt("<%s[%d]%s ", f, count, name) : ln.Fmt("<%s[%d] ", f, count);
                break;
            default:
                named ? ln.Fmt("%s[%d]%s=", f, count, name) : ln.Fmt("%s[%d]=", f, count);
                break;
        }
    }
    return ln.len;
}

int MssgItemValues(char* line, int limit, int len, uint32_t form, int style, int count, const void* data,
                   int* next) {
    if (line == nullptr || limit <= 0) return 0;
    Line ln(line, limit, len);
    int idx = MssgFormatIndex(form);
    // A bad format, a negative count, or missing data for a non-empty item appends nothing.
    if (idx < 0 || count < 0 || (data == nullptr && count > 0)) return ln.len;
    const int code = MssgFormCode(form);
    if (code == MSSG_L) return ln.len;
    if (style != 1 && style != 2 && style != 4) style = 0;
    const uint8_t* p = static_cast<const uint8_t*>(data);
    // The start is remembered so that a call that lists nothing can be detected below.
    const int start = next ? *next : 0;
    if (MssgIsText(form)) {
        // A null text of count 0 is replaced by an empty string, so the quote search has a valid
        // pointer.
        TextValues(ln, code, style, count, p ? p : reinterpret_cast<const uint8_t*>(""), next);
    } else {
        NumberValues(ln, code, kMssgFormats[idx].esize, style, count, p, next);
    }
    // A line too short for even one more element ends the continuation (marked "..."), so that a
    // caller asking until the index reaches the count always comes to an end.
    if (next && *next <= start && start < count) *next = count;
    return ln.len;
}

// ---------------------------------------------------------------------------------------------
// Listing lines
// ---------------------------------------------------------------------------------------------

int MssgGetList(MssgObject* mo, int options, uint32_t* form, int* count, char* line, int linesz) {
    // The outputs are cleared first, so every error path leaves 0 in them.
    if (form) *form = 0;
    if (count) *count = 0;
    if (mo == nullptr || mo->op != MSSG_OPEN_MARK || mo->mkind != 2) {
        if (mo != nullptr) mo->xerr = E_BADF;
        return E_BADF;
    }
    if (line == nullptr || linesz <= 0) return Fail(mo, E_NOSPC);
    const int style = MssgStyle(options);
    Line ln(line, linesz, 0);
    const bool textItem = MssgIsText(mo->lform);

    // A continuation of the item listed last, aligned under its first values.
    if (mo->lnx > 0) {
        // Continuation lines are indented to the head's length. Number lines start one place
        // earlier, because they begin with the separating comma. This puts the values under the
        // first line's values.
        ln.Blanks(mo->lhead - (textItem ? 0 : 1));
        int next = mo->lnp;
        MssgItemValues(line, linesz, ln.len, mo->lform, style, mo->lnop, mo->lval, &next);
        mo->lnp = next;
        // A continuation stays pending until lnx reaches 0.
        mo->lnx = mo->lnop - next;
        if (form) *form = mo->lform;
        if (count) *count = mo->lnop;
        return mo->mpd;
    }

    // The value work buffer: never larger than the body, never larger than lusz.
    const size_t want = size_t(std::min(mo->lusz, mo->mpl)) + 1;
    if (mo->lwork.size() < want) {
        try {
            mo->lwork.resize(want);
        } catch (const std::bad_alloc&) {
            return Fail(mo, E_NOMEM);
        }
    }
    // The position before the read; together with mpp after it, it gives the item's raw span for
    // the hexadecimal column.
    const int offset = mo->mpp;
    uint32_t f = 0;
    int es = 0, n = 0;
    // Listings always request conversion, so 0o22 text is shown in the system character set.
    int rc = MssgGet(mo, MSSG_OPT_CONVERT, &f, &es, &n, mo->lwork.data(), int(mo->lwork.size()));
    if (rc < 0) {
        // Drops any pending continuation so that a later call reads on, which gives E_NODATA after
        // a structural error.
        mo->lnx = 0;
        return rc;
    }
    const int size = mo->mpp - offset;
    const int code = MssgFormCode(f);
    const uint8_t* data = mo->lwork.data();
    mo->llen = n * std::max(es, 1);

    // Octal escapes of unprintable A and J bytes; trailing blanks go.
    if ((options & MSSG_LIST_OCTAL) && (code == MSSG_A || code == MSSG_J)) {
        // Each byte becomes at most four characters (\ooo), plus the NUL. For example, 10 bytes
        // need 41.
        const size_t need = size_t(n) * 4 + 1;
        if (mo->lscratch.size() < need) {
            try {
                mo->lscratch.resize(need);
            } catch (const std::bad_alloc&) {
                return Fail(mo, E_NOMEM);
            }
        }
        char* esc = reinterpret_cast<char*>(mo->lscratch.data());
        // From here n is the length of the escaped text, not the item's byte count.
        n = MssgEscapeText(data, n, code == MSSG_J, esc, int(need));
        while (n > 0 && esc[n - 1] == ' ') --n;
        data = mo->lscratch.data();
    }
    // lval must stay valid for continuation calls. It points into lwork or lscratch, which are
    // reused only by the next item.
    mo->lval = data;

    // Depth: the item is one element of the innermost list that still expects elements.
    while (mo->mpd > 0 && mo->lstack[mo->mpd - 1].seen >= mo->lstack[mo->mpd - 1].count) mo->mpd--;
    if (mo->mpd > 0) mo->lstack[mo->mpd - 1].seen++;
    const int depth = mo->mpd;

    const char* name = nullptr;
    // MssgGet has already counted this item, and definition names are 0-based, so mitem-1 is used.
    if (options & MSSG_LIST_NAMES) name = MssgDefinitionItemName(mo, mo->mitem - 1);

    ln.Blanks(2 * depth);
    ln.len = MssgItemHead(line, linesz, ln.len, name, f, options, style, n);
    mo->lform = f;
    mo->lnop = n;
    mo->lnx = 0;
    mo->lnp = 0;
    // Kept for aligning continuation lines under this item's values.
    mo->lhead = ln.len;
    if (code == MSSG_L) {
        // An empty list expects no elements and is not pushed.
        if (n > 0) {
            if (mo->mpd >= MSSG_MAX_DEPTH) {
                // Moving to the body's end makes the next MssgGet give E_NODATA, so the listing
                // stops here. The line still holds this list's head.
                mo->mpp = mo->mpl;
                return Fail(mo, E_PROTO);
            }
            mo->lstack[mo->mpd].count = n;
            mo->lstack[mo->mpd].seen = 0;
            mo->mpd++;
        }
    } else if (options & MSSG_LIST_CONT) {
        // The first line starts at element 0. Whatever does not fit is left for continuation
        // calls, marked by lnx > 0.
        int next = 0;
        ln.len = MssgItemValues(line, linesz, ln.len, f, style, n, data, &next);
        mo->lnp = next;
        mo->lnx = n - next;
    } else {
        ln.len = MssgItemValues(line, linesz, ln.len, f, style, n, data, nullptr);
    }
    // The hexadecimal column shows the raw body bytes of the item (format byte, length bytes and
    // data), not the converted or escaped values.
    if (options & MSSG_LIST_HEX) HexColumn(ln, options, MssgIsText(f), offset, mo->mpbody + offset, size);
    if (form) *form = f;
    if (count) *count = n;
    return depth;
}

const char* MssgErrorText(int rc, bool trace) {
    switch (rc) {
        case E_INVAL:
            return "Illegal format code appeared";
        case E_ILSEQ:
            return "Length byte size = 0";
        case E_2BIG:
            return trace ? "Data size exceed total message size" : "Item size exceed total message size";
        case E_NOSPC:
            return "Data access buffer allocate error";
        default:
            return "Any message structure error";
    }
}

int MssgStructureError(const MssgObject* mo, int rc, bool trace, char* line, int linesz) {
    if (line == nullptr || linesz <= 0) return 0;
    Line ln(line, linesz, 0);
    // The format code is printed in octal; for example, 0o22 shows as 022. mcode and mitem refer
    // to the failing item.
    ln.Fmt("MESSAGE STRUCTURE ERROR (%d) [%s]  form=%03o #item=%d", rc, MssgErrorText(rc, trace),
           mo ? mo->mcode : 0, mo ? mo->mitem : 0);
    return ln.len;
}

// ---------------------------------------------------------------------------------------------
// Item text to item
// ---------------------------------------------------------------------------------------------

int MssgPutText(MssgObject* mo, int options, const char* text) {
    // Only an open builder (kind 1) accepts text.
    if (mo == nullptr || mo->op != MSSG_OPEN_MARK || mo->mkind != 1) {
        if (mo != nullptr) mo->xerr = E_BADF;
        return E_BADF;
    }
    if (text == nullptr) return Fail(mo, E_INVAL);
    const int style = MssgStyle(options);
    const char* s = SkipBlanks(text);
    // The closing ">" line of a style 2 or 4 list adds nothing and gives 0.
    if ((style == 2 || style == 4) && *s == '>') return 0;
    if (style == 2 && *s == '<') ++s;

    int idx = -1;
    // The first name in table order that prefixes the text wins. Index 6 matters only where its
    // name differs from index 5; both give code 0o22.
    for (int i = 0; i < MSSG_NFORMATS; ++i) {
        const char* nm = MssgFormatName(style, i);
        size_t k = std::strlen(nm);
        if (k > 0 && std::strncmp(s, nm, k) == 0) {
            idx = i;
            s += k;
            break;
        }
    }
    if (idx < 0) return Fail(mo, E_INVAL);
    const int code = kMssgFormats[idx].code;
    int charset = 0;
    if (code == MSSG_K) {
        // Digits right after a 0o22 name are its charset code, for example 8 in "M8[5]=". Values
        // above 0xFFFF are refused, because the format word holds 16 bits.
        while (*s >= '0' && *s <= '9') {
            charset = charset * 10 + (*s - '0');
            if (charset > 0xFFFF) return Fail(mo, E_INVAL);
            ++s;
        }
    }
    const uint32_t form = MssgMakeForm(code, charset);

    // The count follows "[" in styles 0 and 2, "," in style 4, and the name directly in style 1.
    // For example, "L[3]", "L,3" and "L3" all give 3.
    if (code == MSSG_L) {
        const char* c = s;
        if (style == 4) c = std::strchr(s, ',');
        if (style == 0 || style == 2) c = std::strchr(s, '[');
        if (c == nullptr) return Fail(mo, E_INVAL);
        if (style != 1) ++c;
        c = SkipBlanks(c);
        if (*c < '0' || *c > '9') return Fail(mo, E_INVAL);
        char* end = nullptr;
        errno = 0;
        long v = std::strtol(c, &end, 10);
        // A count beyond three length bytes gives E_2BIG, not E_INVAL.
        if (errno == ERANGE || v > MSSG_MAX_ITEM_LENGTH) return Fail(mo, E_2BIG);
        return MssgPut(mo, options, form, int(v), nullptr);
    }

    // The value: after the next "=" (styles 0 and 4) or the next blank (styles 1 and 2).
    const char* v = std::strchr(s, (style == 1 || style == 2) ? ' ' : '=');
    // Without a separator the value is empty.
    v = v ? v + 1 : s + std::strlen(s);
    if (MssgIsText(form)) {
        v = SkipBlanks(v);
        const char* e;
        // Quoted text runs to the matching quote, or to the end when it is unclosed. Unquoted
        // style 2 text stops at ">".
        if (*v == '"' || *v == '\'') {
            e = std::strchr(v + 1, *v);
            ++v;
            if (e == nullptr) e = v + std::strlen(v);
        } else {
            e = style == 2 ? std::strchr(v, '>') : nullptr;
            if (e == nullptr) e = v + std::strlen(v);
        }
        // The text is put as long as it is, with no largest count. The conversion maps system text
        // into the item's charset.
        return MssgPutBounded(mo, options | MSSG_OPT_CONVERT, form, v, int(e - v), 0, MSSG_NO_LIMIT);
    }

    // Numbers: a comma-separated list up to a field "...", the end, or ">" in style 2.
    const char* end = v + std::strlen(v);
    if (style == 2) {
        if (const char* gt = std::strchr(v, '>')) end = gt;
    }
    const int es = kMssgFormats[idx].esize;
    // Each field takes at least one character plus a comma, which bounds the count. For example,
    // "1,2,3" (5 characters) allows 3.
    size_t maxFields = size_t(end - v) / 2 + 1;
    // Up to 512 bytes of elements stay on the stack; for example, 100 U8 fields (800 bytes) use
    // the heap.
    uint8_t small[512];
    std::vector<uint8_t> big;
    uint8_t* elems = small;
    if (maxFields * size_t(es) > sizeof small) {
        try {
            big.resize(maxFields * size_t(es));
        } catch (const std::bad_alloc&) {
            return Fail(mo, E_NOMEM);
        }
        elems = big.data();
    }
    int fields = 0;
    const char* p = v;
    while (p < end) {
        const char* comma = static_cast<const char*>(std::memchr(p, ',', size_t(end - p)));
        const char* fe = comma ? comma : end;
        const char* a = p;
        while (a < fe && (*a == ' ' || *a == '\t')) ++a;
        const char* b = fe;
        while (b > a && (b[-1] == ' ' || b[-1] == '\t' || b[-1] == '\r' || b[-1] == '\n')) --b;
        // A trailing comma ends the list. An empty field between commas reaches ParseElement and
        // gives E_INVAL.
        if (b == a && comma == nullptr) break;  // nothing after the last comma
        // The "..." field written for a cut line ends the values; the elements it stood for are
        // not put.
        if (b - a == 3 && std::strncmp(a, "...", 3) == 0) break;
        if (!ParseElement(code, a, b, elems + size_t(fields) * size_t(es))) return Fail(mo, E_INVAL);
        ++fields;
        if (comma == nullptr) break;
        p = comma + 1;
    }
    // With no fields, a zero-count item is put with null data.
    return MssgPut(mo, options, form, fields, fields > 0 ? elems : nullptr);
}
