// ZQSMDMssgLoad: reads a SECS message definition file (".sml" text or ".csv" spreadsheet) into a
// message-definition table.
//
// Both syntaxes share the line preparation (pieces of at most 1023 bytes, blanks trimmed, "//" and
// "/* */" comments removed outside double quotes) and the value notation (six value sets per item,
// @FILENAME= file sets, numbers with optional hexadecimal prefix). After a successful load the item
// definitions from entry 2 on are sorted by name, format word and bounds, and the message items are
// renumbered to the sorted entries.
//
// Threads: a load fills one table that no other thread may use until it returns.
// Errors: E_NOENT file not readable, E_NOMEM, E_DEFITEM/E_DEFMSSG/E_DEFMITEM/E_DEFDATA an area full;
// on any failure the table is freed. Malformed lines are skipped without an error; MDMssgLoadEx
// reports each of them with its line number and the reason, and also every line the load takes other
// than as written (the lint of "zqstool sml --lint"): numbers that do not fit their format, texts
// longer than their largest count, lists whose count disagrees with their elements or with their
// closing '>', open double quotes. The load is the same with or without notes. J values of a UTF-8
// file are converted to JIS-8 (a character without a JIS-8 form skips the line).
// Validated input: the file is untrusted: counts and bounds are range-checked (0 <= m <= n), stream
// and function numbers checked (1..127, 0..255), names and fields cut to their size, numbers parsed
// without overflow traps, every area append checked against its capacity before it is made.
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cfloat>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <numeric>
#include <sstream>

#include "ZQSLib.h"
#include "ZQSMDMssgIn.h"
#include "ZQWSystem.h"

namespace mdi {

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

bool EqualNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); i++) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z') x = char(x - 32);
        if (y >= 'a' && y <= 'z') y = char(y - 32);
        if (x != y) return false;
    }
    return true;
}

int PoolAdd(MDTable* t, const void* data, int len) {
    if (len < 0 || int64_t(t->npool) + len > int64_t(t->mxpool)) return E_DEFDATA;
    int at = t->npool;
    if (len > 0) std::memcpy(t->pool.data() + at, data, size_t(len));
    t->npool += len;
    return at;
}

}  // namespace mdi

namespace {

using namespace mdi;

constexpr size_t kPiece = 1023;       // bytes of one line piece
constexpr int kHeaderFields = 23;     // fields of an SML header / structure columns of CSV
constexpr size_t kHeaderField = 127;  // characters of one header field
constexpr int kMaxNumbers = 64;       // numbers of one value set

// ---- format names ----------------------------------------------------------------------------

struct FormatName {
    const char* name;
    int code;
    bool charset;  // may be followed by a character-set code
};
// Recognition order: the first name that is a prefix of the text wins (BOOLEAN reads as B).
const FormatName kFormatNames[] = {
    {"B", MSSG_B, false},   {"T", MSSG_TF, false},  {"A", MSSG_A, false},   {"J", MSSG_J, false},
    {"K", MSSG_K, true},    {"M", MSSG_K, true},    {"W", MSSG_K, true},    {"I8", MSSG_I8, false},
    {"I1", MSSG_I1, false}, {"I2", MSSG_I2, false}, {"I4", MSSG_I4, false}, {"F8", MSSG_F8, false},
    {"F4", MSSG_F4, false}, {"U8", MSSG_U8, false}, {"U1", MSSG_U1, false}, {"U2", MSSG_U2, false},
    {"U4", MSSG_U4, false},
};

// Recognises the format name at the start of `text`: the format word, and in *used the bytes the
// name (and a character-set code) took; -1 when no name fits.
int64_t ParseFormatName(std::string_view text, size_t* used) {
    for (const auto& f : kFormatNames) {
        size_t n = std::strlen(f.name);
        if (text.substr(0, n) != f.name) continue;
        int charset = 0;
        if (f.charset) {
            while (n < text.size() && text[n] >= '0' && text[n] <= '9') {
                charset = charset * 10 + (text[n] - '0');
                if (charset > 0xFFFF) charset = 0xFFFF;
                n++;
            }
        }
        *used = n;
        return MssgMakeForm(f.code, charset);
    }
    return -1;
}

// ---- numbers -----------------------------------------------------------------------------------

std::string_view Trim(std::string_view s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t')) b++;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t')) e--;
    return s.substr(b, e - b);
}

// Decimal, or hexadecimal after x, X, 0x or 0X; an optional sign first. Wraps modulo 2^64; stops at
// the first character that is not a digit. Unreadable text gives 0.
uint64_t ParseInteger(std::string_view s) {
    s = Trim(s);
    bool neg = false;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        neg = s[0] == '-';
        s.remove_prefix(1);
    }
    int radix = 10;
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        radix = 16;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == 'x' || s[0] == 'X')) {
        radix = 16;
        s.remove_prefix(1);
    }
    uint64_t v = 0;
    for (char c : s) {
        int d;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (radix == 16 && c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else if (radix == 16 && c >= 'A' && c <= 'F') {
            d = c - 'A' + 10;
        } else {
            break;
        }
        v = v * uint64_t(radix) + uint64_t(d);
    }
    return neg ? uint64_t(0) - v : v;
}

// The same text read strictly: true when it is a whole number (sign, optional x/0x prefix, digits
// only) that fits 64 bits; *neg and *mag give its sign and magnitude, *hex its radix.
bool ParseIntegerExact(std::string_view s, bool* neg, uint64_t* mag, bool* hex) {
    s = Trim(s);
    *neg = false;
    *hex = false;
    *mag = 0;
    if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
        *neg = s[0] == '-';
        s.remove_prefix(1);
    }
    if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        *hex = true;
        s.remove_prefix(2);
    } else if (!s.empty() && (s[0] == 'x' || s[0] == 'X')) {
        *hex = true;
        s.remove_prefix(1);
    }
    if (s.empty()) return false;
    const uint64_t radix = *hex ? 16 : 10;
    for (char c : s) {
        uint64_t d;
        if (c >= '0' && c <= '9')
            d = uint64_t(c - '0');
        else if (*hex && c >= 'a' && c <= 'f')
            d = uint64_t(c - 'a' + 10);
        else if (*hex && c >= 'A' && c <= 'F')
            d = uint64_t(c - 'A' + 10);
        else
            return false;
        if (*mag > (UINT64_MAX - d) / radix) return false;
        *mag = *mag * radix + d;
    }
    return true;
}

double ParseReal(std::string_view s) {
    std::string t(Trim(s));
    char* end = nullptr;
    double v = std::strtod(t.c_str(), &end);
    if (end == t.c_str()) return 0.0;
    return v;
}

