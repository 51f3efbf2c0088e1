// Communication configuration: reading, re-reading and dumping the operating-condition file, device
// lookup, transaction IDs, queue and trace file names, fallback log.
//
// One table lists every key with its field, its kind (number or text of a given size, path resolved
// against the file's directory) and what a re-read takes of it; reading, re-reading and the dump all
// walk that one table, so a key cannot be handled in one and forgotten in another.
#include "ZQSLib.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <new>
#include <set>

#include "ZQSMssg.h"
#include "ZQWIni.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWText.h"
#include "ZQWTime.h"

namespace {
// How a key's value is stored: Number as a 32-bit integer, Text cut to its size, and Path cut to
// LIB_PATH_MAX and later joined to the ini file's directory.
enum class Kind { Number, Text, Path };

// One configuration key. A Number key sets only `number`, and a Text or Path key sets only `text`.
// SetKey writes through whichever member pointer the kind selects.
struct KeyDef {
    const char* name;
    Kind kind;
    std::int32_t LibConfig::*number;
    std::string LibConfig::*text;
    std::size_t max;           // text size
    // On a re-read, a number with mask 0 keeps its first-read value, kAll replaces it whole, and
    // any other mask merges only its own bits.
    std::uint32_t rereadMask;  // numbers: bits a re-read takes (0: none); texts: nonzero = re-read
};

constexpr std::uint32_t kAll = 0xFFFFFFFFu;

// The stringised key doubles as the LibConfig member name, so each key needs a member spelled
// exactly like it.
#define NUM(k, mask) \
    { #k, Kind::Number, &LibConfig::k, nullptr, 0, mask }
#define TXT(k, max, re) \
    { #k, Kind::Text, nullptr, &LibConfig::k, max, re }
#define PTH(k, re) \
    { #k, Kind::Path, nullptr, &LibConfig::k, LIB_PATH_MAX, re }

// LibKeyTable reports keys in this order. Reading does not depend on the order because each name
// appears once and FindKey compares whole names.
const KeyDef kKeys[] = {
    NUM(SECSMODE, static_cast<std::uint32_t>(SECSMODE_REREAD)),
    NUM(DEVMODE, static_cast<std::uint32_t>(DEVMODE_REREAD)),
    NUM(XDEV, 0),
    NUM(XMSGSIZE, 0),
    NUM(XTRANX, 0),
    NUM(SRCID0, kAll),
    NUM(SRCID1, kAll),
    NUM(XIDMIN, kAll),
    NUM(XIDMAX, kAll),
    NUM(INTER0, kAll),
    NUM(INTER1, kAll),
    NUM(INTER2, kAll),
    NUM(INTER3, kAll),
    TXT(SDEVICE, LIB_TEXT_MAX, 0),
    NUM(SSPEED, 0),
    NUM(SCSIZE, 0),
    NUM(SPARITY, 0),
    NUM(SSTOP, 0),
    TXT(HOST, LIB_TEXT_MAX, 0),
    NUM(PORT, 0),
    NUM(LINKINT, kAll),
    NUM(XRETRY, kAll),
    NUM(T1, kAll),
    NUM(T2, kAll),
    NUM(T3, kAll),
    NUM(T4, kAll),
    NUM(T5, kAll),
    NUM(T6, kAll),
    NUM(T7, kAll),
    NUM(T8, kAll),
    NUM(TORECV, kAll),
    PTH(QUEDIR, 0),
    NUM(QUESIZE, 0),
    NUM(QUEREC, 0),
    NUM(QUEMODE, 0),
    NUM(THSTACKUSR, 0),
    NUM(THSTACKSYS, 0),
    NUM(STATISINFO, 0),
    PTH(TRCDIR, 0),
    TXT(TRCTHOST, LIB_TEXT_MAX, 1),
    NUM(TRCTPORT, kAll),
    NUM(TRCTTYPE, kAll),
    NUM(TRCTOUT, kAll),
    NUM(TRCTLEVEL, kAll),
    NUM(TRCTATTR, kAll),
    NUM(TRCTSIZE, kAll),
    NUM(TRCTXDUMP, kAll),
    NUM(TRCPOUT, kAll),
    NUM(TRCPLEVEL, kAll),
    NUM(TRCPATTR, kAll),
    NUM(TRCPSIZE, kAll),
    NUM(TRCPPRINT, kAll),
    NUM(TRCUOUT, kAll),
    NUM(TRCULEVEL, kAll),
    NUM(TRCUATTR, kAll),
    NUM(TRCUSIZE, kAll),
    NUM(TRCUPRINT, kAll),
    NUM(TRCDELTIME, kAll),
    NUM(TRCDELDAY, kAll),
    NUM(TRCKEEP, kAll),
    NUM(TRCTSML, kAll),
    PTH(PCAPFILE, 0),
    NUM(PCAPSIZE, 0),
    NUM(PCAPFILES, 0),
    PTH(MDMSSG, 1),
    NUM(MDMXITEM, kAll),
    NUM(MDMXMSSG, kAll),
    NUM(MDMXMITEM, kAll),
    NUM(MDMXPOOL, kAll),
};

#undef NUM
#undef TXT
#undef PTH

// The part of an entry's rest before a trailing comment ('#', ';', '\'', "//" or "/*").
std::string_view BeforeComment(std::string_view rest) {
    // The first comment mark cuts the rest: " 3 4 # spare" becomes " 3 4 ". A lone '/' is kept, so
    // "1/2" survives whole.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (c == '#' || c == ';' || c == '\'' ||
            (c == '/' && i + 1 < rest.size() && (rest[i + 1] == '/' || rest[i + 1] == '*')))
            return rest.substr(0, i);
    }
    return rest;
}

// Exact, case-sensitive match against kKeys. Unlisted keys, DEVID among them, give nullptr, and
// the generic readers skip them.
const KeyDef* FindKey(const std::string& key) {
    for (const KeyDef& k : kKeys)
        if (key == k.name) return &k;
    return nullptr;
}

// A path of the file resolved against the file's directory, '\' turned into '/', cut to its field.
std::string Resolve(const LibConfig& cfg, std::string p) {
    // Separators are turned before the join so StrJoinPath sees only '/'. The joined path is cut
    // to LIB_PATH_MAX, which can shorten a long one.
    StrSlashes(p);
    return StrCut(StrJoinPath(cfg.xdir, p), LIB_PATH_MAX);
}

// The file as opened: the absolute form of xini.
std::string FilePath(const LibConfig& cfg) {
    // xdir plus the base name of xini. A re-read therefore opens the file in the directory fixed
    // by LibReadConfig, whatever the current directory is at that time.
    return StrJoinPath(cfg.xdir, StrBaseName(cfg.xini));
}

// Modification time in seconds, or 0 when stat fails. It is stored in xmtime only after a
// successful read.
std::int64_t ModTime(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_mtime) : 0;
}

// Reads the three sections in order and hands every entry to `take`. E_NOENT when the file cannot be
// opened.
template <typename Take>
int ForEachEntry(const std::string& path, const LibConfig& cfg, Take take) {
    // SetKey assigns, so a later section overrides an earlier one: the named section beats
    // SECSCOMMON, which beats DEFAULT. DEVID instead accumulates, so all three sections add
    // devices.
    const std::string sections[3] = {"DEFAULT", "SECSCOMMON", cfg.xsect};
    for (const std::string& section : sections) {
        IniReader r;
        // If IniOpen fails for any section, the walk ends with E_NOENT. Entries from sections
        // already walked have been handed to `take` by then.
        if (IniOpen(r, path, section) != 0) return E_NOENT;
        IniSetMode(r, 0);
        std::string s, k, v;
        while (IniNext(r, s, k, v) == 0) take(k, v, r.rest);
        IniClose(r);
    }
    return 0;
}

// On a first read, numbers and texts replace the field. On a re-read, a number merges under its
// mask: with mask 0x0F, old 0x12 and new 0x05 give (0x12 & ~0x0F) | (0x05 & 0x0F) = 0x15. A text
// or path with mask 0 is left unchanged.
void SetKey(LibConfig& cfg, const KeyDef& def, const std::string& value, bool reread) {
    if (def.kind == Kind::Number) {
        std::int32_t v = TextToLong(value, 0);
        if (!reread) {
            cfg.*def.number = v;
        } else if (def.rereadMask) {
            auto m = static_cast<std::int32_t>(def.rereadMask);
            cfg.*def.number = (cfg.*def.number & ~m) | (v & m);
        }
        return;
    }
    if (reread && !def.rereadMask) return;
    std::string text = StrCut(value, def.max);
    // On a first read a path is stored raw here, and LibReadConfig resolves it once after all
    // sections. On a re-read no later step resolves it, so it is resolved here.
    cfg.*def.text = def.kind == Kind::Path && reread ? Resolve(cfg, text) : text;
}
}  // namespace

