// Diagnostic log streams: line building, file naming and rotation, dumps, DebugPrint.
//
// Ownership: a stream's state (LogStreamState) is shared between its slot (or caller record) and any
// operation in progress, so closing never frees a state another thread is writing. Each operation
// holds the state's recursive mutex for its whole run; LOG_LOCKLINE streams also hold their named
// mutex around the file write, so that processes sharing a file never interleave or race a rotation.
// A failed wait for that mutex fails the write (the line is not written without the lock).
#include "ZQWTrace.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>

#include "ZQWCode.h"
#include "ZQWHandle.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWSystem.h"
#include "ZQWThread.h"
#include "ZQWTime.h"

namespace {
constexpr std::size_t kMaxLine = 2048;
constexpr std::size_t kMaxTitle = 37;
constexpr std::size_t kMaxDir = 259;
constexpr std::size_t kMaxPending = 4;
constexpr std::size_t kBatchBytes = 256 * 1024;  // a batch is written at the latest at this size
}  // namespace

// The writer thread of a stream (LogSetWriter): file writes in the order they were handed over. Its own
// mutex is a leaf lock, taken under the stream's lock or alone, never the other way round. Joined by
// the stream's close (or its state's destruction).
//
// Write-behind: a writer that sleeps with an empty queue is woken by the first write; it then gathers
// for at most kWriteBehindMs (or until kWakeBytes wait, or a drain asks) and writes the lot, so that a
// busy line costs one wake-up of the writer per interval and not one per message.
constexpr int kWriteBehindMs = 10;
constexpr std::size_t kWakeBytes = 256 * 1024;

class LogWriter {
  public:
    explicit LogWriter(std::size_t limit) : limit_(limit), owner_(SysProcessId()) {
        th_ = std::make_unique<std::thread>([this] { Run(); });
    }
    ~LogWriter() {
        if (owner_ != SysProcessId()) {
            (void)th_.release();  // a copy inherited across fork: its thread is not in this process
            return;
        }
        {
            std::lock_guard<std::mutex> lk(m_);
            stop_ = true;
        }
        cv_.notify_all();
        th_->join();
    }
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues the bytes for fd; when they do not fit, writes everything queued and then them here.
    int Write(int fd, const char* p, std::size_t n) {
        std::unique_lock<std::mutex> lk(m_);
        if (queued_ + n > limit_) {
            idle_.wait(lk, [&] { return !busy_; });
            for (const Piece& piece : q_) Count(WriteOut(piece.fd, piece.bytes.data(), piece.bytes.size()));
            q_.clear();
            queued_ = 0;
            const int rc = WriteOut(fd, p, n);
            lastError_.store(rc);
            return rc;
        }
        q_.push_back({fd, std::string(p, n)});
        queued_ += n;
        const bool wake = sleeping_ || (gathering_ && queued_ >= kWakeBytes);
        sleeping_ = false;
        lk.unlock();
        if (wake) cv_.notify_one();
        return 0;
    }
    void Drain() {
        std::unique_lock<std::mutex> lk(m_);
        ++draining_;
        cv_.notify_one();
        idle_.wait(lk, [&] { return q_.empty() && !busy_; });
        --draining_;
    }
    static int WriteOut(int fd, const char* p, std::size_t n);
    // The code of the last write that failed while no write has succeeded since, else 0.
    int LastError() const { return lastError_.load(); }
    void ClearError() { lastError_.store(0); }

  private:
    struct Piece {
        int fd;
        std::string bytes;
    };
    void Count(int rc) {
        if (rc != 0) ++failed_;
        lastError_.store(rc);
    }
    void Run() {
        std::unique_lock<std::mutex> lk(m_);
        std::deque<Piece> batch;
        for (;;) {
            while (!stop_ && q_.empty()) {
                sleeping_ = true;
                cv_.wait(lk);
            }
            sleeping_ = false;
            if (q_.empty()) return;
            gathering_ = true;
            cv_.wait_for(lk, std::chrono::milliseconds(kWriteBehindMs),
                         [&] { return stop_ || draining_ > 0 || queued_ >= kWakeBytes; });
            gathering_ = false;
            batch.swap(q_);
            queued_ = 0;
            busy_ = true;
            lk.unlock();
            int failures = 0;
            for (const Piece& piece : batch) {
                const int rc = WriteOut(piece.fd, piece.bytes.data(), piece.bytes.size());
                failures += rc != 0;
                lastError_.store(rc);
            }
            batch.clear();
            lk.lock();
            failed_ += failures;
            busy_ = false;
            idle_.notify_all();
        }
    }

    std::mutex m_;
    std::condition_variable cv_, idle_;
    std::deque<Piece> q_;
    std::size_t queued_ = 0;
    const std::size_t limit_;
    bool busy_ = false, sleeping_ = false, gathering_ = false, stop_ = false;
    int draining_ = 0;
    long long failed_ = 0;  // writes of the writer thread that failed
    std::atomic<int> lastError_{0};
    const int owner_;
    std::unique_ptr<std::thread> th_;
};

