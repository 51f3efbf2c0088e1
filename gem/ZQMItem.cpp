// ZQMItem: the GEM model's item tree, its codec (over ZQSMssg) and its text forms. See ZQMItem.h.
#include "ZQMItem.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>

#include "ZQSMssg.h"
#include "ZQWResult.h"
#include "ZQWString.h"

namespace {

// Pairs a format name as model files write it with its MSSG_* code; the order of kForms matters
// because lookups by code take the first match.
struct FormName {
    const char* name;
    int form;
};
// BOOLEAN comes before T, so GemFormName(MSSG_TF) gives "BOOLEAN", while GemFormOf accepts both
// spellings.
constexpr FormName kForms[] = {
    {"L", MSSG_L},   {"B", MSSG_B},   {"BOOLEAN", MSSG_TF}, {"T", MSSG_TF},  {"A", MSSG_A},   {"J", MSSG_J},
    {"I1", MSSG_I1}, {"I2", MSSG_I2}, {"I4", MSSG_I4},      {"I8", MSSG_I8}, {"U1", MSSG_U1}, {"U2", MSSG_U2},
    {"U4", MSSG_U4}, {"U8", MSSG_U8}, {"F4", MSSG_F4},      {"F8", MSSG_F8},
};

bool Signed(int form) {
    return form == MSSG_I1 || form == MSSG_I2 || form == MSSG_I4 || form == MSSG_I8;
}

// The range of an integer format, as doubles (U8 and I8 are near enough for range checks).
void Range(int form, double& lo, double& hi) {
    // Boolean gets its own 0..1 range whatever its element size; every other integer form takes
    // its bounds from the codec's element size.
    const int esize = MssgElementSize(std::uint32_t(form));
    if (form == MSSG_TF) {
        lo = 0;
        hi = 1;
    } else if (Signed(form)) {
        // For a signed form of n bytes the bounds are -2^(8n-1) .. 2^(8n-1)-1; for example I2
        // gives -32768..32767.
        hi = std::ldexp(1.0, esize * 8 - 1) - 1;
        lo = -hi - 1;
    } else {
        lo = 0;
        // An unsigned form of n bytes gives 0 .. 2^(8n)-1; for example U1 gives 0..255, which is
        // also the range used for Binary.
        hi = std::ldexp(1.0, esize * 8) - 1;
    }
}

// Accepts an optional sign and then decimal digits or 0x/0X hex digits, with nothing left over.
// For example "-0x10" gives -16, and "18446744073709551615" is stored as the bit pattern -1.
bool ParseInt(std::string_view s, std::int64_t& v) {
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int base = 10;
    // The size test needs at least one digit after "0x"; a bare "0x" falls through to base 10,
    // which stops at the 'x' and so fails the whole-string check.
    if (s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
    }
    std::uint64_t u = 0;
    // from_chars into an unsigned value does not accept a sign, so a second sign such as "+-5"
    // fails here.
    const auto r = std::from_chars(s.data(), s.data() + s.size(), u, base);
    if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
    constexpr std::uint64_t kMinMagnitude = std::uint64_t(1) << 63;  // |INT64_MIN|
    // 2^63 is the one negative magnitude allowed, because it negates to INT64_MIN; anything larger
    // cannot be an I8.
    if (neg && u > kMinMagnitude) return false;
    // Negated in unsigned arithmetic: no overflow for INT64_MIN; U8 values keep their bit pattern.
    v = std::int64_t(neg ? 0 - u : u);
    return true;
}

// std::from_chars does not accept a leading '+', so it is stripped first.
bool ParseReal(std::string_view s, double& v) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
    // isfinite refuses "inf" and "nan", which from_chars would otherwise accept.
    return !s.empty() && r.ec == std::errc() && r.ptr == s.data() + s.size() && std::isfinite(v);
}