int LibReadConfig(LibConfig& cfg, std::string_view path, std::string_view section) {
    // Starts from defaults, so keys absent from every section keep LibConfig's initial values. A
    // second call forgets everything from the previous file.
    cfg = LibConfig{};
    // An empty path means zqs.ini and an empty section means ZQS. Both are cut to their field
    // sizes.
    std::string ini = StrCut(path.empty() ? std::string_view("zqs.ini") : path, LIB_PATH_MAX);
    StrSlashes(ini);
    cfg.xini = ini;
    cfg.xsect = StrCut(section.empty() ? std::string_view("ZQS") : section, LIB_TEXT_MAX);
    std::string absolute = ini;
    // A relative ini path is made absolute against the current directory once, here. If getcwd
    // fails, "." is used, which leaves xdir relative.
    if (!StrIsAbsolute(absolute)) {
        char cwd[4096];
        absolute = StrJoinPath(getcwd(cwd, sizeof cwd) ? cwd : ".", ini);
    }
    StrPathNormalize(absolute);
    // xdir must be set before the first pass because FilePath and Resolve both read it.
    cfg.xdir = StrDirName(absolute);
    std::string file = FilePath(cfg);

    int rc =
        ForEachEntry(file, cfg, [&](const std::string& key, const std::string& value, const std::string&) {
            if (const KeyDef* def = FindKey(key)) SetKey(cfg, *def, value, false);
        });
    if (rc != 0) return rc;
    // Resolved once after all three sections, so only the winning value is joined to xdir.
    // PCAPFILE stays empty when unset, because empty means no capture.
    for (std::string* p : {&cfg.QUEDIR, &cfg.TRCDIR, &cfg.MDMSSG}) *p = Resolve(cfg, *p);
    if (!cfg.PCAPFILE.empty()) cfg.PCAPFILE = Resolve(cfg, cfg.PCAPFILE);  // empty: no capture
    // XDEV is clamped to 1..LIB_XDEV_MAX before it sizes the three device vectors; a value of 0 or
    // below becomes 1.
    if (cfg.XDEV < 1) cfg.XDEV = 1;
    if (cfg.XDEV > LIB_XDEV_MAX) cfg.XDEV = LIB_XDEV_MAX;
    try {
        cfg.devid.assign(static_cast<std::size_t>(cfg.XDEV), 0);
        cfg.devst.assign(static_cast<std::size_t>(cfg.XDEV), 0);
        cfg.devss.assign(static_cast<std::size_t>(cfg.XDEV), 0);
    } catch (const std::bad_alloc&) {
        cfg.devid.clear();
        cfg.devst.clear();
        cfg.devss.clear();
        return E_NOMEM;
    }
    // DEVID gets a second pass because the device vectors are sized from XDEV, and XDEV may be set
    // in a later section than the DEVID line.
    rc = ForEachEntry(file, cfg,
                      [&](const std::string& key, const std::string& value, const std::string& rest) {
                          if (key != "DEVID") return;
                          // An unquoted list "1, 2 3" ends its ini value at the first blank; the numbers
                          // after it are part of the list unless they are a comment.
                          std::string list = value;
                          list += " ";
                          list += BeforeComment(rest);
                          StrSplitFields(list, STR_FIELD_SEP);
                          std::string field;
                          // Ids are added in file order. Duplicates are skipped, and ids beyond
                          // XDEV are dropped without error. With XDEV 2 and fields 1, 2, 2, 3,
                          // devid becomes {1, 2} and ndev is 2.
                          while (StrNextField(STR_FIELD_SEP, list, field) >= 0) {
                              if (field.empty() || cfg.ndev >= cfg.XDEV)
                                  continue;  // an empty field is no number
                              std::int32_t id = TextToLong(field, 0);
                              bool known = false;
                              for (int i = 0; i < cfg.ndev && !known; ++i) known = cfg.devid[i] == id;
                              if (!known) cfg.devid[cfg.ndev++] = id;
                          }
                      });
    // A failing second pass leaves no devices rather than a partial list, and xmtime is not
    // updated.
    if (rc != 0) {
        cfg.devid.clear();
        cfg.devst.clear();
        cfg.devss.clear();
        cfg.ndev = 0;
        return rc;
    }
    cfg.xmtime = ModTime(file);
    return 0;
}

