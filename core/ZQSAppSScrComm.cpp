// ZQSAppSScr communication statements: SEND, RESV/RESERVE, CANCEL, WAIT, RECV/RECEIVE, RELS/RELEASE,
// SLEEP and EXEC.
//
// Hand-over (with the core's receive handler, ZQSAppSSend.cpp): the handler copies a reserved message
// into the received-message slot, publishes it with the held code and waits until a WAIT takes it.
// WAIT takes a held message that matches the reserve table (taken code and takenSeq), copies its
// header into the current message, to which SEND replies, and wakes the handler, which then ends
// without an automatic reply; the next WAIT, RELS, or RESV of the held code releases it (held code 0),
// and the next reserved message waits for that release. Each side writes
// only its own words (the handler: slot, slotSeq, held code; the scenario: taken code, takenSeq, the
// release); both wait on the hand-over condition with INTER0 ms time-outs and notify it after a change.
//
// Threads: the engine's thread. The reserve table is written here and read by the receive handler
// without a lock: entries are atomic words; an entry is written before the count that exposes it.
//
// Safety decisions:
//   - EXEC never goes through a shell. The command field is split into arguments with the field
//     splitter, variables are substituted in each argument after the split, and the program is
//     started with posix_spawnp (ZQWProcess.h). A value (which may come from the peer through RECV)
//     is always one argument; it can never add a command, a redirection or an option. A trailing '&'
//     written in the statement runs the program in the background (it is reaped all the same, and
//     ended with its process group when the simulator stops); a waiting EXEC sees an abort or pause
//     request (interrupt, termination signal, stop) at least every INTER0 ms and then ends the child
//     and its process group (SIGTERM, SIGKILL after PROC_STOP_GRACE_MS) and reaps it. The window show
//     option (+W) has no meaning here and is accepted.
//   - A file name (a file item's value, or the file of @FILE) that comes from variable substitution
//     may not be absolute nor contain a ".." component: otherwise a peer could have any readable file
//     sent back. The file of such a @FILE must moreover lie below the scenario's directory by its real
//     path (a symbolic link inside that points outside is refused) and is opened without following a
//     final link. Every @FILE that yields nothing (refused, not opened, section missing) is shown as a
//     line with the name and the reason. Names written in the files or typed by the operator resolve as
//     given.
//
// Validated input: codes (stream 0-127, function 0-255), element indexes against the largest count
// and the received count, every received value against the variable it is stored in, file lines
// (at most SCR_LINE_MAX bytes).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

#include "ZQSAppSScrIn.h"
#include "ZQWProcess.h"
#include "ZQWString.h"

namespace {

std::string CodeText(int code) {
    return SimFormat("S%dF%d", MssgSFStream(code), MssgSFFunction(code));
}

// "S<stream>F<function>" in any case (the whole text): stream 0-127, function 0-255.
bool ParseCode(std::string_view t, int& code) {
    if (t.size() < 4 || (t[0] != 'S' && t[0] != 's')) return false;
    std::size_t i = 1;
    long s = 0, f = 0;
    std::size_t n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < 4) s = s * 10 + (t[i++] - '0'), ++n;
    if (n == 0 || i >= t.size() || (t[i] != 'F' && t[i] != 'f')) return false;
    ++i;
    n = 0;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9' && n < 4) f = f * 10 + (t[i++] - '0'), ++n;
    if (n == 0 || i != t.size() || s > 127 || f > 255) return false;
    code = int(s << 8 | f);
    return true;
}

// The code a message name starts with (S1F1, S1F1_XX, S6F11:REPORT); false when it starts with none.
bool NameCode(std::string_view name, int& code) {
    std::size_t end = 1;
    while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    if (end < name.size() && (name[end] == 'F' || name[end] == 'f')) {
        ++end;
        while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
    }
    return ParseCode(name.substr(0, end), code);
}

// Releases the held message (held and taken codes 0): the receive handler goes on without a reply.
void Release(ZQSSSAcb& sa) {
    sa.taken.store(0);
    sa.held.store(0, std::memory_order_release);
    SimHandOverWake(sa);
}

// Releases the message the last WAIT took, when it is still the one held.
void ReleaseTaken(ZQSSSAcb& sa) {
    if (sa.taken.load() == 0) return;
    {
        std::lock_guard<std::mutex> lk(sa.slotMutex);
        if (sa.held.load() != 0 && sa.slotSeq.load() == sa.takenSeq.load())
            sa.held.store(0, std::memory_order_release);
    }
    sa.taken.store(0);
    SimHandOverWake(sa);
}

void AddReserve(ZQSSSAcb& sa, int code) {
    const int n = std::clamp(sa.reserveCount.load(), 0, SIM_RESERVE);
    for (int i = 0; i < n; ++i)
        if (sa.reserve[i][0].load() == code) return;
    if (n >= SIM_RESERVE) return;
    sa.reserve[n][0].store(code);
    sa.reserve[n][1].store(0);
    sa.reserveCount.store(n + 1, std::memory_order_release);
}