// Stores one element value in the machine's byte order.
void PutElement(uint8_t* dst, int code, uint64_t iv, double rv) {
    switch (code) {
        case MSSG_F4: {
            // Values beyond the float range become infinities (a plain conversion would be undefined).
            float f = std::fabs(rv) > double(FLT_MAX) ? (rv > 0 ? HUGE_VALF : -HUGE_VALF) : float(rv);
            std::memcpy(dst, &f, 4);
            break;
        }
        case MSSG_F8:
            std::memcpy(dst, &rv, 8);
            break;
        case MSSG_I8:
        case MSSG_U8:
            std::memcpy(dst, &iv, 8);
            break;
        case MSSG_I4:
        case MSSG_U4: {
            uint32_t v = uint32_t(iv);
            std::memcpy(dst, &v, 4);
            break;
        }
        case MSSG_I2:
        case MSSG_U2: {
            uint16_t v = uint16_t(iv);
            std::memcpy(dst, &v, 2);
            break;
        }
        default:
            *dst = uint8_t(iv);
            break;
    }
}

// ---- the loader's state --------------------------------------------------------------------------

struct Loader {
    MDTable* t = {};
    bool csv = {};
    bool sjis = {};
    std::vector<MDLoadNote>* notes = {};
    int lineNo = 0;
    std::string lineText;
    bool lineClosed = false;                         // SML: the item line ended with '>'
    int cur = -1;                                    // current message index
    std::unordered_map<std::string, int> defIndex;   // SML: identical definition -> entry
    std::unordered_map<std::string, int> csvByName;  // CSV: item name -> first entry
    int section = 0;                                 // CSV: 1 items, 2 messages

    // Lint of the list structure (notes only). By count: the elements still due per open list, with
    // the list's line and count, and the line of the message body's first item (0: none yet).
    struct Due {
        int line, left, count;
    };
    std::vector<Due> due;
    int bodyLine = 0;
    bool extraTold = false;
    // SML: lists opened on a line of their own, waiting for their closing '>' (line, count, seen).
    struct Open {
        int line, count, seen;
    };
    std::vector<Open> closers;

    void Note(const char* reason) {
        if (notes) notes->push_back(MDLoadNote{lineNo, reason, lineText, true});
    }
    // The line was loaded, but not as written.
    void Warn(const std::string& reason) {
        if (notes) notes->push_back(MDLoadNote{lineNo, reason, lineText, false});
    }
    void WarnAt(int line, const std::string& reason) {
        if (notes) notes->push_back(MDLoadNote{line, reason, std::string(), false});
    }

    // An item was added to the current message: it counts as one element of the innermost open list
    // (by count and, in SML, of the innermost list waiting for its '>'); a list with elements opens.
    void Counted(bool list, int count, bool selfClosed);
    // The end of the current message (a new header, the end of a section or of the file).
    void MessageEnd();
    // A line of '>' marks (SML): each closes the innermost list waiting for one.
    void Closers(std::string_view marks);
    // Findings of one value set that the load takes other than as written.
    void LintNumbers(const MDItemDef& d, const std::vector<std::string_view>& nums, bool pairs, bool more);
    void LintText(const MDItemDef& d, std::string_view text);
    // J values of a UTF-8 file: false (and a note) when one has a character without a JIS-8 form.
    bool Jis8Values(int64_t form, bool file, const std::vector<std::string>& sets);

    // Adds an item definition; the index or E_DEFITEM.
    int AddDef(std::string_view name, int32_t form, int32_t flags, int32_t minc, int32_t maxc) {
        if (t->nitem >= t->mxitem) return E_DEFITEM;
        MDItemDef& d = t->items[size_t(t->nitem)];
        StrCopyField(d.name, name, CodeOf(sjis));
        d.index = t->nitem;
        d.flags = flags;
        d.form = form;
        d.size = MssgElementSize(uint32_t(form));
        d.minc = minc;
        d.maxc = maxc;
        return t->nitem++;
    }

    // SML: reuses an identical definition or adds one.
    int FindOrAddDef(std::string_view name, int32_t form, int32_t flags, int32_t minc, int32_t maxc) {
        char nm[MD_NAMESZ];
        StrCopyField(nm, name, CodeOf(sjis));
        std::string key(nm);
        key.push_back('\0');
        for (int32_t v : {form, flags, minc, maxc}) key.append(reinterpret_cast<const char*>(&v), 4);
        auto it = defIndex.find(key);
        if (it != defIndex.end()) return it->second;
        int rc = AddDef(nm, form, flags, minc, maxc);
        if (rc >= 0) defIndex.emplace(std::move(key), rc);
        return rc;
    }

    int AddMessage(std::string_view name, int sf, int attr) {
        if (t->nmssg >= t->mxmssg) return E_DEFMSSG;
        MDMssgDef& m = t->mssgs[size_t(t->nmssg)];
        StrCopyField(m.name, name, CodeOf(sjis));
        m.sf = sf;
        m.attr = attr;
        m.nitem = 0;
        m.first = t->nmitem;
        cur = t->nmssg;
        return t->nmssg++;
    }

    // Appends a message item to the current message; the item's index or E_DEFMITEM.
    int AddItem(int def, int count) {
        if (t->nmitem >= t->mxmitem) return E_DEFMITEM;
        MDMssgItem& it = t->mitems[size_t(t->nmitem)];
        it = MDMssgItem{};
        it.def = def;
        it.count = count;
        t->mssgs[size_t(cur)].nitem++;
        return t->nmitem++;
    }

    // Reads the value sets of a data item. `sets` are the written sets (at most 6). Fills the
    // message item's sizes and references and returns the first set's element count (-1 when the
    // first set is empty), or E_DEFDATA.
    int ReadValues(MDMssgItem& it, const MDItemDef& d, const std::vector<std::string>& sets);
    // Parses one value set into bytes: the element count, or -1 for an empty set.
    int ParseSet(const MDItemDef& d, std::string_view text, std::string& out, bool* isFile);

    int SmlLine(std::string& line);
    int SmlHeader(const std::string& line);
    int SmlItem(const std::string& line);
    int CsvLine(const std::string& line);
    int CsvItemDefinition(const std::vector<std::string>& f);
    int CsvMessageHeader(const std::vector<std::string>& f);
    int CsvListItem(const std::vector<std::string>& f, size_t k, size_t nstruct);
    int CsvDataItem(const std::vector<std::string>& f, const std::string& item);
};

// Splits a value set's "@FILENAME=name" form: true with the file name.
bool FileNameSet(std::string_view text, std::string* file) {
    std::string_view s = Trim(text);
    if (s.size() < 9 || !EqualNoCase(s.substr(0, 9), "@FILENAME")) return false;
    s = Trim(s.substr(9));
    if (s.empty() || s[0] != '=') return false;
    s = Trim(s.substr(1));
    if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
    *file = std::string(Trim(s));
    return true;
}

