// Communication trace of the controller: the t, e and p log streams, the message, status, error and
// SECS-I character lines, the two live outlets (trace callback, trace listener over TCP) and the daily
// removal of old trace and queue files.
//
// Data model: a TraceSet is the whole trace service of one controller. It owns the three diagnostic-log
// streams (t communication trace, e errors once more, p the controller's own process log), the trace
// lock that keeps the lines of one message together, the trace listener connection and its thread, and
// the removal day. It knows nothing of the controller's control block: the caller hands it the trace
// settings (TraceSettings), per call the state of the line (TraceLine), and optional hooks for message
// names, result-code normalisation and the user control word.
//
// Ownership and threads: the owner (the controller) calls TraceOpen on its control thread and TraceClose
// after every other thread that traces has been joined. Between the two, the control, receive, send and
// connection threads may all call the writers at once: each line is serialised by its log stream, one
// message trace (name line, listing, dumps) holds the trace lock from the name lookup to its last line,
// the trace callback is called on the tracing thread, and lines for the trace listener are put on a
// bounded queue that a listener thread owned by the TraceSet drains and that TraceClose joins. A slow or
// absent listener never makes a writer wait: when the queue is full the oldest queued line is dropped,
// while unconnected lines are dropped, and a connection is retried before a line once INTER3 seconds
// have passed since the last failed attempt (at once after a failed write). TraceApply, TraceSetRemovalDay
// and TraceRemoveOldFiles belong to the control thread.
//
// Errors: writers return nothing; a failing stream or outlet never stops the caller. TraceOpen returns 0
// or the first stream open failure (then nothing stays open). Formatters return the text length.
//
// Validated input: body lengths and codes, header presence, SECS-I block lengths (missing bytes show as
// zero), the listener host and port, file names read from directories (matched by pattern only, never
// followed as paths beyond the trace and queue directories).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ZQSLib.h"
#include "ZQWTrace.h"

struct CommControlBlock;
struct LibConfig;
struct MessageHeader;

// ---- kinds -----------------------------------------------------------------------------------------

// Kind numbers: the name is printed in status, error and message lines, the number goes to the outlets.
constexpr int TRACE_CONTROL = 0;     // comment lines
constexpr int TRACE_RECEIVE = 1;     // every received message
constexpr int TRACE_SEND = 2;        // every sent message
constexpr int TRACE_INITIALIZE = 4;  // listen (HSMS) or port opening (SECS-I)
constexpr int TRACE_ACCEPT = 5;      // an accepted connection
constexpr int TRACE_CONNECT = 6;     // a connect attempt
constexpr int TRACE_SHUTDOWN = 8;    // a connection closed
constexpr int TRACE_TERMINATE = 9;   // the listening socket closed
constexpr int TRACE_CONNECTED = 11;  // "CONNECT" message line with the peer
constexpr int TRACE_SELECT = 12;
constexpr int TRACE_SECS1_RECV = 13;  // SECS-I characters and blocks, receiving side
constexpr int TRACE_SECS1_SEND = 14;  // SECS-I characters and blocks, sending side
constexpr int TRACE_SEPARATE = 16;
constexpr int TRACE_REJECT = 17;
constexpr int TRACE_DESELECT = 18;
constexpr int TRACE_NOTCONNECT = 19;  // "NOTCONNECT" message line with the peer
constexpr int TRACE_ILL_BLOCK = 20;   // SECS-I block number error
constexpr int TRACE_T1TIMEOUT = 21;
constexpr int TRACE_T2TIMEOUT = 22;
constexpr int TRACE_T3TIMEOUT = 23;
constexpr int TRACE_T4TIMEOUT = 24;
constexpr int TRACE_T5TIMEOUT = 25;
constexpr int TRACE_T6TIMEOUT = 26;
constexpr int TRACE_T7TIMEOUT = 27;
constexpr int TRACE_T8TIMEOUT = 28;
constexpr int TRACE_RETRY_OVER = 29;
constexpr int TRACE_NOMSSG_TO = 30;
constexpr int TRACE_ILL_DEVICE = 31;
constexpr int TRACE_MSSGTOOBIG = 32;
constexpr int TRACE_UNEXP_MSSG = 33;
constexpr int TRACE_CHECK_SUM = 34;
constexpr int TRACE_PROTOCOL = 35;
constexpr int TRACE_SEND_S9F1 = 36;  // 36-39 count as SEND
constexpr int TRACE_SEND_S9F7 = 37;
constexpr int TRACE_SEND_S9F11 = 38;
constexpr int TRACE_SEND_S9F9 = 39;
constexpr int TRACE_CONN_ERR = 40;  // connect failed for good
constexpr int TRACE_LISTING = 50;   // + message kind: name line and listing lines
constexpr int TRACE_DUMP = 52;      // + message kind: hex dump lines
constexpr int TRACE_INFO = 62;      // start and stop lines, definitions loaded
constexpr int TRACE_FORCEEND = 63;  // serious errors
constexpr int TRACE_TO_P = 0x1000;  // TraceMessage kind bit: write to the p stream instead of t

