// ZQSMDMssgTable: the message-definition table after loading: lookup by name, the working message
// (selection, expansion, item setting, building with file and time items), the table listing, the
// information codes, the handle table of 64 tables, the controller's own table, the table lock and
// the identification traces.
//
// Expansion: the message's first item and its subtree are copied depth-first into working items,
// each with its own copy of its item definition. Every working item has an instance key (the path of
// definition item and element numbers from the top), under which the operator's settings (list
// counts, values) and the counts taken from a received list are kept in t->wover; every expansion
// re-applies them, so settings survive the re-expansions that list counts cause.
//
// Threads: see ZQSMDMssg.h; the handle table and the trace switches are process-wide (a mutex and
// atomics); everything else runs under the table's lock when the table has one.
// Errors: E_BADF not loaded / bad handle, E_NOENT unknown name or no message, E_DEFITEM/E_DEFMITEM/
// E_DEFDATA region full, E_INVAL definitions nested deeper than MD_MAX_DEPTH, codec errors of the build.
// Validated input: names are cut to their fields; counts set by callers are held within the
// definition's bounds or the pool; file items read at most element size x largest count bytes (never
// more than XMSGSIZE); expansion never walks past the message's last definition item.
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <fstream>
#include <vector>

#include "ZQSLib.h"
#include "ZQSMDMssgIn.h"
#include "ZQWHandle.h"
#include "ZQWTime.h"

namespace mdi {

// ---------------------------------------------------------------------------------------------
// Handle table
// ---------------------------------------------------------------------------------------------

namespace {
HandleTable<MDTable, MD_HANDLES> g_mdHandles;
}  // namespace

std::shared_ptr<MDTable> Resolve(const MDRef& r) {
    if (r.table) return std::shared_ptr<MDTable>(std::shared_ptr<MDTable>(), r.table);
    return g_mdHandles.Get(r.handle);
}

// ---------------------------------------------------------------------------------------------
// Lock
// ---------------------------------------------------------------------------------------------

void LockTake(MDTable* t, int state) {
    // The lock is held per thread with no depth count: a thread that already owns it only updates
    // the state, and others wait until LockRelease clears the owner. So one LockRelease frees it
    // however many LockTake calls came before. A table whose lock pointer is null is never locked.
    if (!t->lock) return;
    MDLock& l = *t->lock;
    std::unique_lock<std::mutex> lk(l.m);
    auto self = std::this_thread::get_id();
    if (l.owner != self) {
        // The predicate is checked again after each wakeup, so a spurious or stolen wakeup goes
        // back to waiting instead of taking a lock someone else now owns.
        l.cv.wait(lk, [&] { return l.owner == std::thread::id(); });
        l.owner = self;
    }
    l.state = state;
}

// Only the owning thread can release. Clearing the owner and state and then waking one waiter
// hands the lock to the next thread blocked in LockTake.
void LockRelease(MDTable* t) {
    if (!t->lock) return;
    MDLock& l = *t->lock;
    std::lock_guard<std::mutex> lk(l.m);
    if (l.owner != std::this_thread::get_id()) return;  // not ours: nothing to release
    l.owner = std::thread::id();
    l.state = 0;
    l.cv.notify_one();
}

// Cuts every region back to its loaded size (litem, lmitem, lpool). This drops the working and
// received items, every pool value added since loading, all overrides and the selection. Loaded
// definitions below those bounds are untouched.
void ClearWork(MDTable* t) {
    t->nitem = t->litem;
    t->nmitem = t->lmitem;
    t->npool = t->lpool;
    t->wsel = -1;
    t->wdef = MDMssgDef{};
    t->wfirst = t->wmitem0 = t->rmitem0 = t->lmitem;
    t->witem0 = t->ritem0 = t->litem;
    t->rpool0 = t->lpool;
    t->wcount = 0;
    t->wbuflen = 0;
    t->winfo.clear();
    t->wover.clear();
    t->rfirst = t->lmitem;
    t->rcount = 0;
    t->rpos = 0;
    t->rdepth = 0;
    t->rstack.clear();
    t->rsf = t->rattr = 0;
    t->ridx = -1;
    t->rname[0] = '\0';
}

// ---------------------------------------------------------------------------------------------
// Traces
// ---------------------------------------------------------------------------------------------

namespace {
// Process-wide trace bitmask and output function. tActive is per thread, so one thread's trace
// scope does not turn tracing on for others.
std::atomic<int> gTraceSwitches{0};
std::atomic<MDTraceSinkFn> gTraceSink{nullptr};
thread_local int tActive = 0;
}  // namespace

// Switches read once, when the scope opens, and the flag is only ever turned on here. An enclosing
// active scope stays active, and the destructor restores the saved value so nested scopes unwind
// in order.
TraceScope::TraceScope(int which) : prev(tActive) {
    if (gTraceSwitches.load() & which) tActive = 1;
}
TraceScope::~TraceScope() {
    tActive = prev;
}

// Writes only inside an active scope and with a sink set. The formatted line is cut to 511
// characters, and the table's control block is passed, or null without a table.
void Trace(const MDTable* t, const char* fmt, ...) {
    if (!tActive) return;
    MDTraceSinkFn sink = gTraceSink.load();
    if (!sink) return;
    char line[512];
    va_list ap;
    va_start(ap, fmt);
    std::vsnprintf(line, sizeof line, fmt, ap);
    va_end(ap);
    sink(t ? t->cb : nullptr, "MD", line);
}

// ---------------------------------------------------------------------------------------------
// Expansion
// ---------------------------------------------------------------------------------------------

namespace {

// State for one expansion: the table whose working regions grow, the bound no walk may pass, and
// whether ranged lists not yet set get their smallest count.
struct Expander {
    MDTable* t;
    int end;  // index after the message's last definition item
    bool build;

