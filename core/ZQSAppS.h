// ZQSAppS: the simulator core. One simulation run as HOST or EQUIPMENT on top of the communication
// API (ZQSComm.h): start and stop, connection control, settings, the information record that the
// windowed front end reads, sending and answering messages, display lines and statistics.
//
// Data model: one simulation per process. Its state lives in two process-wide areas, ZQSSCAcb
// (communication: the API's control block, the message definitions, the settings) and ZQSSSAcb
// (scenario: the scenario engine's text, variables, reserve table and received-message slot). Both
// are rebuilt at every start; their addresses never change (SimAreas).
//
// Threads and who joins whom:
//   front-end thread   ZQSProc, SimStop (returns at once), requests, settings, sends, item table.
//   stop thread        started by SimStop; runs the whole stop sequence; joined by the next ZQSProc
//                      (which refuses to start while it runs) or at process exit.
//   automatic connect  started by ZQSProc (active HSMS); ended by its end mark and fbrk, joined by
//                      the stop thread.
//   continuous send    started by SimContinuousStart; SimContinuousStop only asks it to end; joined by
//                      the next SimContinuousStart or by the stop thread.
//   display thread     process-wide; the only thread that calls the display and extended trace
//                      callbacks; joined at process exit.
//   The API's receive-callback and send-result threads run the receive handler and the send-result
//   handler; CommClose (stop thread) joins them. Without a front end's reply decision the receive
//   handler runs inline on the library's reading thread (COMM_OPEN_RECVINLINE) while no scenario
//   program runs (a hand-over may wait; the running word holds inline receive back).
//
// Display rule (why no front end can deadlock with the core): producers never call the front end.
// Every display line (and every extended trace line) is put, under the display lock, on the display
// queue, and the display thread hands the lines to the callbacks in order. The display lock is held
// only while lines are formatted and queued, never while waiting for another thread or calling a
// front end. So a display callback may block as long as it likes (a windowed front end sends a
// blocking window message to its user-interface thread), and that thread may at the same time call
// any core operation: nothing the core does waits for the display callback. The only operation that
// waits for the display thread is SimDisplayFlush, which a front end calls from its own thread and
// never from inside a callback (there it returns at once). The receive callback (reply decision) is
// called on the API's receive-callback thread: the front end may block in it, but must not call
// SimStop's waiting counterparts (none exist: SimStop never waits) or CommClose from it.
//
// Errors: operations return 0 or a positive count, index or length, or a negative result code of
// ZQWResult.h. ZQSProc also reports the failed step in its step code (SIM_STEP_*).
//
// Validated input: reply lengths returned by the front end's receive callback, item values and counts,
// file items and @TIME templates, and every length handed in by the library are checked against the
// buffers before use.
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "ZQSComm.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSTCP.h"
#include "ZQWThread.h"
#include "ZQWTime.h"

// ---------------------------------------------------------------------------------------------
// Options, states, step codes
// ---------------------------------------------------------------------------------------------

// Start option word (also SimSetOptions).
constexpr int SIM_OPT_HOST = 0x000001;         // simulator is HOST (clear: EQUIPMENT)
constexpr int SIM_OPT_AUTOCONNECT = 0x000002;  // automatic connect and select (active HSMS)
constexpr int SIM_OPT_AUTOREPLY = 0x000004;    // automatic reply
constexpr int SIM_OPT_HEX = 0x000100;          // hex listing of sent and received messages
constexpr int SIM_OPT_LIST = 0x000200;         // structure listing of sent and received messages
constexpr int SIM_OPT_LISTDETAIL = 0x000400;   // structure listing with the hexadecimal column
constexpr int SIM_OPT_VERBOSE = 0x000800;      // script trace lines are shown
constexpr int SIM_OPT_TEST = 0x004000;         // communication test mode
constexpr int SIM_OPT_DIRCHECK = 0x008000;     // check the message direction
constexpr int SIM_OPT_CONSOLE = 0x010000;      // console mode: replies are only automatic
constexpr int SIM_OPT_LB_MASK = 0x300000;      // length-byte size for encoding (when nonzero)
constexpr int SIM_OPT_LB_SHIFT = 20;

// Simulation state.
constexpr int SIM_RUNNING = 0;
constexpr int SIM_STOPPING = 1;
constexpr int SIM_STOPPED = 2;

// SimStop options.
constexpr int SIM_STOP_QUIET = 0x10000;  // no "Stopped" line