// Name of a kind ("" for the unnamed ones and out-of-range numbers).
const char* TraceKindName(int kind);
// Kind a failure code stands for: -19 ILL_DEVICE, -7 MSSGTOOBIG, -14 UNEXP_MSSG, -980..-989 20..29;
// 0 when the code names no kind.
int TraceKindOfCode(int code);
// Error kinds, whose lines also go to the e stream: 20-35 and 40.
bool TraceIsErrorKind(int kind);
// Error kinds whose status and message lines begin with "[ERROR] ": 20-29 and 31-35 (the error
// kinds but NOMSSG_TO and CONN_ERR).
bool TraceIsErrorLineKind(int kind);
// Kinds 1, 2, 10-39 (36-39 counted as SEND): lines that describe a message.
bool TraceIsMessageKind(int kind);

// ---- settings --------------------------------------------------------------------------------------

// The configuration keys the trace uses (see the configuration reader for their defaults).
struct TraceSettings {
    int secsmode = 0x00000001;
    int devmode = 0x00001800;
    int devid0 = 0;          // first entry of the device-ID list (0 when empty): file names
    int trctout = 2;         // bits 0-1 open t and e; bits 4-6 file naming and removal patterns
    int trctattr = 0x810F;   // line layout of t and e (LOG_L_*; LOG_L_CRLF: CR LF)
    int trctlevel = 5;       // level filter of t, e and both outlets
    int trctsize = 5000000;  // size limit of t and e files
    int trcttype = 1;        // what a message trace contains
    int trctxdump = 0;       // at most this many body bytes in a hex dump (0: all)
    int trctsml = 0;         // 1: message listings as SML text instead of the TRCTTYPE style
    int trcpout = 0;
    int trcpattr = 0x812F;
    int trcplevel = 5;
    int trcpsize = 5000000;
    std::string trcthost;  // trace listener host ("" : none)
    int trctport = 0;      // trace listener port (0: none)
    int t5 = 10;           // seconds: listener connect time-out min(T5*1000, 1000) ms
    int inter3 = 60;       // seconds: listener retry pause
    int trcdelday = 0;     // old-file removal: age in days (magnitude); negative removes at once
    int trcdeltime = 0;    // old-file removal: time of day hhmmss (sign ignored)
    int trckeep = 0;       // rotated files kept per stream (0: all)
    std::string trcdir;    // directory of the trace files
    std::string quedir;    // directory of the queue files
    std::string sdevice;   // SECS-I device text (status lines of a serial line)
};

// ---- outlets ---------------------------------------------------------------------------------------

// One trace line as the outlets receive it. text is valid during the callback only.
struct TraceRecord {
    int kind = 0;   // kind number (0-63, listing kinds included)
    int date = 0;   // YYYYMMDD
    int time = 0;   // HHMMSS
    int msec = 0;   // milliseconds
    int level = 0;  // the line's trace level
    const char* text = "";
};

// Trace callback: called on the tracing thread for every trace-writer line that passes TRCTLEVEL.
using TraceCallback = void (*)(void* argument, const TraceRecord& record);

// Message name hook: writes the name of the message (from the message definitions) into name and returns
// its length, or 0 when none is known. kind: the message kind traced (1 received, 2 sent, ...). Called
// under the trace lock, so lookups of one TraceSet never run at once.
using TraceNameLookup = int (*)(void* argument, int kind, const MessageHeader& header,
                                const std::uint8_t* body, int length, char* name, std::size_t size);
// A TraceNameLookup over the controller's own definition table: argument is its MDCtlTable. Sent kinds
// (SEND, the S9Fx copies) are identified as sent by this side, the others as received from the peer.
int TraceNameFromTable(void* argument, int kind, const MessageHeader& header, const std::uint8_t* body,
                       int length, char* name, std::size_t size);

// ---- per-call line state ---------------------------------------------------------------------------

// What the caller knows of its line when it traces: shown in status, error and message lines.
struct TraceLine {
    std::string_view peer;        // HSMS: peer host (ahost); SECS-I over TCP: SDEVICE; serial: SDEVICE
    int port = 0;                 // peer port
    int descriptor = 0;           // socket number or serial handle
    int sysError = 0;             // system error of the failure (error lines)
    int progress[3] = {0, 0, 0};  // progress markers xeps0, xeps1, xeps2 (error lines)
};

// ---- the trace service -----------------------------------------------------------------------------