// Keeps cfg and overlays only what SetKey's re-read rules allow. XDEV, DEVID, QUEDIR, TRCDIR and
// the file and section names stay as first read. On failure, sections read before it stay applied
// and xmtime is unchanged.
int LibRereadConfig(LibConfig& cfg) {
    std::string file = FilePath(cfg);
    int rc =
        ForEachEntry(file, cfg, [&](const std::string& key, const std::string& value, const std::string&) {
            if (const KeyDef* def = FindKey(key)) SetKey(cfg, *def, value, true);
        });
    if (rc == 0) cfg.xmtime = ModTime(file);
    return rc;
}

// Every kKeys name with a flag saying whether it holds a number. DEVID has no kKeys entry, so it
// is inserted right after DEVMODE and flagged as a number.
std::vector<LibKeyInfo> LibKeyTable() {
    std::vector<LibKeyInfo> keys;
    for (const KeyDef& k : kKeys) {
        keys.push_back({k.name, k.kind == Kind::Number});
        if (std::string_view(k.name) == "DEVMODE") keys.push_back({"DEVID", true});
    }
    return keys;
}

// Produces a fixed layout: the file and section, one line per setting, then 100 dashes. Masks and
// ids print in hex, so SRCID0 = 1 gives "SRCID0      =  0x0001". Each line goes through a 512-byte
// buffer, so a longer text is cut.
void LibDumpConfigLines(const LibConfig& cfg, std::vector<std::string>& lines) {
    lines.clear();
    char buf[512];
    snprintf(buf, sizeof buf, "%s [%s]", cfg.xini.c_str(), cfg.xsect.c_str());
    lines.push_back(buf);
    auto num = [&](const char* fmt, std::int32_t v) {
        snprintf(buf, sizeof buf, fmt, v);
        lines.push_back(buf);
    };
    auto txt = [&](const char* fmt, const std::string& v) {
        snprintf(buf, sizeof buf, fmt, v.c_str());
        lines.push_back(buf);
    };
    num("SECSMODE    =  0x%08x", cfg.SECSMODE);
    num("DEVMODE     =  0x%08x", cfg.DEVMODE);
    num("XDEV        =%8d", cfg.XDEV);
    std::string dev = "DEVID       = \"";
    // Bounded by devid.size() as well as ndev, so a config whose device vectors were cleared
    // prints an empty list.
    for (int i = 0; i < cfg.ndev && i < static_cast<int>(cfg.devid.size()); ++i) {
        snprintf(buf, sizeof buf, "%s0x%04x", i ? "," : "", static_cast<unsigned>(cfg.devid[i]));
        dev += buf;
    }
    lines.push_back(dev + "\"");
    num("XMSGSIZE    =%8d", cfg.XMSGSIZE);
    num("XTRANX      =%8d", cfg.XTRANX);
    num("SRCID0      =  0x%04x", cfg.SRCID0);
    num("SRCID1      =  0x%04x", cfg.SRCID1);
    num("XIDMIN      =  0x%04x", cfg.XIDMIN);
    num("XIDMAX      =  0x%04x", cfg.XIDMAX);
    num("INTER0      =%8d", cfg.INTER0);
    num("INTER1      =%8d", cfg.INTER1);
    num("INTER2      =%8d", cfg.INTER2);
    num("INTER3      =%8d", cfg.INTER3);
    txt("SDEVICE     = \"%s\"", cfg.SDEVICE);
    num("SSPEED      =%8d", cfg.SSPEED);
    num("SCSIZE      =%8d", cfg.SCSIZE);
    num("SPARITY     =%8d", cfg.SPARITY);
    num("SSTOP       =%8d", cfg.SSTOP);
    txt("HOST        = \"%s\"", cfg.HOST);
    num("PORT        =%8d", cfg.PORT);
    num("LINKINT     =%8d", cfg.LINKINT);
    num("XRETRY      =%8d", cfg.XRETRY);
    num("T1          =%8d", cfg.T1);
    num("T2          =%8d", cfg.T2);
    num("T3          =%8d", cfg.T3);
    num("T4          =%8d", cfg.T4);
    num("T5          =%8d", cfg.T5);
    num("T6          =%8d", cfg.T6);
    num("T7          =%8d", cfg.T7);
    num("T8          =%8d", cfg.T8);
    num("TORECV      =%8d", cfg.TORECV);
    txt("QUEDIR      = \"%s\"", cfg.QUEDIR);
    num("QUESIZE     =%8d", cfg.QUESIZE);
    num("QUEREC      =%8d", cfg.QUEREC);
    num("QUEMODE     =  0x%04x", cfg.QUEMODE);
    num("THSTACKUSR  =%8d", cfg.THSTACKUSR);
    num("THSTACKSYS  =%8d", cfg.THSTACKSYS);
    num("STATISINFO  =%8d", cfg.STATISINFO);
    txt("TRCTHOST    = \"%s\"", cfg.TRCTHOST);
    num("TRCTPORT    =%8d", cfg.TRCTPORT);
    txt("TRCDIR      = \"%s\"", cfg.TRCDIR);
    num("TRCTTYPE    =  0x%04x", cfg.TRCTTYPE);
    num("TRCTOUT     =  0x%04x", cfg.TRCTOUT);
    num("TRCTLEVEL   =%8d", cfg.TRCTLEVEL);
    num("TRCTATTR    =  0x%04x", cfg.TRCTATTR);
    num("TRCTSIZE    =%8d", cfg.TRCTSIZE);
    num("TRCTXDUMP   =%8d", cfg.TRCTXDUMP);
    num("TRCPOUT     =  0x%04x", cfg.TRCPOUT);
    num("TRCPLEVEL   =%8d", cfg.TRCPLEVEL);
    num("TRCPATTR    =  0x%04x", cfg.TRCPATTR);
    num("TRCPSIZE    =%8d", cfg.TRCPSIZE);
    num("TRCPPRINT   =%8d", cfg.TRCPPRINT);
    num("TRCUOUT     =  0x%04x", cfg.TRCUOUT);
    num("TRCULEVEL   =%8d", cfg.TRCULEVEL);
    num("TRCUATTR    =  0x%04x", cfg.TRCUATTR);
    num("TRCUSIZE    =%8d", cfg.TRCUSIZE);
    num("TRCUPRINT   =%8d", cfg.TRCUPRINT);
    num("TRCDELTIME  =%8d", cfg.TRCDELTIME);
    num("TRCDELDAY   =%8d", cfg.TRCDELDAY);
    txt("MDMSSG      = \"%s\"", cfg.MDMSSG);
    num("MDMXITEM    =%8d", cfg.MDMXITEM);
    num("MDMXMSSG    =%8d", cfg.MDMXMSSG);
    num("MDMXMITEM   =%8d", cfg.MDMXMITEM);
    num("MDMXPOOL    =%8d", cfg.MDMXPOOL);
    num("TRCKEEP     =%8d", cfg.TRCKEEP);  // after the classic lines, which keep their places
    lines.push_back(std::string(100, '-'));
}