// Splits on blanks, tabs and commas, and never yields empty words: "1,,2" gives {"1", "2"}, and an
// all-separator text gives none.
std::vector<std::string_view> Words(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == ',')) ++i;
        std::size_t j = i;
        while (j < text.size() && text[j] != ' ' && text[j] != '\t' && text[j] != ',') ++j;
        if (j > i) out.push_back(text.substr(i, j - i));
        i = j;
    }
    return out;
}

// Writes the item depth-first: a List writes its header with the child count and then each child.
// It returns the first negative codec code, so a failure stops the remaining children from being
// written.
int Put(MssgObject& mo, const GemItem& it) {
    const std::uint32_t form = std::uint32_t(it.form);
    if (it.IsList()) {
        int rc = MssgPut(&mo, 0, form, int(it.list.size()), nullptr);
        for (std::size_t i = 0; rc >= 0 && i < it.list.size(); ++i) rc = Put(mo, it.list[i]);
        return rc;
    }
    if (it.IsText())
        return MssgPutBounded(&mo, 0, form, it.bytes.data(), int(it.bytes.size()), 0, MSSG_NO_LIMIT);
    if (it.form == MSSG_B) return MssgPut(&mo, 0, form, int(it.bytes.size()), it.bytes.data());
    // A form without a positive element size here is neither text, Binary nor List, so it is
    // refused rather than packed.
    const int esize = MssgElementSize(form);
    if (esize <= 0) return E_INVAL;
    const std::size_t n = it.IsReal() ? it.reals.size() : it.ints.size();
    // The spare byte keeps the buffer non-empty, so data() points at storage even when the item
    // has zero elements.
    std::vector<std::uint8_t> data(n * std::size_t(esize) + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
        std::uint8_t* p = data.data() + i * std::size_t(esize);
        if (it.IsReal())
            MssgStoreReal(form, it.reals[i], p);
        else
            MssgStoreInteger(it.ints[i], esize, p);
    }
    return MssgPut(&mo, 0, form, int(n), data.data());
}

// Decodes one item tree from an open MssgObject. buf is the scratch area MssgGet fills for each
// item, nodes counts every item read across the whole body, and why holds the reason for the first
// failure.
struct Reader {
    MssgObject mo;
    std::vector<std::uint8_t> buf;
    int nodes = 0;
    std::string why;

    bool Read(GemItem& out, int depth) {
        // Each call counts one node, list or leaf, so the GEM_ITEM_NODES limit bounds the whole
        // tree and not just one list.
        if (++nodes > GEM_ITEM_NODES) {
            why = "too many items";
            return false;
        }
        std::uint32_t form = 0;
        int esize = 0, count = 0;
        const int rc = MssgGet(&mo, 0, &form, &esize, &count, buf.data(), int(buf.size()));
        // E_NODATA in the middle of a tree means a list header promised more children than the
        // body holds.
        if (rc == E_NODATA) {
            why = "the body ends inside a list";
            return false;
        }
        if (rc < 0) {
            why = MssgErrorText(rc);
            return false;
        }
        out = GemItem{};
        out.form = MssgFormCode(form);
        if (out.form == MSSG_L) {
            if (depth >= GEM_ITEM_DEPTH) {
                why = "lists nested too deep";
                return false;
            }
            // The count is checked before resize, so a list header claiming a huge child count
            // cannot force a large allocation.
            if (count < 0 || count > GEM_ITEM_NODES) {
                why = "list too long";
                return false;
            }
            out.list.resize(std::size_t(count));
            for (GemItem& c : out.list)
                if (!Read(c, depth + 1)) return false;
            return true;
        }
        // buf is one byte longer than the body, so any item lying inside the body fits; treating
        // an esize of 0 as 1 keeps the check meaningful for a zero element size.
        if (count < 0 || std::size_t(count) * std::size_t(std::max(esize, 1)) > buf.size()) {
            why = "item too long";
            return false;
        }
        if (out.IsText() || out.form == MSSG_B) {
            // Text and Binary take count as their byte count.
            out.bytes.assign(reinterpret_cast<const char*>(buf.data()), std::size_t(count));
            return true;
        }
        for (int i = 0; i < count; ++i) {
            const std::uint8_t* p = buf.data() + std::size_t(i) * std::size_t(esize);
            if (out.IsReal()) {
                if (esize == 4) {
                    float f;
                    std::memcpy(&f, p, 4);
                    out.reals.push_back(f);
                } else {
                    double d;
                    std::memcpy(&d, p, 8);
                    out.reals.push_back(d);
                }
                continue;
            }
            std::int64_t v = 0;
            switch (esize) {
                case 1: {
                    std::uint8_t x = p[0];
                    // Sign extension depends on the form. For the byte 0xFF, I1 gives -1 while U1,
                    // B-sized Boolean and similar give 255.
                    v = Signed(out.form) ? std::int8_t(x) : x;
                    break;
                }
                case 2: {
                    std::uint16_t x;
                    std::memcpy(&x, p, 2);
                    v = Signed(out.form) ? std::int16_t(x) : x;
                    break;
                }
                case 4: {
                    std::uint32_t x;
                    std::memcpy(&x, p, 4);
                    v = Signed(out.form) ? std::int32_t(x) : x;
                    break;
                }
                default: {
                    std::uint64_t x;
                    std::memcpy(&x, p, 8);
                    // Eight-byte elements are copied bit for bit, so a U8 above INT64_MAX is kept
                    // as a negative int64 with the same bits.
                    v = std::int64_t(x);
                    break;
                }
            }
            out.ints.push_back(v);
        }
        return true;
    }
};