    // Each level adds 8 raw bytes (definition item, element number) in machine byte order. For
    // example, top item 5 as element 0, then its child 6 as element 2, gives a 16-byte key that
    // differs from element 3 of the same child.
    static void AppendKey(std::string& key, int32_t d, int32_t elem) {
        key.append(reinterpret_cast<const char*>(&d), 4);
        key.append(reinterpret_cast<const char*>(&elem), 4);
    }

    // Index after the subtree of definition item d under the counts written in the file.
    int Skip(int d, int depth, int* next) {
        // Non-list items end right after themselves. A list walks di.count child subtrees
        // recursively. Example: list 3 with count 2, child 4 plain and child 5 a list of count 1
        // holding item 6, gives next = 7; walks stop early at end.
        if (depth > MD_MAX_DEPTH) return E_INVAL;
        const MDMssgItem& di = t->mitems[size_t(d)];
        int dn = d + 1;
        if (IsList(t->items[size_t(di.def)])) {
            for (int i = 0; i < di.count && dn < end; i++) {
                int rc = Skip(dn, depth + 1, &dn);
                if (rc < 0) return rc;
            }
        }
        *next = dn;
        return 0;
    }

    // Expands definition item d as element `elem` of the instance `parentKey`. repNo > 0: the item
    // lies in a repeated child subtree and is named "%s:%d" with that element number.
    int Sub(int d, const std::string& parentKey, int elem, int depth, int repNo, bool omitted, int* next) {
        // The depth guard bounds recursion for both self-nesting and deep definitions, failing
        // with E_INVAL. Both capacity checks come before any slot is taken, so a full region fails
        // without a half-written item.
        if (depth > MD_MAX_DEPTH) return E_INVAL;
        const MDMssgItem di = t->mitems[size_t(d)];
        const MDItemDef dd = t->items[size_t(di.def)];
        if (t->nitem >= t->mxitem) return E_DEFITEM;
        if (t->nmitem >= t->mxmitem) return E_DEFMITEM;
        std::string key = parentKey;
        AppendKey(key, d, elem);
        bool list = IsList(dd);
        // A list of definition 0 takes its count from the message item. Ranged lists have their
        // own definition with minc..maxc, and MD_IF_ALT marks lists whose elements are
        // alternatives.
        bool fixedList = list && di.def == MD_DEF_LIST;
        bool alt = list && (dd.flags & MD_IF_ALT);

        // Each working item gets a private copy of its item definition, so renaming it never
        // touches the loaded definition. Its index points at the copy itself.
        int wd = t->nitem++;
        MDItemDef& def = t->items[size_t(wd)];
        def = dd;
        def.index = wd;
        // Plain items and ranged lists inside a repeated element get the element number as a
        // suffix. For example, "VALUE" in element 3 becomes "VALUE:3", which lets MDMssgSetItem
        // address each repetition by name. Lists of definition 0 keep their name.
        if (repNo > 0 && (!list || !fixedList)) {
            char nm[64];
            std::snprintf(nm, sizeof nm, "%s:%d", dd.name, repNo);
            StrCopyField(def.name, nm, CodeOf(t->sjis));
        }
        // The working message item copies the definition item's values and counts, then is pointed
        // at the private definition copy.
        int wi = t->nmitem++;
        {
            MDMssgItem& w = t->mitems[size_t(wi)];
            w = di;
            w.def = wd;
            w.depth = depth;
            w.omit = omitted ? 1 : 0;
        }
        // winfo is filled in the same order as working message items, so winfo[i - wmitem0]
        // describes item i. MDMssgSetItem and the work dump depend on that pairing.
        size_t info = t->winfo.size();
        t->winfo.push_back(MDWorkInfo{key, di.def, 0, 0});
        auto ov = t->wover.find(key);
        const MDOverride* o = ov == t->wover.end() ? nullptr : &ov->second;

        // Count without an override: file items take minc. Text takes its value length. A ranged
        // numeric item takes the whole elements held, for example 12 bytes of size 4 gives 3.
        // Everything else takes minc. A set value then replaces value, size and count together.
        if (!list) {
            MDMssgItem& w = t->mitems[size_t(wi)];
            if (dd.flags & MD_IF_FILE) {
                w.count = dd.minc;
            } else if (IsText(dd) && w.vsz[0] > 0) {
                w.count = w.vsz[0];
            } else if (!IsText(dd) && dd.minc != dd.maxc && w.vsz[0] > 0 && dd.size > 0) {
                w.count = w.vsz[0] / dd.size;
            } else {
                w.count = dd.minc;
            }
            if (o && o->hasValue) {
                w.vref[0] = o->vref;
                w.vsz[0] = o->vsz;
                w.count = o->count;
            }
            t->winfo[info].end = t->nmitem;
            *next = d + 1;
            return 0;
        }

        // A stored count, whether set by the operator or received, wins. Without one, only a build
        // gives ranged non-alternative lists a count. Fixed lists never take one.
        int setCount = -1;
        bool received = false;
        if (!fixedList && o && o->listCount >= 0) {
            setCount = o->listCount;
            received = o->received;
        } else if (!fixedList && !alt && build) {
            setCount = dd.minc;  // the build sets every ranged list not set yet to its smallest count
        }
        int present = 0, count = 0;
        int dn = d + 1;
        if (!fixedList && !alt && setCount >= 0) {
            // Ranged list with a set count: the first child subtree repeated once per element.
            int k = std::clamp<int32_t>(setCount, dd.minc, dd.maxc);
            if (!received) k = std::max(k, 1);
            int ext = 0;
            // Skip finds where the whole definition subtree ends under its written counts.
            // Children after the first are passed over, and expansion resumes after them.
            int rc = Skip(d, depth, &ext);
            if (rc < 0) return rc;
            // A list with no child definition item expands to no elements; present stays 0.
            if (d + 1 < ext) {
                for (int i = 1; i <= k; i++) {
                    int tmp;
                    // Every element repeats the first child with its own element number. Keys
                    // therefore differ per element, and overrides set on element 2 survive a count
                    // change from 3 to 5.
                    rc = Sub(d + 1, key, i, depth + 1, i, omitted, &tmp);
                    if (rc < 0) return rc;
                }
                present = k;
            }
            count = present;
            dn = ext;
        } else {
            // Fixed count, default count, or alternatives (larger count, elements beyond the chosen
            // alternative omitted): the next subtrees in order, never past the message's last item.
            int n = di.count;
            // Alternatives expand all maxc elements. The chosen number is the set count when it
            // equals minc or maxc, otherwise maxc. Example: minc 1, maxc 2, set 1 gives element 2
            // and its subtree omitted, and count 1.
            int chosen = n;
            if (alt) {
                n = dd.maxc;
                chosen = (setCount == dd.minc || setCount == dd.maxc) ? setCount : dd.maxc;
            }
            // The end bound stops a written count larger than the remaining definition items from
            // walking into the next message.
            for (int i = 1; i <= n && dn < end; i++) {
                int rc = Sub(dn, key, i, depth + 1, repNo, omitted || i > chosen, &dn);
                if (rc < 0) return rc;
                present++;
            }
            // The list reports the smaller of the elements expanded and those chosen, so omitted
            // alternatives and subtrees missing at the bound are not counted.
            count = std::min(present, chosen);
        }
        MDMssgItem& w = t->mitems[size_t(wi)];
        w.count = count;
        // On lists the value fields are not values. vsz[0] records whether the count was set,
        // which the dump and build read back, and vref is cleared.
        w.vsz[0] = setCount >= 0 ? 1 : 0;  // marks a count set by the operator (or the build)
        w.vref[0] = 0;
        t->winfo[info].nchild = present;
        t->winfo[info].end = t->nmitem;
        *next = dn;
        return 0;
    }
};

}  // namespace

// After a receive, the working region starts right above the received items, leaving them intact.
// Otherwise it starts at the loaded bounds. Overrides and pool bytes are kept, so every
// re-expansion reapplies the operator's settings.
int Expand(MDTable* t, int msg, bool afterRecv, bool buildMode) {
    if (afterRecv) {
        // The received region holds one item definition per received message item, so both working
        // starts move up by the same rcount.
        t->witem0 = t->ritem0 + t->rcount;
        t->wmitem0 = t->rmitem0 + t->rcount;
    } else {
        t->witem0 = t->litem;
        t->wmitem0 = t->lmitem;
    }
    t->nitem = t->witem0;
    t->nmitem = t->wmitem0;
    t->winfo.clear();
    t->wfirst = t->wmitem0;
    t->wcount = 0;
    const MDMssgDef& m = t->mssgs[size_t(msg)];
    if (m.nitem > 0) {
        // Expansion starts from the message's first item only. Everything else is reached as its
        // subtree, bounded by first + nitem.
        Expander ex{t, m.first + m.nitem, buildMode};
        int next = 0;
        int rc = ex.Sub(m.first, std::string(), 0, 0, 0, false, &next);
        // Set before the error check, so a partly expanded message is still listed by the work
        // dump and MDMssgInfo.
        t->wcount = t->nmitem - t->wmitem0;
        if (rc < 0) return rc;
    }
    return 0;
}

}  // namespace mdi

