// Diagnostic log of the support library: numbered log streams that write time-stamped lines to the
// console and to rotating files, plus the one-shot DebugPrint file.
//
// A stream lives in a slot of the process-wide table (handles 1..256) or in a caller-owned LogStream
// record; every operation takes a LogRef, built implicitly from either. Fields of a stream that are
// negative take the process-wide defaults of LogDefaults.
//
// Threads: every operation on a stream takes the stream's own in-process lock, so lines of several
// threads never interleave and rotation is never raced. A stream opened with LOG_LOCKLINE (or while the
// multi-thread mode is on) also takes a named mutex derived from its file path around each file
// write, so several processes may append to one file; LOG_LOCALLOCK keeps that to this process.
// Slots hold shared references: a LogClose concurrent with a LogWrite never frees a record in use.
//
// Files: names are built from the stream's directory, base name, date (date naming) and generation
// (size rotation); see LogOpen. A line is cut to 2048 bytes before its line end. Errors of the file
// layer are returned as the mapped system code (ZQWErrnoCode).
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

// Stream option flags (LogOpen).
constexpr int LOG_LOCKLINE = 0x8000;   // serialise each file write with a named mutex
constexpr int LOG_LOCALLOCK = 0x1000;  // ... with the in-process lock only
constexpr int LOG_NOHEADER = 0x4000;   // no header line in a new file

// Output mode bits.
constexpr int LOG_CONSOLE = 0x01;
constexpr int LOG_FILE = 0x02;
constexpr int LOG_DATEMASK = 0x30;  // 0x00 none, 0x10 a YYMMDD directory, 0x20 date prefix, 0x30 suffix
constexpr int LOG_DATEDIR = 0x10;
constexpr int LOG_DATEPREFIX = 0x20;
constexpr int LOG_DATESUFFIX = 0x30;
constexpr int LOG_ROTATE = 0x40;  // size rotation with generation numbers
constexpr int LOG_MODEMASK = 0x73;

// Line layout bits.
constexpr int LOG_L_DATETIME = 0x0001;
constexpr int LOG_L_MSEC = 0x0002;  // also implies date and time
constexpr int LOG_L_PID = 0x0004;
constexpr int LOG_L_LEVEL = 0x0008;
constexpr int LOG_L_FILE = 0x0010;
constexpr int LOG_L_LINE = 0x0020;
constexpr int LOG_L_SUBTAG = 0x0040;
constexpr int LOG_L_TAG = 0x0100;
constexpr int LOG_L_CRLF = 0x8000;

// LogWrite flags.
constexpr int LOG_W_SEPMASK = 0x30;  // separator after the time: 0x00 ':', 0x10 '+', 0x20 '-'
constexpr int LOG_W_PLUS = 0x10;
constexpr int LOG_W_CONT = 0x20;                             // continuation line: never starts a new file
constexpr int LOG_W_VERBATIM = 0x80;                         // the format is the text itself
constexpr int LOG_W_LOCKED = 0x40000000;                     // the caller holds the stream lock (LogLock)
constexpr int LOG_W_NOLOCK = static_cast<int>(0x80000000u);  // no named mutex and no rotation

// LogDump flags (besides the separator bits 4-5).
constexpr int LOG_D_UNITMASK = 0xF000;  // 0 bytes, 1 i16, 2 i32, 3 f32, 4 f64, 6 i64, 7 long double,
                                        // 8 hex16, 9 u16, 10 u32, 11 hex32, 12 hex64, 14 u64, 15 text
constexpr int LOG_D_UNSIGNED = 0x8000;
constexpr int LOG_D_DBCS = 0x10000;  // show double-byte characters in the text column
constexpr int LOG_D_WIDE = 0x20000;  // 20 bytes per line (1- and 2-byte units only)

constexpr int LOG_SLOTS = 256;
constexpr std::int64_t LOG_NOLIMIT_SIZE = 0x10000000;  // shown in the header when there is no limit

struct LogStreamState;  // file, locks and rotation state (private)

// A caller-owned stream record. Zero-initialised fields mean "not open".
struct LogStream {
    std::shared_ptr<LogStreamState> state;
};

// Names a stream: a slot handle (1..256), -1 for "the next free slot" in LogOpen, or a caller record.
struct LogRef {
    LogRef(int slotHandle) : slot(slotHandle) {}    // NOLINT: implicit by design
    LogRef(LogStream& record) : record(&record) {}  // NOLINT
    int slot = 0;
    LogStream* record = nullptr;
};

// Process-wide defaults, used where a stream field is negative.
// modeWord: bits 8-13 generations kept, bits LOG_MODEMASK output mode. Negative arguments keep the
// current default; an empty directory keeps it too. Returns 0.
int LogDefaults(std::string_view directory, int modeWord, int layout, int level, std::int64_t sizeLimit);
// Wait time of the named mutex of LOG_LOCKLINE streams in milliseconds (0 = no limit). Returns 0.
int LogSetMutexWait(int milliseconds);

