// Communication trace: streams, trace writer, line formatter, message trace with listing and hex dumps,
// SECS-I character lines, status change report, start/stop and comment lines.
//
// Threads: see ZQSTrace.h. Every writer may run on any controller thread; the settings words it reads are
// atomic; a message trace holds the trace lock (recursive, so a callback that traces again does not
// block itself). The trace callback runs on the tracing thread; listener lines are queued
// (ZQSTraceNet.cpp).
//
// Errors: stream and outlet failures are ignored by the writers. Validated input: a negative length is
// a failure code and no body is read; a body is read only through the codec's bounded parser; the hex
// dump of a body is cut to TRCTXDUMP bytes when that is positive.
#include "ZQSTrace.h"
#include "ZQSSml.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "ZQSLib.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSTraceInternal.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWTime.h"

namespace {

// Size of every formatted line buffer here (message lines, listing lines, TraceLog text); longer
// text is cut by snprintf to 2047 bytes plus the terminator.
constexpr int kLineSize = 2048;                                  // a log line holds at most 2048 bytes
// 4 << 20 = 4194304 bytes, the queue size given to LogSetWriter for each opened stream.
constexpr std::size_t kWriterQueueBytes = std::size_t(4) << 20;  // trace bytes waiting for a stream's writer

// Module text of the trace files' header line.
constexpr const char* kLibVersion = "23.063";
constexpr const char* kLibDate = "231101.0900";

// Indexed by kind & 0x3F in TraceKindName, so the 64 entries cover every masked value 0..63; kinds
// without an entry here yield an empty name.
const char* const kKindNames[64] = {
    "CONTROL",   "RECEIVE",    "SEND",      "",           "INITIALIZE", "ACCEPT",     "CONNECT",
    "",          "SHUTDOWN",   "TERMINATE", "",           "CONNECT",    "SELECT",     "",
    "",          "",           "SEPARATE",  "REJECT",     "DESELECT",   "NOTCONNECT", "ILL_BLOCK",
    "T1TIMEOUT", "T2TIMEOUT",  "T3TIMEOUT", "T4TIMEOUT",  "T5TIMEOUT",  "T6TIMEOUT",  "T7TIMEOUT",
    "T8TIMEOUT", "RETRY_OVER", "NOMSSG_TO", "ILL_DEVICE", "MSSGTOOBIG", "UNEXP_MSSG", "CHECK_SUM",
    "PROTOCOL",  "SEND_S9F1",  "SEND_S9F7", "SEND_S9F11", "SEND_S9F9",  "CONN_ERR",   "",
    "",          "",           "",          "",           "",           "",           "",
    "",          "",           "",          "",           "",           "",           "",
    "",          "",           "",          "",           "",           "",           "",
    "FORCEEND"};

// With no control word nothing is suppressed; with one, the UCW_QUIET bit silences every writer
// that calls this check.
bool Suppressed(const TraceSet& ts) {
    return ts.userControl != nullptr && (ts.userControl->load() & UCW_QUIET) != 0;
}

// Appends printf text to a fixed buffer, cutting at its end.
void Append(char* buf, std::size_t size, std::size_t& len, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// len is the text length already in buf and stays below size, so buf remains terminated. Example:
// size 10, len 6, text "abcdef": vsnprintf writes "abc" plus the terminator and returns 6, so len
// becomes 9 = size - 1. A vsnprintf failure (n < 0) leaves len unchanged, and a full buffer
// returns before formatting.
void Append(char* buf, std::size_t size, std::size_t& len, const char* format, ...) {
    if (len + 1 >= size) return;
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buf + len, size - len, format, args);
    va_end(args);
    if (n > 0) len = len + static_cast<std::size_t>(n) < size ? len + static_cast<std::size_t>(n) : size - 1;
}

// LOG_L_CRLF in the stream's attribute word picks CR LF, otherwise LF alone.
const char* LineEnd(int attr) {
    return (attr & LOG_L_CRLF) != 0 ? "\r\n" : "\n";
}

// n empty lines after (or before) a block of lines: one line whose text is n - 1 line ends.
void EmptyLines(LogStream& stream, int attr, int n, const char* source, int sourceLine) {
    // For n of 1 or less the loop does not run and a line with empty text is still written.
    std::string text;
    for (int i = 1; i < n; ++i) text += LineEnd(attr);
    LogWriteText(source, sourceLine, nullptr, stream, LOG_W_VERBATIM, 1, "CT", text);
}

// Only the LOG_MODEMASK bits of the output word reach LogSetMode; a negative TRCKEEP is treated as
// 0.
void SetStreamMode(LogStream& stream, int out, int attr, int level, int size, int keep) {
    LogSetMode(stream, out & LOG_MODEMASK, attr, level, size);
    LogSetGenerations(stream, std::max(keep, 0));  // TRCKEEP: the oldest rotated file goes beyond it
}

// Opens one stream; 0 when its output bits are clear (not opened), else the LogOpen result.
int OpenStream(TraceSet& ts, LogStream& stream, bool& isOpen, int fileKind, int out, int attr, int level,
               int size) {
    // Cleared first so that a skipped or failed open leaves the stream marked closed; CloseStreams
    // and every writer test this flag before touching the stream.
    isOpen = false;
    // Neither console nor file output requested: the stream stays closed and this counts as
    // success, so TraceOpen goes on with the next stream.
    if ((out & (LOG_CONSOLE | LOG_FILE)) == 0) return 0;
    char title[64];
    // Header title: module version, pointer width in bits (64 on a 64-bit build) and module date.
    std::snprintf(title, sizeof title, "VER:%s(%dbit) ZQSCont DATE:%s", kLibVersion,
                  static_cast<int>(sizeof(void*) * 8), kLibDate);
    // The mode decides the file name (date naming, generations): set it before the file is opened.
    SetStreamMode(stream, out, attr, level, size, ts.settings.trckeep);
    const TraceSettings& cs = ts.settings;
    // The file name depends on the file kind (TraceOpen passes 0 for t, 1 for e, 2 for p), the
    // equipment bit of SECSMODE, the first device ID and the trace directory.
    int rc = LogOpen(stream, LOG_LOCALLOCK,
                     LibTraceFileName(fileKind, (cs.secsmode & SECSMODE_EQUIP) != 0, cs.devid0, cs.trcdir),
                     title, size);
    // On failure isOpen stays false; TraceOpen then closes the streams already opened.
    if (rc < 0) return rc;
    SetStreamMode(stream, out, attr, level, size, ts.settings.trckeep);
    // The ID lines are the banner plus the configuration dump built by SetHeader.
    LogSetIdLines(stream, ts.header);
    // LogOpen created the file before the ID lines were known: a file that holds only its header line
    // gets them now, as every later file of the stream gets them from the log itself.
    std::string path;
    struct stat st {};
    // The ID lines are written here only when the path is known, stat succeeds and the file is no
    // larger than the given size; otherwise they are left to the log.
    if (LogFilePath(stream, path) == 0 && !path.empty() && stat(path.c_str(), &st) == 0 && st.st_size <= 66) {
        for (const std::string& line : ts.header)
            LogWriteText(__FILE__, __LINE__, nullptr, stream, LOG_W_VERBATIM, 1, "ID", line);
    }
    // A disk write never holds up the line: the writes go to the stream's writer thread (and are
    // written by the tracing thread itself, in order, when its queue is full).
    LogSetWriter(stream, kWriterQueueBytes);
    // Marked open only after every step succeeded; LogSetWriter's result is not checked.
    isOpen = true;
    return 0;
}

// Only streams marked open are closed; clearing the flags makes a second call (TraceClose after a
// failed TraceOpen, the destructor) close nothing twice.
void CloseStreams(TraceSet& ts) {
    if (ts.pOpen) LogClose(ts.p);
    if (ts.eOpen) LogClose(ts.e);
    if (ts.tOpen) LogClose(ts.t);
    ts.pOpen = ts.eOpen = ts.tOpen = false;
}

// Banner first, then one line per configuration dump line, each cut to 255 bytes.
void SetHeader(TraceSet& ts, const std::vector<std::string>& configDump) {
    ts.header.clear();
    ts.header.push_back(ts.banner.substr(0, 255));
    for (const std::string& line : configDump) ts.header.push_back(line.substr(0, 255));
}

// The writers read these TraceSet words with load(), so TraceApply can change them while other
// threads trace; TraceOpen and TraceApply both copy them here.
void TakeWords(TraceSet& ts, const TraceSettings& s) {
    ts.secsmode = s.secsmode;
    ts.devmode = s.devmode;
    ts.trcttype = s.trcttype;
    ts.trctlevel = s.trctlevel;
    ts.trctxdump = s.trctxdump;
    ts.trctsml = s.trctsml;
    ts.trctattr = s.trctattr;
    ts.trcpattr = s.trcpattr;
    ts.trcplevel = s.trcplevel;
}

// Passes one line to the callback and the listener (level already checked).
void Outlets(TraceSet& ts, int level, int kind, std::string_view text) {
    // Holding the shared_ptr keeps the listener object alive for the rest of this call.
    std::shared_ptr<TraceListener> listener = TraceListenerOf(ts);
    const bool callback = TraceCallbackOn(ts);
    if (!callback && listener == nullptr) return;
    // One time stamp serves both the listener line and the callback record, so both show the same
    // time.
    int date = 0, time = 0, msec = 0;
    TimeStamp(&date, &time, &msec);
    // The view need not be terminated; the copy gives the callback a terminated text, valid only
    // while the callback runs.
    std::string owned(text);
    if (listener != nullptr) {
        char head[48];
        // Listener prefix "date.time.msec:level:kind:"; date % 1000000 keeps its last six digits,
        // and level 3 with kind 2 give " 3: 2:".
        int n = std::snprintf(head, sizeof head, "%06d.%06d.%03d:%2d:%2d:", date % 1000000, time, msec, level,
                              kind);
        std::string line;
        line.reserve(static_cast<std::size_t>(n) + owned.size() + 1);
        line.append(head, static_cast<std::size_t>(n));
        line += owned;
        line += '\n';
        TraceListenerPut(*listener, std::move(line));
    }
    if (callback) {
        TraceRecord rec;
        rec.kind = kind;
        rec.date = date;
        rec.time = time;
        rec.msec = msec;
        rec.level = level;
        rec.text = owned.c_str();
        // Runs on the calling thread, after the listener line is queued.
        ts.callback(ts.callbackArgument, rec);
    }
}

// A line of the message trace: to t (with the outlets) or, with TRACE_TO_P, to p only.
void Emit(TraceSet& ts, bool toP, const char* source, int sourceLine, int level, int kind,
          const char* category, std::string_view text, int flags = 0) {
    // p lines go to the p stream only; they never reach the outlets and skip the TRCTLEVEL check.
    if (toP) {
        if (ts.pOpen) LogWriteText(source, sourceLine, nullptr, ts.p, flags, level, category, text);
        return;
    }
    if (ts.tOpen) LogWriteText(source, sourceLine, nullptr, ts.t, flags, level, category, text);
    // The t stream gets the line with its level passed on, but the callback and listener get it
    // only when level is at most TRCTLEVEL.
    if (level <= ts.trctlevel.load()) Outlets(ts, level, kind, text);
}

void ToE(TraceSet& ts, const char* source, int sourceLine, const char* category, std::string_view text) {
    // The e stream always gets the line at level 1 with no write flags.
    if (ts.eOpen) LogWriteText(source, sourceLine, nullptr, ts.e, 0, 1, category, text);
}

// Status or error line of a kind that is not a message (or a message kind without a header).
std::size_t FormatStatus(const TraceSet& ts, char* out, std::size_t size, int kind, const TraceLine& ln,
                         int code) {
    std::size_t len = 0;
    out[0] = '\0';
    // Only the low six bits select the kind; higher bits such as TRACE_TO_P are ignored.
    const int k = kind & 0x3F;
    const bool fail = code < 0;
    const int codeKind = fail ? TraceKindOfCode(code) : 0;
    // TCP links show address, port and descriptor; serial links show a wider peer field and the
    // descriptor.
    const bool tcp = (ts.secsmode.load() & (SECSMODE_HSMS | SECSMODE_SECS1TCP)) != 0;
    const std::string peer(ln.peer);
    const char* prefix = fail || TraceIsErrorLineKind(k) ? "[ERROR] " : "";
    if (tcp)
        Append(out, size, len, "%s%-10s [%-15s:%6d:%5d]", prefix, TraceKindName(k), peer.c_str(), ln.port,
               ln.descriptor);
    else
        Append(out, size, len, "%s%-10s [%-22s:%5d]", prefix, TraceKindName(k), peer.c_str(), ln.descriptor);
    if (fail) {
        // Failure text "(public.internal.system) .. on a,b,c": the normalize hook maps the
        // internal code to a public one, else the code is shown twice.
        const int pub = ts.normalize != nullptr ? ts.normalize(code) : code;
        Append(out, size, len, " (%d.%d.%d) .. on %d,%d,%d", pub, code, ln.sysError, ln.progress[0],
               ln.progress[1], ln.progress[2]);
        // The kind implied by the code is added when it differs from the line's kind, e.g. E_2BIG
        // on a SEND line adds ":MSSGTOOBIG".
        if (codeKind != 0 && codeKind != k) Append(out, size, len, ":%s", TraceKindName(codeKind));
    } else if (prefix[0] == '\0') {
        Append(out, size, len, "  OK.");  // an error kind without a code is no success
    }
    return len;
}

// HSMS SType values 1..7 and 9 have names; any other value (8 included) gives nullptr and no name
// is appended.
const char* ControlName(int stype) {
    switch (stype) {
        case 1:
            return "Select   Request ";
        case 2:
            return "Select   Response";
        case 3:
            return "Deselect Request ";
        case 4:
            return "Deselect Response";
        case 5:
            return "LinkTest Request ";
        case 6:
            return "LinkTest Response";
        case 7:
            return "Reject   Request ";
        case 9:
            return "Separate Request ";
        default:
            return nullptr;
    }
}

// Message line: HSMS or SECS-I form, control message name, message name, kind of a failure code.
std::size_t FormatMessage(const TraceSet& ts, char* out, std::size_t size, int kind, const MessageHeader& hd,
                          const TraceLine& ln, int lenOrCode, const char* name) {
    std::size_t len = 0;
    out[0] = '\0';
    const int k = kind & 0x3F;
    const bool fail = lenOrCode < 0;
    const int codeKind = fail ? TraceKindOfCode(lenOrCode) : 0;
    const int secsmode = ts.secsmode.load();
    const bool hsms = (secsmode & SECSMODE_HSMS) != 0;
    const char* prefix = fail || TraceIsErrorLineKind(k) ? "[ERROR] " : "";
    char sf[16];
    // Stream text from MssgHeaderStream; the W character is taken from the MSSG_WBIT of the raw
    // stream byte.
    std::snprintf(sf, sizeof sf, "S%dF%d", MssgHeaderStream(hd), hd.function);
    const char w = (hd.stream & MSSG_WBIT) != 0 ? 'W' : ' ';
    char lenText[24];
    // Lengths of 10000 and more use "L:" so that six digits fit the same width: 123456 gives
    // "L:123456", 512 gives "LEN: 512"; failure codes are negative and use the LEN form.
    if (lenOrCode >= 10000)
        std::snprintf(lenText, sizeof lenText, "L:%6d", lenOrCode);
    else
        std::snprintf(lenText, sizeof lenText, "LEN:%4d", lenOrCode);
    if (hsms) {
        char peer[96] = "";
        // The peer address appears only on connect and not-connected lines; other HSMS lines leave
        // the field empty.
        if (k == TRACE_CONNECTED || k == TRACE_NOTCONNECT) {
            const std::string p(ln.peer);
            std::snprintf(peer, sizeof peer, "[%-15s:%d]", p.c_str(), ln.port);
        }
        Append(out, size, len, "%s%-10s %s %s DEV:0x%04hx %c %-8s P:%d S:%d SBT:0x%04x.%04x :%6d", prefix,
               TraceKindName(k), peer, lenText, hd.devid, w, sf, hd.ptype, hd.stype, hd.srcid, hd.xid,
               ln.descriptor);
        // A nonzero SType marks a control message: its name and the session (device) ID follow.
        if (hd.stype != 0) {
            const char* cn = ControlName(hd.stype);
            if (cn != nullptr) {
                Append(out, size, len, ":%s (0x%04x)", cn, hd.devid);
                // Select response, deselect response and reject carry their status in the function
                // byte.
                if (hd.stype == 2 || hd.stype == 4 || hd.stype == 7)
                    Append(out, size, len, " Stat=%d", hd.function);
            }
        }
    } else {
        int block = MssgHeaderBlock(hd);
        // Kinds 36..39 are the S9Fx copies, sent like SEND.
        const bool sendKind = k == TRACE_SEND || (k >= 36 && k <= 39);
        if (sendKind && (block & MSSG_BLOCK_MASK) == 0 && lenOrCode >= 0) {
            // A whole message to be sent: its number of 244-byte blocks, with the E-bit.
            int blocks = lenOrCode <= 244 ? 0 : (lenOrCode + 243) / 244;
            if (blocks == 0 && (ts.devmode.load() & DEVMODE_BLOCK1) != 0) blocks = 1;
            block = MSSG_EBIT | blocks;
        }
        Append(out, size, len, "%s%-10s  %s DEV:0x%04hx %c %-8s %c BLK:%5d SBT:0x%04x.%04x :%6d", prefix,
               TraceKindName(k), lenText, hd.devid, w, sf, (block & MSSG_EBIT) != 0 ? 'E' : ' ',
               block & MSSG_BLOCK_MASK, hd.srcid, hd.xid, ln.descriptor);
    }
    // A name is appended only when it is non-empty.
    if (name != nullptr && name[0] != '\0') Append(out, size, len, ":%s", name);
    if (codeKind != 0 && codeKind != k) Append(out, size, len, ":%s", TraceKindName(codeKind));
    return len;
}

// LogDump flags of the hex dumps: '-' after the offset, 20 bytes a line with TRCTTYPE_WIDE.
int DumpFlags(int tt) {
    return (tt & TRCTTYPE_WIDE) != 0 ? LOG_D_WIDE | 0x20 : 0x20;
}

// Listing options of a TRCTTYPE word.
int ListingOptions(int tt) {
    // The style bits pass unchanged; each TRCTTYPE flag adds its MSSG_LIST option.
    int o = tt & MSSG_STYLE_MASK;
    if (tt & TRCTTYPE_CONT) o |= MSSG_LIST_CONT;
    if (tt & TRCTTYPE_WIDE) o |= MSSG_LIST_HEX20;
    if (tt & TRCTTYPE_NAMES) o |= MSSG_LIST_NAMES;
    if (tt & TRCTTYPE_FLAT) o |= MSSG_LIST_HEXRIGHT;
    if (tt & TRCTTYPE_HEXCOL) o |= MSSG_LIST_HEX;
    if (tt & TRCTTYPE_ALTNAMES) o |= MSSG_LIST_ALTNAMES;
    if (tt & TRCTTYPE_OCTAL) o |= MSSG_LIST_OCTAL;
    return o;
}

// Bundles the destination of one message's listing so that every listing line goes through Emit
// with the same stream, level, kind and category.
struct ListContext {
    TraceSet& ts;
    bool toP;
    const char* source;
    int sourceLine;
    int level;
    int kind;
    const char* category;
    const char* indent;
};

// The indent is prepended and the result is cut at kLineSize.
void ListLine(const ListContext& c, const char* text) {
    char line[kLineSize];
    std::snprintf(line, sizeof line, "%s%s", c.indent, text);
    Emit(c.ts, c.toP, c.source, c.sourceLine, c.level, c.kind, c.category, line);
}

// Two blanks per depth, capped at 128: depth 3 gives six blanks and ">".
void CloseMark(const ListContext& c, int depth) {
    char line[160];
    const int blanks = depth * 2 < 128 ? depth * 2 : 128;
    std::snprintf(line, sizeof line, "%*s>", blanks, "");
    ListLine(c, line);
}

// The body as SML text (TRCTSML); false when the body is malformed (the listing then shows where).
bool ListSml(const ListContext& c, const std::uint8_t* body, std::size_t length) {
    std::vector<std::string> lines;
    // A negative result from SmlListing returns false so that the caller falls back to ListBody,
    // which reports where the body breaks.
    if (SmlListing(body, length, lines) < 0) return false;
    for (const std::string& l : lines) ListLine(c, l.c_str());
    return true;
}

// The body item by item; with a style above 1 every list that closes gets a ">" line.
void ListBody(const ListContext& c, MssgObject& mo, int options, int errorLevel) {
    const bool closeMarks = MssgStyle(options) > 1;
    // A stack ordered by depth: the innermost open list is at the back.
    std::vector<int> open;  // depths of the open lists whose closing is still to be marked
    char text[kLineSize];
    for (;;) {
        uint32_t form = 0;
        int count = 0;
        // mo.lnx is read before MssgGetList; lines for which it is positive neither close open
        // lists nor open new ones.
        const bool continuation = mo.lnx > 0;
        int depth = MssgGetList(&mo, options, &form, &count, text, sizeof text);
        // E_NODATA is the normal end; lists still open are marked after the loop.
        if (depth == E_NODATA) break;
        // Any other negative result writes one structure error line at errorLevel and stops; lists
        // still open then get no ">" lines.
        if (depth < 0) {
            char err[256];
            MssgStructureError(&mo, depth, true, err, sizeof err);
            ListContext e = c;
            e.level = errorLevel;
            ListLine(e, err);
            return;
        }
        if (closeMarks && !continuation) {
            // An item at depth d closes every open list at depth d or deeper. Example: a list at
            // depth 1 holding items at depth 2, followed by an item at depth 1, gets its ">"
            // before that item.
            while (!open.empty() && open.back() >= depth) {
                CloseMark(c, open.back());
                open.pop_back();
            }
        }
        ListLine(c, text);
        // An empty list is closed at once; a non-empty one waits on the stack.
        if (closeMarks && !continuation && MssgFormCode(form) == MSSG_L) {
            if (count == 0)
                CloseMark(c, depth);
            else
                open.push_back(depth);
        }
    }
    // Remaining lists close innermost first.
    while (!open.empty()) {
        CloseMark(c, open.back());
        open.pop_back();
    }
}

// Hex dump lines through the stream and the outlets.
void DumpLines(TraceSet& ts, const char* source, int sourceLine, int level, int kind, const char* category,
               const char* label, const void* data, std::size_t length, int flags) {
    std::vector<std::string> lines;
    LogDumpLines(flags, label, data, length, 0, lines);
    // The first dump line gets the separator from flags, or LOG_W_PLUS when flags hold none; each
    // later line is marked LOG_W_CONT.
    const int sep = (flags & LOG_W_SEPMASK) != 0 ? (flags & LOG_W_SEPMASK) : LOG_W_PLUS;
    for (std::size_t i = 0; i < lines.size(); ++i)
        Emit(ts, false, source, sourceLine, level, kind, category, lines[i],
             LOG_W_VERBATIM | (i == 0 ? sep : LOG_W_CONT));
}

}  // namespace