// ZQSProc step codes.
constexpr int SIM_STEP_OK = 0;
constexpr int SIM_STEP_OPEN = 1;      // library open
constexpr int SIM_STEP_MESSAGES = 2;  // message definitions
constexpr int SIM_STEP_SIDE = 3;      // host/equipment mismatch
constexpr int SIM_STEP_INFO = 4;      // information record allocation
constexpr int SIM_STEP_SCRIPT = 5;    // scenario file
constexpr int SIM_STEP_MSGTABLE = 6;  // message table
constexpr int SIM_STEP_ITEMS = 7;     // item table
constexpr int SIM_STEP_PROGRAMS = 8;  // program list
constexpr int SIM_STEP_SECTIONS = 9;  // section list
constexpr int SIM_STEP_BUSY = 11;     // the previous stop has not finished
constexpr int SIM_STEP_MEMORY = 12;   // memory (also library open -28, definition load below -940)
constexpr int SIM_STEP_NOINI = 14;    // operating-condition file not readable

// The console's text of a step code ("ERROR : ..."), with the result (and the step for 9 and 11).
std::string SimStepText(int step, int result);
// The line that follows the step text of the last failed start: which file (with the path tried),
// section or key is at fault and what to do; "" when there is nothing to add.
std::string SimStartDetail();

// Fixed sizes.
constexpr int SIM_NAMESZ = 32;      // names: 31 characters and the NUL
constexpr int SIM_PATHSZ = 260;     // paths: 259 characters and the NUL
constexpr int SIM_LINE_MAX = 4096;  // a formatted display line
constexpr int SIM_TEXT_MAX = 4139;  // a line taken unchanged (SIM_OUT_LITERAL)
constexpr int SIM_SECTIONS = 64;    // section list capacity
constexpr int SIM_PROGRAMS = 64;    // program list capacity
constexpr int SIM_RESERVE = 64;     // reserve table entries
constexpr int SIM_SCRIPT_TEXT = 1048576;
constexpr int SIM_SCRIPT_LINES = 10000;
constexpr int SIM_STACK = 64;  // IF, WHILE and CALL stacks
constexpr int SIM_VARS = 100;  // $00-$99, %00-%99, &00-&99
constexpr int SIM_STRVAR = 256;

using SimName = std::array<char, SIM_NAMESZ>;

// ---------------------------------------------------------------------------------------------
// Callbacks of the front end
// ---------------------------------------------------------------------------------------------

struct ZQSSCBReply;

// Display callback and extended trace callback: a highlight flag (SIM_OUT_HIGHLIGHT passed through
// from SimOutput, else 0) and one complete line ending in CR LF. Called on the display thread only.
using SimDisplayFn = void (*)(int highlight, const char* line);
// Send-result callback: kind (0 data, 1 connect, 2 select, 7 reject, 8 deselect, 9 separate) and the
// library's send result. Called on the API's send-result thread, only for failed sends.
using SimSendResultFn = void (*)(int kind, int result);
// Receive callback: the reply decision for a received primary (see ZQSSCBReply). Called on the API's
// receive-callback thread.
using SimReceiveFn = int (*)(ZQSSCBReply* reply);
// Console item editing between selection and build of a message (SimSendMessage with a negative
// length): edit the working message of `md` with MDMssgSetItem until the operator ends.
using SimItemEditFn = void (*)(MDTable* md, std::uint8_t* buf, int buflen, const char* name);

// ---------------------------------------------------------------------------------------------
// Records shared with the front ends
// ---------------------------------------------------------------------------------------------

// One item row of a message (information record's item table).
struct ZQSSItem {
    char name[SIM_NAMESZ] = {};
    std::int32_t level = 0;  // nesting level
    std::int32_t form = 0;   // format word (SECS-II format code in bits 0-7, 0o22 charset in 16-31)
    std::int32_t attr = 0;   // bit 0: the value names a file whose contents are the value; 0x80 alternatives
    std::int32_t fixed = 0;  // nonzero: not filled from values, skipped when the rows are encoded
    std::int32_t esize = 0;  // element size in bytes (0 for a List)
    std::int32_t count = 0;  // element count
    std::int32_t minc = 0;   // smallest count
    std::int32_t maxc = 0;   // largest count
    std::int32_t vset = 0;   // a value is set
    std::vector<std::uint8_t> value;  // esize x count bytes; text (and file names) zero-terminated
};