using namespace mdi;

namespace {

// Case is folded with the table's character set before a linear search. The first message with
// that name wins; no match or a null name gives E_NOENT.
int FindName(const MDTable* t, const char* name) {
    if (!name) return E_NOENT;
    std::string u = Upper(name, t->sjis);
    for (int i = 0; i < t->nmssg; i++) {
        if (u == t->mssgs[size_t(i)].name) return i;
    }
    return E_NOENT;
}

// Selects message index `idx` (the lock is the caller's).
int SelectIndex(MDTable* t, int idx, int buflen) {
    // ClearWork first, so overrides and pool values of the previous selection do not carry over.
    // wsel is set before expansion and stays set even if expansion fails, while the buffer length
    // is recorded only on success.
    ClearWork(t);
    t->wsel = idx;
    t->wdef = t->mssgs[size_t(idx)];
    int rc = Expand(t, idx, false, false);
    if (rc < 0) return rc;
    t->wbuflen = buflen;
    return 0;
}

// Replaces every date/time pattern of a time item's text, left to right, without changing its length.
void RewriteTime(std::string& s) {
    // The 14 digits are year, month, day, hour, minute, second, and year % 10000 keeps the year to
    // four digits. Patterns are tried in table order, so "YYYY" wins over "YY". Case matters: "MM"
    // is the month and "mm" the minute. In "YYYYY" the last Y stays as it is.
    TimeParts tp = TimeLocal(TimeNow());
    char digits[16];
    std::snprintf(digits, sizeof digits, "%04d%02d%02d%02d%02d%02d", tp.year % 10000, tp.month, tp.day,
                  tp.hour, tp.minute, tp.second);
    struct Pattern {
        const char* text;
        int from;  // offset in the 14 digits
    };
    static const Pattern kPatterns[] = {{"YYYY", 0}, {"YY", 2},  {"MM", 4}, {"DD", 6},
                                        {"hh", 8},   {"mm", 10}, {"ss", 12}};
    for (size_t i = 0; i < s.size();) {
        bool hit = false;
        for (const Pattern& p : kPatterns) {
            size_t n = std::strlen(p.text);
            if (s.compare(i, n, p.text) == 0) {
                s.replace(i, n, digits + p.from, n);
                i += n;
                hit = true;
                break;
            }
        }
        if (!hit) i++;
    }
}

// The file name of a file item, resolved against the directory of the definition file.
std::string ResolveFile(const MDTable* t, const std::string& name) {
    // Names starting with '/' or with a drive letter stay as they are. Relative names are joined
    // to the definition file's directory, for example "defs/md.txt" with "a.bin" gives
    // "defs/a.bin". Without a separator in the path the name is used unchanged.
    if (name.empty() || name[0] == '/' || (name.size() > 2 && name[1] == ':')) return name;
    std::string dir(t->path);
    size_t slash = dir.find_last_of("/\\");
    if (slash == std::string::npos) return name;
    return dir.substr(0, slash + 1) + name;
}

// Reads a file item's data: the area of element size x largest count (at most XMSGSIZE) filled with
// blanks (text) or zeros and then from the file; the element count read, raised to the smallest
// count when that fits; 0 when the file cannot be opened.
int ReadFileItem(const MDTable* t, const MDItemDef& d, const std::string& file, std::vector<uint8_t>& data) {
    // Example: size 4, maxc 100 gives an area of 400. With XMSGSIZE 300 it becomes 300 / 4 * 4 =
    // 300, so whole elements always fit.
    int esz = d.size > 0 ? d.size : 1;
    int64_t area = int64_t(esz) * d.maxc;
    if (area > t->xmsgsize) area = t->xmsgsize / esz * esz;
    data.assign(size_t(area), MssgIsText(uint32_t(d.form)) ? ' ' : 0);
    // Only regular files: a device or a pipe named in a definition could block the build or never end.
    std::string path = ResolveFile(t, file);
    struct stat st;
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::ifstream in(path, std::ios::binary);
    if (!in) return 0;
    in.read(reinterpret_cast<char*>(data.data()), std::streamsize(area));
    // A trailing partial element is dropped: 10 bytes of size 4 give 2. The count is raised to
    // minc only when minc elements fit in the area, and the padding fills the rest.
    int64_t got = in.gcount();
    int64_t count = got / esz;
    if (count < d.minc && int64_t(d.minc) * esz <= area) count = d.minc;
    return int(count);
}

// Puts working item w into the builder.
int PutItem(MDTable* t, MssgObject* mo, int options, const MDMssgItem& w) {
    // Lists put only their count; their children follow as the next working items. Values are read
    // from the pool only when the item holds some.
    const MDItemDef& d = t->items[size_t(w.def)];
    uint32_t form = uint32_t(d.form);
    if (IsList(d)) return MssgPut(mo, options, form, w.count, nullptr);
    const uint8_t* value = w.vsz[0] > 0 ? t->pool.data() + w.vref[0] : nullptr;
    int maxc = d.maxc == MD_ANY ? MSSG_NO_LIMIT : d.maxc;
    // For file items the stored value is the file name. Text file items are put with both bounds
    // set to the count actually read, so the codec sees an exact length.
    if (d.flags & MD_IF_FILE) {
        std::vector<uint8_t> data;
        int n = value ? ReadFileItem(
                            t, d, std::string(reinterpret_cast<const char*>(value), size_t(w.vsz[0])), data)
                      : 0;
        if (MssgIsText(form)) return MssgPutBounded(mo, options, form, data.data(), n, n, n);
        return MssgPut(mo, options, form, n, n > 0 ? data.data() : nullptr);
    }
    if (MssgIsText(form)) {
        std::string text = value ? std::string(reinterpret_cast<const char*>(value), size_t(w.vsz[0])) : "";
        // Each build rewrites any time pattern in items named "@TIME..." on a copy, so the stored
        // value keeps its pattern.
        if (std::strncmp(d.name, "@TIME", 5) == 0) RewriteTime(text);
        return MssgPutBounded(mo, options, form, text.data(), int(text.size()), d.minc, maxc);
    }
    // The size is checked before the builder sees it, giving E_2BIG. Example: 8 value bytes, size
    // 4, count 5 gives have = 2 and a count of 5.
    int esz = d.size > 0 ? d.size : 1;
    int64_t bytes = int64_t(w.count) * esz;
    if (bytes > MSSG_MAX_ITEM_LENGTH) return E_2BIG;
    // The builder pads the elements the values do not hold with zeros.
    const int have = value ? int(std::min<int64_t>(w.vsz[0] / esz, w.count)) : 0;
    return MssgPutBounded(mo, options, form, value, have, w.count, w.count);
}

// ---- dump ----------------------------------------------------------------------------------------

void Appendf(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Output longer than 1023 characters is cut. A formatting error (negative result) appends nothing.
void Appendf(std::string& out, const char* fmt, ...) {
    char buf[1024];
    va_list ap;
    va_start(ap, fmt);
    int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, size_t(std::min<int>(n, int(sizeof buf) - 1)));
}

// Text and file values are written raw and closed with ".". Numeric values are split into elements
// joined by commas, a trailing partial element is skipped, and memcpy avoids unaligned reads.
// Unknown forms show their first byte in hex.
void DumpValues(std::string& out, const MDTable* t, const MDItemDef& d, int32_t ref, int32_t size) {
    out += " >";
    const uint8_t* p = t->pool.data() + ref;
    if (MssgIsText(uint32_t(d.form)) || (d.flags & MD_IF_FILE)) {
        out.append(reinterpret_cast<const char*>(p), size_t(size));
        out += ".";
        return;
    }
    int esz = d.size > 0 ? d.size : 1;
    for (int i = 0; i + esz <= size; i += esz) {
        if (i > 0) out += ",";
        const uint8_t* e = p + i;
        switch (FormCode(d.form)) {
            case MSSG_TF:
                out += *e ? "T " : "F ";
                break;
            case MSSG_I8: {
                int64_t v;
                std::memcpy(&v, e, 8);
                Appendf(out, "%lld", static_cast<long long>(v));
                break;
            }
            case MSSG_I1:
                Appendf(out, "%d", int(int8_t(*e)));
                break;
            case MSSG_I2: {
                int16_t v;
                std::memcpy(&v, e, 2);
                Appendf(out, "%hd", v);
                break;
            }
            case MSSG_I4: {
                int32_t v;
                std::memcpy(&v, e, 4);
                Appendf(out, "%d", v);
                break;
            }
            case MSSG_F8: {
                double v;
                std::memcpy(&v, e, 8);
                Appendf(out, "%21.14le", v);
                break;
            }
            case MSSG_F4: {
                float v;
                std::memcpy(&v, e, 4);
                Appendf(out, "%13.6e", double(v));
                break;
            }
            case MSSG_U8: {
                uint64_t v;
                std::memcpy(&v, e, 8);
                Appendf(out, "%llu", static_cast<unsigned long long>(v));
                break;
            }
            case MSSG_U2: {
                uint16_t v;
                std::memcpy(&v, e, 2);
                Appendf(out, "%hu", v);
                break;
            }
            case MSSG_U4: {
                uint32_t v;
                std::memcpy(&v, e, 4);
                Appendf(out, "%u", v);
                break;
            }
            case MSSG_U1:
                Appendf(out, "%u", unsigned(*e));
                break;
            default:
                Appendf(out, "0x%02x", unsigned(*e));
                break;
        }
    }
}

// One message item line; `fixedList`: a List of fixed count (definition 0, or a copy of it).
void DumpItem(std::string& out, const MDTable* t, int i, bool fixedList) {
    // List labels: fixed lists show "L,count". Ranged lists from 0 to any show "L,N". Others show
    // "L,min..max", or "L,min|max" for alternatives, for example "L,1|3". Omitted items are marked
    // "*".
    const MDMssgItem& it = t->mitems[size_t(i)];
    const MDItemDef& d = t->items[size_t(it.def)];
    std::string name = d.name;
    if (IsList(d)) {
        char lt[48];
        if (fixedList || it.def == MD_DEF_LIST) {
            std::snprintf(lt, sizeof lt, "L,%d", it.count);
        } else if (d.minc == 0 && d.maxc == MD_ANY) {
            std::snprintf(lt, sizeof lt, "L,N");
        } else {
            std::snprintf(lt, sizeof lt, "L,%d%s%d", d.minc, (d.flags & MD_IF_ALT) ? "|" : "..", d.maxc);
        }
        name = name.empty() ? lt : std::string(lt) + " " + name;
    }
    Appendf(out, "  %4d:%-16s (%4d) %s %2d form:%2d.%03o  sz:%2d  nop:%2d:%2d%s%2d nol:%4d", i, name.c_str(),
            it.def, it.omit ? "*" : " ", it.depth, MssgFormCharset(uint32_t(d.form)), FormCode(d.form),
            d.size, it.count, d.minc, (d.flags & MD_IF_ALT) ? "| " : "..", d.maxc, IsList(d) ? 0 : it.vsz[0]);
    if (!IsList(d) && it.vsz[0] > 0) DumpValues(out, t, d, it.vref[0], it.vsz[0]);
    out += "\n";
    if (IsList(d)) return;
    // Value sets after the first are listed under the item, each on its own line padded to the
    // value column.
    for (int s = 1; s < MD_NSETS; s++) {
        if (it.vsz[s] <= 0) continue;
        Appendf(out, "%-69s nol:%4d", "", it.vsz[s]);
        DumpValues(out, t, d, it.vref[s], it.vsz[s]);
        out += "\n";
    }
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Public operations
// ---------------------------------------------------------------------------------------------

int MDMssgFindName(MDRef r, const char* name) {
    // Returns the message index, or E_BADF when nothing is loaded and E_NOENT for an unknown name.
    auto sp = Resolve(r);
    if (!Loaded(sp.get())) return E_BADF;
    return FindName(sp.get(), name);
}

int MDMssgSelect(MDRef r, int options, uint8_t* buf, int buflen, const char* name) {
    return MDMssgSelectIndex(r, options, buf, buflen, -1, name);
}

// An index of 0 or more wins over the name, and an index past the last message gives E_NOENT.
// Unless the caller already holds the lock (MD_OPT_LOCK), it is taken here and kept on success
// until MDMssgBuild releases it. Select, set and build thus run as one sequence under it. On
// failure it is released, and an unknown message also clears the working state.
int MDMssgSelectIndex(MDRef r, int options, uint8_t* buf, int buflen, int index, const char* name) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    bool own = !(options & MD_OPT_LOCK);
    if (own) LockTake(t, MD_LOCK_SELECT);
    int idx = index >= 0 ? (index < t->nmssg ? index : E_NOENT) : name ? FindName(t, name) : E_NOENT;
    int rc = idx < 0 ? idx : SelectIndex(t, idx, buflen);
    if (rc < 0) {
        if (idx < 0) ClearWork(t);
        if (own) LockRelease(t);
    }
    return rc;
}

// No lock is taken here; the call relies on the one held since selection. The first working item
// with the name wins, so repeated items need their ":n" suffix. Each value call adds new pool
// bytes, which are reclaimed only by ClearWork.
int MDMssgSetItem(MDRef r, int options, uint8_t* buf, const char* name, int count, const void* value,
                  int valuelen) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (t->wsel < 0 || !name || !*name) return E_NOENT;
    std::string u = Upper(name, t->sjis);
    int w = -1;
    for (int i = t->wfirst; i < t->wfirst + t->wcount; i++) {
        if (u == t->items[size_t(t->mitems[size_t(i)].def)].name) {
            w = i;
            break;
        }
    }
    if (w < 0) return E_NOENT;
    const MDItemDef d = t->items[size_t(t->mitems[size_t(w)].def)];
    std::string key = t->winfo[size_t(w - t->wmitem0)].key;
    const uint8_t* v = static_cast<const uint8_t*>(value);
    MDOverride o = t->wover.count(key) ? t->wover[key] : MDOverride{};
    if (IsList(d)) {
        int n = count;
        // A list count comes from the first 4 value bytes when given, otherwise from count.
        // Negative counts become 0, and the received mark is cleared so a set 0 still expands one
        // element.
        if (v && valuelen >= 4) {
            int32_t first;
            std::memcpy(&first, v, 4);
            n = first;
        }
        o.listCount = std::max(n, 0);
        o.received = false;
    } else {
        std::vector<uint8_t> bytes;
        int elems;
        if ((d.flags & MD_IF_FILE) || IsText(d)) {
            // A negative length means a NUL-terminated string. File items keep minc as their
            // count, and text counts its bytes.
            int len = valuelen >= 0 ? valuelen : (v ? int(std::strlen(reinterpret_cast<const char*>(v))) : 0);
            if (!v) len = 0;
            bytes.assign(v, v + len);
            elems = (d.flags & MD_IF_FILE) ? d.minc : len;
        } else {
            int esz = d.size > 0 ? d.size : 1;
            // Example: size 2, minc 1, maxc 10, count 4 and 6 value bytes give n = 4 and 8 bytes.
            // Three elements are copied and the fourth stays zero. A count of 0 means minc.
            int64_t n = count > 0 ? count : d.minc;
            if (d.minc != d.maxc) n = std::clamp<int64_t>(n, d.minc, d.maxc);
            if (n * esz > int64_t(t->mxpool)) return E_DEFDATA;
            bytes.assign(size_t(n * esz), 0);
            int64_t given = v && valuelen > 0 ? valuelen / esz : 0;
            given = std::min<int64_t>({given, n, int64_t(d.maxc)});
            if (given > 0) std::memcpy(bytes.data(), v, size_t(given * esz));
            elems = int(n);
        }
        int at = PoolAdd(t, bytes.data(), int(bytes.size()));
        if (at < 0) return at;
        o.hasValue = true;
        o.vref = at;
        o.vsz = int32_t(bytes.size());
        o.count = elems;
    }
    t->wover[key] = o;
    // Re-expansion makes a changed list count add or drop elements at once, and reapplies every
    // stored override.
    return Expand(t, t->wsel, false, false);
}