void RemoveReserve(ZQSSSAcb& sa, int index) {
    const int n = std::clamp(sa.reserveCount.load(), 0, SIM_RESERVE);
    if (index < 0 || index >= n) return;
    for (int i = index; i + 1 < n; ++i) sa.reserve[i][0].store(sa.reserve[i + 1][0].load());
    sa.reserveCount.store(n - 1, std::memory_order_release);
    sa.reserve[n - 1][0].store(0);
}

// The valid codes of fields[from..] (substituted); invalid ones are ignored.
std::vector<int> Codes(const std::vector<std::string>& f, std::size_t from) {
    std::vector<int> codes;
    for (std::size_t i = from; i < f.size(); ++i) {
        int code = 0;
        if (ParseCode(ScrSubstitute(f[i]), code)) codes.push_back(code);
    }
    return codes;
}

std::string Joined(const std::vector<std::string>& f, std::size_t from) {
    std::string s;
    for (std::size_t i = from; i < f.size(); ++i) s += (i > from ? " " : "") + f[i];
    return s;
}

std::string Trimmed(std::string s) {
    StrTrimLeft(s);
    StrTrimRight(s);
    return s;
}

// A name that reached the statement through variable substitution must stay below the scenario's
// directory: no absolute path, no ".." component.
bool SafeName(std::string_view name) {
    if (StrIsAbsolute(name)) return false;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        const std::size_t sep = name.find_first_of("/\\", pos);
        const std::string_view part =
            name.substr(pos, sep == std::string_view::npos ? std::string_view::npos : sep - pos);
        if (part == "..") return false;
        if (sep == std::string_view::npos) break;
        pos = sep + 1;
    }
    return true;
}

// Opens a @FILE name that came from a variable, contained in the scenario's directory by its real path:
// the final component is opened without following a symbolic link, must be a regular file, and the
// real path of what was opened (every link on the way resolved) must lie below the real path of the
// directory. The stream, or nullptr with the reason.
std::FILE* OpenContained(const std::string& dir, const std::string& path, std::string& reason) {
    char* base = realpath(dir.empty() ? "." : dir.c_str(), nullptr);
    if (!base) {
        reason = "the scenario directory cannot be resolved: " + std::string(std::strerror(errno));
        return nullptr;
    }
    const std::string root = std::string(base) + (std::string(base) == "/" ? "" : "/");
    std::free(base);
    const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        reason = errno == ELOOP ? "it is a symbolic link"
                                : "it cannot be opened: " + std::string(std::strerror(errno));
        return nullptr;
    }
    struct stat st {};
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    char real[PATH_MAX + 1];
    const ssize_t n = readlink(link, real, PATH_MAX);
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        reason = "it is not a regular file";
    } else if (n <= 0) {
        reason = "its real path cannot be read";
    } else if (std::string(real, std::size_t(n)).rfind(root, 0) != 0) {
        reason = "its real path " + std::string(real, std::size_t(n)) + " leaves the scenario directory";
    } else if (std::FILE* f = fdopen(fd, "r")) {
        return f;
    } else {
        reason = "it cannot be opened: " + std::string(std::strerror(errno));
    }
    close(fd);
    return nullptr;
}

// ---- bodies given as they are ------------------------------------------------------------------------

// A field "@HEX=bytes" (the body in hexadecimal) or "@BODY=file" (the body as the bytes of a file,
// relative to the scenario's directory, at most the simulation's XMSGSIZE): 1 with the body; 0 when
// the field is neither; -1 when it is one of them but cannot be taken (a note says why).
int RawBody(ZQSSSAcb& sa, const std::string& field, std::vector<std::uint8_t>& body,
            std::vector<std::string>& notes) {
    const std::string head = ScrUpper(field.substr(0, 6));
    if (head.rfind("@HEX=", 0) == 0) {
        body.clear();
        if (StrHexBytes(ScrSubstitute(field.substr(5)), body)) return 1;
        notes.push_back("@HEX: the body is not hexadecimal (pairs of 0-9, A-F)");
        return -1;
    }
    if (head != "@BODY=") return 0;
    std::string file = Trimmed(ScrSubstitute(field.substr(6)));
    const bool fromVariable = file != Trimmed(field.substr(6));
    if (fromVariable && !SafeName(file)) {
        notes.push_back("@BODY [" + file +
                        "] refused: a name from a variable must stay below the scenario directory");
        return -1;
    }
    StrSlashes(file);
    const std::string path = StrIsAbsolute(file) ? file : StrJoinPath(sa.dir, file);
    // A name from a variable stays in the scenario's directory by its real path, as @FILE's do.
    std::string reason;
    std::FILE* in = fromVariable ? OpenContained(sa.dir, path, reason) : std::fopen(path.c_str(), "rb");
    const std::size_t limit = std::size_t(std::max(SimIsOpen() ? SimBufferSize() : 0, 0));
    body.assign(limit + 1, 0);
    const std::size_t n = in ? std::fread(body.data(), 1, body.size(), in) : 0;
    if (in) std::fclose(in);
    if (!in || n > limit) {
        notes.push_back(
            "@BODY [" + file +
            (in ? "] is longer than XMSGSIZE" : "] cannot be read" + (reason.empty() ? "" : ": " + reason)));
        body.clear();
        return -1;
    }
    body.resize(n);
    return 1;
}

