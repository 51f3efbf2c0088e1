// ZQSComm: the communication API, the application's side of one communication session.
//
// CommOpen reads the configuration (ZQSLib) into a CommControlBlock, opens the three queues to the
// controller (receive, send, send-result; ZQQueue), starts the controller (ZQSCont) and, on request,
// the two callback threads. CommSend puts send and control requests on the send queue and waits for
// their echoed results; CommRecv and the receive-callback thread take messages and events from the
// receive queue; CommClose performs the terminate handshake and clears the block. Results are
// normalised (CommNormalize) and every failure is kept in xerr.
//
// Where the controller runs (open mode bits 0-1, xmode): 1 another party runs it (the API only opens
// the queues); 2 a thread "ZQSCCBProc" of this process, started with its arguments as a ContStartArgs
// structure (private memory queues are handed over as contexts); 3 the separate program "zqsc", found
// next to the calling program (the directory of /proc/self/exe) or else in PATH and started with
// posix_spawn with the arguments configuration path and section; the queues are then named (shared
// memory or file queues). The program reports its start on a pipe whose write end it keeps open for
// its life, so the API learns at once when it fails to start, and a watch thread sees at once when it
// ends, whether or not the application calls anything: a dead program counts as its terminate reply
// (the child is reaped, the state is 0, CommSend answers E_ACCES, the callbacks and CommRecv get the
// record 127 and then fexit is set, a waiting CommSend ends, the names of the shared sections go,
// CommClose returns without waiting).
//
// Fast path (thread mode, private memory queues, HSMS line): a data message of CommSend is written to
// the line by the calling thread (ContSendInline) and its result built in place; it is echoed on the
// send-result queue only for a send-result callback. With COMM_OPEN_RECVINLINE the controller's reading
// thread calls the receive callback itself when nothing is queued ahead and no callback runs (one
// callback at a time either way: recvOrder); CommRecvInlineHold names a word that holds it back.
//
// Threads and ownership: the block belongs to the application. The receive callback runs on the
// receive-callback thread (or inline on the controller's reading thread), the send-result callback on
// the send-result thread; both threads, and the
// watch thread of program mode, are joined by CommClose (which must therefore not be called from
// inside a callback: it answers E_BUSY there).
// In thread mode the block owns the controller's ContControlBlock and joins its thread before the
// queues are closed. Words shared across threads (flags, states, results, the user control word) are
// atomic; the device-state lists of the configuration are accessed through std::atomic_ref. The
// configuration re-read of CommSend runs under the process lock (a try: a busy lock postpones it) and
// stores numbers atomically (ContConfigRefresh); other threads read them with ContKey.
//
// Locks: lockp (the process lock, also the application's control-block lock: the transaction-ID
// counter and the re-read), lockw (one sender at a time waits for its result), lockt (the trace),
// and the definition table's own lock (COMM_OPEN_MDLOCK). Internal leaf mutexes guard the status
// bookkeeping and the child process record.
//
// Validated input: every record taken from a queue is checked against the bytes delivered before its
// data is read; body lengths are checked against XMSGSIZE and the caller's buffers; handles against
// the table.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZQQueue.h"
#include "ZQSCont.h"
#include "ZQSLib.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSTrace.h"
#include "ZQWThread.h"
#include "ZQWTrace.h"

// ---------------------------------------------------------------------------------------------
// Callbacks
// ---------------------------------------------------------------------------------------------

// Handed to both callbacks; 48 bytes, zero where not set.
struct CommCallbackRecord {
    std::int32_t kind;    // 1 receive callback, 2 send-result callback
    std::int32_t event;   // receive: event code; send result: request code of the request
    std::int32_t result;  // receive: body length or negative code (0 for events); send: normalised result
    std::int32_t devid;   // device ID (the control session kept, else the R-bit removed)
    std::int32_t sf;      // stream byte x 256 + function
    std::int32_t xid;     // source ID x 65536 + transaction ID
    MessageHeader header;
    std::uint8_t reserved[6];
    const std::uint8_t* body;  // receive: the received body, valid during the callback
};
static_assert(sizeof(CommCallbackRecord) == 48 && offsetof(CommCallbackRecord, header) == 24 &&
              offsetof(CommCallbackRecord, body) == 40);