// Information record filled for the windowed front end.
struct ZQSSInfo {
    std::int32_t mode = 0;         // SIM_MODE_* bits
    std::int32_t stopOptions = 0;  // SIM_STOP_QUIET
    char type[64] = {};            // "HOST:HSMS-SS", "EQUIP:SECS-1", ...
    char conn[128] = {};           // "host:port", "Passive:port", "device:Master"
    std::int32_t sectCap = 0, sectCount = 0;
    std::int32_t progCap = 0, progCount = 0;
    std::int32_t mssgCap = 0, mssgCount = 0;
    std::int32_t itemCap = 0, itemCount = 0;
    std::int32_t bufSize = 0;  // XMSGSIZE
    std::vector<SimName> sections;
    std::vector<SimName> programs;
    std::vector<SimName> messages;
    std::vector<std::int32_t> mflags;  // 1 sent by the host, 2 by the equipment, 8 reply expected
    std::vector<std::int32_t> mcodes;  // stream/function, MSSG_SF_WBIT when a reply is expected
    std::vector<std::int32_t> mfirst;  // first item row of each message
    std::vector<std::int32_t> mrows;   // item rows of each message
    std::vector<ZQSSItem> items;
    std::vector<std::uint8_t> mbuf;  // where an encoded message is built (XMSGSIZE bytes)
    // References into ZQSSSAcb, for showing the scenario.
    const char* script = nullptr;
    const std::int32_t* lineTable = nullptr;
    const std::atomic<int>* lineCount = nullptr;
    const std::atomic<int>* progLine = nullptr;
    const std::atomic<int>* curLine = nullptr;
    const std::atomic<int>* nextLine = nullptr;
};

constexpr int SIM_MODE_HSMS = 0x01;
constexpr int SIM_MODE_GS = 0x02;   // HSMS-GS; SECS-I: SECSMODE bit 1 (over TCP)
constexpr int SIM_MODE_CSV = 0x08;  // with 0x04: TRCTTYPE bits 8-9
constexpr int SIM_MODE_EQUIP = 0x10;
constexpr int SIM_MODE_MASTER = 0x20;
constexpr int SIM_MODE_ACTIVE = 0x40;

// Reply-decision record handed to the receive callback.
struct ZQSSCBReply {
    std::int32_t rcode = 0;        // stream/function of the received primary
    std::int32_t scode = 0;        // for the front end's own use
    char rname[SIM_NAMESZ] = {};   // received message's name
    char sname[SIM_NAMESZ] = {};   // suggested reply name ("S%dF0" / "S9F%d" without a definition)
    char reply[SIM_NAMESZ] = {};   // reply to send without asking (automatic reply or scenario)
    MessageHeader header;          // received header with the suggested reply's stream and function
    TcpSendOptions xopt;           // test-mode send options; xmod bit 0 also means raw mode
    std::uint8_t* body = nullptr;  // where the front end writes the reply body
    std::int32_t bodySize = 0;     // its capacity (XMSGSIZE); longer replies are refused
};

// Reply decisions (receive callback results besides a body length n >= 0).
constexpr int SIM_REPLY_ABORT = -900;   // SxF0
                                        // -901 .. -919: S9Fk with k = -value - 900
constexpr int SIM_REPLY_REJECT = -999;  // Reject with the header's device id and system bytes
constexpr int SIM_REPLY_NONE = -1000;   // send nothing

// ---------------------------------------------------------------------------------------------
// Process-wide areas
// ---------------------------------------------------------------------------------------------

// Last received primary (and the scenario's current message).
struct SimMessageRef {
    std::int32_t devid = 0;
    std::int32_t sf = 0;  // stream/function without W-bit
    std::uint32_t sysbytes = 0;
    MessageHeader header;
};

// Simulator communication area.
struct ZQSSCAcb {
    CommControlBlock cb;  // the library's control block; its table cb.md holds the simulator's
                          // message definitions (loaded with a lock of their own)

    char ini[SIM_PATHSZ] = {};      // operating-condition path
    char section[SIM_NAMESZ] = {};  // section name
    char mdPath[SIM_PATHSZ] = {};   // message definition path as loaded last (joined to xdir)
    char mdStart[SIM_PATHSZ] = {};  // the one loaded at the start
    int host = 0, equip = 0;
    std::atomic<int> options{0};      // SIM_OPT_* in force
    std::atomic<int> lengthBytes{0};  // 0-3 (0: the encoder's choice)
    std::atomic<int> deviceId{-1};    // primary device id (-1: the library's default)
    int msgSize = 0;                  // XMSGSIZE
    int senderIsHost = 0, active = 0;
    int recvWait = 0;  // !TW in seconds as given at the start
    std::atomic<int> state{SIM_STOPPED};
    std::atomic<int> opened{0};  // the library is open for the simulation