int MDMssgBuild(MDRef r, int options, uint8_t* buf, int buflen) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    bool own = !(options & MD_OPT_LOCK);
    int rc;
    if (t->wsel < 0) {
        rc = E_NOENT;
    } else {
        // A build-mode expansion gives every ranged list not yet set its smallest count before
        // items are put.
        rc = Expand(t, t->wsel, false, true);
        if (rc >= 0) {
            int len = t->wbuflen;
            // The length is the smaller of the select-time length and a build length of 0 or more.
            // Only the codec options are passed on.
            if (buflen >= 0 && buflen < len) len = buflen;
            int po = options & (MSSG_OPT_LB_MASK | MSSG_OPT_CONVERT | MSSG_OPT_OCTAL);
            MssgObject mo;
            rc = MssgPutOpen(&mo, po | MSSG_OPT_MAXLEN, buf, len, nullptr, std::max(t->xmsgsize, len));
            for (int i = t->wfirst; rc >= 0 && i < t->wfirst + t->wcount; i++) {
                const MDMssgItem& w = t->mitems[size_t(i)];
                if (w.omit) continue;
                rc = PutItem(t, &mo, po, w);
            }
            // The builder is always closed. Its result becomes the return value only when every
            // put succeeded.
            int len2 = MssgPutClose(&mo);
            if (rc >= 0) rc = len2;
        }
    }
    // Released on every path, including when nothing is selected. A thread that does not own the
    // lock leaves it unchanged.
    if (own) LockRelease(t);
    return rc;
}