int Loader::ParseSet(const MDItemDef& d, std::string_view text, std::string& out, bool* isFile) {
    out.clear();
    *isFile = false;
    if (text.empty() || text == "\"") return -1;
    std::string file;
    if (FileNameSet(text, &file) || (d.flags & MD_IF_FILE)) {
        if (file.empty()) {
            // An item named @FILE...: every set is a file name.
            std::string_view s = Trim(text);
            if (s.size() >= 2 && s.front() == '"' && s.back() == '"') s = s.substr(1, s.size() - 2);
            file = std::string(Trim(s));
        }
        *isFile = true;
        out = file;
        return int(out.size());
    }
    int code = FormCode(d.form);
    if (MssgIsText(uint32_t(d.form))) {
        // A J item carries JIS-8: the text of a UTF-8 file is converted (Jis8Values checked it).
        if (code == MSSG_J && !sjis && CodeUtf8ToJis8(text, out) == std::string_view::npos) {
            if (notes) LintText(d, out);
            return int(out.size());
        }
        out.assign(text);
        if (notes) LintText(d, out);
        return int(out.size());
    }
    if (Trim(text).empty()) return -1;
    // Comma-separated numbers, at most 64.
    std::vector<std::string_view> nums;
    size_t p = 0;
    bool more = false;  // numbers beyond the 64th
    while (int(nums.size()) < kMaxNumbers) {
        size_t c = text.find(',', p);
        nums.push_back(text.substr(p, c == std::string_view::npos ? std::string_view::npos : c - p));
        if (c == std::string_view::npos) break;
        p = c + 1;
        more = int(nums.size()) == kMaxNumbers && !Trim(text.substr(p)).empty();
    }
    if (nums.size() > 1 && Trim(nums.back()).empty()) nums.pop_back();
    int esz = d.size > 0 ? d.size : 1;
    bool pairs = csv && (code == MSSG_I8 || code == MSSG_U8);  // CSV: upper and lower 32 bits
    if (notes) LintNumbers(d, nums, pairs, more);
    int given = pairs ? int((nums.size() + 1) / 2) : int(nums.size());
    int64_t n = given;
    if (d.minc == d.maxc) {
        n = d.maxc;  // fixed count: always n elements, missing ones 0
    } else if (n > d.maxc) {
        n = d.maxc;
    }
    if (n * esz > int64_t(t->mxpool)) return E_DEFDATA;
    out.assign(size_t(n * esz), '\0');
    for (int64_t e = 0; e < n && e < given; e++) {
        uint64_t iv = 0;
        double rv = 0;
        if (pairs) {
            uint64_t hi = ParseInteger(nums[size_t(e * 2)]);
            uint64_t lo = size_t(e * 2 + 1) < nums.size() ? ParseInteger(nums[size_t(e * 2 + 1)]) : 0;
            iv = (hi & 0xFFFFFFFFu) << 32 | (lo & 0xFFFFFFFFu);
        } else if (code == MSSG_TF) {
            iv = Trim(nums[size_t(e)]) == "T" ? 1 : 0;
        } else if (code == MSSG_F4 || code == MSSG_F8) {
            rv = ParseReal(nums[size_t(e)]);
        } else {
            iv = ParseInteger(nums[size_t(e)]);
        }
        PutElement(reinterpret_cast<uint8_t*>(out.data()) + e * esz, code, iv, rv);
    }
    return int(n);
}

int Loader::ReadValues(MDMssgItem& it, const MDItemDef& d, const std::vector<std::string>& sets) {
    int first = -1;
    std::string bytes;
    for (size_t s = 0; s < sets.size() && s < size_t(MD_NSETS); s++) {
        bool isFile = false;
        int n = ParseSet(d, sets[s], bytes, &isFile);
        if (n == E_DEFDATA) return n;
        if (s == 0) first = isFile ? -1 : n;
        if (n < 0 || bytes.empty()) continue;
        int at = PoolAdd(t, bytes.data(), int(bytes.size()));
        if (at < 0) return at;
        it.vref[s] = at;
        it.vsz[s] = int32_t(bytes.size());
    }
    return first;
}

// ---- lint: what the load takes other than as written ---------------------------------------------

