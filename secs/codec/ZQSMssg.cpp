// ZQSMssg: SECS-II message codec: header record and wire forms, format table, builder and parser
// of message bodies, the message-object handle table and the text helpers (escapes, character
// sets). The text forms of items and the listing lines are in ZQSMssgText.cpp.
//
// Threads: an object is used by one thread at a time; the handle table is guarded by its own lock;
// the hooks are atomics written once at start-up. Character-set converters are per thread.
//
// Errors: negative codes of ZQWResult.h, also kept in the object's xerr.
//
// Validated input: every length read from a body is compared with what is left of the body in
// 64-bit arithmetic before any byte of the item is touched; a 0o22 item must hold its two-byte
// character-set code; a structural error ends the parse (the position moves to the end of the
// body). The builder refuses items over 0xFFFFFF data bytes instead of cutting them.
#include "ZQSMssg.h"

#include <iconv.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>

#include "ZQWHandle.h"

// ---------------------------------------------------------------------------------------------
// Format table
// ---------------------------------------------------------------------------------------------

const MssgFormat kMssgFormats[MSSG_NFORMATS] = {
    {MSSG_L, 0, "List"},
    {MSSG_B, 1, "Binary"},
    {MSSG_TF, 1, "Boolean"},
    {MSSG_A, 1, "ASCII"},
    {MSSG_J, 1, "JIS-8"},
    {MSSG_K, 1, "2-byte character"},
    {MSSG_K, 1, "2-byte character"},
    {MSSG_I8, 8, "I8"},
    {MSSG_I1, 1, "I1"},
    {MSSG_I2, 2, "I2"},
    {MSSG_I4, 4, "I4"},
    {MSSG_F8, 8, "F8"},
    {MSSG_F4, 4, "F4"},
    {MSSG_U8, 8, "U8"},
    {MSSG_U1, 1, "U1"},
    {MSSG_U2, 2, "U2"},
    {MSSG_U4, 4, "U4"},
};