struct LogStreamState {
    ~LogStreamState() { writer.reset(); }
    std::unique_ptr<LogWriter> writer;  // LogSetWriter
    pid_t owner = 0;
    int slot = -1;
    int options = 0;
    int fd = -1;
    std::recursive_mutex lock;
    NamedMutex named;
    bool useNamed = false;
    int pid = 0;
    bool stampSet = false;
    std::int64_t stampSec = 0;
    int stampMs = 0;
    int date = 0;         // YYYYMMDD of the open file (date naming)
    int generation = -1;  // number of the open file in a size-rotated series, -1 unknown
    int keep = -1;
    int outMode = -1;
    int layout = -1;
    int level = -1;
    std::int64_t sizeLimit = -1;
    int dumpLimit = 0;
    std::string title;
    std::string dir;   // empty: the default directory
    std::string base;  // base name without a kept extension
    std::string ext;   // ".trc" etc. or empty
    std::vector<std::string> idLines;
    std::vector<std::string> pendingDeletes;
    std::string filePath;
    std::int64_t fileSize = 0;
    int lastError = 0;        // writes on the caller's thread: code of the last one, 0 when it succeeded
    int openError = 0;        // the last open of a file for a line failed with this code
    bool createdNew = false;  // the open file was created by this open and holds no line yet
    int batch = 0;            // LogBatch depth: lines are gathered in `pending` and written together
    std::string pending;      // bytes of the open file not yet written (counted in fileSize)
    std::int64_t partsSec = INT64_MIN;  // the second whose local time parts are in `parts`
    TimeParts parts{};
};

namespace {
struct Defaults {
    std::string dir = ".";
    int keep = 0;
    int outMode = LOG_FILE;
    int layout = LOG_L_DATETIME | LOG_L_MSEC | LOG_L_PID | LOG_L_LEVEL | LOG_L_TAG;
    int level = 5;
    std::int64_t size = 0;
    int mutexWait = 0;
};
std::mutex g_defaultsGuard;
Defaults g_defaults;

Defaults ReadDefaults() {
    std::lock_guard<std::mutex> g(g_defaultsGuard);
    return g_defaults;
}

HandleTable<LogStreamState, LOG_SLOTS> g_logHandles;

// A stream inherited from another process (across fork) is closed for this one: its slot is free.
struct Inherited {
    pid_t self = SysProcessId();
    bool operator()(const LogStreamState& s) const { return s.owner != self; }
};

std::shared_ptr<LogStreamState> Resolve(LogRef ref) {
    std::shared_ptr<LogStreamState> s = ref.record ? ref.record->state : g_logHandles.Get(ref.slot);
    if (s && s->owner != SysProcessId()) s.reset();  // a record inherited from another process is empty
    return s;
}

// Effective settings of a stream.
struct Settings {
    int outMode, layout, level, keep, mutexWait;
    std::int64_t size;
    std::string dir;
};

Settings Effective(const LogStreamState& s) {
    Defaults d = ReadDefaults();
    Settings r;
    r.outMode = s.outMode >= 0 ? s.outMode : d.outMode;
    r.layout = s.layout >= 0 ? s.layout : d.layout;
    r.level = s.level >= 0 ? s.level : d.level;
    r.keep = s.keep >= 0 ? s.keep : d.keep;
    r.size = s.sizeLimit > 0 ? s.sizeLimit : (s.sizeLimit == 0 ? 0 : d.size);
    r.mutexWait = d.mutexWait;
    r.dir = s.dir.empty() ? d.dir : s.dir;
    if (r.dir.empty()) r.dir = ".";
    return r;
}

int WriteAll(int fd, const char* p, std::size_t n) {
    return LogWriter::WriteOut(fd, p, n);
}

// A write of the open file: through the writer thread when the stream has one.
int FileWrite(LogStreamState& s, const char* p, std::size_t n) {
    if (s.writer) return s.writer->Write(s.fd, p, n);
    s.lastError = WriteAll(s.fd, p, n);
    return s.lastError;
}

// The code of the stream's last failed file write while none has succeeded since (disk full, folder
// removed), else 0. While it is not 0 no new file is started by size: a rotation would only leave
// empty files behind.
int WriteError(const LogStreamState& s) {
    return s.writer ? s.writer->LastError() : s.lastError;
}

// The same after the writer thread has written what it holds (its last writes decide).
int DrainedWriteError(LogStreamState& s) {
    if (s.writer) s.writer->Drain();
    return WriteError(s);
}
}  // namespace