std::string Printf(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Printf(const char* fmt, ...) {
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return buf;
}

// The name of a format as a definition file writes it ("Boolean" for T, which reads as a letter).
std::string FormatText(int32_t form) {
    const int code = FormCode(form);
    if (code == MSSG_TF) return "Boolean";
    for (const auto& f : kFormatNames)
        if (f.code == code) return f.name;
    return "?";
}

// A quoted piece of a line for a finding, cut to a readable length.
std::string Quoted(std::string_view v) {
    v = Trim(v);
    return "'" + std::string(v.substr(0, 40)) + (v.size() > 40 ? "...'" : "'");
}

void Loader::LintNumbers(const MDItemDef& d, const std::vector<std::string_view>& nums, bool pairs,
                         bool more) {
    const int code = FormCode(d.form);
    const std::string fmt = FormatText(d.form);
    if (more) Warn("more than 64 numbers in one value set: the rest is dropped");
    const int64_t given = pairs ? int64_t((nums.size() + 1) / 2) : int64_t(nums.size());
    if (given > d.maxc)
        Warn(Printf("%lld numbers for at most %d elements: the last %lld are dropped",
                    static_cast<long long>(given), d.maxc, static_cast<long long>(given - d.maxc)));
    const int bits = d.size > 0 ? d.size * 8 : 8;
    const bool sign = code == MSSG_I1 || code == MSSG_I2 || code == MSSG_I4 || code == MSSG_I8;
    const size_t used = size_t(std::min<int64_t>(given, d.maxc)) * (pairs ? 2 : 1);
    for (size_t e = 0; e < nums.size() && e < used; e++) {
        const std::string_view f = nums[e];
        if (code == MSSG_TF) {
            if (Trim(f) != "T" && Trim(f) != "F")
                Warn("Boolean value " + Quoted(f) + " is neither T nor F: it is taken as F");
            continue;
        }
        if (code == MSSG_F4 || code == MSSG_F8) {
            std::string t(Trim(f));
            char* end = nullptr;
            const double v = std::strtod(t.c_str(), &end);
            if (t.empty() || end == t.c_str() || *end != '\0')
                Warn(fmt + " value " + Quoted(f) + " is not a number: it is taken as " +
                     Printf("%g", ParseReal(f)));
            else if (code == MSSG_F4 && std::fabs(v) > double(FLT_MAX) && std::isfinite(v))
                Warn(fmt + " value " + Quoted(f) + " does not fit F4: it is taken as " +
                     (v > 0 ? "inf" : "-inf"));
            continue;
        }
        bool neg = false, hex = false;
        uint64_t mag = 0;
        const bool exact = ParseIntegerExact(f, &neg, &mag, &hex);
        const int b = pairs ? 32 : bits;  // CSV I8/U8: two 32-bit halves
        const uint64_t umax = b >= 64 ? UINT64_MAX : (uint64_t(1) << b) - 1;
        const uint64_t smax = umax >> 1;
        bool fits;
        if (pairs || !sign)
            fits = neg ? mag == 0 || (pairs && mag <= smax + 1) : mag <= umax;
        else
            fits = neg ? mag <= smax + 1 : mag <= (hex ? umax : smax);  // hexadecimal: the bit pattern
        if (exact && fits) continue;
        // What the load stores: the number read up to its first stray character, cut to the format.
        const uint64_t raw = ParseInteger(f) & umax;
        std::string taken;
        if (code == MSSG_B)
            taken = Printf("0x%02llx", static_cast<unsigned long long>(raw));
        else if (sign && !pairs)
            taken = Printf("%lld", static_cast<long long>(b >= 64 || !(raw >> (b - 1)) ? raw : raw | ~umax));
        else
            taken = Printf("%llu", static_cast<unsigned long long>(raw));
        std::string range;
        if (code == MSSG_B)
            range = "0x00..0xff";
        else if (sign && !pairs)
            range = Printf("%lld..%llu", -static_cast<long long>(smax) - 1,
                           static_cast<unsigned long long>(smax));
        else
            range = Printf("0..%llu", static_cast<unsigned long long>(umax));
        Warn(fmt + " value " + Quoted(f) +
             (exact ? " does not fit " + range : std::string(" is not a number")) + ": it is taken as " +
             taken);
    }
}

void Loader::LintText(const MDItemDef& d, std::string_view text) {
    const int code = FormCode(d.form);
    if (code == MSSG_J && sjis) {
        for (size_t i = 0; i < text.size(); i++) {
            const auto c = static_cast<unsigned char>(text[i]);
            if (c >= 0x80 && (c < 0xA1 || c > 0xDF)) {
                Warn(Printf("J value has a character without a JIS-8 form at byte %zu (0x%02x)", i + 1, c));
                break;
            }
        }
    }
    if (code != MSSG_K && d.maxc != MD_ANY && int64_t(text.size()) > d.maxc)
        Warn(Printf("%s text of %zu bytes is longer than its largest count %d: only the first %d are sent",
                    FormatText(d.form).c_str(), text.size(), d.maxc, d.maxc));
}

bool Loader::Jis8Values(int64_t form, bool file, const std::vector<std::string>& sets) {
    if (FormCode(int32_t(form)) != MSSG_J || sjis || file) return true;
    std::string out, name;
    for (const std::string& v : sets) {
        if (FileNameSet(v, &name)) continue;
        const size_t bad = CodeUtf8ToJis8(v, out);
        if (bad == std::string::npos) continue;
        const std::string ch = v.substr(bad, CodeCharLen(v, bad, TextCode::Utf8));
        if (notes)
            notes->push_back(MDLoadNote{lineNo,
                                        "J value has a character without a JIS-8 form: '" + ch +
                                            "' (JIS-8 holds ASCII and half-width katakana)",
                                        lineText, true});
        return false;
    }
    return true;
}

void Loader::Counted(bool list, int count, bool selfClosed) {
    if (!notes) return;
    if (!due.empty()) {
        --due.back().left;
    } else if (bodyLine == 0) {
        bodyLine = lineNo;
    } else if (!extraTold) {
        extraTold = true;
        Warn(Printf(
            "a second item at the top level: the message body is the item of line %d, this one is not sent",
            bodyLine));
    }
    while (!due.empty() && due.back().left <= 0) due.pop_back();
    if (list && count > 0) due.push_back(Due{lineNo, count, count});
    if (csv) return;
    if (!closers.empty()) ++closers.back().seen;
    if (!list) return;
    if (!selfClosed)
        closers.push_back(Open{lineNo, count, 0});
    else if (count != 0)
        Warn(Printf("the list is closed by '>' on its own line, but is read with %d elements", count));
}

void Loader::MessageEnd() {
    if (notes)
        for (const Due& d : due)
            WarnAt(d.line, Printf("the message ends before this list has its %d elements: %d missing",
                                  d.count, d.left));
    due.clear();
    closers.clear();
    bodyLine = 0;
    extraTold = false;
}

void Loader::Closers(std::string_view marks) {
    for (char c : marks) {
        if (c != '>') continue;
        if (closers.empty()) {
            Warn("'>' closes no open list");
            continue;
        }
        const Open o = closers.back();
        closers.pop_back();
        if (o.seen != o.count)
            Warn(
                Printf("'>' closes the list of line %d after %d item%s, but that list is read with %d: "
                       "items nest by the list counts, not by '>'",
                       o.line, o.seen, o.seen == 1 ? "" : "s", o.count));
    }
}

// ---- common line preparation -----------------------------------------------------------------------

// Removes comments from one line (the block-comment state carries over lines) and trims it.
// *openQuote: the line ends inside a double quote.
std::string PrepareLine(std::string_view raw, bool* inBlock, bool sjis, bool* openQuote) {
    size_t b = 0, e = raw.size();
    while (e > b && (raw[e - 1] == ' ' || raw[e - 1] == '\t' || raw[e - 1] == '\r' || raw[e - 1] == '\n'))
        e--;
    while (b < e && (raw[b] == ' ' || raw[b] == '\t')) b++;
    const std::string_view line = raw.substr(0, e);
    const TextCode code = CodeOf(sjis);
    std::string out;
    out.reserve(e - b);
    bool inq = false;
    size_t i = b;
    while (i < e) {
        if (*inBlock) {
            if (raw[i] == '*' && i + 1 < e && raw[i + 1] == '/') {
                *inBlock = false;
                i += 2;
            } else {
                i += CodeCharLen(line, i, code);
            }
            continue;
        }
        const size_t u = CodeCharLen(line, i, code);
        if (u > 1) {
            out.append(raw.substr(i, u));
            i += u;
            continue;
        }
        char c = raw[i];
        if (inq) {
            out.push_back(c);
            if (c == '\\' && i + 1 < e) {
                const size_t v = CodeCharLen(line, i + 1, code);
                out.append(raw.substr(i + 1, v));
                i += 1 + v;
                continue;
            }
            if (c == '"') inq = false;
            i++;
            continue;
        }
        if (c == '"') {
            inq = true;
        } else if (c == '/' && i + 1 < e && raw[i + 1] == '/') {
            break;
        } else if (c == '/' && i + 1 < e && raw[i + 1] == '*') {
            *inBlock = true;
            i += 2;
            continue;
        }
        out.push_back(c);
        i++;
    }
    *openQuote = inq;
    std::string_view t = Trim(out);
    return std::string(t);
}

// ---- SML -------------------------------------------------------------------------------------------

// Splits at blanks and commas: runs of blanks are one separator, blanks around a comma count as that
// comma, two commas give an empty field, double quotes group and are dropped. escapeAll: a
// backslash takes the next character literally; otherwise only \" gives a double quote.
std::vector<std::string> SplitFields(std::string_view s, bool sjis, bool escapeAll, int maxFields,
                                     size_t maxLen) {
    std::vector<std::string> out;
    size_t i = 0, n = s.size();
    auto blank = [&](size_t k) { return s[k] == ' ' || s[k] == '\t'; };
    while (i < n && blank(i)) i++;
    std::string field;
    bool started = i < n;  // a field is open (text, a quote, or a comma before it)
    bool inq = false;
    auto push = [&] {
        if (int(out.size()) < maxFields) {
            if (field.size() > maxLen) field.resize(maxLen);
            out.push_back(field);
        }
        field.clear();
    };
    const TextCode code = CodeOf(sjis);
    while (i < n) {
        const size_t u = CodeCharLen(s, i, code);
        if (u > 1) {
            field.append(s.substr(i, u));
            i += u;
            continue;
        }
        char c = s[i];
        if (c == '\\' && i + 1 < n && (escapeAll || s[i + 1] == '"')) {
            const size_t v = CodeCharLen(s, i + 1, code);
            field.append(s.substr(i + 1, v));
            i += 1 + v;
            continue;
        }
        if (c == '"') {
            inq = !inq;
            i++;
            continue;
        }
        if (!inq && (blank(i) || c == ',')) {
            // One separator: blanks, at most one comma, blanks.
            size_t k = i;
            bool comma = false;
            while (k < n && blank(k)) k++;
            if (k < n && s[k] == ',') {
                comma = true;
                k++;
                while (k < n && blank(k)) k++;
            }
            push();
            i = k;
            started = comma || i < n;
            continue;
        }
        field.push_back(c);
        i++;
    }
    if (started) push();
    return out;
}

// Parses "m..n", "n", and for lists also "a|b" and "N". Bad bounds give false.
bool ParseBounds(std::string_view b, bool list, int32_t* minc, int32_t* maxc, bool* alt) {
    *alt = false;
    auto num = [](std::string_view s, int32_t* v) {
        if (s == "N") {
            *v = MD_ANY;
            return true;
        }
        if (s.empty() || s.size() > 10) return false;
        int64_t x = 0;
        for (char c : s) {
            if (c < '0' || c > '9') return false;
            x = x * 10 + (c - '0');
        }
        if (x > MD_ANY) return false;
        *v = int32_t(x);
        return true;
    };
    size_t dots = b.find("..");
    size_t bar = b.find('|');
    if (dots != std::string_view::npos) {
        if (!num(b.substr(0, dots), minc) || *minc == MD_ANY || !num(b.substr(dots + 2), maxc)) return false;
    } else if (list && bar != std::string_view::npos) {
        if (!num(b.substr(0, bar), minc) || !num(b.substr(bar + 1), maxc) || *maxc == MD_ANY) return false;
        *alt = true;
    } else {
        if (!num(b, minc)) return false;
        if (*minc == MD_ANY) {
            if (!list) return false;
            *minc = 0;
            *maxc = MD_ANY;
            return true;
        }
        *maxc = *minc;
    }
    return *minc <= *maxc;
}

// "S<stream>F<function>" with optional text after the function: true with both numbers in range
// (stream 1..127, function 0..255).
bool ParseSF(std::string_view name, int* stream, int* function) {
    size_t i = 1;
    int64_t s = 0, f = 0;
    size_t digits = 0;
    if (name.empty() || name[0] != 'S') return false;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 9) {
        s = s * 10 + (name[i++] - '0');
        digits++;
    }
    if (digits == 0 || i >= name.size() || name[i] != 'F') return false;
    i++;
    digits = 0;
    while (i < name.size() && name[i] >= '0' && name[i] <= '9' && digits < 9) {
        f = f * 10 + (name[i++] - '0');
        digits++;
    }
    if (digits == 0 || s < 1 || s > 127 || f > 255) return false;
    *stream = int(s);
    *function = int(f);
    return true;
}