// ---- SEND assignments ---------------------------------------------------------------------------------

struct Assignment {
    std::string item;   // upper case
    int index = 0;      // first element
    std::string value;  // as written (substituted when applied)
};

// Splits "ITEM;n" and the value.
void SplitAssignment(std::string_view lhs, std::string_view value, Assignment& a) {
    std::string item = Trimmed(std::string(lhs));
    a.index = 0;
    const std::size_t semi = item.find(';');
    if (semi != std::string::npos) {
        const std::int64_t n = ScrIntValue(ScrSubstitute(item.substr(semi + 1)));
        a.index = int(std::clamp<std::int64_t>(n, 0, INT32_MAX));
        item.resize(semi);
    }
    a.item = ScrUpper(Trimmed(ScrSubstitute(item)));
    a.value = std::string(value);
}

// The assignments of a SEND line, with @FILE files (ScrNextAssignment of the language).
class Assignments {
  public:
    Assignments(ZQSSSAcb& sa, const std::vector<std::string>& fields, std::vector<std::string>& notes)
        : sa_(sa), fields_(fields), notes_(notes) {}
    ~Assignments() { Close(); }

    // 1 an assignment; 0 a call that yields none (the caller sets !ER = 2); -1 nothing left.
    int Next(Assignment& a) {
        if (sa_.atFile) return FromFile(a);
        if (pos_ >= fields_.size()) return -1;
        const std::string& f = fields_[pos_++];
        if (ScrUpper(f.substr(0, 6)) == "@FILE=") {
            Open(f.substr(6));
            return 0;
        }
        const std::size_t eq = f.find('=');
        if (eq == std::string::npos) return 0;
        SplitAssignment(std::string_view(f).substr(0, eq), std::string_view(f).substr(eq + 1), a);
        return 1;
    }

  private:
    void Close() {
        if (sa_.atFile) std::fclose(sa_.atFile);
        sa_.atFile = nullptr;
    }

    // @FILE=file[,section]: relative names from the scenario's directory.
    void Open(const std::string& written) {
        Close();
        const std::string given = ScrSubstitute(written);
        const std::size_t comma = given.find(',');
        std::string file = Trimmed(given.substr(0, comma));
        const std::string section =
            comma == std::string::npos ? "" : ScrUpper(Trimmed(given.substr(comma + 1)));
        const bool fromVariable = given != written;
        if (fromVariable && !SafeName(file)) {
            notes_.push_back("@FILE [" + file +
                             "] refused: a name from a variable must stay below the scenario directory");
            return;
        }
        StrSlashes(file);
        const std::string path = StrIsAbsolute(file) ? file : StrJoinPath(sa_.dir, file);
        std::string reason;
        if (fromVariable) {
            sa_.atFile = OpenContained(sa_.dir, path, reason);
        } else {
            sa_.atFile = std::fopen(path.c_str(), "r");
            if (!sa_.atFile) reason = "it cannot be opened: " + std::string(std::strerror(errno));
        }
        if (!sa_.atFile) {
            notes_.push_back("@FILE [" + file + "] refused: " + reason);
            return;
        }
        if (section.empty()) return;
        const std::string head = "[" + section + "]";
        std::string line;
        while (ReadLine(line))
            if (ScrUpper(line).rfind(head, 0) == 0) return;
        notes_.push_back("@FILE [" + file + "]: no section [" + section + "] in the file");
        Close();
    }

    bool ReadLine(std::string& line) {
        char buf[SCR_LINE_MAX + 2];
        if (!sa_.atFile || !std::fgets(buf, sizeof buf, sa_.atFile)) return false;
        line = buf;
        if (!line.empty() && line.back() != '\n') {  // the rest of a longer line is dropped
            int c;
            while ((c = std::fgetc(sa_.atFile)) != EOF && c != '\n') {
            }
        }
        line = Trimmed(line);
        while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
        return true;
    }

    int FromFile(Assignment& a) {
        std::string line;
        if (!ReadLine(line) || (!line.empty() && line[0] == '[')) {
            Close();
            return 0;
        }
        if (line.empty() || line[0] == '/' || line[0] == '#') return 0;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos) return 0;
        std::string value = line.substr(eq + 1);
        StrSplitFields(value);
        std::string first;
        StrNextField(STR_FIELD_SEP, value, first);
        SplitAssignment(std::string_view(line).substr(0, eq), first, a);
        return 1;
    }

    ZQSSSAcb& sa_;
    const std::vector<std::string>& fields_;
    std::vector<std::string>& notes_;
    std::size_t pos_ = 0;
};

// Element texts of a numeric value (split at commas; none for an empty value).
std::vector<std::string> Elements(const std::string& value) {
    std::vector<std::string> out;
    if (Trimmed(value).empty()) return out;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t comma = value.find(',', pos);
        out.push_back(
            Trimmed(value.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos)));
        if (comma == std::string::npos) break;
        pos = comma + 1;
    }
    return out;
}