constexpr int COMM_CB_RECV = 1;
constexpr int COMM_CB_SEND = 2;

using CommCallback = void (*)(void* argument, const CommCallbackRecord* record);

// ---------------------------------------------------------------------------------------------
// Modes
// ---------------------------------------------------------------------------------------------

// Open mode of CommOpen: COMM_XMODE_* and COMM_OPEN_* (ZQSCont.h, which reads the same word).

// Send mode of CommSend.
constexpr int COMM_SEND_KIND_SHIFT = 8;  // bits 8-11: request kind
constexpr int COMM_SEND_KIND_MASK = 0x0F00;
// Send mode of a request kind (COMM_KIND_*).
inline constexpr int CommSendKind(int kind) {
    return kind << COMM_SEND_KIND_SHIFT;
}
constexpr int COMM_SEND_CLASS = 0x30000;    // bits 16-17:
constexpr int COMM_SEND_TEST = 0x10000;     //   test mode: control message outside the protocol
constexpr int COMM_SEND_BUILD = 0x20000;    //   build only
constexpr int COMM_SEND_RAW = 0x30000;      //   raw: the caller's header as given
constexpr int COMM_SEND_KEEPXID = 0x8000;   // keep the caller's transaction word for a primary
constexpr int COMM_SEND_WIRE = 0x2000;      // header in/out in wire order
constexpr int COMM_SEND_NOWAIT = 0x0008;    // do not wait for the send result
constexpr int COMM_SEND_MATCHHDR = 0x0002;  // accept only a result whose header equals the request's

// Request kinds (send mode bits 8-11).
constexpr int COMM_KIND_DATA = 0;
constexpr int COMM_KIND_CONNECT = 1;
constexpr int COMM_KIND_SELECT = 2;
constexpr int COMM_KIND_REJECT = 7;
constexpr int COMM_KIND_DESELECT = 8;
constexpr int COMM_KIND_SEPARATE = 9;
constexpr int COMM_KIND_SELECTRSP = 12;    // test mode
constexpr int COMM_KIND_DESELECTRSP = 13;  // test mode
constexpr int COMM_KIND_LINKTEST = 14;     // test mode
constexpr int COMM_KIND_LINKTESTRSP = 15;  // test mode

// Receive mode of CommRecv.
constexpr int COMM_RECV_CALLBACK = static_cast<int>(0x80000000u);  // the receive-callback thread calls
constexpr int COMM_RECV_WIRE = 0x2000;                             // header out in wire order
constexpr int COMM_RECV_SKIPOLD = 0x0002;                          // QM_SKIPOLD for the take

// Open mark of a configuration-only open.
constexpr std::uint32_t COMM_CONFIG_MARK = 1;

constexpr int COMM_HANDLES = 64;

// ---------------------------------------------------------------------------------------------
// Control block
// ---------------------------------------------------------------------------------------------

struct CommControlBlock {
    CommControlBlock();
    ~CommControlBlock();
    CommControlBlock(const CommControlBlock&) = delete;
    CommControlBlock& operator=(const CommControlBlock&) = delete;

    std::atomic<std::uint32_t> mark{0};  // LIB_OPEN_MARK open; COMM_CONFIG_MARK configuration only; 0
    LibConfig cfg;                       // configuration (xini, xdir, xsect, ndev, device lists, keys)

    int omode = 0;       // the mode word given to CommOpen
    int xmode = 0;       // its bits 0-1
    int xapp = 0;        // its bits 16-17
    bool equip = false;  // SECSMODE 0x10

    std::atomic<int> fexit{0};  // the session is ending
    std::atomic<int> fbrk{0};   // break-off word: ends a CommSend waiting for its result
    std::atomic<int> fshut{0};  // the controller is shutting down
    std::atomic<int> sexec{0};  // bit 0 receive-callback thread, bit 1 send-result thread running