    SimDisplayFn display = nullptr;
    SimSendResultFn sendResult = nullptr;
    SimReceiveFn receive = nullptr;

    // Extended trace: survives a restart.
    std::atomic<int> exTrace{0};
    std::atomic<int> exMode{0};
    std::atomic<SimDisplayFn> exCallback{nullptr};

    std::recursive_mutex displayLock;  // keeps the lines of one event together

    // Automatic connect thread.
    std::atomic<int> connectState{0};  // 0 not running, 1 running, 2 asked to end
    std::mutex connectLock;            // around every automatic connect request; the stop's fence
    std::mutex connectWaitMutex;       // selectDue, connectMade; the thread's wake-ups
    std::condition_variable connectWake;
    std::vector<std::uint8_t> selectDue;  // XDEV per device: its session came to "connected, not
                                          // selected" from 0, 3 or 4 and the thread has not acted yet
    bool connectMade = false;             // a connection was made since the thread last found none
    std::vector<std::int64_t> devTimer;   // XDEV per-device select timers (ms ticks, 0 none)
    ThreadHandle connectThread;

    // Last received primary (lastMutex).
    std::mutex lastMutex;
    SimMessageRef last;

    // Continuous send loop.
    std::atomic<int> replyOutstanding{0};  // stream/function of the reply awaited
    std::atomic<int> contRun{0};           // 1 while asked to run
    std::atomic<int> contActive{0};        // the thread has not ended
    std::mutex contMutex;                  // contThread handle
    std::condition_variable contWake;
    std::mutex contWaitMutex;
    ThreadHandle contThread;

    // Receive handler's buffers (receive-callback thread only).
    std::vector<std::uint8_t> rbuf;  // received body, then the reply body
    std::vector<std::uint8_t> work;  // CommSendError's work buffer

    // Link outcomes of the library (linkMutex): the failure line shown last, "" when none is pending
    // (the link came up since); whether the library ended on its own while the simulation ran.
    std::mutex linkMutex;
    std::string linkShown;
    std::atomic<int> libraryEnded{0};  // 0, or 1 + the library's result when it stopped by itself

    std::atomic<int> lastSendLen{0};  // length of the last message given to CommSend
    std::atomic<int> scriptLines{0};  // script trace throttle counter
    std::atomic<std::int64_t> scriptLast{0};

    ZQSSCAcb() = default;
    ZQSSCAcb(const ZQSSCAcb&) = delete;
    ZQSSCAcb& operator=(const ZQSSCAcb&) = delete;
};

// Simulator scenario area: the fields of the scenario engine. The core uses the paths, the receive
// wait, the running flag and the run request, the reserve table, the received-message slot with its
// hand-over words and the current message; everything else belongs to the engine.
struct ZQSSSAcb {
    char path[SIM_PATHSZ] = {};    // scenario path
    char dir[SIM_PATHSZ] = {};     // its directory
    std::atomic<int> pauseMs{0};   // !TS
    std::atomic<int> recvWait{0};  // !TW in seconds (0 counts as 10)
    LockObject scriptLock;
    FILE* atFile = nullptr;          // open @FILE
    std::atomic<int> running{0};     // a program runs
    std::atomic<int> runRequest{0};  // 0 none, 1 pause, 2 abort
    std::atomic<int> stepState{0};   // 0 run, 1 paused, 2 one statement then pause
    std::atomic<int> traceOn{1};     // statement trace (TRACE)
    std::atomic<int> displayOn{1};   // script display (TRACE)
    ZQSSInfo* info = nullptr;
    char progName[SIM_NAMESZ] = {};
    std::vector<char> text;               // script text (SIM_SCRIPT_TEXT bytes once loaded)
    std::vector<std::int32_t> lineTable;  // offsets of the stored lines
    std::atomic<int> lineCount{0};
    std::atomic<int> progLine{0};
    std::atomic<int> curLine{0};
    std::atomic<int> nextLine{0};
    char svar[SIM_VARS][SIM_STRVAR] = {};
    std::int64_t ivar[SIM_VARS] = {};
    double rvar[SIM_VARS] = {};
    char sop[2][SIM_STRVAR] = {};
    std::int64_t iop[2] = {};
    double rop[2] = {};
    int ifDepth = 0;
    int ifStack[SIM_STACK] = {};
    int whileDepth = 0, callDepth = 0;
    int whileStack[SIM_STACK] = {};
    int callReturn[SIM_STACK] = {};
    int callFunc[SIM_STACK] = {};
    std::atomic<int> er{0}, erCopy{0};
    std::atomic<int> reserveCount{0};
    std::atomic<std::int32_t> reserve[SIM_RESERVE][2] = {};  // code, spare (always 0)
    char mn[SIM_NAMESZ] = {};                                // !MN
    std::atomic<int> dx{-1};                                 // !DX