// Uses the trace stream when LIBDUMP_TRACE is set, else the diagnostic one. When that stream is
// null or not open, each line goes to the fallback file instead, unless LIBDUMP_NOFALLBACK is set.
void LibDumpConfig(const LibConfig& cfg, std::uint32_t selection, const LibDumpOutput& out) {
    std::vector<std::string> lines;
    LibDumpConfigLines(cfg, lines);
    LogStream* stream = (selection & LIBDUMP_TRACE) ? out.trace : out.diagnostic;
    bool streamOpen = stream && stream->state;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (streamOpen)
            LogWriteText(__FILE__, __LINE__, nullptr, *stream, 0, 1, "IN", lines[i]);
        else if (!(selection & LIBDUMP_NOFALLBACK))
            LibFallbackText(&cfg, LIBLOG_FILE, lines[i]);
        // Header entry i+1 receives line i, cut to 255 bytes. Entry 0 is never written here, and
        // the vector grows to one more than the line count.
        if (out.header) {
            if (out.header->size() < i + 2) out.header->resize(i + 2);
            (*out.header)[i + 1] = StrCut(lines[i], 255);
        }
    }
}

// Returns the devid index of the first id equal to deviceId under the mask. In HSMS all 16 bits
// compare, but with SECSMODE_HSMS15 set only MSSG_CONTROL_SESSION compares in full. Otherwise
// MSSG_DEVID_MASK applies.
int LibFindDevice(const LibConfig& cfg, std::int32_t deviceId) {
    bool hsms = (cfg.SECSMODE & SECSMODE_HSMS) != 0;
    bool full = hsms && (!(cfg.SECSMODE & SECSMODE_HSMS15) || deviceId == MSSG_CONTROL_SESSION);
    constexpr std::int32_t kSessionId = 0xFFFF;  // all 16 bits
    std::int32_t mask = full ? kSessionId : MSSG_DEVID_MASK;
    // Keeps the loop inside the vectors even when ndev exceeds their size, as after an allocation
    // failure cleared them.
    int n = std::min<int>(cfg.ndev, static_cast<int>(cfg.devid.size()));
    for (int i = 0; i < n; ++i)
        if ((cfg.devid[i] & mask) == (deviceId & mask)) return i;
    return E_NODEV;
}