// ---- kinds -----------------------------------------------------------------------------------------

const char* TraceKindName(int kind) {
    // A negative kind gives an empty name; any other value is masked to 0..63.
    if (kind < 0) return "";
    return kKindNames[kind & 0x3F];
}

int TraceKindOfCode(int code) {
    if (code == E_NODEV) return TRACE_ILL_DEVICE;
    if (code == E_2BIG) return TRACE_MSSGTOOBIG;
    if (code == E_FAULT) return TRACE_UNEXP_MSSG;
    // Codes -980..-989 map onto consecutive kinds from TRACE_ILL_BLOCK: -980 gives
    // TRACE_ILL_BLOCK, -983 gives TRACE_ILL_BLOCK + 3.
    if (code <= -980 && code >= -989) return TRACE_ILL_BLOCK + (-980 - code);
    return 0;
}

bool TraceIsErrorKind(int kind) {
    const int k = kind & 0x3F;
    return (k >= TRACE_ILL_BLOCK && k <= TRACE_PROTOCOL) || k == TRACE_CONN_ERR;
}

bool TraceIsErrorLineKind(int kind) {
    const int k = kind & 0x3F;
    // No-message timeouts and connection errors count as errors (and go to the e stream) but their
    // lines carry no "[ERROR]" prefix.
    return TraceIsErrorKind(k) && k != TRACE_NOMSSG_TO && k != TRACE_CONN_ERR;
}