// Produces the shortest text that reads back to the same double; 64 bytes is more than that form
// ever needs.
std::string RealText(double d) {
    char b[64];
    const auto r = std::to_chars(b, b + sizeof b, d);
    return std::string(b, r.ptr);
}

}  // namespace

bool GemItem::IsList() const {
    return form == MSSG_L;
}
bool GemItem::IsText() const {
    return MssgIsText(std::uint32_t(form));
}
// Anything not List, text or real counts as integer, including Binary and any form code not named
// here.
bool GemItem::IsInteger() const {
    return !IsList() && !IsText() && !IsReal();
}
bool GemItem::IsReal() const {
    return form == MSSG_F4 || form == MSSG_F8;
}
int GemItem::Count() const {
    if (IsList()) return int(list.size());
    if (IsText() || form == MSSG_B) return int(bytes.size());
    // Non-Binary, non-text forms count from reals or ints according to IsReal, matching where
    // GemItemFromText and Reader store the elements.
    return int(IsReal() ? reals.size() : ints.size());
}
bool GemItem::Number(double& out) const {
    std::int64_t i;
    if (IsReal() && reals.size() == 1) {
        out = reals[0];
        return true;
    }
    if (Integer(i)) {
        // U8 converts through uint64_t, so a value stored as the bit pattern of -1 reads as 2^64-1
        // and not as -1.
        out = form == MSSG_U8 ? double(std::uint64_t(i)) : double(i);
        return true;
    }
    return false;
}
bool GemItem::Integer(std::int64_t& out) const {
    // Binary keeps its bytes in `bytes` rather than `ints`, so its single byte is read here as
    // 0..255.
    if (form == MSSG_B && bytes.size() == 1) {
        out = std::uint8_t(bytes[0]);
        return true;
    }
    if (IsInteger() && form != MSSG_B && ints.size() == 1) {
        out = ints[0];
        return true;
    }
    return false;
}