    std::atomic<int> xstat{0};  // session state 0-4 (mirrored blocks: the controller's, in user.xstat)
    std::atomic<int> sstat{0};  // xstat at the last status line
    std::atomic<int> ustat{0};  // the last state set by the API

    std::atomic<int> xerr{0};                       // last negative result of any call
    std::atomic<int> xeps0{0}, xeps1{0}, xeps2{0};  // step markers of the last call
    std::atomic<int> rlen{0};                       // received length of the last CommRecv
    std::atomic<std::uint32_t> xopt0{0};            // bit 0: the record last received is an S9Fx notice

    CommCallback cbrecv = nullptr;
    void* cbrecvArg = nullptr;
    CommCallback cbsend = nullptr;
    void* cbsendArg = nullptr;
    TraceCallback fnctrc = nullptr;  // handed to the controller (thread mode)
    void* fnctrcArg = nullptr;

    QueueContext qr, qs, qc;  // receive, send, send-result queue

    LockObject lockp;  // process lock: transaction-ID counter, configuration re-read; application use
    LockObject lockw;  // W-result lock
    LockObject lockt;  // trace lock

    LogStream trcu;  // application diagnostic trace (kind "u")
    bool trcuOpen = false;
    std::vector<std::string> trcuHeader;  // its header-line list

    MDTable md;  // the block's own message definitions

    std::int32_t xid = 0;     // last transaction ID handed out (lockp)
    std::int64_t xfa = 0;     // seconds of the last check of the configuration file (lockp)
    std::int64_t xmtime = 0;  // the file's modification time then, nanoseconds (lockp)

    ContUserBlock user;  // shared with an in-process controller; acbuo is the user control word

    // Threads and the controller.
    ThreadHandle thrRecv, thrSend, thrCont;
    std::unique_ptr<ContControlBlock> cont;      // thread mode: the controller's block
    ContStartArgs contArgs;                      // thread mode: its start arguments
    pid_t child = 0;                             // program mode: the process of zqsc
    int readyFd = -1;                            // program mode: read end of its start pipe
    ThreadHandle thrWatch;                       // program mode: sees the program's end on that pipe
    int watchStop[2] = {-1, -1};                 // program mode: a pipe CommClose writes to end the watch
    std::atomic<int> contGone{0};                // the controller has ended (reply or death seen)
    std::mutex childMutex;                       // child, readyFd
    std::mutex stateMutex;                       // status bookkeeping (sstat, devss)
    std::mutex recvOrder;                        // held while the receive callback runs (either thread)
    const std::atomic<int>* recvHold = nullptr;  // inline receive waits while this word is not 0
};

// ---------------------------------------------------------------------------------------------
// Operations on a control block
// ---------------------------------------------------------------------------------------------

// Link outcomes of the next session (thread mode): set before CommOpen, cleared by CommClose. The
// controller calls `fn` on its own threads (see ContLinkReport).
void CommSetLinkReport(CommControlBlock& cb, ContLinkFn fn, void* argument);

// Opens the session. path empty/null: "zqs.ini"; section empty/null: "ZQS". Returns 0; E_BUSY open;
// E_INVAL checks failed; E_NOENT, E_NOMEM from the configuration; queue, thread, program and
// controller start errors (normalised).
int CommOpen(CommControlBlock& cb, int mode, const char* path, const char* section, CommCallback recv,
             void* recvArg, CommCallback send, void* sendArg, TraceCallback trace, void* traceArg);
// Closes the session (terminate handshake) and clears the block. 0; E_BADF not open; E_BUSY when
// called from one of the block's callback threads.
int CommClose(CommControlBlock& cb, int mode);

// Sends a message or a control request (mode: COMM_SEND_*). topt: 8 bytes of test-mode send options
// (TcpSendOptions) or null. Returns the transaction word used (0 for a word with its top bit set,
// which only the header out then carries), or a negative code (E_ACCES once the session or its
// controller has ended). A body longer than XMSGSIZE is refused with E_2BIG and nothing is sent.
int CommSend(CommControlBlock& cb, int mode, int devid, int sf, std::uint32_t xid, const std::uint8_t* body,
             int len, MessageHeader* header, const std::uint8_t* topt);