struct TraceListener;  // listener connection, queue and thread (private)

struct TraceSet {
    TraceSet();
    ~TraceSet();
    TraceSet(const TraceSet&) = delete;
    TraceSet& operator=(const TraceSet&) = delete;

    // Settings in force. The words read by tracing threads are atomic; the texts are used by the control
    // thread only (the listener keeps its own copy).
    std::atomic<int> secsmode{1}, devmode{0x1800};
    std::atomic<int> trctsml{0};  // TraceSettings::trctsml
    std::atomic<int> trcttype{1}, trctlevel{5}, trctxdump{0}, trctattr{0x810F}, trcpattr{0x812F},
        trcplevel{5};
    TraceSettings settings;  // full copy (control thread)

    LogStream t, e, p;  // the streams; open when the matching flag is set
    bool tOpen = false, eOpen = false, pOpen = false;
    std::vector<std::string> header;  // header-text table: banner, then the configuration dump
    std::string banner;               // library banner (start and stop lines)

    std::recursive_mutex traceLock;  // one message trace at a time

    TraceCallback callback = nullptr;
    void* callbackArgument = nullptr;
    TraceNameLookup nameLookup = nullptr;  // message names; takes precedence over `definitions`
    void* nameArgument = nullptr;
    CommControlBlock* definitions = nullptr;        // block whose message definitions name messages and items
    int (*normalize)(int code) = nullptr;           // public code of an internal one (error lines)
    const std::atomic<int>* userControl = nullptr;  // UCW_QUIET: no line at all
    const std::atomic<int>* callbackGate = nullptr;  // 0 there: the callback is off for now

    // The listener in force. Writers take a reference under the guard, so that TraceApply can replace it
    // (and TraceClose end it) while other threads trace.
    mutable std::mutex listenerGuard;
    std::shared_ptr<TraceListener> listener;
    int removalDay = 0;  // YYYYMMDD of the last old-file removal (0: none yet)
    bool open = false;
};

// Whether the trace callback is there and switched on (callbackGate): only then is a line formatted for it.
bool TraceCallbackOn(const TraceSet& ts);

// Hooks (callback, nameLookup, definitions, normalize, userControl, callbackGate) are set by the owner before
// other threads trace and stay unchanged until TraceClose.
//
// Opens the trace: the t and e streams when TRCTOUT has LOG_CONSOLE or LOG_FILE, the p stream when
// TRCPOUT has one of them, each with the module text "VER:%s(%dbit) ZQSCont DATE:%s" as title and
// the header-text table (banner, then the given configuration dump lines) written at the top of every
// new file; starts the trace listener when TRCTHOST and TRCTPORT are set. The hooks may be set before or
// after the open, as long as no other thread traces yet. A TraceSet that is open is refused with E_BUSY.
// Returns 0 or the stream open failure.
int TraceOpen(TraceSet& ts, const TraceSettings& settings, std::string_view banner,
              const std::vector<std::string>& configDump);
// Takes over re-read settings: stream modes, levels, sizes and layouts, TRCTTYPE and dump size, the
// listener target (a changed target restarts the listener), removal settings. Control thread.
void TraceApply(TraceSet& ts, const TraceSettings& settings);
// Replaces the configuration dump in the header-text table (after a re-read) and writes the lines into
// the t stream at level 1 with the tag "IN".
void TraceSetConfigDump(TraceSet& ts, const std::vector<std::string>& configDump);
// The trace settings of a configuration record.
TraceSettings TraceSettingsOf(const LibConfig& cfg);
// TraceOpen with the settings of the configuration and its dump lines in the header-text table.
int TraceOpenConfig(TraceSet& ts, const LibConfig& cfg, std::string_view banner);
// After a re-read: TraceApply with the new settings, then TraceSetConfigDump with the new dump.
void TraceApplyConfig(TraceSet& ts, const LibConfig& cfg);
// Closes the listener (joined) and the streams. Safe on a TraceSet that is not open.
void TraceClose(TraceSet& ts);

// Whether the trace listener is connected; lines dropped on its way so far.
bool TraceListenerConnected(const TraceSet& ts);
long long TraceListenerDropped(const TraceSet& ts);
// Waits until every line queued for the listener so far has been handled (sent or dropped), at most
// timeoutMs. Returns true when the queue drained. (Tests and orderly shutdown.)
bool TraceListenerFlush(TraceSet& ts, int timeoutMs);

// ---- writers ---------------------------------------------------------------------------------------

// Trace writer: writes text to the t stream (level, category) and, when level <= TRCTLEVEL, passes the
// line to the callback and the listener with its kind.
void TraceWrite(TraceSet& ts, const char* source, int sourceLine, int level, int kind, const char* category,
                std::string_view text);