int LogWriter::WriteOut(int fd, const char* p, std::size_t n) {
    while (n > 0) {
        ssize_t w = write(fd, p, n);
        if (w < 0) {
            if (errno == EINTR) continue;
            return ZQWErrnoCode(errno);
        }
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return 0;
}

namespace {

// File name (without directory) of a generation on a date.
std::string FileName(const LogStreamState& s, int dateKind, bool rotate, int date, int generation) {
    char gen[24] = "";
    if (rotate) snprintf(gen, sizeof gen, ".%04d", generation);
    int yymmdd = date % 1000000;
    char buf[600];
    switch (dateKind) {
        case 1:
            snprintf(buf, sizeof buf, "%06d/%s%s%s", yymmdd, s.base.c_str(), gen, s.ext.c_str());
            break;
        case 2:
            snprintf(buf, sizeof buf, "%06d.%s%s%s", yymmdd, s.base.c_str(), gen, s.ext.c_str());
            break;
        case 3:
            snprintf(buf, sizeof buf, "%s.%06d%s%s", s.base.c_str(), yymmdd, gen, s.ext.c_str());
            break;
        default:
            snprintf(buf, sizeof buf, "%s%s%s", s.base.c_str(), gen, s.ext.c_str());
            break;
    }
    return buf;
}

// Highest generation number of existing files of the stream's name pattern, 0 when none.
int ScanGeneration(const LogStreamState& s, const std::string& dir, int dateKind, int date) {
    std::string probe = FileName(s, dateKind, true, date, 0);  // "...name.0000.ext"
    std::string sub = StrDirName(probe);
    std::string name = StrBaseName(probe);
    std::size_t genPos = name.size() - s.ext.size() - 4;
    std::string head = name.substr(0, genPos);
    std::string tail = name.substr(genPos + 4);
    std::string where = sub.empty() ? dir : dir + "/" + sub;
    int best = 0;
    DIR* d = opendir(where.c_str());
    if (!d) return 0;
    while (dirent* e = readdir(d)) {
        std::string_view n(e->d_name);
        if (n.size() != name.size() || n.substr(0, genPos) != head || n.substr(genPos + 4) != tail) continue;
        int v = 0;
        bool digits = true;
        for (char c : n.substr(genPos, 4)) {
            if (c < '0' || c > '9') digits = false;
            v = v * 10 + (c - '0');
        }
        if (digits && v > best) best = v;
    }
    closedir(d);
    return best;
}

void RetryDeletes(LogStreamState& s) {
    std::vector<std::string> still;
    for (auto& p : s.pendingDeletes)
        if (unlink(p.c_str()) != 0 && errno != ENOENT) still.push_back(p);
    s.pendingDeletes = std::move(still);
}

// Writes the gathered bytes of a batch to the open file.
int FlushPending(LogStreamState& s) {
    if (s.pending.empty()) return 0;
    int rc = s.fd >= 0 ? FileWrite(s, s.pending.data(), s.pending.size()) : E_BADF;
    s.pending.clear();
    return rc;
}

void CloseFile(LogStreamState& s) {
    FlushPending(s);
    if (s.writer) s.writer->Drain();  // nothing queued may reach a descriptor after its close
    if (s.fd >= 0) close(s.fd);
    s.fd = -1;
    s.filePath.clear();
    s.fileSize = 0;
}

int WriteRaw(LogStreamState& s, const std::string& text);
int FormatLine(LogStreamState& s, const Settings& st, const char* sourceFile, int sourceLine,
               const char* subTag, int flags, int level, const char* tag, std::string_view text,
               std::int64_t sec, int ms, std::string& line);

// Opens the file for the date (YYYYMMDD) and the current generation; writes header and ID lines to a
// new file.
// With dropUnwritten, a new file whose first lines cannot be written (a full disk) is removed again
// and the open fails with the write's code, so that no empty file is left behind.
int OpenFile(LogStreamState& s, const Settings& st, std::int64_t sec, int ms, bool dropUnwritten) {
    int date = TimeDate(sec);
    CloseFile(s);
    int dateKind = (st.outMode & LOG_DATEMASK) >> 4;
    bool rotate = (st.outMode & LOG_ROTATE) != 0;
    s.date = date;
    if (rotate && s.generation < 0) {
        s.generation = ScanGeneration(s, st.dir, dateKind, date);
        if (s.generation < 1) s.generation = 1;
    }
    std::string name = FileName(s, dateKind, rotate, date, s.generation);
    if (dateKind == 1) {
        std::string sub = st.dir + "/" + StrDirName(name);
        if (mkdir(sub.c_str(), 0700) != 0 && errno != EEXIST) return ZQWErrnoCode(errno);
    }
    std::string path = st.dir + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ZQWErrnoCode(errno);
    struct stat sb {};
    fstat(fd, &sb);
    s.fd = fd;
    s.filePath = path;
    s.fileSize = sb.st_size;
    // A new file starts with a clean record: what failed on the one before says nothing about it.
    s.lastError = 0;
    if (s.writer) s.writer->ClearError();
    bool crlf = (st.layout & LOG_L_CRLF) != 0;
    s.createdNew = s.fileSize == 0;
    if (s.fileSize == 0) {
        if (!(s.options & LOG_NOHEADER)) {
            char head[160];
            std::string title = s.title.empty() ? s.base + s.ext : s.title;
            long long limit = st.size > 0 ? st.size : LOG_NOLIMIT_SIZE;
            snprintf(head, sizeof head, "%*d,%*lld,%-*.*s%s", 12, 64, 12, limit, static_cast<int>(kMaxTitle),
                     static_cast<int>(kMaxTitle), title.c_str(), crlf ? "\r\n" : "\n");
            WriteRaw(s, head);
        }
        for (const std::string& id : s.idLines) {
            std::string line;
            FormatLine(s, st, nullptr, 0, nullptr, LOG_W_VERBATIM, 1, "ID", id, sec, ms, line);
            line += crlf ? "\r\n" : "\n";
            WriteRaw(s, line);
        }
        if (dropUnwritten && (!(s.options & LOG_NOHEADER) || !s.idLines.empty())) {
            if (s.batch > 0) FlushPending(s);  // the new file's first lines, written now to be sure
            const int err = DrainedWriteError(s);
            if (err != 0) {
                close(s.fd);
                unlink(path.c_str());
                s.fd = -1;
                s.filePath.clear();
                s.fileSize = 0;
                return err;
            }
        }
    }
    if (rotate && st.keep > 0 && s.generation - st.keep >= 1) {
        std::string old = st.dir + "/" + FileName(s, dateKind, true, date, s.generation - st.keep);
        if (unlink(old.c_str()) != 0 && errno != ENOENT && s.pendingDeletes.size() < kMaxPending)
            s.pendingDeletes.push_back(old);
    }
    RetryDeletes(s);
    return 0;
}

int WriteRaw(LogStreamState& s, const std::string& text) {
    if (s.fd < 0) return E_BADF;
    if (s.batch > 0) {
        s.pending += text;
        s.fileSize += static_cast<std::int64_t>(text.size());
        return s.pending.size() >= kBatchBytes ? FlushPending(s) : 0;
    }
    int rc = FileWrite(s, text.data(), text.size());
    if (rc == 0) s.fileSize += static_cast<std::int64_t>(text.size());
    return rc;
}

void Append(std::string& out, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void Append(std::string& out, const char* fmt, ...) {
    char buf[256];
    va_list ap;
    va_start(ap, fmt);
    int n = vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    if (n > 0) out.append(buf, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1));
}

// Local time parts of a second, converted once per second per stream (the lines of one entry share
// their second).
const TimeParts& PartsOf(LogStreamState& s, std::int64_t sec) {
    if (s.partsSec != sec) {
        s.parts = TimeLocal(sec);
        s.partsSec = sec;
    }
    return s.parts;
}

int FormatLine(LogStreamState& s, const Settings& st, const char* sourceFile, int sourceLine,
               const char* subTag, int flags, int level, const char* tag, std::string_view text,
               std::int64_t sec, int ms, std::string& line) {
    int layout = st.layout;
    line.clear();
    bool timeField = (layout & (LOG_L_DATETIME | LOG_L_MSEC)) != 0;
    if (timeField) {
        const TimeParts& p = PartsOf(s, sec);
        long yymmdd = (p.year % 100) * 10000L + p.month * 100 + p.day;
        Append(line, "%06ld.%02d%02d%02d", yymmdd, p.hour, p.minute, p.second);
        if (layout & LOG_L_MSEC) Append(line, ".%03ld", static_cast<long>(ms));
        int sep = (flags & LOG_W_SEPMASK) >> 4;
        line += sep == 1 ? '+' : sep == 2 ? '-' : ':';
    }
    int fields = 0;
    auto field = [&]() {
        if (fields++) line += ':';
    };
    if (layout & LOG_L_PID) {
        field();
        Append(line, "%5d", s.pid);
    }
    if (layout & LOG_L_LEVEL) {
        field();
        Append(line, "%2d", level);
    }
    if (layout & LOG_L_FILE) {
        field();
        Append(line, "%-16.16s", sourceFile ? StrBaseName(sourceFile).c_str() : "");
    }
    if ((layout & LOG_L_LINE) && sourceLine > 0) {
        field();
        Append(line, "%04d", sourceLine);
    }
    if (layout & LOG_L_SUBTAG) {
        field();
        line += subTag ? subTag : "";
    }
    if (layout & LOG_L_TAG) {
        field();
        Append(line, "%-2.2s", tag ? tag : "");
    }
    if (fields) line += ':';
    line.append(text);
    if (line.size() > kMaxLine) line = StrCut(line, kMaxLine);
    return 0;
}

// Writes one formatted text; the stream's lock is held by the caller.
int WriteLocked(LogStreamState& s, const char* sourceFile, int sourceLine, const char* subTag, int flags,
                int level, const char* tag, std::string_view text) {
    Settings st = Effective(s);
    if (level > st.level || !(st.outMode & (LOG_CONSOLE | LOG_FILE))) return 0;
    std::int64_t sec;
    int ms;
    if (s.stampSet) {
        sec = s.stampSec;
        ms = s.stampMs;
        s.stampSet = false;
    } else {
        std::int64_t now = TimeNowMs();
        sec = now >= 0 ? now / 1000 : -((-now + 999) / 1000);
        ms = static_cast<int>(now - sec * 1000);
    }
    std::string line;
    FormatLine(s, st, sourceFile, sourceLine, subTag, flags, level, tag, text, sec, ms, line);
    if (st.outMode & LOG_CONSOLE) {
        std::string out = line + "\n";
        fwrite(out.data(), 1, out.size(), stdout);
        fflush(stdout);
    }
    if (!(st.outMode & LOG_FILE)) return 0;

    bool noLock = flags < 0;
    bool takeNamed = s.useNamed && !noLock && !(flags & LOG_W_LOCKED);
    if (takeNamed) {
        int rc = MutexLock(s.named, 0, st.mutexWait);
        if (rc != 0) {
            // Re-create the mutex for the next line; this line is not written without the lock.
            std::string name = s.named.name.substr(std::strlen("/pelkara."));
            MutexClose(s.named);
            MutexOpen(s.named, true, name);
            return rc;
        }
    }
    int rc = 0;
    bool continuation = ((flags & LOG_W_SEPMASK) >> 4) == 2;
    const TimeParts& tp = PartsOf(s, sec);
    int date = tp.year * 10000 + tp.month * 100 + tp.day;
    if (s.fd < 0) {
        rc = OpenFile(s, st, sec, ms, true);
    } else if (!noLock && !continuation) {
        int dateKind = (st.outMode & LOG_DATEMASK) >> 4;
        if (dateKind != 0 && date != s.date) {
            s.generation = -1;  // a new date starts its own series
            rc = OpenFile(s, st, sec, ms, true);
        } else if ((st.outMode & LOG_ROTATE) && st.size > 0 && s.fileSize > st.size &&
                   DrainedWriteError(s) == 0) {
            if (s.generation < 0) s.generation = 0;
            ++s.generation;
            rc = OpenFile(s, st, sec, ms, true);
        }
    }
    s.openError = rc;
    if (rc == 0) {
        line += (st.layout & LOG_L_CRLF) ? "\r\n" : "\n";
        rc = WriteRaw(s, line);
        s.createdNew = false;
    }
    if (takeNamed) MutexUnlock(s.named);
    return rc;
}

void SplitPath(LogStreamState& s, std::string_view path) {
    std::string p(path);
    StrSlashes(p);
    std::string dir = StrDirName(p);
    s.dir = StrCut(dir, kMaxDir);
    std::string base = StrBaseName(p);
    std::string ext = StrExtension(base);
    std::string lower = ext;
    for (char& c : lower)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (lower == "trc" || lower == "log" || lower == "dat" || lower == "txt") {
        s.base = StrStem(base);
        s.ext = "." + ext;
    } else {
        s.base = base;
        s.ext.clear();
    }
}
}  // namespace

int LogDefaults(std::string_view directory, int modeWord, int layout, int level, std::int64_t sizeLimit) {
    std::lock_guard<std::mutex> g(g_defaultsGuard);
    if (!directory.empty()) {
        std::string d(directory);
        StrSlashes(d);
        g_defaults.dir = StrCut(d, kMaxDir);
    }
    if (modeWord >= 0) {
        g_defaults.keep = (modeWord >> 8) & 0x3F;
        g_defaults.outMode = modeWord & LOG_MODEMASK;
    }
    if (layout >= 0) g_defaults.layout = layout;
    if (level >= 0) g_defaults.level = level;
    if (sizeLimit >= 0) g_defaults.size = sizeLimit;
    return 0;
}

int LogSetMutexWait(int milliseconds) {
    std::lock_guard<std::mutex> g(g_defaultsGuard);
    g_defaults.mutexWait = milliseconds > 0 ? milliseconds : 0;
    return 0;
}

int LogOpen(LogRef stream, int options, std::string_view path, std::string_view title,
            std::int64_t sizeLimit) {
    std::shared_ptr<LogStreamState> s(new (std::nothrow) LogStreamState);
    if (!s) return E_NOMEM;
    s->owner = getpid();
    s->pid = static_cast<int>(getpid());
    if (SysThreadMode(-1) == 1) options |= LOG_LOCKLINE;
    s->options = options;
    s->title = StrCut(title, kMaxTitle);
    s->sizeLimit = sizeLimit > 0 ? sizeLimit : -1;
    SplitPath(*s, path);
    if (s->base.empty()) return E_INVAL;

    int slot = 0;
    if (!stream.record) {
        // The slot is reserved now and released again below on failure.
        if (stream.slot == -1) {
            slot = g_logHandles.Add(s, HandleOrder::Highest, Inherited{});
            if (slot < 0) return slot;
        } else {
            const int rc = g_logHandles.Put(stream.slot, s, Inherited{});
            if (rc < 0) return rc;
            slot = stream.slot;
        }
        s->slot = slot;
    } else if (stream.record->state && stream.record->state->owner == SysProcessId()) {
        return E_BUSY;
    }

    std::lock_guard<std::recursive_mutex> hold(s->lock);
    if ((options & LOG_LOCKLINE) && !(options & LOG_LOCALLOCK)) {
        std::string full = StrJoinPath(Effective(*s).dir, s->base + s->ext);
        s->useNamed = MutexOpen(s->named, true, "log" + full) == 0;
    }
    Settings st = Effective(*s);
    int rc = 0;
    if (st.outMode & LOG_FILE) {
        std::int64_t now = TimeNowMs();
        rc = OpenFile(*s, st, now / 1000, static_cast<int>(now % 1000), false);
    }
    if (rc != 0) {
        if (s->useNamed) MutexClose(s->named);
        if (slot) g_logHandles.TakeIf(slot, s.get());
        return rc;
    }
    if (stream.record) stream.record->state = s;
    return slot;
}

int LogClose(LogRef stream) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    if (stream.record)
        stream.record->state.reset();
    else
        g_logHandles.TakeIf(stream.slot, s.get());
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    CloseFile(*s);
    s->writer.reset();
    RetryDeletes(*s);
    if (s->useNamed) MutexClose(s->named);
    s->useNamed = false;
    return 0;
}