// Sends S9Fx (sf) about the offending header (machine order, or wire order with COMM_SEND_WIRE).
int CommSendError(CommControlBlock& cb, int mode, int devid, int sf, const MessageHeader* offending,
                  const std::uint8_t* topt, std::uint8_t* work);
// Puts a comment line for the controller's trace. Returns the queue's put result.
int CommSendComment(CommControlBlock& cb, int mode, const char* text, const char* file, int line);
// Takes one record from the receive queue without waiting: body length, event result or -951.
int CommRecv(CommControlBlock& cb, int mode, int* devid, int* sf, std::uint32_t* xid, std::uint8_t* buf,
             int buflen, MessageHeader* header);

// Switches the trace callback given to CommOpen on or off (thread mode), before or during a session;
// every close switches it on again. While it is off the controller formats no line for it. Returns the
// previous setting (1 on, 0 off).
int CommTraceOutlet(CommControlBlock& cb, int on);
// The word that holds inline receive (COMM_OPEN_RECVINLINE) back: while it is not 0, received messages
// take the receive queue and the callback thread. Set before CommOpen (null: none); it must outlive the
// session. A simulator points it at the word that says its scenario runs (which may wait in the callback).
void CommRecvInlineHold(CommControlBlock& cb, const std::atomic<int>* word);

int CommStatus(CommControlBlock& cb);                   // xstat
int CommDeviceStatus(CommControlBlock& cb, int devid);  // devst of that device; -19; 0 not open
// Turns the words of a header between machine and wire order (SECS-I: the block word too); with
// COMM_ORDER_SWAPXID the two system-byte words change places as well.
int CommHeaderOrder(CommControlBlock& cb, int mode, MessageHeader* header);
constexpr int COMM_ORDER_SWAPXID = 0x80;
int CommStatClear(CommControlBlock& cb);
int CommStatWrite(CommControlBlock& cb, int form);  // form 0 text, 1 CSV; other forms returned unchanged
// 0; -1 no statistics table; -2 no record; -3 a record without counts.
int CommStatGet(CommControlBlock& cb, int direction, int sf, ContStatRecord* out);
int CommLastError(CommControlBlock& cb);            // xerr
int CommLastStep(CommControlBlock& cb);             // xeps0
int CommGetError(CommControlBlock& cb, int* step);  // xerr, and xeps0 into *step
// Information codes of CommGetInfo. Configuration numbers:
constexpr int COMM_INFO_SECSMODE = 2;
constexpr int COMM_INFO_DEVMODE = 3;
constexpr int COMM_INFO_NDEV = 4;  // device IDs in use
constexpr int COMM_INFO_XDEV = 5;
constexpr int COMM_INFO_XMSGSIZE = 6;
constexpr int COMM_INFO_XTRANX = 7;
constexpr int COMM_INFO_PORT = 23;
constexpr int COMM_INFO_LINKINT = 24;
constexpr int COMM_INFO_XRETRY = 25;
constexpr int COMM_INFO_T1 = 31;  // T1 .. T8: 31 .. 38
constexpr int COMM_INFO_T8 = 38;
constexpr int COMM_INFO_THSTACKUSR = 40;
constexpr int COMM_INFO_THSTACKSYS = 41;
constexpr int COMM_INFO_TRCTPORT = 48;
constexpr int COMM_INFO_TRCTTYPE = 51;
constexpr int COMM_INFO_TRCTOUT = 52;
constexpr int COMM_INFO_TRCTLEVEL = 53;
constexpr int COMM_INFO_TRCTATTR = 54;
constexpr int COMM_INFO_TRCTSIZE = 55;
constexpr int COMM_INFO_MDMXITEM = 71;
constexpr int COMM_INFO_MDMXMSSG = 72;
constexpr int COMM_INFO_MDMXMITEM = 73;
constexpr int COMM_INFO_MDMXPOOL = 74;
// Lists and texts, copied into the buffer:
constexpr int COMM_INFO_DEVICE_IDS = 19;  // as many 32-bit device IDs as fit
constexpr int COMM_INFO_SDEVICE = 20;
constexpr int COMM_INFO_HOST = 21;
constexpr int COMM_INFO_PEER = 22;  // address of the accepted connection's peer
constexpr int COMM_INFO_TRCTHOST = 47;
constexpr int COMM_INFO_TRCDIR = 50;
constexpr int COMM_INFO_MDMSSG = 70;
constexpr int COMM_INFO_XDIR = 150;
constexpr int COMM_INFO_XINI = 151;
constexpr int COMM_INFO_XSECT = 152;
// The session:
constexpr int COMM_INFO_RLEN = 110;  // length received by the last CommRecv
constexpr int COMM_INFO_XERR = 115;
constexpr int COMM_INFO_XERR1 = 116;  // the controller's mark of an over-long message
constexpr int COMM_INFO_XEPS0 = 120;  // progress markers xeps0, xeps1, xeps2: 120 .. 122
constexpr int COMM_INFO_XEPS1 = 121;
constexpr int COMM_INFO_XEPS2 = 122;
constexpr int COMM_INFO_ACBUO = 130;  // user control word
constexpr int COMM_INFO_OMODE = 131;
constexpr int COMM_INFO_XAPP = 132;
constexpr int COMM_INFO_XMODE = 133;
constexpr int COMM_INFO_XID = 134;
constexpr int COMM_INFO_NTX = 135;  // open transactions
constexpr int COMM_INFO_XSTAT = 140;
constexpr int COMM_INFO_SSTAT = 141;
constexpr int COMM_INFO_USTAT = 142;
constexpr int COMM_INFO_SERIAL_FD = 431;
constexpr int COMM_INFO_LISTEN_FD = 432;
constexpr int COMM_INFO_CONN_FD = 433;
constexpr int COMM_INFO_TRACE_CONNECTED = 434;
constexpr int COMM_INFO_LINE_FD = 435;  // socket of the current trace line
// Information item `code` (COMM_INFO_*; value returned, or text/list copied into buf, which is cleared
// first; 0 for any other code).
int CommGetInfo(CommControlBlock& cb, int code, void* buf, int buflen);