// Writes the elements from element `index` on into `bytes` (count elements of esize), which keeps
// the current values before and between. The new count: at least the current one, at most maxc.
// E_INVAL when index is at or past maxc.
int MergeElements(std::vector<std::uint8_t>& bytes, int& count, int esize, int maxc, int index,
                  const std::vector<std::string>& elems, int code) {
    if (index >= maxc) return E_INVAL;
    const std::int64_t want = std::int64_t(index) + std::int64_t(elems.size());
    const int n = int(std::min<std::int64_t>(std::max<std::int64_t>(count, want), maxc));
    bytes.resize(std::size_t(n) * std::size_t(esize), 0);
    for (std::size_t j = 0; j < elems.size() && index + std::int64_t(j) < n; ++j) {
        std::uint8_t e[8] = {};
        if (code == MSSG_F4 || code == MSSG_F8)
            MssgStoreReal(code, ScrRealValue(elems[j]), e);
        else
            MssgStoreInteger(ScrIntValue(elems[j]), esize, e);
        std::memcpy(bytes.data() + (std::size_t(index) + j) * std::size_t(esize), e, std::size_t(esize));
    }
    count = n;
    return 0;
}

int ElementSize(int size) {
    return size == 1 || size == 2 || size == 4 || size == 8 ? size : 1;
}

int Largest(int maxc, int esize) {
    const int bySize = std::max(1, SimBufferSize() / std::max(esize, 1));
    return maxc >= MD_ANY || maxc <= 0 ? bySize : std::min(maxc, bySize);
}

// One assignment on the definitions' working message (selection held).
int ApplyToDefinition(MDTable& t, std::uint8_t* buf, const Assignment& a, std::vector<std::string>& notes) {
    int w = -1;
    for (int i = t.wfirst; i < t.wfirst + t.wcount; ++i) {
        const int def = t.mitems[std::size_t(i)].def;
        if (def >= 0 && std::size_t(def) < t.items.size() && a.item == t.items[std::size_t(def)].name) {
            w = i;
            break;
        }
    }
    if (w < 0) return E_NOENT;
    const MDMssgItem mi = t.mitems[std::size_t(w)];
    const MDItemDef d = t.items[std::size_t(mi.def)];
    const std::uint32_t form = std::uint32_t(d.form);
    const std::string value = ScrSubstitute(a.value);
    const int code = MssgFormCode(form);
    if (code == MSSG_L && !(d.flags & MD_IF_FILE)) {
        const int n = int(std::clamp<std::int64_t>(ScrIntValue(value), 0, INT32_MAX));
        return MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, n, nullptr, 0);
    }
    if (d.flags & MD_IF_FILE) {
        if (value != a.value && !SafeName(value)) {
            notes.push_back("File item " + a.item + " [" + value +
                            "] refused: a name from a variable must stay below the definition directory");
            return E_INVAL;
        }
        return MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, 0, value.c_str(), int(value.size()));
    }
    if (MssgIsText(form))
        return MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, 0, value.c_str(), int(value.size()));
    const std::vector<std::string> elems = Elements(value);
    if (elems.empty()) return 0;  // a value with no elements is ignored
    const int esize = ElementSize(d.size);
    std::vector<std::uint8_t> bytes;
    int count = std::max(mi.count, 0);
    if (mi.vsz[0] > 0 && mi.vref[0] >= 0 &&
        std::size_t(mi.vref[0]) + std::size_t(mi.vsz[0]) <= t.pool.size()) {
        const std::size_t have =
            std::min<std::size_t>(std::size_t(mi.vsz[0]), std::size_t(count) * std::size_t(esize));
        bytes.assign(t.pool.begin() + mi.vref[0], t.pool.begin() + mi.vref[0] + std::ptrdiff_t(have));
    }
    count = std::min<int>(count, int(bytes.size() / std::size_t(esize)));
    const int rc = MergeElements(bytes, count, esize, Largest(d.maxc, esize), a.index, elems, code);
    if (rc < 0) return rc;
    return MDMssgSetItem(&t, MD_OPT_LOCK, buf, d.name, count, bytes.data(), int(bytes.size()));
}

// Builds the message from its definition with the assignments. The body length, or a negative code.
int BuildFromDefinition(ZQSSSAcb& sa, const std::string& name, Assignments& as,
                        std::vector<std::uint8_t>& buf, int& er, std::vector<std::string>& notes) {
    SimMDRead guard;
    MDTable& t = SimMD();
    int rc = MDMssgSelect(&t, 0, buf.data(), int(buf.size()), name.c_str());
    if (rc < 0) {
        notes.push_back(SimFormat("SECS Message initialize error (%s:%d)", name.c_str(), rc));
        return rc;
    }
    Assignment a;
    for (int r; (r = as.Next(a)) >= 0;) {
        if (r == 0) {
            er = 2;
            continue;
        }
        rc = ApplyToDefinition(t, buf.data(), a, notes);
        if (rc < 0) {
            notes.push_back(SimFormat("SECS Message build error (%d) [%s[%d]=%s]", rc, a.item.c_str(),
                                      a.index, StrCut(a.value, 200).c_str()));
            er = 2;
        }
    }
    const int len =
        MDMssgBuild(&t, MssgLengthBytesOption(SimCA().lengthBytes.load()), buf.data(), int(buf.size()));
    if (len < 0) notes.push_back(SimFormat("SECS Message create error (%s:%d)", name.c_str(), len));
    return len;
}