// Opens a stream on `path` (directory part optional: without one the default directory is used).
// stream: a caller record, a slot handle 1..256, or -1 for the next free slot counted down from 256.
// sizeLimit 0 takes the default. Returns the slot handle (0 for a caller record); E_NOSPC table full;
// E_INVAL bad index; E_BUSY slot in use; E_NOMEM; the mapped system error when the file cannot be
// opened (only when the output mode writes files).
//
// File names: base name, ".%04d" generation (size rotation), extension. The extensions trc, log, dat
// and txt (any case) stay extensions; any other is part of the base name. Date naming: a "YYMMDD/"
// directory, a "YYMMDD." prefix or a ".YYMMDD" suffix before the generation.
int LogOpen(LogRef stream, int options, std::string_view path, std::string_view title,
            std::int64_t sizeLimit);
// Closes file and locks and frees the slot; retries deletions of old generations still pending.
int LogClose(LogRef stream);

// Stream settings; negative values select the defaults. Each returns 0 or E_BADF (-9).
int LogSetMode(LogRef stream, int outputMode, int layout, int level, std::int64_t sizeLimit);
int LogSetGenerations(LogRef stream, int kept);                          // 0 = keep all
int LogSetDumpLimit(LogRef stream, int bytes);                           // 0 = all
int LogSetStamp(LogRef stream, std::int64_t seconds, int milliseconds);  // for the next line only
int LogSetPid(LogRef stream, int pid);
int LogSetIdLines(LogRef stream, const std::vector<std::string>& lines);  // top of every new file
// Hands the file writes of the stream to a writer thread of its own through a queue of at most
// queueBytes bytes (0: writes on the caller's thread again, after what is queued). A write that does not
// fit writes on the caller's thread, after everything queued before it, so no line is lost and the
// order stays. Rotation, closing and LogFilePath wait until the queue is empty. Not for streams shared
// between processes (ignored there). A failed write of the writer thread is counted, not returned.
int LogSetWriter(LogRef stream, std::size_t queueBytes);
// Waits until every write queued for the writer thread is in the file. 0; E_BADF.
int LogDrain(LogRef stream);

// Takes / releases the stream's lock, to keep several lines together (then write with LOG_W_LOCKED).
int LogLock(LogRef stream);
int LogUnlock(LogRef stream);

// The health of the stream's file: 0 while its last write succeeded and the file is still where it was
// opened; else the code of the failure (a full disk, a removed folder). A file removed under the stream
// is closed, so that the next line opens it again. While writes fail no new file is started by size
// (rotation waits until a write succeeds again, so that a full disk does not fill up with empty files).
// For a periodic check by the stream's owner; E_BADF.
int LogCheckFile(LogRef stream);

// Information about an open stream (for tests and diagnostics): the path of the open file, or an
// empty text; E_BADF.
int LogFilePath(LogRef stream, std::string& path);

// Writes one line. Returns 0 (also when the level filters it out); E_BADF for a bad stream; the
// mapped system error of a failed rotation or write.
int LogWrite(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
             const char* tag, const char* format, ...) __attribute__((format(printf, 8, 9)));
int LogWriteV(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
              const char* tag, const char* format, va_list args);
// Writes `text` verbatim (no formatting).
int LogWriteText(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags,
                 int level, const char* tag, std::string_view text);

// Formats dump lines (without the line prefix) for data of `length` bytes: label and offset, values,
// text column. dumpLimit > 0 drops middle lines that start at or above that byte offset.
void LogDumpLines(int flags, std::string_view label, const void* data, std::size_t length, int dumpLimit,
                  std::vector<std::string>& lines);
// Writes the dump lines of the data through LogWrite: the first line with the separator of the flags
// ('+' when they give none), the following ones with '-'. Returns 0 or the first write failure.
// Gathers the lines written to the stream until the matching LogBatch(stream, false) and writes them
// with one system call (or every 256 KiB). Lines keep their order and rotation rules; meant for the
// lines of one entry (a message with its listing and dump). Calls nest. Not for streams shared
// between processes (ignored there). 0; -9 bad stream; the write's error at the end of a batch.
int LogBatch(LogRef stream, bool on);

// LogBatch for a scope; a null stream does nothing.
class LogBatchScope {
  public:
    explicit LogBatchScope(LogStream* stream) : stream_(stream) {
        if (stream_) LogBatch(*stream_, true);
    }
    ~LogBatchScope() {
        if (stream_) LogBatch(*stream_, false);
    }
    LogBatchScope(const LogBatchScope&) = delete;
    LogBatchScope& operator=(const LogBatchScope&) = delete;

  private:
    LogStream* stream_;
};

int LogDump(const char* sourceFile, int sourceLine, const char* subTag, LogRef stream, int flags, int level,
            const char* tag, std::string_view label, const void* data, std::size_t length);

// Appends the formatted text unchanged (no line end added) to `file`, "dbprint.trc" when null or
// empty; the file is opened and closed on every call. Returns 0 or the mapped system error.
int DebugPrint(const char* file, const char* format, ...) __attribute__((format(printf, 2, 3)));