bool TraceIsMessageKind(int kind) {
    const int k = kind & 0x3F;
    // Receive, send and kinds 10..39 take the message line layout.
    return k == TRACE_RECEIVE || k == TRACE_SEND || (k >= 10 && k <= 39);
}

// ---- open and close --------------------------------------------------------------------------------

TraceSet::TraceSet() = default;
// Stops the listener and closes the streams; TraceClose may already have run.
TraceSet::~TraceSet() {
    TraceClose(*this);
}

int TraceOpen(TraceSet& ts, const TraceSettings& settings, std::string_view banner,
              const std::vector<std::string>& configDump) {
    // A second open fails with E_BUSY and leaves the settings untouched.
    if (ts.open) return E_BUSY;
    ts.settings = settings;
    TakeWords(ts, settings);
    ts.banner = std::string(banner);
    SetHeader(ts, configDump);
    const TraceSettings& s = ts.settings;
    // Streams open in the order t, e, p; e uses the t settings. The first failure skips the rest,
    // and the streams already open are closed.
    int rc = OpenStream(ts, ts.t, ts.tOpen, 0, s.trctout, s.trctattr, s.trctlevel, s.trctsize);
    if (rc == 0) rc = OpenStream(ts, ts.e, ts.eOpen, 1, s.trctout, s.trctattr, s.trctlevel, s.trctsize);
    if (rc == 0) rc = OpenStream(ts, ts.p, ts.pOpen, 2, s.trcpout, s.trcpattr, s.trcplevel, s.trcpsize);
    if (rc < 0) {
        CloseStreams(ts);
        return rc;
    }
    // The listener starts only after every stream opened.
    TraceListenerStart(ts, s);
    ts.open = true;
    return 0;
}