    // Received-message slot. The receive handler writes the slot and the held code; the scenario
    // writes the taken code and releases (held code 0). The slot's fields are written and read under
    // slotMutex (held only while copying), so a message that replaces a held one after the hand-over
    // wait ran out is never read half written.
    //
    // Publishing order: the handler fills the slot under slotMutex, bumps slotSeq and stores the held
    // code last (release); a scenario that loads a nonzero held code (acquire) and then takes
    // slotMutex sees the whole message. takenSeq is the slotSeq of the message the last WAIT took, so
    // that the handler can tell "this very message was taken" from "an earlier one was".
    std::mutex slotMutex;
    std::int32_t rdevid = 0;
    std::int32_t rsf = 0;
    std::atomic<int> held{0};
    std::atomic<int> taken{0};
    std::atomic<unsigned> slotSeq{0};
    std::atomic<unsigned> takenSeq{0};
    std::uint32_t rsysbytes = 0;
    MessageHeader rheader;
    std::vector<std::uint8_t> rbody;  // XMSGSIZE bytes, allocated at load
    std::int32_t rlen = 0;

    // Current message (taken by the last successful WAIT).
    SimMessageRef current;

    // Hand-over condition: the scenario's waits (WAIT, SLEEP, EXEC, pauses) and the receive handler's
    // wait for a release wait on it with their time-outs; a change of the held code, a release and an
    // abort request notify it (after passing through handMutex, so that no wake-up is lost).
    std::mutex handMutex;
    std::condition_variable handWake;

    ZQSSSAcb() = default;
    ZQSSSAcb(const ZQSSSAcb&) = delete;
    ZQSSSAcb& operator=(const ZQSSSAcb&) = delete;
};

// ---------------------------------------------------------------------------------------------
// Session (ZQSAppSSession.cpp)
// ---------------------------------------------------------------------------------------------

// Starts the simulation. recvWait: the scenario's receive wait in seconds. info, sendResult, receive
// may be null. Returns 0 or a negative code; *step names the failed step.
int ZQSProc(int options, int* step, const char* ini, const char* mdPath, const char* scrPath,
            const char* section, int recvWait, ZQSSInfo* info, SimDisplayFn display,
            SimSendResultFn sendResult, SimReceiveFn receive);
// Starts the stop sequence on the stop thread and returns at once. 0; -1 nothing to stop.
int SimStop(int options, ZQSSInfo* info);
int SimStatus();  // SIM_RUNNING, SIM_STOPPING, SIM_STOPPED
// Whether the communication library stopped by itself while the simulation ran (a listen that never
// succeeded, a line that could not be opened): 0 no, else nonzero. The line saying so has been shown.
int SimLibraryEnded();
// Called (on a library thread) when the library stops by itself, after its line is queued; null: none.
// For a front end that waits for its operator and must learn it at once. Survives a restart.
void SimSetLibraryEndHook(void (*fn)());
// The words for the reason of a failed listen, connect or line open (the library's code; port < 0:
// no port is involved).
std::string SimLinkReason(int code, int port);
// Waits until the simulation state is `state` or timeoutMs passed (a front-end helper; never from a
// callback). When the state reached is SIM_STOPPED, the stop's last line is queued on return.
// Returns the state reached.
int SimWaitState(int state, int timeoutMs);

// The console's program name ("zqss" suppresses the start and stop lines).
void SimSetProgramName(const char* name);
const char* SimVersion();      // the simulator's version text
const char* SimVersionDate();  // its date
// Console item editing hook (SimSendMessage with a negative length); null: none.
void SimSetItemEditor(SimItemEditFn fn);