// Builds the message from the information record's item table (a private copy of its rows).
int BuildFromItems(ZQSSSAcb& sa, const std::string& name, Assignments& as, std::vector<std::uint8_t>& body,
                   int& er, std::vector<std::string>& notes) {
    ZQSSInfo priv;
    try {
        priv = *sa.info;
    } catch (const std::bad_alloc&) {
        notes.push_back("Memory allocate error");
        return E_NOMEM;
    }
    int m = -1;
    for (int i = 0; i < priv.mssgCount && std::size_t(i) < priv.messages.size(); ++i)
        if (ScrUpper(priv.messages[std::size_t(i)].data()) == name) m = m < 0 ? i : m;
    if (m < 0) {
        notes.push_back(SimFormat("SECS message build error (%s:%d)", name.c_str(), E_NOENT));
        return E_NOENT;
    }
    Assignment a;
    for (int r; (r = as.Next(a)) >= 0;) {
        if (r == 0) {
            er = 2;
            continue;
        }
        int row = -1;
        int rc = SimFindItem(&priv, priv.messages[std::size_t(m)].data(), a.item.c_str(), &row);
        if (rc >= 0) {
            const ZQSSItem& it = priv.items[std::size_t(priv.mfirst[std::size_t(m)] + row)];
            const std::string value = ScrSubstitute(a.value);
            const int code = MssgFormCode(std::uint32_t(it.form));
            if (it.attr & MD_IF_FILE) {
                rc = value != a.value && !SafeName(value)
                         ? E_INVAL
                         : SimSetItemValue(&priv, m, row, 0, value.c_str(), int(value.size()));
            } else if (code == MSSG_L) {
                const int n = int(std::clamp<std::int64_t>(ScrIntValue(value), 0, INT32_MAX));
                rc = SimSetItemValue(&priv, m, row, n, nullptr, 0);
            } else if (MssgIsText(std::uint32_t(it.form))) {
                rc = SimSetItemValue(&priv, m, row, int(value.size()), value.c_str(), -1);
            } else {
                const std::vector<std::string> elems = Elements(value);
                if (!elems.empty()) {
                    const int esize = ElementSize(it.esize);
                    std::vector<std::uint8_t> bytes = it.value;
                    int count = std::min<int>(std::max(it.count, 0), int(bytes.size() / std::size_t(esize)));
                    bytes.resize(std::size_t(count) * std::size_t(esize));
                    rc = MergeElements(bytes, count, esize, Largest(it.maxc, esize), a.index, elems, code);
                    if (rc >= 0) rc = SimSetItemValue(&priv, m, row, count, bytes.data(), int(bytes.size()));
                }
            }
        }
        if (rc < 0) er = 2;
    }
    const int len = SimBuildItems(&priv, m);
    if (len < 0) {
        notes.push_back(SimFormat("SECS Message create error (%s:%d)", name.c_str(), len));
        return len;
    }
    body.assign(priv.mbuf.begin(), priv.mbuf.begin() + len);
    return len;
}

// ---- RECV ---------------------------------------------------------------------------------------------

// The text of element n of a received item as the variable takes it; false when there is none.
bool ElementText(const std::uint8_t* p, int count, int form, int esize, int n, std::string& text) {
    const int code = MssgFormCode(std::uint32_t(form));
    if (MssgIsText(std::uint32_t(form))) {
        text.assign(reinterpret_cast<const char*>(p),
                    strnlen(reinterpret_cast<const char*>(p), std::size_t(count)));
        return true;
    }
    if (code == MSSG_L) {
        std::uint32_t v = 0;
        std::memcpy(&v, p, 4);
        text = SimFormat("%u", v);
        return n == 0;
    }
    if (n >= count) return false;
    const std::uint8_t* e = p + std::size_t(n) * std::size_t(std::max(esize, 1));
    switch (code) {
        case MSSG_U4: {
            std::uint32_t v;
            std::memcpy(&v, e, 4);
            text = SimFormat("%u", v);
            break;
        }
        case MSSG_B:
        case MSSG_TF:
        case MSSG_U1:
            text = SimFormat("%u", unsigned(e[0]));
            break;
        case MSSG_I8: {
            std::int64_t v;
            std::memcpy(&v, e, 8);
            text = SimFormat("%lld", static_cast<long long>(v));
            break;
        }
        case MSSG_I1:
            text = SimFormat("%d", int(std::int8_t(e[0])));
            break;
        case MSSG_I2: {
            std::int16_t v;
            std::memcpy(&v, e, 2);
            text = SimFormat("%d", int(v));
            break;
        }
        case MSSG_I4: {
            std::int32_t v;
            std::memcpy(&v, e, 4);
            text = SimFormat("%d", int(v));
            break;
        }
        case MSSG_F8: {
            double v;
            std::memcpy(&v, e, 8);
            text = SimFormat("%30.22le", v);
            break;
        }
        case MSSG_F4: {
            float v;
            std::memcpy(&v, e, 4);
            text = SimFormat("%30.22e", double(v));
            break;
        }
        case MSSG_U8: {
            std::uint64_t v;
            std::memcpy(&v, e, 8);
            text = SimFormat("%llu", static_cast<unsigned long long>(v));
            break;
        }
        case MSSG_U2: {
            std::uint16_t v;
            std::memcpy(&v, e, 2);
            text = SimFormat("%u", unsigned(v));
            break;
        }
        default:
            text = "0";
            break;
    }
    return true;
}