// ---------------------------------------------------------------------------------------------
// Handle forms (handles 1..64; E_BADF bad handle, E_NOSPC table full, E_NOMEM)
// ---------------------------------------------------------------------------------------------

int CommOpenH(int mode, const char* path, const char* section, CommCallback recv, void* recvArg,
              CommCallback send, void* sendArg, TraceCallback trace, void* traceArg);
int CommCloseH(int handle, int mode);
int CommSendH(int handle, int mode, int devid, int sf, std::uint32_t xid, const std::uint8_t* body, int len,
              MessageHeader* header, const std::uint8_t* topt);
int CommSendErrorH(int handle, int mode, int devid, int sf, const MessageHeader* offending,
                   const std::uint8_t* topt, std::uint8_t* work);
int CommSendCommentH(int handle, int mode, const char* text, const char* file, int line);
int CommRecvH(int handle, int mode, int* devid, int* sf, std::uint32_t* xid, std::uint8_t* buf, int buflen,
              MessageHeader* header);
int CommStatusH(int handle);
int CommDeviceStatusH(int handle, int devid);
int CommHeaderOrderH(int handle, int mode, MessageHeader* header);
int CommStatClearH(int handle);
int CommStatWriteH(int handle, int form);
int CommStatGetH(int handle, int direction, int sf, ContStatRecord* out);
int CommLastErrorH(int handle);
int CommLastStepH(int handle);
int CommGetErrorH(int handle, int* step);
int CommGetInfo(int handle, int code, void* buf, int buflen);
// The block behind a handle (null for a bad handle). The pointer is valid only until the handle is
// closed: the caller keeps it on threads that cannot race the close of that handle (the handle forms
// above hold the block themselves while they run).
CommControlBlock* CommBlock(int handle);

// Program that CommOpen starts in program mode: the path it would use ("" when none is found).
std::string CommFindProgram(const char* name);