int LogSetWriter(LogRef stream, std::size_t queueBytes) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    if (s->useNamed) return 0;  // the named lock must cover the write itself
    if (s->writer) s->writer->Drain();
    s->writer.reset();
    if (queueBytes > 0) {
        try {
            s->writer = std::make_unique<LogWriter>(queueBytes);
        } catch (const std::exception&) {
            return E_NOMEM;
        }
    }
    return 0;
}

int LogDrain(LogRef stream) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    if (s->writer) s->writer->Drain();
    return 0;
}

int LogBatch(LogRef stream, bool on) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    if (s->useNamed) return 0;  // a file shared between processes is written line by line
    if (on) {
        ++s->batch;
        return 0;
    }
    if (s->batch > 0 && --s->batch == 0) return FlushPending(*s);
    return 0;
}

#define LOG_SETTER(body)                                 \
    std::shared_ptr<LogStreamState> s = Resolve(stream); \
    if (!s) return E_BADF;                               \
    std::lock_guard<std::recursive_mutex> hold(s->lock); \
    body;                                                \
    return 0

int LogSetMode(LogRef stream, int outputMode, int layout, int level, std::int64_t sizeLimit) {
    LOG_SETTER({
        int before = Effective(*s).outMode;
        s->outMode = outputMode < 0 ? -1 : (outputMode & LOG_MODEMASK);
        // A change of file naming closes the open file; the next line opens the file of the new name.
        if (((before ^ Effective(*s).outMode) & (LOG_FILE | LOG_DATEMASK | LOG_ROTATE)) && s->fd >= 0) {
            // A file that this stream just created and never wrote a line to goes away again.
            if (s->createdNew) unlink(s->filePath.c_str());
            CloseFile(*s);
            s->generation = -1;
        }
        s->layout = layout < 0 ? -1 : layout;
        s->level = level < 0 ? -1 : level;
        s->sizeLimit = sizeLimit < 0 ? -1 : sizeLimit;
    });
}