namespace {

// Format index by six-bit code (-1: no such format); the first entry of a code wins.
struct CodeIndex {
    int8_t idx[64];
    constexpr CodeIndex() : idx() {
        for (int c = 0; c < 64; ++c) idx[c] = -1;
        const int codes[MSSG_NFORMATS] = {000, 010, 011, 020, 021, 022, 022, 030, 031,
                                          032, 034, 040, 044, 050, 051, 052, 054};
        for (int i = MSSG_NFORMATS - 1; i >= 0; --i) idx[codes[i]] = int8_t(i);
    }
};
constexpr CodeIndex kCodeIndex;

constexpr int kBuilder = 1;
constexpr int kParser = 2;

inline uint16_t Get16(const uint8_t* p) {
    return uint16_t(p[0] << 8 | p[1]);
}
inline void Put16(uint8_t* p, uint16_t v) {
    p[0] = uint8_t(v >> 8);
    p[1] = uint8_t(v);
}

int Fail(MssgObject* mo, int rc) {
    mo->xerr = rc;
    return rc;
}

bool IsOpen(const MssgObject* mo) {
    return mo != nullptr && mo->op == MSSG_OPEN_MARK;
}

std::atomic<MssgBlockSizeFn> g_blockSize{nullptr};
std::atomic<decltype(MssgDefinitionHooks::identify)> g_identify{nullptr};
std::atomic<decltype(MssgDefinitionHooks::itemName)> g_itemName{nullptr};
std::atomic<decltype(MssgDefinitionHooks::release)> g_release{nullptr};

// Largest message of an open: the given size with MSSG_OPT_MAXLEN, else the block's; 65536 when
// none; never less than the buffer length.
int LargestMessage(int options, const CommControlBlock* cb, int maxsize, int buflen) {
    int size = 0;
    if (options & MSSG_OPT_MAXLEN) {
        size = maxsize;
    } else if (cb != nullptr) {
        if (MssgBlockSizeFn fn = g_blockSize.load(std::memory_order_acquire)) size = fn(cb);
    }
    if (size <= 0) size = MSSG_DEFAULT_MSGSIZE;
    return std::max(size, buflen);
}

// Clears an object for a new open; keeps the capacity of its buffers.
void Reset(MssgObject* mo) {
    std::vector<uint8_t> work = std::move(mo->lwork);
    std::vector<uint8_t> scratch = std::move(mo->lscratch);
    *mo = MssgObject{};
    mo->lwork = std::move(work);
    mo->lscratch = std::move(scratch);
}

// Copies n elements of size es, turning each between big-endian and the machine's order.
void CopySwapped(uint8_t* dst, const uint8_t* src, size_t n, int es) {
    if constexpr (std::endian::native == std::endian::big) {
        std::memcpy(dst, src, n * size_t(es));
        return;
    }
    switch (es) {
        case 1:
            std::memcpy(dst, src, n);
            break;
        case 2:
            for (size_t i = 0; i < n; ++i) {
                uint16_t v;
                std::memcpy(&v, src + 2 * i, 2);
                v = __builtin_bswap16(v);
                std::memcpy(dst + 2 * i, &v, 2);
            }
            break;
        case 4:
            for (size_t i = 0; i < n; ++i) {
                uint32_t v;
                std::memcpy(&v, src + 4 * i, 4);
                v = __builtin_bswap32(v);
                std::memcpy(dst + 4 * i, &v, 4);
            }
            break;
        case 8:
            for (size_t i = 0; i < n; ++i) {
                uint64_t v;
                std::memcpy(&v, src + 8 * i, 8);
                v = __builtin_bswap64(v);
                std::memcpy(dst + 8 * i, &v, 8);
            }
            break;
        default:
            break;
    }
}

// ---- Character sets -------------------------------------------------------------------------

const char* CharsetName(int code) {
    switch (code) {
        case MSSG_CS_UTF8:
            return "UTF-8";
        case MSSG_CS_SJIS:
            return "CP932";
        case MSSG_CS_EUCJP:
            return "EUC-JP";
        default:
            return nullptr;
    }
}

int CharsetSlot(int code) {
    return code == MSSG_CS_UTF8 ? 0 : code == MSSG_CS_SJIS ? 1 : 2;
}

// Per-thread converters, opened on first use and closed at thread exit.
struct Converters {
    iconv_t cd[3][3];
    bool tried[3][3] = {};
    ~Converters() {
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j)
                if (tried[i][j] && cd[i][j] != iconv_t(-1)) iconv_close(cd[i][j]);
    }
    iconv_t Get(int from, int to) {
        int i = CharsetSlot(from), j = CharsetSlot(to);
        if (!tried[i][j]) {
            tried[i][j] = true;
            cd[i][j] = iconv_open(CharsetName(to), CharsetName(from));
        }
        return cd[i][j];
    }
};

// ---- Builder --------------------------------------------------------------------------------