// Next id after `last` in XIDMIN..XIDMAX, wrapping around. With XIDMIN 1 and XIDMAX 3: last 1
// gives 2, last 3 gives 1, and last 0 or 7 gives 1. The 64-bit arithmetic keeps XIDMIN - 1 and
// last + 1 from overflowing.
std::int32_t LibNextTransactionId(const LibConfig& cfg, std::int32_t last) {
    std::int64_t a = last < cfg.XIDMIN ? std::int64_t{cfg.XIDMIN} - 1 : last;
    ++a;
    if (a > cfg.XIDMAX) a = cfg.XIDMIN;
    return static_cast<std::int32_t>(a);
}

int LibCheckOpen(std::uint32_t mark) {
    return mark == LIB_OPEN_MARK ? 0 : E_BADF;
}

namespace {
// Builds the name from the prefix, 'e' or 'h', the device in hex, a kind letter and the extension.
// A kind out of range takes the first letter. Queue kind 1 for host device 0x12 gives
// "qh0012s.zqq". An empty directory leaves the bare name.
std::string FileName(char prefix, const char* ext, const char* letters, int kind, bool equipment,
                     std::int32_t device, std::string_view directory) {
    int n = static_cast<int>(std::char_traits<char>::length(letters));
    if (kind < 0 || kind >= n) kind = 0;
    char buf[64];
    // The device prints in at least four hex digits. Values above 0xFFFF print more digits, and a
    // negative device prints as its unsigned value.
    snprintf(buf, sizeof buf, "%c%s%04x%c.%s", prefix, equipment ? "e" : "h", static_cast<unsigned>(device),
             letters[kind], ext);
    std::string dir(directory);
    return dir.empty() ? std::string(buf) : StrJoinPath(dir, buf);
}
}  // namespace