int LogSetGenerations(LogRef stream, int kept) {
    LOG_SETTER(s->keep = kept < 0 ? -1 : kept);
}
int LogSetDumpLimit(LogRef stream, int bytes) {
    LOG_SETTER(s->dumpLimit = bytes > 0 ? bytes : 0);
}
int LogSetPid(LogRef stream, int pid) {
    LOG_SETTER(s->pid = pid);
}
int LogSetIdLines(LogRef stream, const std::vector<std::string>& lines) {
    LOG_SETTER(s->idLines = lines);
}

int LogSetStamp(LogRef stream, std::int64_t seconds, int milliseconds) {
    LOG_SETTER({
        s->stampSet = true;
        s->stampSec = seconds;
        s->stampMs = milliseconds < 0 ? 0 : milliseconds % 1000;
    });
}

int LogCheckFile(LogRef stream) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> lk(s->lock);
    if (s->openError != 0 && s->fd < 0) {
        // The last line found no file it could open: try again now (room again, the folder back), so
        // that a stream without new lines (the error stream) does not stay failed.
        const std::int64_t now = TimeNowMs();
        s->openError = OpenFile(*s, Effective(*s), now / 1000, static_cast<int>(now % 1000), true);
        if (s->openError != 0) return s->openError;
    }
    struct stat sb {};
    if (s->fd >= 0 && stat(s->filePath.c_str(), &sb) != 0) {
        // Removed under us: its lines would vanish. The next line opens the file again (or fails).
        const int rc = ZQWErrnoCode(errno);
        CloseFile(*s);
        s->openError = rc;
        return rc;
    }
    const int rc = WriteError(*s);
    struct statvfs fs {};
    struct stat file {};
    if (rc == E_NOSPC && s->fd >= 0 && fstat(s->fd, &file) == 0 && S_ISREG(file.st_mode) &&
        fstatvfs(s->fd, &fs) == 0 && fs.f_bavail > 0) {
        // Room again on the disk: a stream that has written nothing since (the error stream) need not
        // wait for its next line to know it.
        s->lastError = 0;
        if (s->writer) s->writer->ClearError();
        return 0;
    }
    return rc;
}