// Text of a text item after conversion (MSSG_OPT_CONVERT, 0o22) and escapes (MSSG_OPT_OCTAL);
// points either at the caller's bytes or at the object's scratch buffer.
int PrepareText(MssgObject* mo, int options, int code, int charset, const uint8_t*& text, int& len) {
    bool convert = (options & MSSG_OPT_CONVERT) && code == MSSG_K;
    bool octal = (options & MSSG_OPT_OCTAL) && std::memchr(text, '\\', size_t(len)) != nullptr;
    if (!convert && !octal) return 0;
    try {
        // Shift-JIS to UTF-8 or EUC-JP grows a character by at most three times.
        size_t need = convert ? size_t(len) * 3 + 4 : size_t(len) + 1;
        if (mo->lscratch.size() < need) mo->lscratch.resize(need);
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    uint8_t* out = mo->lscratch.data();
    int n;
    if (convert) {
        n = MssgConvertText(MSSG_CS_SYSTEM, charset, text, len, out, int(mo->lscratch.size()));
        while (n > 0 && (out[n - 1] == ' ' || out[n - 1] == '\t')) --n;
    } else {
        std::memcpy(out, text, size_t(len));
        n = len;
    }
    if (octal) n = MssgUnescapeText(out, n);
    text = out;
    len = n;
    return 0;
}

// Writes one item: format byte, length bytes, 0o22 charset code, data. `count` is the element
// count (List) or the number of elements/characters of the data; `src` holds `have` of them (text:
// characters, padded with blanks; numbers: elements, padded with zeros).
int PutItem(MssgObject* mo, int options, int idx, int charset, int64_t count, const uint8_t* src,
            int64_t have) {
    const MssgFormat& f = kMssgFormats[idx];
    const bool list = f.code == MSSG_L;
    const bool text = MssgIsText(f.code);
    int64_t data = list ? 0 : count * f.esize + (f.code == MSSG_K ? 2 : 0);
    int64_t lenval = list ? count : data;
    mo->xeps = 4;
    if (count < 0) return Fail(mo, E_INVAL);
    if (lenval > MSSG_MAX_ITEM_LENGTH) return Fail(mo, E_2BIG);
    int nlb = lenval < 0x100 ? 1 : lenval < 0x10000 ? 2 : 3;
    nlb = std::max(nlb, (options & MSSG_OPT_LB_MASK) >> 8);
    mo->xeps = 6;
    if (int64_t(mo->mbp) + 1 + nlb + data > mo->mbl) return Fail(mo, E_NOSPC);
    mo->xeps = 7;
    uint8_t* p = mo->mbuf + mo->mbp;
    *p++ = uint8_t(f.code << 2 | nlb);
    for (int i = nlb - 1; i >= 0; --i) *p++ = uint8_t(lenval >> (8 * i));
    if (f.code == MSSG_K) {
        Put16(p, uint16_t(charset));
        p += 2;
    }
    if (!list) {
        int64_t copy = std::min(have, count);
        if (text) {
            if (copy > 0) std::memcpy(p, src, size_t(copy));
            if (count > copy) std::memset(p + copy, ' ', size_t(count - copy));
        } else {
            if (copy > 0) CopySwapped(p, src, size_t(copy), f.esize);
            if (count > copy) std::memset(p + copy * f.esize, 0, size_t((count - copy) * f.esize));
        }
    }
    mo->mbp += int(1 + nlb + data);
    return 0;
}

// Common front of the put operations: open mark, format index, charset of a 0o22 word.
int PutFront(MssgObject* mo, uint32_t form, int& idx, int& charset) {
    if (!IsOpen(mo) || mo->mkind != kBuilder) {
        if (mo != nullptr) mo->xerr = E_BADF;
        return E_BADF;
    }
    mo->xeps = 1;
    idx = MssgFormatIndex(form);
    if (idx < 0) return Fail(mo, E_INVAL);
    charset = MssgFormCharset(form);
    if (kMssgFormats[idx].code == MSSG_K && charset == 0) charset = MSSG_CS_SYSTEM;
    return 0;
}

// ---- Parser ---------------------------------------------------------------------------------

// Ends the parse after a structural error: later calls find no item.
int EndParse(MssgObject* mo, int rc) {
    mo->mpp = mo->mpl;
    return Fail(mo, rc);
}

// ---- Handle table ---------------------------------------------------------------------------

// Single-user rule: a message object, and so its handle, is used by one thread at a time; the
// thread that opened a handle closes it. The table hands out shared pointers, so a handle closed
// against that rule frees its object only after the operation running on it has returned.
HandleTable<MssgObject, MSSG_HANDLES> g_mssgHandles;

// The open object behind a handle (null for a bad handle, an empty slot or a closed object).
std::shared_ptr<MssgObject> Slot(int h) {
    std::shared_ptr<MssgObject> mo = g_mssgHandles.Get(h);
    return (mo != nullptr && mo->op == MSSG_OPEN_MARK) ? mo : nullptr;
}

// A free handle with a new object (returned in `mo`), or E_NOSPC / E_NOMEM.
int Allocate(std::shared_ptr<MssgObject>& mo) {
    try {
        mo = std::make_shared<MssgObject>();
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    return g_mssgHandles.Add(mo);
}

}  // namespace

int MssgFormatIndex(uint32_t form) {
    unsigned code = form & 0xFF;
    if (code >= 64 || kCodeIndex.idx[code] < 0) return E_INVAL;
    return kCodeIndex.idx[code];
}

int MssgElementSize(uint32_t form) {
    int idx = MssgFormatIndex(form);
    return idx < 0 ? 0 : kMssgFormats[idx].esize;
}

void MssgStoreReal(uint32_t code, double value, uint8_t* out) {
    if (code == MSSG_F4) {
        const float f = float(value);
        std::memcpy(out, &f, 4);
    } else {
        std::memcpy(out, &value, 8);
    }
}

void MssgStoreInteger(int64_t value, int esize, uint8_t* out) {
    if (esize == 1) {
        out[0] = uint8_t(value);
    } else if (esize == 2) {
        const uint16_t x = uint16_t(value);
        std::memcpy(out, &x, 2);
    } else if (esize == 4) {
        const uint32_t x = uint32_t(value);
        std::memcpy(out, &x, 4);
    } else if (esize == 8) {
        std::memcpy(out, &value, 8);
    }
}

// ---------------------------------------------------------------------------------------------
// Header
// ---------------------------------------------------------------------------------------------

void MssgHeaderToWire(const MessageHeader& hd, uint8_t wire[MSSG_HEADER_SIZE], bool secs1) {
    Put16(wire, hd.devid);
    wire[2] = hd.stream;
    wire[3] = hd.function;
    if (secs1) {
        Put16(wire + 4, MssgHeaderBlock(hd));
    } else {
        wire[4] = hd.ptype;
        wire[5] = hd.stype;
    }
    Put16(wire + 6, hd.srcid);
    Put16(wire + 8, hd.xid);
}

MessageHeader MssgHeaderFromWire(const uint8_t wire[MSSG_HEADER_SIZE], bool secs1) {
    MessageHeader hd;
    hd.devid = Get16(wire);
    hd.stream = wire[2];
    hd.function = wire[3];
    if (secs1) {
        MssgHeaderSetBlock(hd, Get16(wire + 4));
    } else {
        hd.ptype = wire[4];
        hd.stype = wire[5];
    }
    hd.srcid = Get16(wire + 6);
    hd.xid = Get16(wire + 8);
    return hd;
}

uint16_t MssgHeaderBlock(const MessageHeader& hd) {
    uint16_t w;
    std::memcpy(&w, &hd.ptype, 2);
    return w;
}

void MssgHeaderSetBlock(MessageHeader& hd, uint16_t block) {
    std::memcpy(&hd.ptype, &block, 2);
}

void MssgMakeHeader(uint8_t wire[MSSG_HEADER_SIZE], int rbit, int wbit, int devid, int stream, int function,
                    int srcid, int xid) {
    Put16(wire, uint16_t((rbit ? MSSG_RBIT : 0) | (devid & MSSG_DEVID_MASK)));
    wire[2] = uint8_t((wbit ? 0x80 : 0) | (stream & 0x7F));
    wire[3] = uint8_t(function);
    wire[4] = 0;
    wire[5] = 0;
    Put16(wire + 6, uint16_t(srcid));
    Put16(wire + 8, uint16_t(xid));
}

void MssgSplitHeader(const uint8_t wire[MSSG_HEADER_SIZE], int* rbit, int* wbit, int* devid, int* stream,
                     int* function, int* srcid, int* xid) {
    uint16_t dw = Get16(wire);
    if (rbit) *rbit = dw >> 15;
    if (devid) *devid = dw & MSSG_DEVID_MASK;
    if (wbit) *wbit = wire[2] >> 7;
    if (stream) *stream = wire[2] & 0x7F;
    if (function) *function = wire[3];
    if (srcid) *srcid = Get16(wire + 6);
    if (xid) *xid = Get16(wire + 8);
}

// ---------------------------------------------------------------------------------------------
// Builder
// ---------------------------------------------------------------------------------------------

int MssgPutOpen(MssgObject* mo, int options, uint8_t* buf, int buflen, CommControlBlock* cb, int maxsize) {
    if (mo == nullptr) return E_INVAL;
    Reset(mo);
    if (buflen < 0 || (buf == nullptr && buflen > 0)) return Fail(mo, E_INVAL);
    mo->cb = cb;
    mo->opts = options;
    mo->mbuf = buf;
    mo->mkind = kBuilder;
    mo->mbl = buflen;
    mo->xmsgsize = LargestMessage(options, cb, maxsize, buflen);
    mo->op = MSSG_OPEN_MARK;
    return 0;
}

int MssgPut(MssgObject* mo, int options, uint32_t form, int count, const void* data) {
    int idx, charset;
    if (int rc = PutFront(mo, form, idx, charset); rc < 0) return rc;
    const int code = kMssgFormats[idx].code;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    mo->xeps = 2;
    if (code == MSSG_L) return PutItem(mo, options, idx, charset, count, nullptr, 0);
    if (MssgIsText(code)) {
        if (count < MSSG_TEXT_OWN_LENGTH) return Fail(mo, E_INVAL);
        if (src == nullptr) src = reinterpret_cast<const uint8_t*>("");
        const size_t textlen = std::strlen(reinterpret_cast<const char*>(src));
        if (textlen > size_t(INT32_MAX / 4)) return Fail(mo, E_2BIG);
        int len = int(textlen);
        mo->xeps = 3;
        if (int rc = PrepareText(mo, options, code, charset, src, len); rc < 0) return Fail(mo, rc);
        int64_t n = count == MSSG_TEXT_OWN_LENGTH ? len : count;
        return PutItem(mo, options, idx, charset, n, src, len);
    }
    if (count < 0 || (src == nullptr && count > 0)) return Fail(mo, E_INVAL);
    return PutItem(mo, options, idx, charset, count, src, count);
}

int MssgPutBounded(MssgObject* mo, int options, uint32_t form, const void* data, int datalen, int mincount,
                   int maxcount) {
    int idx, charset;
    if (int rc = PutFront(mo, form, idx, charset); rc < 0) return rc;
    const int code = kMssgFormats[idx].code;
    const uint8_t* src = static_cast<const uint8_t*>(data);
    mo->xeps = 2;
    if (datalen < 0 || (src == nullptr && datalen > 0 && code != MSSG_L)) return Fail(mo, E_INVAL);
    if (src == nullptr) src = reinterpret_cast<const uint8_t*>("");
    int len = datalen;
    if (MssgIsText(code)) {
        mo->xeps = 3;
        if (int rc = PrepareText(mo, options, code, charset, src, len); rc < 0) return Fail(mo, rc);
    }
    int64_t n = len;
    if (maxcount >= 0) n = std::min<int64_t>(n, maxcount);
    n = std::max<int64_t>(n, mincount);
    if (code == MSSG_L) return PutItem(mo, options, idx, charset, n, nullptr, 0);
    return PutItem(mo, options, idx, charset, n, src, len);
}

int MssgPutClose(MssgObject* mo) {
    if (!IsOpen(mo) || mo->mkind != kBuilder) {
        if (mo != nullptr) mo->xerr = E_BADF;
        return E_BADF;
    }
    mo->op = 0;
    return mo->mbp;
}

// ---------------------------------------------------------------------------------------------
// Parser
// ---------------------------------------------------------------------------------------------

int MssgGetOpen(MssgObject* mo, int options, const uint8_t* body, int len, CommControlBlock* cb, int maxsize,
                const MessageHeader* hd, char* name, int namesz) {
    if (mo == nullptr) return E_INVAL;
    if (mo->mdref != nullptr) {
        if (auto rel = g_release.load(std::memory_order_acquire)) rel(mo->mdref);
    }
    Reset(mo);
    if (name != nullptr && namesz > 0) name[0] = '\0';
    if (len < 0 || (body == nullptr && len > 0)) return Fail(mo, E_INVAL);
    mo->cb = cb;
    mo->opts = options;
    mo->mpbody = body;
    mo->mkind = kParser;
    mo->mpl = len;
    mo->xmsgsize = LargestMessage(options, cb, maxsize, len);
    // The value work buffer is obtained by the first listing call; its size never needs to exceed
    // the body, since a delivered item is never longer than its encoded form.
    mo->lusz = std::max(MSSG_DEFAULT_MSGSIZE, mo->xmsgsize);
    mo->op = MSSG_OPEN_MARK;
    if ((options & MSSG_OPT_OCTAL) && cb != nullptr) {
        auto identify = g_identify.load(std::memory_order_acquire);
        if (identify != nullptr) {
            int sf = hd != nullptr ? ((hd->stream & 0x7F) << 8 | hd->function) : 0;
            char tmp[32];
            char* out = (name != nullptr && namesz > 0) ? name : tmp;
            int outsz = (name != nullptr && namesz > 0) ? namesz : int(sizeof tmp);
            MDTable* table = nullptr;
            mo->mdsf = identify(cb, options, body, len, sf, out, outsz, &table);
            out[outsz - 1] = '\0';
            if (mo->mdsf >= 0) {
                mo->mdref = table;
            } else {
                out[0] = '\0';
            }
        }
    }
    return 0;
}

int MssgGet(MssgObject* mo, int options, uint32_t* form, int* esize, int* count, void* buf, int buflen) {
    if (form) *form = 0;
    if (esize) *esize = 0;
    if (count) *count = 0;
    if (!IsOpen(mo) || mo->mkind != kParser) {
        if (mo != nullptr) mo->xerr = E_BADF;
        return E_BADF;
    }
    mo->xeps = 1;
    if (mo->mpp >= mo->mpl) return Fail(mo, E_NODATA);
    const uint8_t* body = mo->mpbody;
    const int64_t end = mo->mpl;
    int64_t pos = mo->mpp;

    mo->xeps = 2;
    const int code = body[pos] >> 2;
    const int nlb = body[pos] & 3;
    mo->mitem++;
    mo->mcode = code;
    const int idx = MssgFormatIndex(uint32_t(code));
    if (idx < 0) return EndParse(mo, E_INVAL);
    if (nlb == 0) return EndParse(mo, E_ILSEQ);
    const int es = kMssgFormats[idx].esize;
    if (form) *form = uint32_t(code);
    if (esize) *esize = es;

    mo->xeps = 3;
    if (pos + 1 + nlb > end) return EndParse(mo, E_2BIG);
    int64_t length = 0;
    for (int i = 1; i <= nlb; ++i) length = length << 8 | body[pos + i];
    pos += 1 + nlb;
    if (pos + length > end) {
        if (count) *count = int(es > 0 ? length / es : length);
        return EndParse(mo, E_2BIG);
    }

    if (code == MSSG_L) {
        mo->xeps = 5;
        if (count) *count = int(length);
        mo->mpp = int(pos);
        return 0;
    }

    mo->xeps = 4;
    int charset = 0;
    if (code == MSSG_K) {
        // The character-set code is counted in the length: an item shorter than it is malformed.
        if (length < 2) return EndParse(mo, E_2BIG);
        charset = Get16(body + pos);
        pos += 2;
        length -= 2;
        if (form) *form = MssgMakeForm(code, charset);
    }

    mo->xeps = 6;
    if (buf == nullptr || buflen <= 0) return Fail(mo, E_NOSPC);
    uint8_t* out = static_cast<uint8_t*>(buf);
    const uint8_t* src = body + pos;
    bool cut = false;
    int delivered;
    if (MssgIsText(uint32_t(code))) {
        if ((options & MSSG_OPT_CONVERT) && code == MSSG_K) {
            delivered = MssgConvertText(charset, MSSG_CS_SYSTEM, src, int(length), out, buflen - 1, &cut);
        } else if ((options & MSSG_OPT_OCTAL) && (code == MSSG_A || code == MSSG_J)) {
            int used = 0;
            delivered =
                MssgEscapeText(src, int(length), code == MSSG_J, reinterpret_cast<char*>(out), buflen, &used);
            cut = used < length;
        } else {
            delivered = int(std::min<int64_t>(length, buflen - 1));
            std::memcpy(out, src, size_t(delivered));
            cut = delivered < length;
        }
        out[delivered] = '\0';
    } else {
        int64_t elements = length / es;
        int64_t fit = std::min<int64_t>(elements, buflen / es);
        CopySwapped(out, src, size_t(fit), es);
        delivered = int(fit);
        cut = fit < elements;
    }
    if (count) *count = delivered;
    mo->mpp = int(pos + length);
    mo->xeps = 7;
    return cut ? Fail(mo, E_NOSPC) : 0;
}

int MssgGetClose(MssgObject* mo) {
    if (mo == nullptr) return 0;
    if (mo->mdref != nullptr) {
        if (auto rel = g_release.load(std::memory_order_acquire)) rel(mo->mdref);
        mo->mdref = nullptr;
    }
    mo->op = 0;
    return 0;
}

// ---------------------------------------------------------------------------------------------
// Handle forms
// ---------------------------------------------------------------------------------------------

int MssgPutOpenH(int options, uint8_t* buf, int buflen, CommControlBlock* cb, int maxsize) {
    std::shared_ptr<MssgObject> mo;
    int h = Allocate(mo);
    if (h < 0) return h;
    int rc = MssgPutOpen(mo.get(), options, buf, buflen, cb, maxsize);
    if (rc < 0) {
        g_mssgHandles.TakeIf(h, mo.get());
        return rc;
    }
    return h;
}

int MssgGetOpenH(int options, const uint8_t* body, int len, CommControlBlock* cb, int maxsize,
                 const MessageHeader* hd, char* name, int namesz) {
    std::shared_ptr<MssgObject> mo;
    int h = Allocate(mo);
    if (h < 0) return h;
    int rc = MssgGetOpen(mo.get(), options, body, len, cb, maxsize, hd, name, namesz);
    if (rc < 0) {
        MssgGetClose(mo.get());
        g_mssgHandles.TakeIf(h, mo.get());
        return rc;
    }
    return h;
}

int MssgPut(int h, int options, uint32_t form, int count, const void* data) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    return mo ? MssgPut(mo.get(), options, form, count, data) : E_BADF;
}