// Stream selection of TraceLog.
constexpr int TRACE_STREAM_T = 0x1;
constexpr int TRACE_STREAM_E = 0x2;
constexpr int TRACE_STREAM_P = 0x4;
// Writes one formatted line to the selected streams (no outlets): the controller's own diagnostics
// (p), errors (p and e).
void TraceLog(TraceSet& ts, int streams, const char* source, int sourceLine, int level, const char* category,
              const char* format, ...) __attribute__((format(printf, 7, 8)));

// Line formatter: the message line of a message kind with a header, else the status line ("  OK.") or,
// for a negative code, the error line. name: message name appended after ":" (may be null). Returns the
// text length.
int TraceFormatLine(const TraceSet& ts, char* out, std::size_t size, int kind, const MessageHeader* header,
                    const TraceLine& line, int lengthOrCode, const char* name = nullptr);

// Message trace. kind: a kind number, with TRACE_TO_P to write to the p stream instead (then only the
// listing of TRCTTYPE bit 0 follows the line, and no outlet sees it). lengthOrCode: the body length, or a
// negative failure code (the line then takes the kind of the code and also goes to the e stream).
// Message kinds (1, 2, 10-39) write the message line, and as TRCTTYPE asks the name line, the listing and
// the hex dumps, all under the trace lock; other kinds write the status or error line (three empty lines
// follow SHUTDOWN and TERMINATE). An HSMS Linktest is traced 5 levels deeper.
void TraceMessage(TraceSet& ts, int kind, const MessageHeader* header, const std::uint8_t* body,
                  int lengthOrCode, int level, const TraceLine& line, const char* source, int sourceLine);
// Hex dump writer: dump lines of data titled `title` to the t stream and the outlets.
void TraceDump(TraceSet& ts, const char* source, int sourceLine, int level, int kind, const char* category,
               const char* title, const void* data, std::size_t length);

// SECS-I character line: one control character, the length character or a whole block.
constexpr int TRACE_CH_RECEIVE = 0;  // direction words "Receive", "Send", "Control"
constexpr int TRACE_CH_SEND = 1;
constexpr int TRACE_CH_CONTROL = 2;
// "%-8s:%02x" + ":SOH" ... for the known control characters.
int TraceFormatChar(char* out, std::size_t size, int direction, std::uint8_t ch);
// "%-8s:%02x:LEN=%4d"
int TraceFormatLength(char* out, std::size_t size, int direction, std::uint8_t lengthByte);
// Whole block: block holds the bytes after the length byte (10 header bytes, data, 2 checksum bytes).
int TraceFormatBlock(char* out, std::size_t size, int direction, std::uint8_t lengthByte,
                     const std::uint8_t* block, std::size_t blockSize);
// Writes such a line: side 13 (receiving, "RT") or 14 (sending, "ST"), level 6.
void TraceChars(TraceSet& ts, const char* source, int sourceLine, int side, std::string_view text);

// Status change report (p stream, "CT", level 2) after a state change; updates prevXstat and devss.
// Returns the line written ("" when nothing changed).
std::string TraceStatusChange(TraceSet& ts, int xstat, int& prevXstat, const std::uint8_t* devst,
                              std::uint8_t* devss, const int* deviceIds, int ndev, bool perDevice);

// Comment line of the API (request 121): kind 0, level 1, category "UU", the API's source and line.
void TraceComment(TraceSet& ts, const char* source, int sourceLine, std::string_view text);
// Start or stop line: the banner with " Start" (after two empty lines) or " Stop" (followed by two empty
// lines) on t and p, through the trace writer with kind 62 and level 1.
void TraceBanner(TraceSet& ts, const char* source, int sourceLine, bool stop);

// ---- old-file removal ------------------------------------------------------------------------------

// Sets the removal day at open: today when hhmmss has passed |TRCDELTIME|, else the day before; no day
// with a negative TRCDELDAY (the first housekeeping removes at once).
void TraceSetRemovalDay(TraceSet& ts, int today, int hhmmss);
// Housekeeping: once a day after |TRCDELTIME|, removes trace files in TRCDIR (pattern of the TRCTOUT
// file naming) and queue overflow files in QUEDIR last modified before today - |TRCDELDAY| days.
// today is YYYYMMDD, hhmmss the time of day (injectable). Returns the number of files removed, or -1
// when the removal did not run.
int TraceRemoveOldFiles(TraceSet& ts, int today, int hhmmss);
// Name matching of the removal: '?' one character, '*' up to the next literal text, no backtracking;
// a double-byte character (UTF-8 sequence, else Shift-JIS pair) counts as one character.
bool TracePatternMatch(std::string_view pattern, std::string_view name);
// YYYYMMDD plus days (negative to go back).
int TraceDateAdd(int yyyymmdd, int days);