// Sizes are shown as maximum:loaded ..working start,next. The work view uses the definition the
// working copy came from, so definition-0 lists still print their count. Any other request prints
// only the sizes.
int MDMssgDumpText(MDRef r, int what, std::string& out) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    out += "\n[TABLE SIZE]\n";
    Appendf(out, "#of item         :%8d:%8d ..%8d,%8d\n", t->mxitem, t->litem, t->witem0, t->nitem);
    Appendf(out, "#of messgae      :%8d:%8d\n", t->mxmssg, t->nmssg);
    Appendf(out, "#of message item :%8d:%8d ..%8d,%8d\n", t->mxmitem, t->lmitem, t->wmitem0, t->nmitem);
    Appendf(out, "#of pool bytes   :%8d:%8d ..%8d,%8d\n", t->mxpool, t->lpool, t->rpool0, t->npool);
    if (what == MD_DUMP_ALL) {
        out += "\n[ITEM]\n";
        for (int i = 0; i < t->litem; i++) {
            const MDItemDef& d = t->items[size_t(i)];
            Appendf(out, "%4d:%-30s form:%2d.%03o   sz:%d  nop:%5d%s%2d\n", i, d.name,
                    MssgFormCharset(uint32_t(d.form)), FormCode(d.form), d.size, d.minc,
                    (d.flags & MD_IF_ALT) ? "| " : "..", d.maxc);
        }
        Appendf(out, "\n[MSSG(%d)]\n", t->nmssg);
        for (int i = 0; i < t->nmssg; i++) {
            const MDMssgDef& m = t->mssgs[size_t(i)];
            Appendf(out, "%4d:%-18s ( mno) e dp sf  :0x%04x  at:0x%02x   noi:%6d ino:%4d\n", i, m.name, m.sf,
                    m.attr, m.nitem, m.first);
            for (int k = m.first; k < m.first + m.nitem; k++) DumpItem(out, t, k, false);
        }
    } else if (what == MD_DUMP_WORK) {
        Appendf(out, "\n[WORK(%d) %s]\n", t->wsel, t->wdef.name);
        for (int k = t->wfirst; k < t->wfirst + t->wcount; k++) {
            DumpItem(out, t, k, t->winfo[size_t(k - t->wmitem0)].orig == MD_DEF_LIST);
        }
    } else if (what == MD_DUMP_RECV) {
        Appendf(out, "\n[RECV %s sf:0x%04x at:0x%02x]\n", t->rname, t->rsf, t->rattr);
        for (int k = t->rfirst; k < t->rfirst + t->rcount; k++) DumpItem(out, t, k, true);
    }
    return 0;
}