int Loader::SmlHeader(const std::string& line) {
    std::vector<std::string> f = SplitFields(Upper(line, sjis), sjis, true, kHeaderFields, kHeaderField);
    if (f.size() >= 2 && !f[1].empty() && f[1][0] == 'F') {
        f[0] += f[1];
        f.erase(f.begin() + 1);
    }
    if (f.empty()) return 0;
    const std::string& name = f[0];
    int stream = 0, function = 0;
    if (!ParseSF(name, &stream, &function)) {
        Note("bad stream/function in message header");
        return 0;
    }
    int attr = 0;
    for (size_t k = 1; k < f.size(); k++) {
        if (f[k].find('H') != std::string::npos) attr |= MD_ATTR_H;
        if (f[k].find('E') != std::string::npos) attr |= MD_ATTR_E;
        if (f[k].find('D') != std::string::npos) attr |= MD_ATTR_D;
        if (f[k].find('W') != std::string::npos) attr |= MD_ATTR_W;
    }
    if (!(attr & (MD_ATTR_H | MD_ATTR_E))) attr |= MD_ATTR_H | MD_ATTR_E;
    MessageEnd();
    int rc = AddMessage(name, stream * 256 + function, attr);
    return rc < 0 ? rc : 0;
}

int Loader::SmlItem(const std::string& line) {
    if (cur < 0) {
        Note("item line outside a message");
        return 0;
    }
    // Join the head: blanks and tabs are dropped from after "<" up to the first non-blank character
    // after the first "]". A quote there starts the values: the item then has no name.
    std::string_view s(line);
    s.remove_prefix(1);
    size_t close = s.find(']');
    if (close == std::string_view::npos) {
        std::string head = Upper(Trim(s), sjis);
        Note(!head.empty() && head[0] == 'L' ? "list head without count bracket" : "no count brackets");
        return 0;
    }
    std::string joined;
    for (size_t k = 0; k <= close; k++) {
        if (s[k] != ' ' && s[k] != '\t') joined.push_back(s[k]);
    }
    size_t k = close + 1;
    while (k < s.size() && (s[k] == ' ' || s[k] == '\t')) k++;
    if (k < s.size() && s[k] == '"') joined.push_back(' ');
    joined.append(s.substr(k));

    std::vector<std::string> f = SplitFields(joined, sjis, false, 1 + MD_NSETS, std::string::npos);
    if (f.empty()) return 0;
    std::string head = Upper(f[0], sjis);
    if (head.empty()) {
        Note("unknown format");
        return 0;
    }
    size_t lb = head.find('[');
    size_t rb = lb == std::string::npos ? std::string::npos : head.find(']', lb);
    int32_t minc = 0, maxc = 0;
    bool alt = false;
    if (head[0] == 'L') {
        if (lb != 1 || rb == std::string::npos) {
            Note("list head without count bracket");
            return 0;
        }
        if (!ParseBounds(std::string_view(head).substr(2, rb - 2), true, &minc, &maxc, &alt)) {
            Note("bad bounds");
            return 0;
        }
        std::string_view name = std::string_view(head).substr(rb + 1);
        bool fixed = head.find("..") == std::string::npos && !alt && maxc != MD_ANY;
        int def = MD_DEF_LIST;
        int count = maxc;
        if (!fixed) {
            def = FindOrAddDef(name, MssgMakeForm(MSSG_L), alt ? MD_IF_ALT : 0, minc, maxc);
            if (def < 0) return def;
            count = alt ? maxc : std::max<int32_t>(minc, 1);
        }
        int rc = AddItem(def, count);
        if (rc < 0) return rc;
        Counted(true, count, lineClosed);
        return 0;
    }
    size_t used = 0;
    int64_t form = ParseFormatName(head, &used);
    if (form < 0) {
        Note("unknown format");
        return 0;
    }
    if (lb == std::string::npos || rb == std::string::npos) {
        Note("no count brackets");
        return 0;
    }
    if (!ParseBounds(std::string_view(head).substr(lb + 1, rb - lb - 1), false, &minc, &maxc, &alt)) {
        Note("bad bounds");
        return 0;
    }
    std::string name = head.substr(rb + 1);
    std::vector<std::string> sets(f.begin() + 1, f.end());
    int32_t flags = 0;
    if (name.compare(0, 5, "@FILE") == 0) flags |= MD_IF_FILE;
    for (const std::string& v : sets) {
        std::string file;
        if (FileNameSet(v, &file)) flags |= MD_IF_FILE;
    }
    if (!Jis8Values(form, (flags & MD_IF_FILE) != 0, sets)) return 0;
    int def = FindOrAddDef(name, int32_t(form), flags, minc, maxc);
    if (def < 0) return def;
    int at = AddItem(def, minc);
    if (at < 0) return at;
    MDMssgItem& it = t->mitems[size_t(at)];
    int n = ReadValues(it, t->items[size_t(def)], sets);
    if (n == E_DEFDATA) return n;
    it.count = n >= 0 ? n : minc;
    Counted(false, 0, false);
    return 0;
}

