// ZQSAppS item table: the message and item tables of the information record (ZQSSInfo) with which the
// windowed front end shows the defined messages and edits item values, and the encoding of a
// message's rows into a body (file items and @TIME items included).
//
// Rows come from the definitions: a message is selected in the definition table (which expands it
// into concrete items, lists with ranges included), its working items are copied into rows, and the
// selection is ended. Rows marked omitted by the expansion (beyond an alternatives list's chosen
// count) are fixed rows: not shown, not filled, not encoded.
//
// Threads: the front end's thread (and a scenario's SEND through a private copy of rows). The
// definitions are read under the definitions guard; the information record itself has no lock.
//
// Errors: -2 unknown message, -3 unknown item row, -12 no memory, -6/-7 message or item table over
// capacity, and the codec's build errors. Validated input: message and row indexes, counts (held
// within the row's bounds and the message size), value lengths, file sizes (at most the row's largest
// count and the message size) and @TIME templates (31 characters).
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>

#include "ZQSAppSIn.h"
#include "ZQWString.h"
#include "ZQWSystem.h"

namespace {

bool ValidMessage(const ZQSSInfo* info, int m) {
    return info && m >= 0 && m < info->mssgCount && std::size_t(m) < info->mfirst.size();
}

std::string Upper(const char* s) {
    std::string u = s ? s : "";
    StrUpper(u);
    return u;
}

int MessageSize() {
    int n = SimCA().msgSize;
    return n > 0 ? n : MSSG_DEFAULT_MSGSIZE;
}

// A list count set by the operator, applied after a fresh selection.
struct ListCount {
    std::string name;
    int count;
};

// Expands definition message `m` with the given list counts and copies its working items into rows.
int ExpandRows(int m, const std::vector<ListCount>& counts, std::vector<ZQSSItem>& rows) {
    MDTable& t = SimMD();
    SimMDRead guard;
    if (t.op != MD_OPEN_MARK) return E_BADF;
    if (m < 0 || m >= t.nmssg) return E_NOENT;
    std::vector<std::uint8_t> scratch(16);
    // By index: several definitions may share a name (one per side).
    int rc = MDMssgSelectIndex(&t, 0, scratch.data(), int(scratch.size()), m);
    if (rc < 0) return rc;
    for (const ListCount& lc : counts)
        MDMssgSetItem(&t, MD_OPT_LOCK, scratch.data(), lc.name.c_str(), lc.count, nullptr, 0);
    rows.clear();
    try {
        const int limit = MessageSize();
        for (int i = t.wfirst; i < t.wfirst + t.wcount; ++i) {
            const MDMssgItem& mi = t.mitems[std::size_t(i)];
            const MDItemDef& d = t.items[std::size_t(mi.def)];
            ZQSSItem r;
            StrCopyField(r.name, d.name);
            r.level = mi.depth;
            r.form = d.form;
            r.attr = d.flags;
            r.fixed = mi.omit;
            r.esize = d.size;
            r.count = mi.count;
            r.minc = d.minc;
            r.maxc = d.maxc;
            const int code = MssgFormCode(std::uint32_t(d.form));
            if (code == MSSG_L) {
                if (!r.name[0]) r.minc = r.maxc = r.count;
            } else {
                const bool text = MssgIsText(std::uint32_t(d.form)) || (d.flags & MD_IF_FILE);
                const std::uint8_t* v = nullptr;
                int vlen = 0;
                if (mi.vsz[0] > 0 && mi.vref[0] >= 0 &&
                    std::size_t(mi.vref[0]) + std::size_t(mi.vsz[0]) <= t.pool.size()) {
                    v = t.pool.data() + mi.vref[0];
                    vlen = mi.vsz[0];
                }
                if (text) {
                    if (v) vlen = int(strnlen(reinterpret_cast<const char*>(v), std::size_t(vlen)));
                    r.value.assign(std::size_t(std::max(vlen, r.count)) + 1, 0);
                    if (v) std::memcpy(r.value.data(), v, std::size_t(vlen));
                } else {
                    const std::int64_t bytes = std::int64_t(std::max(r.esize, 1)) * std::max(r.count, 0);
                    if (bytes > limit) return E_NOMEM;
                    r.value.assign(std::size_t(bytes), 0);
                    if (v)
                        std::memcpy(r.value.data(), v,
                                    std::min<std::size_t>(std::size_t(vlen), r.value.size()));
                }
                r.vset = v ? 1 : 0;
            }
            rows.push_back(std::move(r));
        }
    } catch (const std::bad_alloc&) {
        rc = E_NOMEM;
    }
    MDMssgFindEnd(&t, 0);
    return rc < 0 ? rc : 0;
}

// Replaces the rows of message m in the record.
int ReplaceRows(ZQSSInfo* info, int m, std::vector<ZQSSItem>& rows) {
    const int first = info->mfirst[std::size_t(m)];
    const int old = info->mrows[std::size_t(m)];
    const int delta = int(rows.size()) - old;
    if (info->itemCount + delta > info->itemCap) return -7;
    try {
        info->items.erase(info->items.begin() + first, info->items.begin() + first + old);
        info->items.insert(info->items.begin() + first, std::make_move_iterator(rows.begin()),
                           std::make_move_iterator(rows.end()));
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    info->mrows[std::size_t(m)] = int(rows.size());
    for (std::size_t k = std::size_t(m) + 1; k < info->mfirst.size(); ++k) info->mfirst[k] += delta;
    info->itemCount = int(info->items.size());
    return 0;
}

// Definition index of the record's message m (the tables are filled in definition order).
int DefinitionIndex(const ZQSSInfo* info, int m) {
    return m;
}

// File item: the file's bytes (at most maxc elements and the message size); false when unreadable.
bool ReadFileItem(const ZQSSItem& r, std::vector<std::uint8_t>& data, int& count) {
    const char* name = reinterpret_cast<const char*>(r.value.data());
    if (r.value.empty() || !name[0]) return false;
    const std::string path = StrJoinPath(StrDirName(SimCA().mdPath), name);
    const int esize = std::max(r.esize, 1);
    std::int64_t limit = r.maxc >= MD_ANY ? MessageSize() : std::int64_t(r.maxc) * esize;
    limit = std::min<std::int64_t>(limit, MessageSize());
    const bool text = MssgIsText(std::uint32_t(r.form));
    data.assign(std::size_t(std::max<std::int64_t>(limit, 0)), text ? ' ' : 0);
    std::string bytes;
    if (SysReadFile(path, bytes, data.size()) != 0) return false;
    const std::size_t got = bytes.size();
    if (got > 0) std::memcpy(data.data(), bytes.data(), got);
    count = int(got) / esize;
    if (count < r.minc && std::int64_t(r.minc) * esize <= std::int64_t(data.size())) count = r.minc;
    return true;
}

}  // namespace

std::string SimTimeText(const char* templ, const TimeParts& t) {
    std::string s = templ ? std::string(templ, strnlen(templ, 31)) : std::string();
    auto put = [&](std::size_t pos, int value, int digits) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "%0*d", digits, value % (digits == 4 ? 10000 : 100));
        s.replace(pos, std::size_t(digits), buf, std::size_t(digits));
    };
    for (std::size_t i = 0; i < s.size();) {
        auto at = [&](const char* p) { return s.compare(i, std::strlen(p), p) == 0; };
        if (at("YYYY")) {
            put(i, t.year, 4);
            i += 4;
        } else if (at("YY")) {
            put(i, t.year, 2);
            i += 2;
        } else if (at("MM")) {
            put(i, t.month, 2);
            i += 2;
        } else if (at("DD")) {
            put(i, t.day, 2);
            i += 2;
        } else if (at("hh")) {
            put(i, t.hour, 2);
            i += 2;
        } else if (at("mm")) {
            put(i, t.minute, 2);
            i += 2;
        } else if (at("ss")) {
            put(i, t.second, 2);
            i += 2;
        } else {
            ++i;
        }
    }
    return s;
}