// A null stream still checks the table and returns 0.
int MDMssgDump(MDRef r, int what, FILE* fp) {
    std::string out;
    int rc = MDMssgDumpText(r, what, out);
    if (rc < 0) return rc;
    if (fp) std::fwrite(out.data(), 1, out.size(), fp);
    return 0;
}

// The buffer is zeroed before the switch, so unknown codes, which return 0, leave it empty. Codes
// 300, 303 and 304 accept any item definition below nitem, loaded or working. Names are cut to the
// buffer and to MD_NAMESZ.
int MDMssgInfo(MDRef r, int code, char* buf, int buflen, int index) {
    auto sp = Resolve(r);
    MDTable* t = sp.get();
    if (!Loaded(t)) return E_BADF;
    if (buf && buflen > 0) std::memset(buf, 0, size_t(buflen));
    switch (code) {
        case 10:
            return t->wsel;
        case 105:
            return t->wcount;
        case 106:
            return t->wfirst;
        case 300:
        case 303:
        case 304: {
            if (index < 0 || index >= t->nitem) return E_INVAL;
            const MDItemDef& d = t->items[size_t(index)];
            if (code == 303) return d.form;
            if (code == 304) return d.size;
            if (buf && buflen > 0)
                StrCopyField(buf, size_t(std::min(buflen, MD_NAMESZ)), d.name, CodeOf(t->sjis));
            return 0;
        }
        case 501:
            if (index < 0 || index >= t->nmitem) return E_INVAL;
            return t->mitems[size_t(index)].def;
        default:
            return 0;
    }
}