int Loader::SmlLine(std::string& line) {
    for (char& c : line) {
        if (c == '\t') c = ' ';
    }
    std::string s(Trim(line));
    if (!s.empty() && s.find_first_not_of("> ") == std::string::npos) {
        // Closing marks only: they carry no meaning for the load; the lint checks them.
        lineText = s;
        Closers(s);
        return 0;
    }
    lineClosed = !s.empty() && s.back() == '>';
    if (lineClosed) s.pop_back();
    s = std::string(Trim(s));
    if (s.empty()) return 0;
    if (s[0] >= 'a' && s[0] <= 'z') s[0] = char(s[0] - 32);
    lineText = s;
    if (s[0] == 'S' || (s[0] == '"' && s.size() > 1 && (s[1] == 'S' || s[1] == 's'))) return SmlHeader(s);
    if (s[0] == '<') return SmlItem(s);
    Note("unrecognised line");
    return 0;
}

// ---- CSV -------------------------------------------------------------------------------------------

std::vector<std::string> SplitCsv(std::string_view s) {
    std::vector<std::string> out;
    size_t i = 0, n = s.size();
    while (true) {
        std::string field;
        if (i < n && s[i] == '"') {
            i++;
            while (i < n) {
                if (s[i] == '"') {
                    if (i + 1 < n && s[i + 1] == '"') {
                        field.push_back('"');
                        i += 2;
                        continue;
                    }
                    i++;
                    break;
                }
                field.push_back(s[i++]);
            }
            while (i < n && s[i] != ',') field.push_back(s[i++]);  // text after the closing quote
        } else {
            while (i < n && s[i] != ',') field.push_back(s[i++]);
        }
        out.push_back(std::move(field));
        if (i >= n) break;
        i++;  // the comma
    }
    return out;
}

// Column k of a CSV line, or an empty text past its end.
const std::string& CsvColumn(const std::vector<std::string>& f, size_t k) {
    static const std::string empty;
    return k < f.size() ? f[k] : empty;
}

// An item definition (section 1): name, format, bounds.
int Loader::CsvItemDefinition(const std::vector<std::string>& f) {
    const std::string& c1 = f[0];
    size_t used = 0;
    int64_t form = ParseFormatName(CsvColumn(f, 1), &used);
    if (form < 0) {
        Note("unknown format");
        return 0;
    }
    int32_t minc, maxc;
    bool alt;
    if (!ParseBounds(CsvColumn(f, 2), false, &minc, &maxc, &alt)) {
        Note("bad bounds");
        return 0;
    }
    int32_t flags = c1.compare(0, 5, "@FILE") == 0 ? MD_IF_FILE : 0;
    int def = AddDef(c1, int32_t(form), flags, minc, maxc);
    if (def < 0) return def;
    csvByName.emplace(t->items[size_t(def)].name, def);
    return 0;
}

// A message header line (section 2, a name in the first column): attributes and stream/function.
// 0, 1 when the line is done with (a note was given), or the failure.
int Loader::CsvMessageHeader(const std::vector<std::string>& f) {
    int stream = 0, function = 0;
    if (!ParseSF(CsvColumn(f, 2), &stream, &function)) {
        Note("bad stream/function in message header");
        return 1;
    }
    int attr = 0;
    for (char c : CsvColumn(f, 1)) {
        if (c == 'H') attr |= MD_ATTR_H;
        if (c == 'E') attr |= MD_ATTR_E;
        if (c == 'D') attr |= MD_ATTR_D;
        if (c == 'W') attr |= MD_ATTR_W;
    }
    if (!(attr & (MD_ATTR_H | MD_ATTR_E))) attr |= MD_ATTR_H;
    MessageEnd();
    const int rc = AddMessage(f[0], stream * 256 + function, attr);
    return rc < 0 ? rc : 0;
}