// Connection control (CommSend with the given mode; the library's result).
int SimConnect();
int SimSelect();
int SimDeselect();
int SimSeparate();
int SimReject(int reason, int sessionId = -1, std::int64_t sysbytes = -1);
int SimTestSelect();    // raw Select.req
int SimTestDeselect();  // raw Deselect.req
int SimSelectResponse(int status, int sessionId = -1, std::int64_t sysbytes = -1);
int SimDeselectResponse(int status, int sessionId = -1, std::int64_t sysbytes = -1);
int SimLinktest();
int SimLinktestResponse(int sessionId = -1, std::int64_t sysbytes = -1);

// Settings.
void SimSetOptions(int options);  // direction check, test, list, hex, verbose, auto reply, list detail
int SimGetOptions();
void SimSetDeviceId(int devid);
int SimGetDeviceId();
void SimSetLengthBytes(int n);
int SimGetLengthBytes();
int SimSetResponseMode(int mode);  // bits 8-10 of the user control word; returns the old 3-bit value
int SimGetResponseMode();
// Extended trace: switch, mode, callback (applied unless SIM_XT_KEEP in on; a null callback keeps
// the old one). Returns the suggested mode from TRCTOUT/TRCTLEVEL.
int SimSetExTrace(int on, int mode, SimDisplayFn callback);
constexpr int SIM_XT_KEEP = 0x8000;  // SimSetExTrace: only the suggested mode is wanted
// Extended trace mode bits: the trace kinds shown (SimExTraceChar).
constexpr int SIM_XT_MESSAGE = 0x0001;  // message lines (kinds 1, 2)
constexpr int SIM_XT_LISTING = 0x0002;  // their listing lines (51, 52)
constexpr int SIM_XT_DUMP = 0x0004;     // their dump lines (53, 54)
constexpr int SIM_XT_COMMENT = 0x0008;  // comment lines (0)
constexpr int SIM_XT_CONTROL = 0x0010;  // connection events (4-11, 19, 30, 40)
constexpr int SIM_XT_SESSION = 0x0020;  // session control messages (12, 15-18)
constexpr int SIM_XT_SECS1 = 0x0040;    // SECS-I characters and blocks (13, 14)
constexpr int SIM_XT_S9 = 0x0080;       // stream 9 messages the controller sent (36-39)
constexpr int SIM_XT_TIMEOUT = 0x0100;  // T1-T8 time-outs (21-28)
constexpr int SIM_XT_ERROR = 0x0200;    // other errors (20, 29, 31-35)
constexpr int SIM_XT_OTHER = 0x8000;    // any other kind
constexpr int SIM_XT_KINDS = 0x03FF;    // every named kind (all but SIM_XT_OTHER)
int SimGetExTrace(int* mode);

// Queries.
int SimLinkStatus();             // CommStatus (3 selected)
int SimDeviceStatus(int devid);  // CommDeviceStatus
void SimAreas(ZQSSCAcb** ca, ZQSSSAcb** sa);
// The last received primary (sf 0 when answered or none).
SimMessageRef SimLastPrimary();
// Configuration number of the open simulation (CommGetInfo codes), 0 when not open.
int SimConfig(int code);
// The device-id list of a section of an operating-condition file (the file is read, no simulation is
// opened): the count put into ids, or the negative code of the open.
int SimConfigDevices(const char* ini, const char* section, std::vector<int>& ids);
// The message definition file a section of an operating-condition file names (MDMSSG, "" none) and
// the file's own absolute directory, read without opening a simulation: 0 or the negative code of
// the read.
int SimConfigDefinitions(const char* ini, const char* section, std::string& file, std::string& dir);

// Reloads. path null or empty: the file loaded at the start. 0 or the codes of the reload.
int SimReloadMessages(const char* path, ZQSSInfo* info);
int SimReloadScenario(const char* path, ZQSSInfo* info);

// Scenario engine entry points that the core calls. The engine installs them; until then the core
// treats a scenario as absent (load accepts an existing file and loads nothing).
struct SimScenarioHooks {
    int (*load)() = nullptr;                                  // ScrLoad: 0; -1 no path; -2 file; -12 memory
    int (*reset)() = nullptr;                                 // ScrReset
    int (*programs)(int capacity, SimName* names) = nullptr;  // ScrPrograms: count
    int (*requestAbort)() = nullptr;                          // ScrRequestAbort
};
void SimSetScenarioHooks(const SimScenarioHooks& hooks);

// Reserve matching of the scenario's reserve table (three passes): the matching entry's index, or
// -1. Code 0 never matches.
int SimReserveMatch(const ZQSSSAcb& sa, int code);

// ---------------------------------------------------------------------------------------------
// Message exchange (ZQSAppSSend.cpp, ZQSAppSItems.cpp)
// ---------------------------------------------------------------------------------------------