GemItem GemList(std::vector<GemItem> children) {
    GemItem it;
    it.form = MSSG_L;
    it.list = std::move(children);
    return it;
}
GemItem GemText(std::string_view text) {
    GemItem it;
    it.form = MSSG_A;
    it.bytes.assign(text);
    return it;
}
GemItem GemBinary(int value) {
    GemItem it;
    it.form = MSSG_B;
    // Only the low 8 bits of value are kept; for example 257 becomes 1.
    it.bytes.assign(1, char(std::uint8_t(value)));
    return it;
}
GemItem GemBool(bool value) {
    return GemInt(MSSG_TF, value ? 1 : 0);
}
GemItem GemInt(int form, std::int64_t value) {
    GemItem it;
    it.form = form;
    it.ints.push_back(value);
    return it;
}
GemItem GemReal(int form, double value) {
    GemItem it;
    it.form = form;
    it.reals.push_back(value);
    return it;
}
GemItem GemEmpty(int form) {
    GemItem it;
    it.form = form;
    return it;
}

// Exact names are tried first, so "A" and "J" match the table; only a longer A.../J... name
// reaches the length parsing. Case does not matter, because the name is upper-cased before any
// comparison.
int GemFormOf(std::string_view name, int* length) {
    if (length) *length = 0;
    std::string up(name);
    StrUpper(up);
    for (const FormName& f : kForms)
        if (up == f.name) return f.form;
    // A text format with a length: A16, J8.
    if (up.size() > 1 && (up[0] == 'A' || up[0] == 'J')) {
        std::int64_t n = 0;
        // The length goes through ParseInt, so "A0x10" gives length 16; "A0", "A-3" and "AX"
        // return -1.
        if (!ParseInt(std::string_view(up).substr(1), n) || n <= 0 || n > MSSG_MAX_ITEM_LENGTH) return -1;
        if (length) *length = int(n);
        return up[0] == 'A' ? MSSG_A : MSSG_J;
    }
    return -1;
}

const char* GemFormName(int form) {
    for (const FormName& f : kForms)
        if (f.form == form) return f.name;
    return "?";
}

// Text forms take the whole text verbatim, blanks and commas included. Every other form reads
// Words(text) one element at a time and rejects the whole text at the first bad word, leaving out
// partly filled.
bool GemItemFromText(int form, std::string_view text, GemItem& out, std::string& why) {
    out = GemItem{};
    out.form = form;
    if (MssgIsText(std::uint32_t(form))) {
        out.bytes.assign(text);
        return true;
    }
    if (form == MSSG_L) {
        // A List accepts only a blank text and then stays an empty list.
        if (!Words(text).empty()) {
            why = "a list takes no value here";
            return false;
        }
        return true;
    }
    for (std::string_view w : Words(text)) {
        if (form == MSSG_F4 || form == MSSG_F8) {
            double d;
            if (!ParseReal(w, d)) {
                why = "'" + std::string(w) + "' is not a number";
                return false;
            }
            // F4 is checked by magnitude but stored as a double; the value is narrowed to float
            // only when encoded or shown.
            if (form == MSSG_F4 && std::fabs(d) > double(std::numeric_limits<float>::max())) {
                why = "'" + std::string(w) + "' is outside the range of F4";
                return false;
            }
            out.reals.push_back(d);
            continue;
        }
        std::int64_t v = 0;
        // Only the exact spellings TRUE/true and FALSE/false are accepted as words; "1" and "0"
        // also pass through ParseInt and the 0..1 range check.
        if (form == MSSG_TF && (w == "TRUE" || w == "true")) {
            v = 1;
        } else if (form == MSSG_TF && (w == "FALSE" || w == "false")) {
            v = 0;
        } else if (!ParseInt(w, v)) {
            why = "'" + std::string(w) + "' is not a whole number";
            return false;
        } else if (form != MSSG_U8) {
            double lo, hi;
            Range(form == MSSG_B ? MSSG_U1 : form, lo, hi);
            if (double(v) < lo || double(v) > hi) {
                why = "'" + std::string(w) + "' is outside the range of " + GemFormName(form);
                return false;
            }
        }
        if (form == MSSG_B)
            out.bytes.push_back(char(std::uint8_t(v)));
        else
            out.ints.push_back(v);
    }
    return true;
}