void TraceApply(TraceSet& ts, const TraceSettings& settings) {
    // The old settings serve to restore the fields that cannot change and to decide whether the
    // listener restarts.
    const TraceSettings old = ts.settings;
    ts.settings = settings;
    // Not re-readable: where the files are and which streams exist stay as opened.
    ts.settings.trcdir = old.trcdir;
    ts.settings.quedir = old.quedir;
    ts.settings.devid0 = old.devid0;
    TakeWords(ts, ts.settings);
    const TraceSettings& s = ts.settings;
    // Modes change only for open streams; a stream closed at TraceOpen stays closed.
    if (ts.tOpen) SetStreamMode(ts.t, s.trctout, s.trctattr, s.trctlevel, s.trctsize, s.trckeep);
    if (ts.eOpen) SetStreamMode(ts.e, s.trctout, s.trctattr, s.trctlevel, s.trctsize, s.trckeep);
    if (ts.pOpen) SetStreamMode(ts.p, s.trcpout, s.trcpattr, s.trcplevel, s.trcpsize, s.trckeep);
    // The listener restarts only when host, port, T5, INTER3 or the IPv6 bit changed, and only
    // while the trace is open.
    if (ts.open &&
        (s.trcthost != old.trcthost || s.trctport != old.trctport || s.t5 != old.t5 ||
         s.inter3 != old.inter3 || (s.secsmode & SECSMODE_IPV6) != (old.secsmode & SECSMODE_IPV6))) {
        TraceListenerStop(ts);
        TraceListenerStart(ts, s);
    }
}