// The slot is reserved with an empty placeholder before the costly load, so a full handle table
// fails first. On a failed load only that placeholder is removed. On success it is replaced by the
// loaded table.
int MDMssgLoadH(int options, const MDLoadConfig* cfg, const char* path) {
    std::shared_ptr<MDTable> t, reserved;  // reserved: an empty table holds the slot while t loads
    try {
        t = std::make_shared<MDTable>();
        reserved = std::make_shared<MDTable>();
    } catch (const std::bad_alloc&) {
        return E_NOMEM;
    }
    const int handle = g_mdHandles.Add(reserved);
    if (handle < 0) return handle;
    int rc = MDMssgLoad(t.get(), options, cfg, path);
    if (rc < 0) {
        g_mdHandles.TakeIf(handle, reserved.get());
        return rc;
    }
    g_mdHandles.Replace(handle, reserved.get(), t);
    return handle;
}

int MDMssgUnloadH(int handle, int options) {
    // Freed when the last user lets go.
    return g_mdHandles.Take(handle) ? 0 : E_BADF;
}

// END drops the controller's table. START and HOUSEKEEP load only when TRCTTYPE_NAMES is set and
// no table exists yet, so housekeeping keeps retrying after a failure. Loading runs outside the
// mutex, so readers calling MDCtlTableGet are not blocked.
int MDMssgTable(int request, MDCtlTable* ct, const MDLoadConfig* cfg, MDTraceLineFn trace, void* arg) {
    if (!ct) return E_BADF;
    if (request == MD_TABLE_END) {
        std::lock_guard<std::mutex> lk(ct->m);
        ct->table.reset();
        return 0;
    }
    if (request != MD_TABLE_START && request != MD_TABLE_HOUSEKEEP) return E_INVAL;
    if (!cfg || !(cfg->trcttype & TRCTTYPE_NAMES)) return 0;
    {
        std::lock_guard<std::mutex> lk(ct->m);
        if (ct->table) return 0;
    }
    auto t = std::make_shared<MDTable>();
    int rc = MDMssgLoad(t.get(), MD_OPT_LOCK, cfg, nullptr);
    char line[600];
    std::lock_guard<std::mutex> lk(ct->m);
    if (rc >= 0) {
        ct->table = t;
        ct->lastErr = 0;
        ct->lastFile.clear();
        std::snprintf(line, sizeof line, "SECS Message define file initialized (%s)", cfg->mdmssg.c_str());
        if (trace) trace(arg, "CT", line);
    } else if (rc != ct->lastErr || cfg->mdmssg != ct->lastFile) {
        ct->lastErr = rc;
        ct->lastFile = cfg->mdmssg;
        std::snprintf(line, sizeof line, "[ERROR] SECS Message define file initialize error (%s .. %d)",
                      cfg->mdmssg.c_str(), rc);
        if (trace) trace(arg, "CT", line);
    }
    return rc;
}