struct SlotCopy {
    int sf = 0;
    std::vector<std::uint8_t> body;
};

SlotCopy CopySlot(ZQSSSAcb& sa) {
    SlotCopy c;
    std::lock_guard<std::mutex> lk(sa.slotMutex);
    c.sf = sa.rsf & MSSG_SF_MASK;
    const int len = std::clamp<int>(sa.rlen, 0, int(sa.rbody.size()));
    c.body.assign(sa.rbody.begin(), sa.rbody.begin() + len);
    return c;
}

// The name the definitions give a received body ("" when none).
std::string Identify(int sf, const std::vector<std::uint8_t>& body) {
    SimMDRead guard;
    char name[SIM_NAMESZ] = {};
    if (MDMssgFind(&SimMD(), MD_DIR_RECV | MD_OPT_FLEX, body.data(), int(body.size()), sf, name,
                   sizeof name) < 0)
        return "";
    MDMssgFindEnd(&SimMD(), 0);
    return name;
}

// Takes the held message when it matches the reserve table: its header into `cur`, a copy of its
// body, the taken code and takenSeq. The held code is checked again under the slot's lock, so a
// message that replaced the one seen is never taken under the other's code.
bool TakeHeld(ZQSSSAcb& sa, SimMessageRef& cur, std::vector<std::uint8_t>& body) {
    const int seen = sa.held.load(std::memory_order_acquire);
    if (seen == 0 || SimReserveMatch(sa, seen) < 0) return false;
    std::lock_guard<std::mutex> lk(sa.slotMutex);
    const int held = sa.held.load(std::memory_order_acquire);
    if (held == 0 || SimReserveMatch(sa, held) < 0) return false;
    cur.devid = sa.rdevid;
    cur.sf = sa.rsf & MSSG_SF_MASK;
    cur.sysbytes = sa.rsysbytes;
    cur.header = sa.rheader;
    const int len = std::clamp<int>(sa.rlen, 0, int(sa.rbody.size()));
    body.assign(sa.rbody.begin(), sa.rbody.begin() + len);
    sa.takenSeq.store(sa.slotSeq.load());
    sa.taken.store(held);
    return true;
}

void ShowNotes(const std::vector<std::string>& notes) {
    for (const std::string& n : notes) SimOutputText(0, n);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Statements
// ---------------------------------------------------------------------------------------------

int ScrStmtSend(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrSetError(sa, 0);
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::string name = ScrUpper(StrCut(ScrSubstitute(f[0]), SIM_NAMESZ - 1));
    ScrTrace(false, ScrLinePrefix(sa) +
                        (f.size() > 1 ? SimFormat("send    [%s] .. [%s]", name.c_str(), Joined(f, 1).c_str())
                                      : SimFormat("send    [%s]", name.c_str())));
    int code = 0;
    if (!NameCode(name, code)) code = 0;
    const int stream = MssgSFStream(code), function = MssgSFFunction(code);
    int er = 0;
    int rc = 0;
    if (stream == 9 || function == 0) {
        MessageHeader hd;
        rc = stream == 9 ? SimSendError(SIM_SEND_CURRENT, MssgSF(9, function), &hd)
                         : SimSendAbort(SIM_SEND_CURRENT, MssgSF(stream, 0), &hd);
        if (rc < 0) {
            SimOutput(0, "SECS Message send error (%d)", rc);
            SimOutputText(0, SimResultLine(rc));
            er = 2;
        }
        ScrSetError(sa, er);
        return 0;
    }

    const std::vector<std::string> rest(f.begin() + 1, f.end());
    std::vector<std::string> notes;
    std::vector<std::uint8_t> body;
    int len;
    const int raw = f.size() == 2 ? RawBody(sa, f[1], body, notes) : 0;
    if (raw != 0) {
        len = raw > 0 ? int(body.size()) : E_INVAL;
    } else {
        Assignments as(sa, rest, notes);
        if (sa.info) {
            len = BuildFromItems(sa, name, as, body, er, notes);
        } else {
            try {
                body.assign(std::size_t(SimBufferSize()), 0);
            } catch (const std::bad_alloc&) {
                body.clear();
            }
            len = body.empty() ? E_NOMEM : BuildFromDefinition(sa, name, as, body, er, notes);
        }
    }
    ShowNotes(notes);
    if (!notes.empty()) ScrCountError(sa);
    if (len < 0) {
        ScrSetError(sa, 2);
        return 0;
    }
    const int wbit = (function & 1) && stream != 9 ? MSSG_SF_WBIT : 0;
    rc = SimSendBody(sa.dx.load(), code | wbit, body.data(), len);
    if (rc < 0) {
        SimOutput(0, "SECS Message send error (%d)", rc);
        SimOutputText(0, SimResultLine(rc));
        er = 2;
    }
    ScrSetError(sa, er);
    return 0;
}

int ScrStmtResv(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + SimFormat("reserve [%s] .. for waiting", st.operand.c_str()));
    for (int code : Codes(ScrFields(st.operand), 0)) {
        if (code != 0 && sa.held.load() == code) Release(sa);
        AddReserve(sa, code);
    }
    return 0;
}