int MssgPutBounded(int h, int options, uint32_t form, const void* data, int datalen, int mincount,
                   int maxcount) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    return mo ? MssgPutBounded(mo.get(), options, form, data, datalen, mincount, maxcount) : E_BADF;
}

int MssgPutText(int h, int options, const char* text) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    return mo ? MssgPutText(mo.get(), options, text) : E_BADF;
}

int MssgPutClose(int h) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    if (mo == nullptr) return E_BADF;
    int rc = MssgPutClose(mo.get());
    g_mssgHandles.TakeIf(h, mo.get());
    return rc;
}

int MssgGet(int h, int options, uint32_t* form, int* esize, int* count, void* buf, int buflen) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    return mo ? MssgGet(mo.get(), options, form, esize, count, buf, buflen) : E_BADF;
}

int MssgGetList(int h, int options, uint32_t* form, int* count, char* line, int linesz) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    return mo ? MssgGetList(mo.get(), options, form, count, line, linesz) : E_BADF;
}

int MssgGetClose(int h) {
    std::shared_ptr<MssgObject> mo = Slot(h);
    if (mo == nullptr) return E_BADF;
    MssgGetClose(mo.get());
    g_mssgHandles.TakeIf(h, mo.get());
    return 0;
}

MssgObject* MssgObjectOf(int h) {
    return Slot(h).get();  // valid until the handle is closed: the single-user rule above
}