int LogFilePath(LogRef stream, std::string& path) {
    LOG_SETTER({
        if (s->writer) s->writer->Drain();  // a caller that reads the file finds every line in it
        path = s->filePath;
    });
}

int LogLock(LogRef stream) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    s->lock.lock();
    if (s->useNamed) {
        int rc = MutexLock(s->named, 0, ReadDefaults().mutexWait);
        if (rc != 0) {
            s->lock.unlock();
            return rc;
        }
    }
    return 0;
}

int LogUnlock(LogRef stream) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    if (s->useNamed) MutexUnlock(s->named);
    s->lock.unlock();
    return 0;
}

int LogWriteText(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags,
                 int level, const char* tag, std::string_view text) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    return WriteLocked(*s, sourceFile, sourceLine, subTag, flags, level, tag, text);
}

int LogWriteV(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
              const char* tag, const char* format, va_list args) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    if (!format) format = "";
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    {
        // Cheap filter before formatting.
        Settings st = Effective(*s);
        if (level > st.level || !(st.outMode & (LOG_CONSOLE | LOG_FILE))) return 0;
    }
    if (flags & LOG_W_VERBATIM)
        return WriteLocked(*s, sourceFile, sourceLine, subTag, flags, level, tag, format);
    char buf[kMaxLine + 1];
    int n = vsnprintf(buf, sizeof buf, format, args);
    std::string_view text(buf, n < 0 ? 0 : std::min<std::size_t>(static_cast<std::size_t>(n), kMaxLine));
    return WriteLocked(*s, sourceFile, sourceLine, subTag, flags, level, tag, text);
}