int ScrStmtCancel(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + SimFormat("cancel  [%s] .. for waiting", st.operand.c_str()));
    const std::vector<std::string> f = ScrFields(st.operand);
    if (!f.empty() && ScrUpper(ScrSubstitute(f[0])) == "ALL") {
        sa.reserveCount.store(0);
        for (auto& e : sa.reserve) e[0].store(0);
        return 0;
    }
    for (int code : Codes(f, 0)) RemoveReserve(sa, SimReserveMatch(sa, code));
    return 0;
}

int ScrStmtRels(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + SimFormat("release [%s]", st.operand.c_str()));
    for (int code : Codes(ScrFields(st.operand), 0)) RemoveReserve(sa, SimReserveMatch(sa, code));
    Release(sa);
    return 0;
}

int ScrStmtWaitMsg(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrSetError(sa, 0);
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::int64_t ms = f.empty() ? 0 : ScrIntValue(ScrSubstitute(f[0]));
    const int n = std::clamp(sa.reserveCount.load(), 0, SIM_RESERVE);
    std::string codes;
    for (int i = 0; i < n; ++i) codes += (i ? "," : "") + CodeText(sa.reserve[i][0].load());
    ScrTrace(false, ScrLinePrefix(sa) +
                        (f.empty() ? std::string("wait")
                                   : SimFormat("wait [%lldmsec]", static_cast<long long>(ms))) +
                        " for message [" + codes + "]");
    if (n == 0) return 0;
    ReleaseTaken(sa);

    using Clock = std::chrono::steady_clock;
    const int bound = ScrWaitBound(ms > 0 ? int(std::min<std::int64_t>(ms, INT32_MAX)) : -1);
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(std::max(bound, 0));
    const auto inter0 = std::chrono::milliseconds(SimIsOpen() ? SimInter0() : 100);
    bool first = true;
    SlotCopy copy;
    SimMessageRef cur;
    {
        std::unique_lock<std::mutex> lk(sa.handMutex);
        for (;; first = false) {
            if (TakeHeld(sa, cur, copy.body)) break;
            const int req = sa.runRequest.load();
            if (req == SCR_REQ_ABORT) {
                lk.unlock();
                return ScrEndProgram(sa, SCR_END_ABORT);
            }
            const Clock::time_point now = Clock::now();
            if (req == SCR_REQ_PAUSE || (bound >= 0 && now >= deadline)) {
                if (req == SCR_REQ_PAUSE) sa.stepState.store(SCR_STATE_PAUSED);
                lk.unlock();
                ScrSetError(sa, 3);
                return 0;
            }
            sa.handWake.wait_until(lk, bound >= 0 ? std::min(deadline, now + inter0) : now + inter0);
        }
    }
    SimHandOverWake(sa);  // the receive handler waits for the take

    sa.current = cur;
    ScrTrace(false, ScrLinePrefix(sa) +
                        SimFormat(first ? "already SECS message received [%s]" : "received SECS message [%s]",
                                  CodeText(cur.sf).c_str()));
    std::string mn = CodeText(cur.sf);
    const std::string name = Identify(cur.sf, copy.body);
    if (!name.empty()) mn = name;
    {
        ScrVarGuard g(sa);
        StrCopyField(sa.mn, mn);
    }
    ScrSetError(sa, 0);
    return 0;
}