// ---------------------------------------------------------------------------------------------
// Hooks
// ---------------------------------------------------------------------------------------------

void MssgSetBlockSizeHook(MssgBlockSizeFn fn) {
    g_blockSize.store(fn, std::memory_order_release);
}

void MssgSetDefinitionHooks(const MssgDefinitionHooks& hooks) {
    g_itemName.store(hooks.itemName, std::memory_order_release);
    g_release.store(hooks.release, std::memory_order_release);
    g_identify.store(hooks.identify, std::memory_order_release);
}

const char* MssgDefinitionItemName(const MssgObject* mo, int item) {
    auto fn = g_itemName.load(std::memory_order_acquire);
    if (fn == nullptr || mo->mdref == nullptr) return nullptr;
    return fn(mo->mdref, item);
}

// ---------------------------------------------------------------------------------------------
// Text helpers
// ---------------------------------------------------------------------------------------------

int MssgEscapeText(const uint8_t* src, int len, bool jis8, char* out, int outsz, int* consumed) {
    int n = 0, i = 0;
    if (outsz <= 0) {
        if (consumed) *consumed = 0;
        return 0;
    }
    for (; i < len; ++i) {
        uint8_t c = src[i];
        bool printable = (c >= 0x20 && c <= 0x7E) || (jis8 && c >= 0xA0 && c <= 0xDF);
        if (printable) {
            if (n + 1 > outsz - 1) break;
            out[n++] = char(c);
        } else {
            if (n + 4 > outsz - 1) break;
            out[n++] = '\\';
            out[n++] = char('0' + (c >> 6));
            out[n++] = char('0' + ((c >> 3) & 7));
            out[n++] = char('0' + (c & 7));
        }
    }
    out[n] = '\0';
    if (consumed) *consumed = i;
    return n;
}