// A list item "L,bounds" in column k: fixed, or a named list definition of its own.
int Loader::CsvListItem(const std::vector<std::string>& f, size_t k, size_t nstruct) {
    int32_t minc, maxc;
    bool alt;
    std::string_view b = std::string_view(f[k]).substr(2);
    if (!ParseBounds(Trim(b), true, &minc, &maxc, &alt)) {
        Note("bad bounds");
        return 0;
    }
    bool fixed = b.find("..") == std::string_view::npos && !alt && maxc != MD_ANY;
    int def = MD_DEF_LIST, count = maxc;
    if (!fixed) {
        std::string name = k + 1 < nstruct ? f[k + 1] : std::string();
        def = AddDef(name, MssgMakeForm(MSSG_L), alt ? MD_IF_ALT : 0, minc, maxc);
        if (def < 0) return def;
        count = alt ? maxc : std::max<int32_t>(minc, 1);
    }
    int rc = AddItem(def, count);
    if (rc < 0) return rc;
    Counted(true, count, false);
    return 0;
}

// An item of a defined name with its value sets (up to MD_NSETS columns after the header fields).
int Loader::CsvDataItem(const std::vector<std::string>& f, const std::string& item) {
    auto found = csvByName.find(item);
    if (found == csvByName.end()) {
        Note("unknown item name");
        int rc = AddItem(MD_DEF_BINARY, 0);
        if (rc < 0) return rc;
        Counted(false, 0, false);
        return 0;
    }
    int def = found->second;
    std::vector<std::string> sets;
    for (size_t v = kHeaderFields; v < f.size() && sets.size() < size_t(MD_NSETS); v++) sets.push_back(f[v]);
    bool file = (t->items[size_t(def)].flags & MD_IF_FILE) != 0;
    for (const std::string& v : sets) {
        std::string name;
        file = file || FileNameSet(v, &name);
    }
    if (!Jis8Values(t->items[size_t(def)].form, file, sets)) return 0;
    int at = AddItem(def, t->items[size_t(def)].minc);
    if (at < 0) return at;
    if (file) t->items[size_t(def)].flags |= MD_IF_FILE;
    MDMssgItem& it = t->mitems[size_t(at)];
    int n = ReadValues(it, t->items[size_t(def)], sets);
    if (n == E_DEFDATA) return n;
    it.count = n >= 0 ? n : t->items[size_t(def)].minc;
    Counted(false, 0, false);
    return 0;
}

int Loader::CsvLine(const std::string& line) {
    // 1. The fields; the header fields upper case and trimmed; an empty line is skipped.
    lineText = line;
    std::vector<std::string> f = SplitCsv(line);
    size_t nstruct = std::min<size_t>(f.size(), kHeaderFields);
    for (size_t k = 0; k < nstruct; k++) f[k] = Upper(Trim(f[k]), sjis);
    if (f.size() <= kHeaderFields) {
        while (!f.empty() && f.back().empty()) f.pop_back();
    }
    bool any = false;
    for (size_t k = 0; k < std::min<size_t>(f.size(), kHeaderFields); k++) any = any || !f[k].empty();
    if (!any) return 0;

    // 2. The section marks.
    const std::string& c1 = f[0];
    if (c1 == "ITEMDEFINESTART") {
        section = 1;
        return 0;
    }
    if (c1 == "MESSAGEDEFINESTART") {
        MessageEnd();
        section = 2;
        cur = -1;
        return 0;
    }
    if (c1 == "ITEMDEFINEEND" || c1 == "MESSAGEDEFINEEND") {
        if (section == 2) MessageEnd();
        section = 0;
        return 0;
    }

    // 3. An item definition, or a message line.
    if (section == 1) return CsvItemDefinition(f);
    if (section != 2) {
        Note("line outside a section");
        return 0;
    }
    if (!c1.empty()) {
        const int rc = CsvMessageHeader(f);
        if (rc != 0) return rc < 0 ? rc : 0;
    }

    // 4. The item of the line: the first non-empty structure column.
    if (f.size() < 4) return 0;
    size_t k = 3;
    while (k < nstruct && f[k].empty()) k++;
    if (k >= nstruct) return 0;
    if (cur < 0) {
        Note("item line outside a message");
        return 0;
    }
    if (f[k].compare(0, 2, "L,") == 0) return CsvListItem(f, k, nstruct);
    return CsvDataItem(f, f[k]);
}

// ---- sorting -------------------------------------------------------------------------------------

void SortDefinitions(MDTable* t) {
    int n = t->nitem;
    if (n <= MD_DEF_FIRST + 1) return;
    std::vector<int> order(size_t(n - MD_DEF_FIRST));
    std::iota(order.begin(), order.end(), MD_DEF_FIRST);
    std::stable_sort(order.begin(), order.end(), [t](int a, int b) {
        const MDItemDef& x = t->items[size_t(a)];
        const MDItemDef& y = t->items[size_t(b)];
        int c = std::strcmp(x.name, y.name);
        if (c != 0) return c < 0;
        if (uint32_t(x.form) != uint32_t(y.form)) return uint32_t(x.form) < uint32_t(y.form);
        if (x.minc != y.minc) return x.minc < y.minc;
        return x.maxc < y.maxc;
    });
    std::vector<MDItemDef> sorted(order.size());
    std::vector<int32_t> newIndex(static_cast<size_t>(n));
    for (int k = 0; k < MD_DEF_FIRST; k++) newIndex[size_t(k)] = k;
    for (size_t k = 0; k < order.size(); k++) {
        sorted[k] = t->items[size_t(order[k])];
        sorted[k].index = int32_t(k) + MD_DEF_FIRST;
        newIndex[size_t(order[k])] = int32_t(k) + MD_DEF_FIRST;
    }
    std::copy(sorted.begin(), sorted.end(), t->items.begin() + MD_DEF_FIRST);
    for (int k = 0; k < t->nmitem; k++) t->mitems[size_t(k)].def = newIndex[size_t(t->mitems[size_t(k)].def)];
}

// ---- the load ------------------------------------------------------------------------------------

int Positive(int v, int dflt) {
    return v > 0 ? v : dflt;
}