// The new ID lines take effect in the streams' later files; the current t file gets the dump at
// level 1, category "IN", unless quiet.
void TraceSetConfigDump(TraceSet& ts, const std::vector<std::string>& configDump) {
    SetHeader(ts, configDump);
    if (ts.tOpen) LogSetIdLines(ts.t, ts.header);
    if (ts.eOpen) LogSetIdLines(ts.e, ts.header);
    if (ts.pOpen) LogSetIdLines(ts.p, ts.header);
    if (Suppressed(ts) || !ts.tOpen) return;
    for (const std::string& line : configDump)
        LogWriteText(__FILE__, __LINE__, nullptr, ts.t, LOG_W_VERBATIM, 1, "IN", line);
}

TraceSettings TraceSettingsOf(const LibConfig& cfg) {
    TraceSettings s;
    s.secsmode = cfg.SECSMODE;
    s.devmode = cfg.DEVMODE;
    // Device ID of the first device, or 0 when the configuration has none.
    s.devid0 = cfg.ndev > 0 && !cfg.devid.empty() ? cfg.devid[0] : 0;
    s.trctout = cfg.TRCTOUT;
    s.trctattr = cfg.TRCTATTR;
    s.trctlevel = cfg.TRCTLEVEL;
    s.trctsize = cfg.TRCTSIZE;
    s.trcttype = cfg.TRCTTYPE;
    s.trctxdump = cfg.TRCTXDUMP;
    s.trctsml = cfg.TRCTSML;
    s.trcpout = cfg.TRCPOUT;
    s.trcpattr = cfg.TRCPATTR;
    s.trcplevel = cfg.TRCPLEVEL;
    s.trcpsize = cfg.TRCPSIZE;
    s.trcthost = cfg.TRCTHOST;
    s.trctport = cfg.TRCTPORT;
    s.t5 = cfg.T5;
    s.inter3 = cfg.INTER3;
    s.trcdelday = cfg.TRCDELDAY;
    s.trckeep = cfg.TRCKEEP;
    s.trcdeltime = cfg.TRCDELTIME;
    s.trcdir = cfg.TRCDIR;
    s.quedir = cfg.QUEDIR;
    s.sdevice = cfg.SDEVICE;
    return s;
}

int TraceOpenConfig(TraceSet& ts, const LibConfig& cfg, std::string_view banner) {
    std::vector<std::string> dump;
    LibDumpConfigLines(cfg, dump);
    return TraceOpen(ts, TraceSettingsOf(cfg), banner, dump);
}

// Settings are applied before the dump so that the dump lines are written under the new settings.
void TraceApplyConfig(TraceSet& ts, const LibConfig& cfg) {
    TraceApply(ts, TraceSettingsOf(cfg));
    std::vector<std::string> dump;
    LibDumpConfigLines(cfg, dump);
    TraceSetConfigDump(ts, dump);
}

// Clearing open lets TraceOpen succeed again.
void TraceClose(TraceSet& ts) {
    TraceListenerStop(ts);
    CloseStreams(ts);
    ts.open = false;
}

// ---- writers ---------------------------------------------------------------------------------------