// The returned shared pointer keeps the table usable even if END drops it meanwhile.
std::shared_ptr<MDTable> MDCtlTableGet(MDCtlTable* ct) {
    if (!ct) return nullptr;
    std::lock_guard<std::mutex> lk(ct->m);
    return ct->table;
}

// Copies the library's limits, message file name and trace type, and attaches the control block
// used by traces.
MDLoadConfig MDConfigFromLib(const LibConfig& lib, CommControlBlock* cb) {
    MDLoadConfig c;
    c.secsmode = lib.SECSMODE;
    c.devmode = lib.DEVMODE;
    c.xmsgsize = lib.XMSGSIZE;
    c.trcttype = lib.TRCTTYPE;
    c.mdmxitem = lib.MDMXITEM;
    c.mdmxmssg = lib.MDMXMSSG;
    c.mdmxmitem = lib.MDMXMITEM;
    c.mdmxpool = lib.MDMXPOOL;
    c.mdmssg = lib.MDMSSG;
    c.cb = cb;
    return c;
}

// Atomic bit operations let concurrent switch changes keep each other's bits. Scopes already open
// keep the setting they read when they started.
void MDMssgSetTrace(int which, bool on) {
    if (on) {
        gTraceSwitches.fetch_or(which);
    } else {
        gTraceSwitches.fetch_and(~which);
    }
}

bool MDMssgTraceOn(int which) {
    return (gTraceSwitches.load() & which) != 0;
}

// The pointer is swapped atomically; a null sink silences every trace.
void MDMssgSetTraceSink(MDTraceSinkFn fn) {
    gTraceSink.store(fn);
}