int Prepare(MDTable* t, int options, const MDLoadConfig& cfg, const char* path) {
    *t = MDTable{};
    t->cb = cfg.cb;
    t->secsmode = cfg.secsmode;
    t->devmode = cfg.devmode;
    t->xmsgsize = Positive(cfg.xmsgsize, MSSG_DEFAULT_MSGSIZE);
    t->mxitem = std::min(Positive(cfg.mdmxitem, 1024), 1 << 24);
    t->mxmssg = std::min(Positive(cfg.mdmxmssg, 512), 1 << 24);
    t->mxmitem = std::min(Positive(cfg.mdmxmitem, 10240), 1 << 24);
    t->mxpool = std::min(Positive(cfg.mdmxpool, 65536), 1 << 30);
    if (path) StrCopyField(t->path, path);
    try {
        t->items.assign(size_t(t->mxitem), MDItemDef{});
        t->mssgs.assign(size_t(t->mxmssg), MDMssgDef{});
        t->mitems.assign(size_t(t->mxmitem), MDMssgItem{});
        t->pool.assign(size_t(t->mxpool), 0);
        if (options & MD_OPT_LOCK) t->lock = std::make_unique<MDLock>();
    } catch (const std::bad_alloc&) {
        *t = MDTable{};
        return E_NOMEM;
    }
    if (t->mxitem < MD_DEF_FIRST) return E_DEFITEM;
    // Entry 0: List of fixed count; entry 1: Binary (unknown CSV item names).
    MDItemDef& l = t->items[MD_DEF_LIST];
    l = MDItemDef{};
    l.index = MD_DEF_LIST;
    l.form = MssgMakeForm(MSSG_L);
    l.maxc = MD_ANY;
    MDItemDef& b = t->items[MD_DEF_BINARY];
    b = MDItemDef{};
    b.index = MD_DEF_BINARY;
    b.form = MssgMakeForm(MSSG_B);
    b.size = 1;
    b.maxc = MD_ANY;
    t->nitem = MD_DEF_FIRST;
    return 0;
}

int LoadFromText(MDTable* t, int options, const MDLoadConfig& cfg, std::string_view text, const char* path,
                 bool csv, std::vector<MDLoadNote>* notes) {
    int rc = Prepare(t, options, cfg, path);
    if (rc < 0) {
        *t = MDTable{};
        return rc;
    }
    Loader ld;
    ld.t = t;
    ld.csv = csv;
    ld.sjis = !CodeIsUtf8(text);
    ld.notes = notes;
    t->sjis = ld.sjis;
    bool inBlock = false;
    size_t pos = 0, n = text.size();
    int physical = 1;
    try {
        while (pos < n && rc >= 0) {
            // One piece: up to 1023 bytes, or through the line end.
            size_t end = pos;
            size_t lim = std::min(n, pos + kPiece);
            while (end < lim && text[end] != '\n') end++;
            bool lineEnd = end < n && text[end] == '\n';
            if (lineEnd) end++;
            ld.lineNo = physical;
            bool openQuote = false;
            std::string line = PrepareLine(text.substr(pos, end - pos), &inBlock, ld.sjis, &openQuote);
            pos = end;
            if (lineEnd) physical++;
            if (line.empty()) continue;
            ld.lineText = line;
            rc = csv ? ld.CsvLine(line) : ld.SmlLine(line);
            if (openQuote) ld.Warn("a double quote is not closed: the rest of the line is read as one value");
        }
        if (rc >= 0) ld.MessageEnd();
    } catch (const std::bad_alloc&) {
        rc = E_NOMEM;
    }
    if (rc < 0) {
        *t = MDTable{};
        return rc;
    }
    SortDefinitions(t);
    t->litem = t->nitem;
    t->lmitem = t->nmitem;
    t->lpool = t->npool;
    t->ritem0 = t->witem0 = t->nitem;
    t->rmitem0 = t->wmitem0 = t->nmitem;
    t->rpool0 = t->npool;
    t->op = MD_OPEN_MARK;
    return 0;
}

bool ReadFile(const std::string& path, std::string* out) {
    struct stat st {};
    if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return false;  // a folder holds no definitions
    std::string text;
    if (SysReadFile(path, text) != 0) return false;
    *out = std::move(text);
    return true;
}

// Syntax from the file extension: 0 SML, 2 CSV, -1 neither.
int SyntaxOfExtension(const std::string& path) {
    size_t slash = path.find_last_of("/\\");
    size_t dot = path.rfind('.');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return -1;
    std::string ext = path.substr(dot);
    if (ext.size() >= 7) return -1;
    for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
    if (ext == ".sml") return 0;
    if (ext == ".csv") return MD_OPT_CSV;
    return -1;
}

int LoadFile(MDTable* t, int options, const MDLoadConfig* cfgp, const char* path, int forced,
             std::vector<MDLoadNote>* notes) {
    if (!t) return E_BADF;
    MDLoadConfig dflt;
    const MDLoadConfig& cfg = cfgp ? *cfgp : dflt;
    std::string file;
    int syntax;
    if (path && *path) {
        file = path;
        syntax = options & MD_OPT_SYNTAX_MASK;
    } else {
        file = cfg.mdmssg;
        syntax = (cfg.trcttype & TRCTTYPE_MDSYNTAX) == TRCTTYPE_MDCSV ? MD_OPT_CSV : 0;
    }
    if (forced >= 0) {
        syntax = forced;
    } else if (!(options & MD_OPT_SYNTAX_FIXED)) {
        int ext = SyntaxOfExtension(file);
        if (ext >= 0) syntax = ext;
    }
    std::string text;
    bool ok = false;
    try {
        ok = !file.empty() && ReadFile(file, &text);
    } catch (const std::bad_alloc&) {
        *t = MDTable{};
        return E_NOMEM;
    }
    if (!ok) {
        *t = MDTable{};
        return E_NOENT;
    }
    return LoadFromText(t, options, cfg, text, file.c_str(), syntax == MD_OPT_CSV, notes);
}

}  // namespace

int MDMssgLoad(MDTable* t, int options, const MDLoadConfig* cfg, const char* path) {
    return LoadFile(t, options, cfg, path, -1, nullptr);
}

int MDMssgLoadEx(MDTable* t, int options, const MDLoadConfig* cfg, const char* path,
                 std::vector<MDLoadNote>* notes) {
    return LoadFile(t, options, cfg, path, -1, notes);
}

int MDMssgLoadSML(MDTable* t, int options, const MDLoadConfig* cfg, const char* path) {
    return LoadFile(t, options, cfg, path, 0, nullptr);
}

int MDMssgLoadCSV(MDTable* t, int options, const MDLoadConfig* cfg, const char* path) {
    return LoadFile(t, options, cfg, path, MD_OPT_CSV, nullptr);
}

int MDMssgLoadText(MDTable* t, int options, const MDLoadConfig* cfg, std::string_view text, const char* path,
                   std::vector<MDLoadNote>* notes) {
    if (!t) return E_BADF;
    MDLoadConfig dflt;
    return LoadFromText(t, options, cfg ? *cfg : dflt, text, path,
                        (options & MD_OPT_SYNTAX_MASK) == MD_OPT_CSV, notes);
}

int MDMssgUnload(MDTable* t, int options) {
    if (!t) return E_BADF;
    *t = MDTable{};
    return 0;
}