void TraceWrite(TraceSet& ts, const char* source, int sourceLine, int level, int kind, const char* category,
                std::string_view text) {
    if (Suppressed(ts)) return;
    Emit(ts, false, source, sourceLine, level, kind, category, text);
}

void TraceLog(TraceSet& ts, int streams, const char* source, int sourceLine, int level, const char* category,
              const char* format, ...) {
    if (Suppressed(ts)) return;
    // When none of the requested streams is open, nothing is formatted.
    const bool any = ((streams & TRACE_STREAM_T) && ts.tOpen) || ((streams & TRACE_STREAM_E) && ts.eOpen) ||
                     ((streams & TRACE_STREAM_P) && ts.pOpen);
    if (!any) return;
    char text[kLineSize];
    va_list args;
    va_start(args, format);
    // The text is cut to kLineSize - 1 bytes.
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    if ((streams & TRACE_STREAM_T) && ts.tOpen)
        LogWriteText(source, sourceLine, nullptr, ts.t, 0, level, category, text);
    if ((streams & TRACE_STREAM_E) && ts.eOpen)
        LogWriteText(source, sourceLine, nullptr, ts.e, 0, level, category, text);
    if ((streams & TRACE_STREAM_P) && ts.pOpen)
        LogWriteText(source, sourceLine, nullptr, ts.p, 0, level, category, text);
}

bool TraceCallbackOn(const TraceSet& ts) {
    // With a gate word the callback runs only while the gate is nonzero; without one, whenever it
    // is set.
    return ts.callback != nullptr && (ts.callbackGate == nullptr || ts.callbackGate->load() != 0);
}

int TraceFormatLine(const TraceSet& ts, char* out, std::size_t size, int kind, const MessageHeader* header,
                    const TraceLine& line, int lengthOrCode, const char* name) {
    if (out == nullptr || size == 0) return 0;
    // The message layout needs both a header and a message kind; everything else takes the status
    // layout.
    if (header != nullptr && TraceIsMessageKind(kind))
        return static_cast<int>(FormatMessage(ts, out, size, kind, *header, line, lengthOrCode, name));
    return static_cast<int>(FormatStatus(ts, out, size, kind, line, lengthOrCode));
}

void TraceMessage(TraceSet& ts, int kind, const MessageHeader* header, const std::uint8_t* body,
                  int lengthOrCode, int level, const TraceLine& line, const char* source, int sourceLine) {
    if (Suppressed(ts)) return;
    const bool toP = (kind & TRACE_TO_P) != 0;
    // Nothing would receive the line (no stream open, no callback, no listener): no naming, listing or
    // formatting work on the message path.
    if (toP ? !ts.pOpen : !ts.tOpen && !ts.eOpen && !TraceCallbackOn(ts) && TraceListenerOf(ts) == nullptr)
        return;
    const int k = kind & 0x3F;
    // Category: "RX" for receive, "SX" for send and S9Fx copies, "CT" for the rest.
    const int base = (k >= 36 && k <= 39) ? TRACE_SEND : k;  // S9Fx copies count as SEND
    const char* category = base == TRACE_RECEIVE ? "RX" : base == TRACE_SEND ? "SX" : "CT";
    const bool fail = lengthOrCode < 0;
    char text[kLineSize];

    // Status path: the line's kind becomes the kind implied by a failure code when there is one;
    // failures are copied to e, and shutdown and terminate lines are followed by empty lines in
    // the stream written.
    if (!TraceIsMessageKind(k) || header == nullptr) {
        FormatStatus(ts, text, sizeof text, k, line, lengthOrCode);
        Emit(ts, toP, source, sourceLine, level,
             fail && TraceKindOfCode(lengthOrCode) != 0 ? TraceKindOfCode(lengthOrCode) : k, category, text);
        if (fail && !toP) ToE(ts, source, sourceLine, category, text);
        if (k == TRACE_SHUTDOWN || k == TRACE_TERMINATE) {
            if (!toP && ts.tOpen) EmptyLines(ts.t, ts.trctattr.load(), 3, source, sourceLine);
            if (toP && ts.pOpen) EmptyLines(ts.p, ts.trcpattr.load(), 3, source, sourceLine);
        }
        return;
    }

    const bool hsms = (ts.secsmode.load() & SECSMODE_HSMS) != 0;
    int lvl = level;
    // Link test lines go five levels deeper, e.g. level 2 becomes 7, so they show only at high
    // trace levels.
    if (hsms && (header->stype == 5 || header->stype == 6)) lvl += 5;  // Linktest
    const int tt = ts.trcttype.load();
    const int outKind = fail && TraceKindOfCode(lengthOrCode) != 0 ? TraceKindOfCode(lengthOrCode) : k;
    // The level filter of the destination comes before any work: a line above it reaches nothing
    // (errors still go to the e stream at level 1).
    const int limit = toP ? ts.trcplevel.load() : ts.trctlevel.load();
    // Failures and error kinds on t lines also go to the e stream, so they pass the level filter
    // below.
    const bool toE = !toP && (fail || TraceIsErrorKind(outKind));
    if (lvl > limit && !toE) return;

    // Holds the trace lock for this message's lines; being recursive, a callback that traces again
    // does not block itself.
    std::lock_guard<std::recursive_mutex> hold(ts.traceLock);
    // The message line, its listing and its dump leave in one write.
    LogBatchScope batch(toP ? (ts.pOpen ? &ts.p : nullptr) : (ts.tOpen ? &ts.t : nullptr));

    const bool dataMessage = !hsms || header->stype == 0;
    // A failing call carries a code, not a length, so no body is read.
    const int bodyLen = fail ? 0 : lengthOrCode;
    const std::uint8_t* bodyData = body != nullptr && bodyLen > 0 ? body : nullptr;
    // Name line and listing sit 3 levels below the message line on t and 1 level below on p.
    // Example: lvl 2 with limit 4 gives no t listing (5 > 4) but a p listing (3 <= 4).
    const int detail = toP ? lvl + 1 : lvl + 3;
    const bool wantListing = (tt & TRCTTYPE_LIST) != 0 && bodyData != nullptr && detail <= limit;

    // Name from the definitions: the hook, else the identification of the parser.
    char name[64] = "";
    bool nameFound = false;
    MssgObject mo;
    bool moOpen = false;
    // Names are looked up only for t lines of data messages with TRCTTYPE_NAMES.
    if (!toP && (tt & TRCTTYPE_NAMES) != 0 && dataMessage) {
        if (ts.nameLookup != nullptr) {
            nameFound = ts.nameLookup(ts.nameArgument, k, *header, bodyData, bodyData ? bodyLen : 0, name,
                                      sizeof name) > 0;
        } else if (ts.definitions != nullptr) {
            // A parser opened here with the definitions is reused for the listing below.
            if (MssgGetOpen(&mo, MSSG_OPT_OCTAL, bodyData, bodyData ? bodyLen : 0, ts.definitions, 0, header,
                            name, static_cast<int>(sizeof name)) == 0) {
                moOpen = true;
                nameFound = name[0] != '\0';
            }
        }
        // Terminates the buffer whatever the hook wrote.
        name[sizeof name - 1] = '\0';
        // Without a found name the stream and function are used, e.g. "S6F11".
        if (!nameFound)
            std::snprintf(name, sizeof name, "S%dF%d", MssgHeaderStream(*header), header->function);
    }

    FormatMessage(ts, text, sizeof text, k, *header, line, lengthOrCode, name);
    Emit(ts, toP, source, sourceLine, lvl, outKind, category, text);
    if (toE) ToE(ts, source, sourceLine, category, text);

    const bool flat = (tt & TRCTTYPE_FLAT) != 0;
    if (!toP && (tt & TRCTTYPE_NAMELINE) != 0 && nameFound && detail <= limit) {
        char named[96];
        std::snprintf(named, sizeof named, "%*s[%s]", flat ? 0 : 2, "", name);
        Emit(ts, toP, source, sourceLine, detail, base + TRACE_LISTING, category, named);
    }

    if (wantListing) {
        const int options = ListingOptions(tt);
        // Opened without definitions when the naming step did not open it.
        if (!moOpen) moOpen = MssgGetOpen(&mo, 0, bodyData, bodyLen, nullptr, bodyLen) == 0;
        if (moOpen) {
            ListContext c{
                ts, toP, source, sourceLine, detail, base + TRACE_LISTING, category, flat ? "" : "  "};
            // SML form when TRCTSML is nonzero; with TRCTSML 0 or a malformed body, the item
            // listing is used, its errors at lvl - 3 but never below 1 (lvl 2 gives 1).
            if (ts.trctsml.load() == 0 || !ListSml(c, bodyData, bodyLen))
                ListBody(c, mo, options, lvl - 3 < 1 ? 1 : lvl - 3);
        }
    }
    // Closed whenever it was opened, also when no listing was wanted.
    if (moOpen) MssgGetClose(&mo);

    // Header dump at lvl + 2 and body dump at lvl + 4: with lvl 1 and limit 4 the header is dumped
    // but not the body (5 > 4).
    if (!toP && (tt & TRCTTYPE_HEXDUMP) != 0 && !fail && lvl + 2 <= limit) {
        const int flags = DumpFlags(tt);
        std::uint8_t wire[MSSG_HEADER_SIZE];
        MssgHeaderToWire(*header, wire, !hsms);
        DumpLines(ts, source, sourceLine, lvl + 2, base + TRACE_DUMP, category, flat ? "Head  " : "  Head",
                  wire, sizeof wire, flags);
        if (bodyData != nullptr && lvl + 4 <= limit) {
            const int xdump = ts.trctxdump.load();
            // TRCTXDUMP 64 on a 1000-byte body dumps 64 bytes; 0, a negative value or a value of
            // at least the length dumps the whole body.
            const std::size_t n = xdump > 0 && xdump < bodyLen ? static_cast<std::size_t>(xdump)
                                                               : static_cast<std::size_t>(bodyLen);
            DumpLines(ts, source, sourceLine, lvl + 4, base + TRACE_DUMP, category,
                      flat ? "Data  " : "  Data", bodyData, n, flags);
        }
    }
}