// SimSendMessage flags.
constexpr int SIM_SEND_CURRENT = 0x00001;    // reply to the scenario's current message
constexpr int SIM_SEND_AUXLINE = 0x08000;    // show the send line without waiting for the front end
                                             // (always so: lines go through the display queue)
constexpr int SIM_SEND_MODE_MASK = 0x30000;  // bits 16-17:
constexpr int SIM_SEND_PREPARE = 0x20000;    //   prepare only
constexpr int SIM_SEND_ONLY = 0x30000;       //   send only, with the caller's header and options

// Sends the named message. sf: stream/function (W-bit from the definition). header in/out. topt:
// test-mode send options or null. len < 0: build from the definition into body (which must hold
// SimBufferSize() bytes; null uses an internal buffer). Returns 0 when the message was sent (its
// transaction word is in header; prepare only: the body length), a negative code when sending failed,
// a positive code (the build failure negated) when the message could not be built (prepare only: the
// negative code).
int SimSendMessage(int flags, int sf, MessageHeader* header, const TcpSendOptions* topt, std::uint8_t* body,
                   int len, const char* name);
// The same for the message of that index in the definitions (SimMessagesOfCode), so that of several
// definitions sharing one name the chosen one is sent. SimSendMessage takes, of the definitions with
// that name, the first this side may send, else the first.
int SimSendMessageAt(int flags, int sf, MessageHeader* header, const TcpSendOptions* topt, std::uint8_t* body,
                     int len, int index);
// Sends an encoded body as a scenario's SEND does: a primary (odd function) to device id devid (-1:
// the simulation's primary device id) with the library's system bytes, a reply to the scenario's
// current message. sfw carries the W-bit. Shows the SEND line. 0 when sent, else
// the library's negative result.
int SimSendBody(int devid, int sfw, std::uint8_t* body, int len);
int SimSendAbort(int flags, int sf, MessageHeader* header);
int SimSendError(int flags, int sf, MessageHeader* header);
int SimBufferSize();  // XMSGSIZE of the open simulation
// Names of the defined messages of stream/function sf (W-bit ignored) that this side may send (all
// of them with anySide), in definition order, at most `limit`, and (when asked) their indexes in the
// definitions. Returns their number.
int SimMessagesOfCode(int sf, bool anySide, int limit, std::vector<std::string>& names,
                      std::vector<int>* indexes = nullptr);

// Item table.
int SimBuildItems(ZQSSInfo* info, int message);
int SimBuildItems(ZQSSInfo* info, const char* message);
// Message index; *row the row index within the message. -2 unknown message, -3 unknown item.
int SimFindItem(const ZQSSInfo* info, const char* message, const char* item, int* row);
// Sets the value of a row (count and value bytes; text: valueLen < 0 takes the NUL-terminated
// length). A List row takes count as its new element count and the message's rows are rebuilt.
// 0; -12 no memory; -2/-3 bad message or row.
int SimSetItemValue(ZQSSInfo* info, int message, int row, int count, const void* value, int valueLen);
int SimResetItems(ZQSSInfo* info, int message);
// Rebuilds the message and item tables of info from the definitions. 0; -6 messages; -7 items.
int SimFillMessageTable(ZQSSInfo* info);

// Continuous send loop.
int SimContinuousStart();
int SimContinuousStop();
int SimContinuousActive();

// Handlers given to the library (exposed for tests).
void SimReceiveHandler(void* argument, const CommCallbackRecord* record);
void SimSendResultHandler(void* argument, const CommCallbackRecord* record);

// @TIME template: replaces YYYY, YY, MM, DD, hh, mm, ss in text (at most 31 characters) with the
// digits of the given local time parts.
std::string SimTimeText(const char* templ, const TimeParts& t);

// ---------------------------------------------------------------------------------------------
// Display lines (ZQSAppSOutput.cpp)
// ---------------------------------------------------------------------------------------------

constexpr int SIM_OUT_LITERAL = 0x0001;    // the text is taken unchanged
constexpr int SIM_OUT_EXTRACE = 0x0100;    // to the extended trace callback
constexpr int SIM_OUT_NOLOCK = 0x0200;     // queued without the display lock (the library's threads)
constexpr int SIM_OUT_HIGHLIGHT = 0x8000;  // passed to the display callback

constexpr int SIM_LINE_RECEIVE = 1;
constexpr int SIM_LINE_SEND = 2;
constexpr int SIM_LINE_CONTROL = 3;