int MssgUnescapeText(uint8_t* text, int len) {
    int n = 0;
    for (int i = 0; i < len; ++i) {
        if (text[i] == '\\' && len - i >= 4 && text[i + 1] >= '0' && text[i + 1] <= '3' &&
            text[i + 2] >= '0' && text[i + 2] <= '7' && text[i + 3] >= '0' && text[i + 3] <= '7') {
            text[n++] = uint8_t((text[i + 1] - '0') << 6 | (text[i + 2] - '0') << 3 | (text[i + 3] - '0'));
            i += 3;
        } else {
            text[n++] = text[i];
        }
    }
    return n;
}

int MssgConvertText(int fromCode, int toCode, const uint8_t* src, int len, uint8_t* out, int outsz,
                    bool* cut) {
    if (cut) *cut = false;
    if (len <= 0 || src == nullptr || out == nullptr || outsz <= 0) {
        if (cut && len > 0) *cut = true;
        return 0;
    }
    thread_local Converters conv;
    iconv_t cd = iconv_t(-1);
    if (fromCode != toCode && CharsetName(fromCode) != nullptr && CharsetName(toCode) != nullptr)
        cd = conv.Get(fromCode, toCode);
    if (cd == iconv_t(-1)) {  // same, other or unavailable character set: copied unchanged
        int n = std::min(len, outsz);
        std::memcpy(out, src, size_t(n));
        if (cut) *cut = n < len;
        return n;
    }
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    char* in = const_cast<char*>(reinterpret_cast<const char*>(src));
    size_t inleft = size_t(len);
    int total = 0;
    while (inleft > 0) {
        char* o = reinterpret_cast<char*>(out) + total;
        size_t room = size_t(outsz - total);
        size_t before = room;
        size_t r = iconv(cd, &in, &inleft, &o, &room);
        total += int(before - room);
        if (r != size_t(-1)) break;
        if (errno == E2BIG || total >= outsz) {
            if (cut) *cut = true;
            break;
        }
        // An unconvertible or incomplete sequence: one '?' for its first byte, then go on.
        out[total++] = '?';
        ++in;
        --inleft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    return total;
}