int SimRowsFromDefinition(ZQSSInfo* info, int message, std::vector<ZQSSItem>& rows) {
    (void)info;
    return ExpandRows(message, {}, rows);
}

int SimFillMessageTable(ZQSSInfo* info) {
    if (!info) return E_INVAL;
    MDTable& t = SimMD();
    SimMDRead guard;
    info->messages.clear();
    info->mflags.clear();
    info->mcodes.clear();
    info->mfirst.clear();
    info->mrows.clear();
    info->items.clear();
    info->mssgCount = info->itemCount = 0;
    if (t.op != MD_OPEN_MARK) return 0;
    if (t.nmssg > info->mssgCap) return -6;
    try {
        for (int m = 0; m < t.nmssg; ++m) {
            const MDMssgDef& d = t.mssgs[std::size_t(m)];
            SimName n{};
            StrCopyField(n.data(), n.size(), d.name);
            info->messages.push_back(n);
            info->mflags.push_back(d.attr & (MD_ATTR_H | MD_ATTR_E | MD_ATTR_W));
            info->mcodes.push_back(MssgSFNoWait(d.sf) | ((d.attr & MD_ATTR_W) ? MSSG_SF_WBIT : 0));
        }
        info->mssgCount = t.nmssg;
        for (int m = 0; m < t.nmssg; ++m) {
            std::vector<ZQSSItem> rows;
            int rc = ExpandRows(m, {}, rows);
            if (rc == E_NOMEM) return -7;
            info->mfirst.push_back(int(info->items.size()));
            info->mrows.push_back(rc < 0 ? 0 : int(rows.size()));
            if (rc < 0) continue;
            if (int(info->items.size() + rows.size()) > info->itemCap) return -7;
            for (ZQSSItem& r : rows) info->items.push_back(std::move(r));
        }
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    info->itemCount = int(info->items.size());
    return 0;
}

int SimFindItem(const ZQSSInfo* info, const char* message, const char* item, int* row) {
    if (row) *row = -1;
    if (!info || !message) return E_NOENT;
    const std::string mu = Upper(message);
    int m = -1;
    for (int i = 0; i < info->mssgCount && std::size_t(i) < info->messages.size(); ++i) {
        if (mu == Upper(info->messages[std::size_t(i)].data())) {
            m = i;
            break;
        }
    }
    if (m < 0) return E_NOENT;
    const std::string iu = Upper(item);
    const int first = info->mfirst[std::size_t(m)];
    for (int k = 0; k < info->mrows[std::size_t(m)]; ++k) {
        if (iu == Upper(info->items[std::size_t(first + k)].name)) {
            if (row) *row = k;
            return m;
        }
    }
    return -3;
}

int SimSetItemValue(ZQSSInfo* info, int message, int row, int count, const void* value, int valueLen) {
    if (!ValidMessage(info, message)) return E_NOENT;
    if (row < 0 || row >= info->mrows[std::size_t(message)]) return -3;
    const int first = info->mfirst[std::size_t(message)];
    ZQSSItem& r = info->items[std::size_t(first + row)];
    const int code = MssgFormCode(std::uint32_t(r.form));

    if (code == MSSG_L) {
        // A new element count: rebuild the message's rows, keeping the values of rows whose names stay.
        std::vector<ListCount> counts;
        for (int k = 0; k < info->mrows[std::size_t(message)]; ++k) {
            const ZQSSItem& x = info->items[std::size_t(first + k)];
            if (MssgFormCode(std::uint32_t(x.form)) != MSSG_L || !x.name[0] || x.fixed) continue;
            counts.push_back({x.name, k == row ? count : x.count});
        }
        if (!r.name[0]) return -3;
        std::vector<ZQSSItem> rows;
        int rc = ExpandRows(DefinitionIndex(info, message), counts, rows);
        if (rc < 0) return rc;
        for (ZQSSItem& n : rows) {
            if (MssgFormCode(std::uint32_t(n.form)) == MSSG_L || !n.name[0]) continue;
            for (int k = 0; k < info->mrows[std::size_t(message)]; ++k) {
                const ZQSSItem& o = info->items[std::size_t(first + k)];
                if (o.vset && std::strcmp(o.name, n.name) == 0 && o.form == n.form) {
                    n.value = o.value;
                    n.count = o.count;
                    n.vset = 1;
                    break;
                }
            }
        }
        return ReplaceRows(info, message, rows);
    }

    const std::uint8_t* v = static_cast<const std::uint8_t*>(value);
    const bool text = MssgIsText(std::uint32_t(r.form));
    const bool file = (r.attr & MD_IF_FILE) != 0;
    const int esize = std::max(r.esize, 1);
    try {
        if (text || file) {
            const int len =
                v ? (valueLen < 0 ? int(strnlen(reinterpret_cast<const char*>(v), std::size_t(MessageSize())))
                                  : std::min(valueLen, MessageSize()))
                  : 0;
            std::vector<std::uint8_t> nv(std::size_t(len) + 1, 0);
            if (len > 0) std::memcpy(nv.data(), v, std::size_t(len));
            r.value.swap(nv);
            if (file) {
                r.count = len / esize;
            } else {
                int c = count;
                const int hi = r.maxc >= MD_ANY ? MessageSize() : r.maxc;
                r.count = std::clamp(c, std::min(r.minc, hi), hi);
            }
        } else {
            const int hi =
                std::min<std::int64_t>(r.maxc >= MD_ANY ? MessageSize() : r.maxc, MessageSize() / esize);
            const int c = std::clamp(count, std::min(r.minc, hi), hi);
            std::vector<std::uint8_t> nv(std::size_t(c) * std::size_t(esize), 0);
            if (v && valueLen > 0)
                std::memcpy(nv.data(), v, std::min<std::size_t>(std::size_t(valueLen), nv.size()));
            r.value.swap(nv);
            r.count = c;
        }
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    r.vset = 1;
    return 0;
}

int SimResetItems(ZQSSInfo* info, int message) {
    if (!ValidMessage(info, message)) return E_NOENT;
    std::vector<ZQSSItem> rows;
    int rc = ExpandRows(DefinitionIndex(info, message), {}, rows);
    if (rc < 0) return rc;
    return ReplaceRows(info, message, rows);
}

int SimBuildItems(ZQSSInfo* info, const char* message) {
    if (!info || !message) return E_NOENT;
    const std::string mu = Upper(message);
    for (int i = 0; i < info->mssgCount && std::size_t(i) < info->messages.size(); ++i)
        if (mu == Upper(info->messages[std::size_t(i)].data())) return SimBuildItems(info, i);
    return E_NOENT;
}

int SimBuildItems(ZQSSInfo* info, int message) {
    if (!ValidMessage(info, message)) return E_NOENT;
    if (info->mbuf.empty()) return E_NOSPC;
    ZQSSCAcb& ca = SimCA();
    const int lb = MssgLengthBytesOption(ca.lengthBytes.load());
    MssgObject mo;
    int rc = MssgPutOpen(&mo, lb, info->mbuf.data(), int(info->mbuf.size()), SimIsOpen() ? &ca.cb : nullptr);
    if (rc < 0) return rc;
    const int first = info->mfirst[std::size_t(message)];
    for (int k = 0; rc >= 0 && k < info->mrows[std::size_t(message)]; ++k) {
        const ZQSSItem& r = info->items[std::size_t(first + k)];
        if (r.fixed) continue;
        const std::uint32_t form = std::uint32_t(r.form);
        const int maxc = r.maxc >= MD_ANY ? MSSG_NO_LIMIT : r.maxc;
        if (MssgFormCode(form) == MSSG_L) {
            rc = MssgPut(&mo, lb, form, r.count, nullptr);
        } else if (r.attr & MD_IF_FILE) {
            std::vector<std::uint8_t> data;
            int count = 0;
            if (!ReadFileItem(r, data, count)) continue;  // an unreadable file leaves the row out
            rc = MssgPutBounded(&mo, lb, form, data.data(), count, r.minc, maxc);
        } else if (MssgIsText(form)) {
            const char* v = r.value.empty() ? "" : reinterpret_cast<const char*>(r.value.data());
            std::string text(v, strnlen(v, r.value.size()));
            if (Upper(r.name).rfind("@TIME", 0) == 0) text = SimTimeText(text.c_str(), TimeLocal(TimeNow()));
            rc = MssgPutBounded(&mo, lb, form, text.data(), int(text.size()), r.minc, maxc);
        } else {
            const int esize = std::max(r.esize, 1);
            const int n = std::min<int>(r.count, int(r.value.size() / std::size_t(esize)));
            rc = MssgPutBounded(&mo, lb, form, r.value.data(), n, r.minc, maxc);
        }
    }
    const int len = MssgPutClose(&mo);
    return rc < 0 ? rc : len;
}