// One line (printf form unless SIM_OUT_LITERAL). Returns the line's length.
int SimOutput(int flags, const char* format, ...) __attribute__((format(printf, 2, 3)));
// printf into a string, cut to SIM_LINE_MAX - 1 bytes.
std::string SimFormat(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Event line of a message or status, with the listings of a message. With SIM_DEV_SEPARATED in the
// device id, a status -999 reads "Separated" instead of "Not connected".
constexpr int SIM_DEV_SEPARATED = 0x10000;
void SimEventLine(int kind, int devid, int sf, std::uint32_t sysbytes, const MessageHeader* header,
                  const std::uint8_t* body, int lenOrStatus);
// Script trace line (flag bits 0-1 char, 4-5 display lock, 0x80 always shown).
void SimScriptLine(int flags, const char* text);
// Structure listing and hex listing. SimListMessage flags: the line kind (bits 0-1), the listing
// options MSSG_LIST_CONT, MSSG_STYLE_MASK, MSSG_LIST_NAMES and MSSG_LIST_HEX, and these:
constexpr int SIM_LIST_NOLINES = 0x0200;  // no listing lines
constexpr int SIM_LIST_NONAME = 0x0400;   // no name line (an event line names the message already)
constexpr int SIM_LIST_NOCLOSE = 0x8000;  // no closing ">" lines in the styles 2 and 4
void SimListMessage(int flags, const std::uint8_t* body, int len, const MessageHeader* header);
void SimHexMessage(const MessageHeader* header, const std::uint8_t* body, int len);
// The extended trace handler given to the library (argument: the ZQSSCAcb).
void SimExTraceHandler(void* argument, const TraceRecord& record);
// Waits until every queued display line has been handed to its callback. 0; E_TIMEDOUT. From
// inside a callback it returns at once.
int SimDisplayFlush(int timeoutMs);
// The display lines this thread produces while a group is open are put on the display queue together
// when it closes (or at Flush): one wake-up of the display thread for all the lines of one received
// message and its reply. A group opened inside another adds to the outer one.
struct QueuedLine;
class SimDisplayGroup {
  public:
    SimDisplayGroup();
    ~SimDisplayGroup();
    SimDisplayGroup(const SimDisplayGroup&) = delete;
    SimDisplayGroup& operator=(const SimDisplayGroup&) = delete;
    void Flush();  // puts what the group holds now (before this thread waits for anyone)

  private:
    std::vector<QueuedLine> lines_;
    bool owner_ = false;
};
// Called by the display thread after each batch of lines it handed out (null: none). A front end that
// gathers the lines of its callbacks writes them there, so that a batch costs one write.
void SimSetDisplayIdleHook(void (*fn)());
// The display lock of the simulation (multi-line output of the scenario engine).
void SimDisplayLock();
void SimDisplayUnlock();

// Pure formatters (tests, and the routines above).
std::string SimStatusText(int status, int devid, int function, std::uint32_t sysbytes);
const char* SimErrorDetail(int code, bool* second);
// "%c %06d.%03d: %s: " prefix of a line kind at time hhmmss.msec.
std::string SimEventPrefix(int kind, int hhmmss, int msec);
// Message part "LEN:%4d DEV:0x%04x %c %-8s XID:0x%04x.%04x : ".
std::string SimMessagePart(int len, int devid, int sf, std::uint32_t sysbytes);
// Hex listing lines (without CR LF).
void SimHexLines(const std::uint8_t* wireHeader, const std::uint8_t* body, int len, bool wide,
                 std::vector<std::string>& lines);
// Extended trace filter: the line char for a trace kind under a mode, or 0 when it is filtered out.
char SimExTraceChar(int kind, int mode);

// ---------------------------------------------------------------------------------------------
// Statistics (ZQSAppSStat.cpp)
// ---------------------------------------------------------------------------------------------

int SimStatsEnabled();
int SimStatsClear();
// 0 and a copy of the cell; -1 no tables; -2 no cell; -3 a cell without counts.
int SimStatsGet(int table, int sf, ContStatRecord* out);
int SimStatsTrace(int form);  // 0 text, 1 CSV
void SimStatsShow();
// The lines of SimStatsShow from a cell reader (each line ends in LF).
using SimStatReader = int (*)(void* argument, int table, int sf, ContStatRecord* out);
void SimStatsLines(SimStatReader reader, void* argument, std::vector<std::string>& lines);