int ScrStmtRecv(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrSetError(sa, 0);
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::string given = ScrSubstitute(f[0]);
    ScrTrace(false, ScrLinePrefix(sa) +
                        (f.size() > 1 ? SimFormat("receive [%s] .. [%s]", given.c_str(), Joined(f, 1).c_str())
                                      : SimFormat("receive [%s]", given.c_str())));
    int code = 0;
    const SlotCopy slot = CopySlot(sa);
    bool match = ParseCode(given, code) && slot.sf != 0;
    if (match) {
        const int cs = MssgSFStream(code), cf = MssgSFFunction(code);
        const int rs = MssgSFStream(slot.sf), rf = MssgSFFunction(slot.sf);
        match = (cs && cf) ? slot.sf == code : cs ? cs == rs : cf ? cf == rf : true;
    }
    if (!match || f.size() < 2) {
        ScrSetError(sa, 1);
        return 0;
    }
    // RECV SxFy @HEX=bytes (or @BODY=file): the body must be exactly these bytes.
    std::vector<std::uint8_t> want;
    std::vector<std::string> notes;
    if (const int raw = f.size() == 2 ? RawBody(sa, f[1], want, notes) : 0; raw != 0) {
        ShowNotes(notes);
        ScrSetError(sa, raw > 0 && want == slot.body ? 0 : 1);
        return 0;
    }

    struct Result {
        ScrRef ref;
        std::string text;
    };
    std::vector<Result> results;
    bool ok = true;
    {
        SimMDRead guard;
        MDTable& t = SimMD();
        char name[SIM_NAMESZ] = {};
        if (MDMssgFind(&t, MD_DIR_RECV | MD_OPT_FLEX, slot.body.data(), int(slot.body.size()), slot.sf, name,
                       sizeof name) < 0) {
            ok = false;
        } else {
            for (std::size_t k = 1; k < f.size(); ++k) {
                const std::size_t eq = f[k].find('=');
                ScrRef ref;
                if (eq == std::string::npos || !ScrIsOneRef(sa, ScrUpper(f[k].substr(0, eq)), ref) ||
                    ref.index < 0) {
                    ok = false;
                    continue;
                }
                Assignment a;
                SplitAssignment(f[k].substr(eq + 1), "", a);
                // Every element (no item holds more bytes than the body); element n is checked against
                // the count received.
                const int n = a.index;
                std::vector<std::uint8_t> buf(slot.body.size() + 16, 0);
                int form = 0, esize = 0;
                const int count = MDGetRecvItem(&t, MD_OPT_LOCK | MD_OPT_FLEX, a.item.c_str(), 0, buf.data(),
                                                int(buf.size()) - 1, &form, &esize);
                std::string text;
                if (count < 0 || !ElementText(buf.data(), count, form, esize, n, text)) {
                    ok = false;
                    continue;
                }
                results.push_back({ref, text});
            }
            MDMssgFindEnd(&t, 0);
        }
    }
    for (const Result& r : results) {
        if (r.ref.family == '$')
            ScrStoreText(sa, r.ref, ScrSubstitute(r.text, SIM_STRVAR));
        else
            ScrStoreText(sa, r.ref, r.text);
    }
    ScrSetError(sa, ok ? 0 : 1);
    return 0;
}

// SLEEP ms: below a second one wait (only an abort ends it early); from a second on, an abort ends
// the program and a pause request ends the statement with the program paused.
int ScrStmtSleep(ZQSSSAcb& sa, const ScrStmt& st) {
    const std::vector<std::string> f = ScrFields(st.operand);
    const std::int64_t ms = f.empty() ? 0 : ScrIntValue(ScrSubstitute(f[0]));
    ScrTrace(false, ScrLinePrefix(sa) + SimFormat("sleep   [%lldms]", static_cast<long long>(ms)));
    if (ms <= 0) return 0;
    const int wait = int(std::min<std::int64_t>(ms, INT32_MAX));
    const int r = ScrWait(sa, wait, ms >= 1000, 1000);
    if (r == SCR_REQ_ABORT) return ScrEndProgram(sa, SCR_END_ABORT);
    if (r == SCR_REQ_PAUSE) sa.stepState.store(SCR_STATE_PAUSED);
    return 0;
}

// EXEC [options] command: see the head of this file.
int ScrStmtExec(ZQSSSAcb& sa, const ScrStmt& st) {
    ScrTrace(false, ScrLinePrefix(sa) + "exec   " + st.operand);
    std::string command;
    for (const std::string& field : ScrFields(st.operand)) {
        if (field.empty() || field[0] == '-' || field[0] == '+') continue;  // options (+W: no windows here)
        command = field;
    }
    if (command.empty()) {
        // The command field itself may start with options: blank-separated, taken off in front.
        const std::vector<std::string> f = ScrFields(st.operand);
        if (f.empty()) return 0;
        command = f.back();
        for (char& c : command)
            if (c == '\t') c = ' ';
        while (!command.empty() && (command[0] == '-' || command[0] == '+')) {
            const std::size_t blank = command.find(' ');
            command = blank == std::string::npos ? std::string() : command.substr(blank + 1);
            StrTrimLeft(command);
        }
    }
    StrTrimRight(command);
    bool background = false;
    if (!command.empty() && command.back() == '&') {
        background = true;
        command.pop_back();
        StrTrimRight(command);
    }
    std::vector<std::string> args;
    StrSplitFields(command);
    std::string field;
    while (StrNextField(STR_FIELD_SEP, command, field) >= 0) args.push_back(ScrSubstitute(field));
    if (args.empty() || !ScrExecAllowed()) return 0;
    int pid = 0;
    if (ProcSpawn(args, &pid) < 0) return 0;  // a program that cannot be started is ignored
    if (background) {
        ProcReapLater(pid);
        return 0;
    }
    const int inter0 = SimIsOpen() ? SimInter0() : 100;
    for (;;) {
        if (ProcWait(pid, inter0) != E_TIMEDOUT) return 0;
        const int request = sa.runRequest.load();
        if (request == SCR_REQ_NONE) continue;
        // An abort, a pause (an interrupt or termination signal) or the simulator's stop: the wait ends
        // now and the child with it, so that the request is served at once.
        int status = 0;
        ProcStop(pid, PROC_STOP_GRACE_MS, &status);
        SimOutput(0, "EXEC [%s] stopped (%d)", args[0].c_str(), status);
        if (request == SCR_REQ_ABORT) return ScrEndProgram(sa, SCR_END_ABORT);
        return 0;
    }
}