std::string LibQueueFileName(int kind, bool equipment, std::int32_t firstDevice, std::string_view directory) {
    return FileName('q', "zqq", "rsc", kind, equipment, firstDevice, directory);
}

std::string LibTraceFileName(int kind, bool equipment, std::int32_t firstDevice, std::string_view directory) {
    return FileName('t', "trc", "tepu", kind, equipment, firstDevice, directory);
}

// Uses the first configured device id, or 0 when there is none, together with QUEDIR. The trace
// overload below does the same with TRCDIR.
std::string LibQueueFileName(const LibConfig& cfg, int kind) {
    return LibQueueFileName(kind, (cfg.SECSMODE & SECSMODE_EQUIP) != 0,
                            cfg.ndev > 0 && !cfg.devid.empty() ? cfg.devid[0] : 0, cfg.QUEDIR);
}

std::string LibTraceFileName(const LibConfig& cfg, int kind) {
    return LibTraceFileName(kind, (cfg.SECSMODE & SECSMODE_EQUIP) != 0,
                            cfg.ndev > 0 && !cfg.devid.empty() ? cfg.devid[0] : 0, cfg.TRCDIR);
}

// ---- fallback log ----

namespace {
constexpr std::size_t kFallbackMax = 4139;
std::mutex g_fallbackGuard;
// Shares g_fallbackGuard with the file writes. The first write a process makes to a path truncates
// the file, and later writes append.
std::set<std::string> g_fallbackStarted;  // files this process has already created anew
}  // namespace