// quote is passed down into lists, so nested text items are quoted too: a list of A "x" and U4 5
// gives [\"x\", 5] when quoting.
std::string GemItemText(const GemItem& item, bool quote) {
    if (item.IsList()) {
        std::string s = "[";
        for (std::size_t i = 0; i < item.list.size(); ++i) {
            if (i) s += ", ";
            s += GemItemText(item.list[i], quote);
        }
        return s + "]";
    }
    if (item.IsText()) return quote ? "\"" + item.bytes + "\"" : item.bytes;
    std::string s;
    auto add = [&](const std::string& w) {
        if (!s.empty()) s += ' ';
        s += w;
    };
    if (item.form == MSSG_B) {
        for (char c : item.bytes) add(std::to_string(unsigned(std::uint8_t(c))));
    } else if (item.IsReal()) {
        // F4 elements are shown after narrowing to float, so the text shows the value the encoded
        // item carries rather than the unrounded double.
        for (double d : item.reals) add(RealText(item.form == MSSG_F4 ? double(float(d)) : d));
    } else {
        for (std::int64_t v : item.ints)
            add(item.form == MSSG_U8 ? std::to_string(std::uint64_t(v)) : std::to_string(v));
    }
    return s;
}

int GemItemEncode(const GemItem& item, std::uint8_t* buf, int size) {
    if (!buf || size <= 0) return E_NOSPC;
    MssgObject mo;
    MssgPutOpen(&mo, MSSG_OPT_MAXLEN, buf, size, nullptr, size);
    const int rc = Put(mo, item);
    // The put object is closed even after a failed Put, and Put's error takes precedence over the
    // length Close reports.
    const int len = MssgPutClose(&mo);
    return rc < 0 ? rc : len;
}

// Tries buffers of 4096, 16384, 65536, 262144 and then 1048576 bytes (GEM_BODY_MAX), at most five
// attempts; only E_NOSPC leads to a larger buffer.
int GemItemEncode(const GemItem& item, std::vector<std::uint8_t>& out) {
    int size = 4096;
    for (;;) {
        out.assign(std::size_t(size), 0);
        const int rc = GemItemEncode(item, out.data(), size);
        if (rc >= 0) {
            out.resize(std::size_t(rc));
            return rc;
        }
        if (rc != E_NOSPC || size >= GEM_BODY_MAX) {
            out.clear();
            return rc;
        }
        size *= 4;
    }
}

bool GemItemDecode(const std::uint8_t* body, int len, GemItem& out, std::string& why, bool* empty) {
    if (empty) *empty = false;
    // An absent or zero-length body is not an error: it decodes as an empty List, and empty tells
    // the caller it was absent.
    if (len <= 0 || !body) {
        out = GemList();
        if (empty) *empty = true;
        return true;
    }
    Reader r;
    if (MssgGetOpen(&r.mo, 0, body, len, nullptr, len) < 0) {
        why = "no memory";
        return false;
    }
    // One byte more than the body, so Reader's length check accepts every item that lies within
    // the body.
    r.buf.assign(std::size_t(len) + 1, 0);
    bool ok = r.Read(out, 0);
    if (ok) {
        std::uint32_t form;
        // After the tree, the codec must report that no data is left; a second item or any codec
        // error counts as trailing content.
        if (MssgGet(&r.mo, 0, &form, nullptr, nullptr, r.buf.data(), int(r.buf.size())) != E_NODATA) {
            r.why = "more than one item in the body";
            ok = false;
        }
    }
    MssgGetClose(&r.mo);
    if (!ok) why = r.why;
    return ok;
}

// Integer ids compare by value across formats, so U4 5, I2 5 and B 5 are the same id. Texts
// compare byte for byte and so are case-sensitive. Text never equals integer, and lists are never
// ids.
bool GemItemSameId(const GemItem& a, const GemItem& b) {
    std::int64_t x, y;
    if (a.Integer(x) && b.Integer(y)) return x == y;
    if (a.IsText() && b.IsText()) return a.bytes == b.bytes;
    return false;
}