int LogWrite(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
             const char* tag, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    int rc = LogWriteV(sourceFile, sourceLine, subTag, stream, flags, level, tag, format, ap);
    va_end(ap);
    return rc;
}

// ---- dumps ----

namespace {
int UnitSize(int unit) {
    switch (unit) {
        case 1:
        case 8:
        case 9:
            return 2;
        case 2:
        case 3:
        case 10:
        case 11:
            return 4;
        case 4:
        case 6:
        case 12:
        case 14:
            return 8;
        case 7:
            return 16;
        default:
            return 1;
    }
}

template <typename T>
T Load(const unsigned char* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void AppendValue(std::string& out, int unit, const unsigned char* p) {
    switch (unit) {
        case 1:
            Append(out, "%6hd", Load<short>(p));
            break;
        case 9:
            Append(out, "%6hu", Load<unsigned short>(p));
            break;
        case 8:
            Append(out, "  %04hx", Load<unsigned short>(p));
            break;
        case 2:
            Append(out, "%12d", Load<int>(p));
            break;
        case 10:
            Append(out, "%12u", Load<unsigned>(p));
            break;
        case 3:
            Append(out, "%12.4e", static_cast<double>(Load<float>(p)));
            break;
        case 11:
            Append(out, "    %08x", Load<unsigned>(p));
            break;
        case 4:
            Append(out, "%24.15e", Load<double>(p));
            break;
        case 12:
            Append(out, "%8s%016llx", "", Load<unsigned long long>(p));
            break;
        case 6:
            Append(out, "%24lld", Load<long long>(p));
            break;
        case 14:
            Append(out, "%24llu", Load<unsigned long long>(p));
            break;
        case 7: {
            long double v = 0;
            std::memcpy(&v, p, sizeof(long double) < 16 ? sizeof(long double) : 16);
            char buf[80];
            snprintf(buf, sizeof buf, "%49.40Le", v);
            out += buf;
            break;
        }
        default:
            Append(out, " %02x", p[0]);
            break;
    }
}

std::string LinePrefix(std::string_view label, std::size_t unitOffset) {
    std::string l(label.substr(0, 6));
    char buf[64];
    if (unitOffset < 1000)
        snprintf(buf, sizeof buf, "%-8.8s[%3zu]", l.c_str(), unitOffset);
    else if (unitOffset < 10000)
        snprintf(buf, sizeof buf, "%-7.7s[%4zu]", l.c_str(), unitOffset);
    else if (unitOffset < 100000)
        snprintf(buf, sizeof buf, "%-6.6s[%5zu]", l.c_str(), unitOffset);
    else if (unitOffset < 1000000)
        snprintf(buf, sizeof buf, "%-5.5s[%6zu]", l.c_str(), unitOffset);
    else
        snprintf(buf, sizeof buf, "%-5.5s[%06zu]", l.c_str(), unitOffset % 1000000);
    return buf;
}

// Text column of a line: printable ASCII as is, double-byte characters whole when asked, else '.'.
void AppendText(std::string& out, const unsigned char* p, std::size_t n, bool dbcs) {
    for (std::size_t i = 0; i < n; ++i) {
        unsigned char c = p[i];
        if (dbcs && CodeIsLead(c) && i + 1 < n && p[i + 1] >= 0x40) {
            out += static_cast<char>(c);
            out += static_cast<char>(p[i + 1]);
            ++i;
        } else {
            out += (c < 0x20 || c > 0x7e) ? '.' : static_cast<char>(c);
        }
    }
}
}  // namespace

void LogDumpLines(int flags, std::string_view label, const void* data, std::size_t length, int dumpLimit,
                  std::vector<std::string>& lines) {
    lines.clear();
    const auto* bytes = static_cast<const unsigned char*>(data);
    if (!bytes) length = 0;
    int unit = (flags & LOG_D_UNITMASK) >> 12;
    bool dbcs = (flags & LOG_D_DBCS) != 0;
    int size = UnitSize(unit);
    bool wide = (flags & LOG_D_WIDE) && (unit == 15 || size <= 2);
    std::size_t perLine = unit == 15 ? (wide ? 100 : 64) : (wide ? 20 : 16);
    std::size_t colon = wide ? 74 : 62;
    std::size_t lineCount = length == 0 ? 1 : (length + perLine - 1) / perLine;
    for (std::size_t li = 0; li < lineCount; ++li) {
        std::size_t off = li * perLine;
        std::size_t n = off < length ? std::min(perLine, length - off) : 0;
        bool edge = li == 0 || li + 1 == lineCount;
        if (!edge) {
            // Past the limit only the last line is written: go straight to it.
            if (dumpLimit > 0 && off >= static_cast<std::size_t>(dumpLimit)) {
                li = lineCount - 2;
                continue;
            }
            bool nonzero = false;
            for (std::size_t k = 0; k < n && !nonzero; ++k) nonzero = bytes[off + k] != 0;
            if (!nonzero) continue;
        }
        std::string line = LinePrefix(label, off / static_cast<std::size_t>(size));
        if (unit == 15) {
            AppendText(line, bytes + off, n, dbcs);
            lines.push_back(std::move(line));
            continue;
        }
        std::size_t values = perLine / size;
        std::size_t have = n / size;
        for (std::size_t v = 0; v < have; ++v) {
            if (values > 1 && v == values / 2) line += ' ';
            AppendValue(line, unit, bytes + off + v * size);
        }
        if (line.size() < colon) line.append(colon - line.size(), ' ');
        line += ':';
        AppendText(line, bytes + off, n, dbcs);
        lines.push_back(std::move(line));
    }
}

int LogDump(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
            const char* tag, std::string_view label, const void* data, std::size_t length) {
    std::shared_ptr<LogStreamState> s = Resolve(stream);
    if (!s) return E_BADF;
    std::lock_guard<std::recursive_mutex> hold(s->lock);
    Settings st = Effective(*s);
    if (level > st.level || !(st.outMode & (LOG_CONSOLE | LOG_FILE))) return 0;
    std::vector<std::string> lines;
    LogDumpLines(flags, label, data, length, s->dumpLimit, lines);
    int first = flags & LOG_W_SEPMASK;
    if (first == 0) first = LOG_W_PLUS;
    int base = (flags & (LOG_W_LOCKED | LOG_W_NOLOCK)) | LOG_W_VERBATIM;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        int rc = WriteLocked(*s, sourceFile, sourceLine, subTag, base | (i == 0 ? first : LOG_W_CONT), level,
                             tag, lines[i]);
        if (rc != 0) return rc;
    }
    return 0;
}

int DebugPrint(const char* file, const char* format, ...) {
    if (!file || !*file) file = "dbprint.trc";
    if (!format) return 0;
    char buf[kMaxLine * 2];
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    if (n < 0) return E_INVAL;
    std::size_t len = std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buf - 1);
    int fd = open(file, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return ZQWErrnoCode(errno);
    int rc = WriteAll(fd, buf, len);
    close(fd);
    return rc;
}