// A naming hook: argument is an MDCtlTable; returns the length of the name copied into name, or 0
// when there is no table or no match.
int TraceNameFromTable(void* argument, int kind, const MessageHeader& header, const std::uint8_t* body,
                       int length, char* name, std::size_t size) {
    auto* ct = static_cast<MDCtlTable*>(argument);
    if (ct == nullptr || name == nullptr || size == 0) return 0;
    name[0] = '\0';
    // The shared_ptr keeps the table in use even if it is replaced meanwhile.
    std::shared_ptr<MDTable> table = MDCtlTableGet(ct);
    if (!table) return 0;
    const int k = kind & 0x3F;
    const int dir = k == TRACE_SEND || (k >= 36 && k <= 39) ? MD_DIR_SENT : MD_DIR_RECV;
    char found[MD_NAMESZ] = "";
    // Search key stream * 256 + function: S6F11 gives 1547.
    const int sf = MssgHeaderStream(header) * 256 + header.function;
    const int rc = MDMssgFind(table.get(), dir, body, body != nullptr && length > 0 ? length : 0, sf, found,
                              static_cast<int>(sizeof found));
    // Ends the search after every find, matching or not.
    MDMssgFindEnd(table.get(), 0);
    if (rc < 0 || found[0] == '\0') return 0;
    return static_cast<int>(StrCopyField(name, size, found));
}

void TraceDump(TraceSet& ts, const char* source, int sourceLine, int level, int kind, const char* category,
               const char* title, const void* data, std::size_t length) {
    if (Suppressed(ts)) return;
    const int flags = DumpFlags(ts.trcttype.load());
    DumpLines(ts, source, sourceLine, level, kind, category, title, data, length, flags);
}

// ---- SECS-I characters -----------------------------------------------------------------------------

namespace {

const char* DirectionWord(int direction) {
    return direction == TRACE_CH_SEND ? "Send" : direction == TRACE_CH_CONTROL ? "Control" : "Receive";
}

const char* ControlCharName(std::uint8_t ch) {
    switch (ch) {
        case 1:
            return ":SOH";
        case 2:
            return ":STX";
        case 3:
            return ":ETX";
        case 4:
            return ":EOT";
        case 5:
            return ":ENQ";
        case 6:
            return ":ACK";
        case 21:
            return ":NAK";
        case 22:
            return ":SYN";
        case 27:
            return ":ESC";
        default:
            return "";
    }
}

// Turns an snprintf result into the length actually written: a failure gives 0 and a cut result
// gives size - 1.
int Finish(int n, std::size_t size) {
    if (n < 0) return 0;
    return static_cast<std::size_t>(n) < size ? n : static_cast<int>(size) - 1;
}

}  // namespace