std::string LibFallbackPath(const LibConfig* cfg) {
    // Without a config or its directory, the name is relative to the current directory. Otherwise
    // it is the E or H file under xdir, chosen by SECSMODE_EQUIP.
    if (!cfg || cfg->xdir.empty()) return "ZQSTrace.trc";
    return StrJoinPath(cfg->xdir, (cfg->SECSMODE & SECSMODE_EQUIP) ? "ZQSTraceE.trc" : "ZQSTraceH.trc");
}

void LibFallbackText(const LibConfig* cfg, int output, std::string_view text) {
    int date = 0, time = 0, ms = 0;
    TimeStamp(&date, &time, &ms);
    char head[40];
    // The head holds date % 1000000, time and milliseconds as TimeStamp reports them. Head plus
    // text are cut to kFallbackMax bytes before the newline is added.
    snprintf(head, sizeof head, "%06d.%06d.%03d:", date % 1000000, time, ms);
    std::string line = StrCut(std::string(head) + std::string(text), kFallbackMax) + "\n";
    // Only the file write below runs under g_fallbackGuard; stdout is written and flushed without
    // it.
    if (output & LIBLOG_STDOUT) {
        fwrite(line.data(), 1, line.size(), stdout);
        fflush(stdout);
    }
    if (output & LIBLOG_FILE) {
        std::string path = LibFallbackPath(cfg);
        std::lock_guard<std::mutex> g(g_fallbackGuard);
        // insert reports whether the path is new to this process, giving "wb" the first time and
        // "ab" afterwards. If fopen fails, the line is dropped, but the path still counts as
        // started.
        bool first = g_fallbackStarted.insert(path).second;
        if (FILE* f = fopen(path.c_str(), first ? "wb" : "ab")) {
            fwrite(line.data(), 1, line.size(), f);
            fclose(f);
        }
    }
}

// A null format writes nothing. With LIBLOG_LITERAL the format is written as-is and no arguments
// are read. Otherwise vsnprintf fills a buffer one byte larger than kFallbackMax, cutting longer
// output.
void LibFallbackLog(const LibConfig* cfg, int output, const char* format, ...) {
    if (!format) return;
    if (output & LIBLOG_LITERAL) {
        LibFallbackText(cfg, output, format);
        return;
    }
    char buf[kFallbackMax + 1];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    LibFallbackText(cfg, output, buf);
}

// Same result as FilePath, built by hand. An empty xdir returns xini unchanged; otherwise the part
// of xini after its last '/' is appended to xdir.
std::string LibIniPath(const LibConfig& c) {
    if (c.xdir.empty()) return c.xini;
    const std::size_t slash = c.xini.find_last_of('/');
    return c.xdir + "/" + (slash == std::string::npos ? c.xini : c.xini.substr(slash + 1));
}