int TraceFormatChar(char* out, std::size_t size, int direction, std::uint8_t ch) {
    if (out == nullptr || size == 0) return 0;
    // Example: Send with 0x05 gives "Send    :05:ENQ".
    return Finish(std::snprintf(out, size, "%-8s:%02x%s", DirectionWord(direction), ch, ControlCharName(ch)),
                  size);
}

int TraceFormatLength(char* out, std::size_t size, int direction, std::uint8_t lengthByte) {
    if (out == nullptr || size == 0) return 0;
    return Finish(
        std::snprintf(out, size, "%-8s:%02x:LEN=%4d", DirectionWord(direction), lengthByte, lengthByte),
        size);
}

int TraceFormatBlock(char* out, std::size_t size, int direction, std::uint8_t lengthByte,
                     const std::uint8_t* block, std::size_t blockSize) {
    if (out == nullptr || size == 0) return 0;
    // Header bytes 0-9 and the two checksum bytes at the end; bytes the block lacks show as zero.
    std::uint8_t b[12] = {};
    // Bytes missing from a block shorter than 10 stay zero.
    for (std::size_t i = 0; i < 10 && block != nullptr && i < blockSize; ++i) b[i] = block[i];
    // The two checksum bytes are taken only from a block of at least 12 bytes.
    if (block != nullptr && blockSize >= 12) {
        b[10] = block[blockSize - 2];
        b[11] = block[blockSize - 1];
    }
    // On receive and control lines the length byte is enclosed in parentheses instead of colons.
    const bool recv = direction != TRACE_CH_SEND;
    return Finish(
        std::snprintf(out, size,
                      "%-8s%c%02x:LEN=%4d%c    0x%02x%02x   0x%02x%02x   0x%02x%02x          "
                      "0x%02x%02x.%02x%02x:0x%02x%02x",
                      DirectionWord(direction), recv ? '(' : ':', lengthByte, lengthByte, recv ? ')' : ':',
                      b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11]),
        size);
}

void TraceChars(TraceSet& ts, const char* source, int sourceLine, int side, std::string_view text) {
    if (Suppressed(ts)) return;
    const bool recv = side == TRACE_SECS1_RECV;
    // Character lines are traced at level 6; any side other than receive counts as send.
    Emit(ts, false, source, sourceLine, 6, recv ? TRACE_SECS1_RECV : TRACE_SECS1_SEND, recv ? "RT" : "ST",
         text);
}

// ---- status change, comments, start and stop -------------------------------------------------------

std::string TraceStatusChange(TraceSet& ts, int xstat, int& prevXstat, const std::uint8_t* devst,
                              std::uint8_t* devss, const int* deviceIds, int ndev, bool perDevice) {
    int changed = 0;
    // Counts the devices whose current state differs from the saved one; missing arrays count
    // none.
    for (int i = 0; devst != nullptr && devss != nullptr && i < ndev; ++i)
        if (devst[i] != devss[i]) ++changed;
    // With nothing changed, nothing is written and the result is empty.
    if (xstat == prevXstat && changed == 0) return std::string();
    char line[512];
    std::size_t len = 0;
    line[0] = '\0';
    if (xstat != prevXstat)
        Append(line, sizeof line, len, "Status change [%3d] xstat=%d->%d", -1, prevXstat, xstat);
    else
        Append(line, sizeof line, len, "Status change [%3d] xstat=%d   ", changed, xstat);
    if (perDevice && devst != nullptr && devss != nullptr) {
        Append(line, sizeof line, len, "  devst=");
        // Devices are added while the line is shorter than 225 bytes; the rest are left out.
        for (int i = 0; i < ndev && len < 225; ++i) {
            // Device IDs show as 16-bit values; without an ID array they show as 0.
            const unsigned id = deviceIds != nullptr ? static_cast<std::uint16_t>(deviceIds[i]) : 0u;
            if (i > 0) Append(line, sizeof line, len, ", ");
            if (devst[i] == devss[i])
                Append(line, sizeof line, len, "0x%04x:%d", id, devst[i]);
            else
                Append(line, sizeof line, len, "0x%04x:%d->%d", id, devss[i], devst[i]);
        }
    }
    // Goes to the p stream only, at level 2.
    TraceLog(ts, TRACE_STREAM_P, __FILE__, __LINE__, 2, "CT", "%s", line);
    // Saves the current states and xstat so the next call compares against this one.
    for (int i = 0; devst != nullptr && devss != nullptr && i < ndev; ++i) devss[i] = devst[i];
    prevXstat = xstat;
    return std::string(line, len);
}

void TraceComment(TraceSet& ts, const char* source, int sourceLine, std::string_view text) {
    // Comments go out at level 1 as control kind with category "UU", subject to the quiet bit
    // through TraceWrite.
    TraceWrite(ts, source, sourceLine, 1, TRACE_CONTROL, "UU", text);
}

void TraceBanner(TraceSet& ts, const char* source, int sourceLine, bool stop) {
    if (Suppressed(ts)) return;
    const std::string line = ts.banner + (stop ? " Stop" : " Start");
    // Empty lines come before a start line and after a stop line.
    if (!stop) {
        if (ts.tOpen) EmptyLines(ts.t, ts.trctattr.load(), 2, source, sourceLine);
        if (ts.pOpen) EmptyLines(ts.p, ts.trcpattr.load(), 2, source, sourceLine);
    }
    // Emit covers t and the outlets; the p stream gets the same line written separately.
    Emit(ts, false, source, sourceLine, 1, TRACE_INFO, "CT", line);
    if (ts.pOpen) LogWriteText(source, sourceLine, nullptr, ts.p, 0, 1, "CT", line);
    if (stop) {
        if (ts.tOpen) EmptyLines(ts.t, ts.trcpattr.load(), 2, source, sourceLine);
        if (ts.pOpen) EmptyLines(ts.p, ts.trcpattr.load(), 2, source, sourceLine);
    }
}
