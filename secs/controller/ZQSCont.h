// ZQSCont: the controller of one communication session, the protocol engine that alone owns the line.
//
// The communication API (ZQSComm) never touches the line. It talks to the controller through three
// queues of queue records (ContRecord): the receive queue (controller -> API: received messages and
// events), the send queue (API -> controller: send and control requests; also the controller's own
// requests to its send thread) and the send-result queue (controller -> API: echoed send requests with
// their results, and the terminate reply 127). When both sit in one process the controller also
// publishes a few fields into the API's user block (ContUserBlock).
//
// Where it runs: ContMain is the body of the control thread "ZQSCCBProc" in the API's process (the
// queues are the API's own contexts, handed over in ContStartArgs) or the main thread of the separate
// program zqsc (the queues are opened by name). The protocol logic is the same in both.
//
// Threads and who joins whom:
//   control thread   ContMain: ContOpen, the control loop (link test, T3 scan, housekeeping,
//                    statistics requests), ContClose. Joined by the API (thread mode) or is the main
//                    thread of zqsc. It starts and joins the two line threads and every auxiliary thread.
//   receive thread   "ZQSCThreadRecv": ContLineRecv (RecvHSMS / RecvSECS). Sets sexec bit 0 while it runs.
//   send thread      "ZQSCThreadSend": the send procedure (ContSendProc) that takes the send queue and
//                    dispatches each request; the line handlers are ContLineRequest. Sets sexec bit 1.
//   auxiliary        connection threads and turn-away threads of passive HSMS. They are started only
//                    through ContThreadStart, which records them in the block; finished ones are joined
//                    by the control loop (ContThreadReap) and all of them by ContMain before ContClose
//                    (ContThreadJoinAll), so none can reach the queues, trace or locks after they are freed.
//   Either line thread ending sets fexit (ContSetExit), so the whole controller stops.
//
// Ownership of the objects in ContControlBlock:
//   cfg          written by ContOpen (before any other thread exists) and by the housekeeping re-read on
//                the control thread. The re-read stores every number with an atomic store
//                (ContConfigRefresh); other threads read numbers that a re-read may change with ContKey.
//                Texts (TRCTHOST, MDMSSG) are read only on the control thread.
//   devst, devss the device-state lists inside cfg; written by the line code (any line thread), always
//                through std::atomic_ref (ContDevState / ContSetDevState).
//   tx, ntx, xid transaction table and system-bytes counter: any thread, only under lockProcess.
//   queues       qr/qs/qc/qd point either at the API's contexts (private memory queues; the API owns and
//                closes them after joining the control thread) or at own* (opened by ContOpen, closed by
//                ContClose after every thread that uses them has been joined).
//   trace        opened by ContOpen, closed by ContClose after all other threads are joined; any thread
//                writes through it (ZQSTrace.h).
//   stats        allocated by the control thread at start, shared with the user block; counters atomic.
//   user         the API's ContUserBlock; lives until the API has joined the control thread.
//   words        fexit, fshut, sexec, xstat, xerr, xerr1, xeps*, registers, descriptors: std::atomic.
//
// Lock order (outer to inner): lockLine -> lockProcess -> trace.traceLock -> queue locks. The wake
// mutex and the auxiliary-thread mutex are leaf locks and are never held while taking another.
//
// Waiting: nothing sleeps in a loop. The control loop and the receive-thread placeholder wait on the
// block's wake condition (ContWaitExit) for INTER1 ms or until ContSetExit; the send thread waits on the
// send queue (QRecvWait) for INTER0 ms or until a record is put or QWake is called. A put on a full
// receive queue waits on that queue for room (QSendWait, woken by the API's take and by ContSetExit);
// an HSMS reading thread waits so until its connection closes (back-pressure: it stops reading the
// socket), every other put at most CONT_ROOM_EVENT_MS (see ContPutRecv). No lock of the controller is
// held while a put waits.
//
// Line hooks: everything that needs the line lives behind the functions of "Line hooks" below. The HSMS
// line (ZQSContHsms*.cpp: connections, session, transactions) implements them and hands a SECS-I
// configuration to the SECS-I hooks (ContSecs*) of the SECS-I line (ZQSContSecs.cpp, blocks in ZQS232C),
// which shares the states, transactions and stream 9 messages of the HSMS line. The line code keeps its
// run-time state in `line` (SECS-I: also `secs`), made by
// ContLineOpen before the line threads start and freed by ContLineClose after every thread is joined.
// What the line code uses from
// here: ContPutRecv / ContPutRecvRecord (events and messages for the API), ContPutSend (requests to the
// own send thread, e.g. a Select.rsp), ContSetRegister, ContPublish after every state change,
// ContDevState / ContSetDevState, ContUserControl (response suppression bits), ContThreadStart for
// connection and turn-away threads, ContWaitExit for its pauses, ContLog / ContLogError and the
// TraceSet in cb.trace, the transaction table under lockProcess, lockLine for the shutdown or the
// serial line. A SECS-I line that opens its port sets xstat and notifies wakeCv, which releases the
// send thread (it waits for the port before it takes requests).
//
// Fast path of thread mode (private memory queues, HSMS): a data message of the API is written by the
// caller's thread (ContSendInline, under sendMutex, the line's write lock) unless requests of the API
// still wait on the send queue; a message read may be handed to the receive callback by the thread that
// read it (ContPutRecvMessage, COMM_OPEN_RECVINLINE) unless a record is queued or being delivered. The
// send thread keeps the controller's own requests, SECS-I and the separate program.
//
// Copies of a message body (thread mode, private memory queues, HSMS):
//   received  1 between the socket and the receive callback: the read into the receiving thread's
//             record buffer, which the callback is handed (inline receive). A message that is queued
//             (a record ahead of it, a callback that runs, inline receive off) costs 2 more: the put
//             on the receive queue and the take into the callback thread's buffer.
//   sent      0 before the kernel: written from the caller's buffer (inline send). Through the send
//             queue 3: into the request record, onto the queue, off the queue.
//   The simulator core adds 1 for a received body (into its reply buffer) and the definitions' parser
//   2 (each value, then the definition pool); no buffer is cleared per message.
//
// Errors: operations return 0 or a negative code of ZQWResult.h (errno-style inside the controller; the
// API normalises). Validated input: every record taken from the send queue is checked (its length
// against the bytes delivered and XMSGSIZE, the comment layout against its length) before use.
#pragma once

#include <algorithm>
#include <atomic>
#include <climits>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ZQQueue.h"
#include "ZQSCapture.h"
#include "ZQSLib.h"
#include "ZQSMDMssg.h"
#include "ZQSMssg.h"
#include "ZQSTCP.h"
#include "ZQSTrace.h"
#include "ZQWThread.h"

// ---------------------------------------------------------------------------------------------
// Queue record
// ---------------------------------------------------------------------------------------------

// Layout, host byte order: req at 0, option bits at 1, rtn at 2, len at 4, the test-mode send options
// at 8 (xmod, selector, xpr0, xpr1: TcpSendOptions), the MessageHeader at 16, the data at 26.
struct ContRecord {
    std::uint8_t req;     // request or event code
    std::uint8_t opt;     // CQ_OPT_* bits
    std::int16_t rtn;     // result, status or reason
    std::int32_t len;     // length of the data part
    TcpSendOptions xopt;  // test-mode send options
    MessageHeader header;
};
static_assert(offsetof(ContRecord, rtn) == 2 && offsetof(ContRecord, len) == 4);
static_assert(offsetof(ContRecord, xopt) == 8 && offsetof(ContRecord, header) == 16);

constexpr int CONT_REC_HEAD = 26;   // a record without data is put with this length
constexpr int CONT_REC_EXTRA = 28;  // a record with data is put with len + 28 bytes; readers offer
                                    // XMSGSIZE + 28
constexpr int CONT_REC_BUF = 36;    // the line threads' record buffers: XMSGSIZE + 36

// XMSGSIZE as the data part of a record buffer: at least 0, and small enough that the buffer's size
// (XMSGSIZE + CONT_REC_BUF) is still an int.
inline int ContBodyMax(std::int32_t xmsgsize) {
    return std::clamp(xmsgsize, 0, INT_MAX - CONT_REC_BUF);
}

constexpr std::uint8_t CQ_OPT_ECHO = 0x01;     // echo the record with its result on the send-result queue
constexpr std::uint8_t CQ_OPT_NOCHECK = 0x02;  // skip the state check of the request
constexpr std::uint8_t CQ_OPT_API = 0x04;      // put by an API that counts it (ContUserBlock::sendQueued)

inline std::uint8_t* ContData(ContRecord* r) {
    return reinterpret_cast<std::uint8_t*>(r) + CONT_REC_HEAD;
}
inline const std::uint8_t* ContData(const ContRecord* r) {
    return reinterpret_cast<const std::uint8_t*>(r) + CONT_REC_HEAD;
}

// Comment record (request 121): the source line number in the header's last word (offset 24), the
// source name in 32 bytes at offset 26, the text from offset 58; len = text length + 33.
constexpr int CONT_COMMENT_NAME = 32;
constexpr int CONT_COMMENT_TEXT = CONT_REC_HEAD + CONT_COMMENT_NAME;  // 58
constexpr int CONT_COMMENT_MAX = 65475;                               // longest comment text

// A record buffer: bytes of a given size, aligned for ContRecord.
struct ContRecBuf {
    std::unique_ptr<std::uint8_t[]> bytes;
    int size = 0;
    ContRecord* rec() { return reinterpret_cast<ContRecord*>(bytes.get()); }
    std::uint8_t* data() { return bytes.get() + CONT_REC_HEAD; }
};
// Allocates (zeroed) size bytes; 0 or E_NOMEM.
int ContRecBufAlloc(ContRecBuf& buf, int size);

// Requests on the send queue, read by the send thread.
constexpr int CQ_DATA = 0;             // data message (API, controller)
constexpr int CQ_SELECT_REQ = 1;       // Select.req (controller)
constexpr int CQ_SELECT_RSP = 2;       // Select.rsp to a received Select.req; rtn = status
constexpr int CQ_DESELECT_REQ = 3;     // Deselect.req
constexpr int CQ_DESELECT_RSP = 4;     // Deselect.rsp; rtn = status
constexpr int CQ_LINKTEST_REQ = 5;     // Linktest.req of the link test interval
constexpr int CQ_LINKTEST_RSP = 6;     // Linktest.rsp
constexpr int CQ_REJECT_REQ = 7;       // Reject.req; low byte of rtn = reason
constexpr int CQ_SEPARATE_REQ = 9;     // Separate.req after a T6 time-out
constexpr int CQ_T_SELECT_REQ = 71;    // 'G' test mode: Select.req at will
constexpr int CQ_T_SELECT_RSP = 72;    // 'H' Select.rsp at will
constexpr int CQ_T_DESELECT_REQ = 73;  // 'I' Deselect.req at will
constexpr int CQ_T_DESELECT_RSP = 74;  // 'J' Deselect.rsp at will
constexpr int CQ_T_LINKTEST_REQ = 75;  // 'K' Linktest.req at will
constexpr int CQ_T_LINKTEST_RSP = 76;  // 'L' Linktest.rsp at will
constexpr int CQ_CONNECT = 91;         // '[' connect (active mode)
constexpr int CQ_SELECT = 92;          // '\' Select.req of the API
constexpr int CQ_REJECT = 97;          // 'a' Reject.req of the API; rtn = CQ_RTN_GIVEN + reason
constexpr int CQ_DESELECT = 98;        // 'b' Deselect.req of the API
constexpr int CQ_SEPARATE = 99;        // 'c' Separate.req; also the first step of closing
constexpr int CQ_COMMENT = 121;        // 'y' comment line for the trace
constexpr int CQ_TERMINATE = 127;      // terminate (send queue) / terminate reply (send-result queue)

// rtn of a request that carries a status or reason the caller gave (low byte).
constexpr int CQ_RTN_GIVEN = 0x100;

// Events on the receive queue, read by the API (the API's result is -900 - code, except 0 and the
// notices 65-69).
constexpr int CQ_EV_MESSAGE = 0;  // a received message; with len 0 a failure of the line
constexpr int CQ_EV_NOTE = 65;    // notice: a line for the user (data = its text, no line end): records
                                  // lost on a full receive queue, a trace file that cannot be written
constexpr int CQ_EV_S9F1 = 66;    // copies of the S9Fx the controller sent (xapp 1 or 2)
constexpr int CQ_EV_S9F7 = 67;
constexpr int CQ_EV_S9F11 = 68;
constexpr int CQ_EV_S9F9 = 69;
constexpr int CQ_EV_T3 = 83;            // T3 time-out of a data transaction; header of the primary
constexpr int CQ_EV_T6 = 86;            // T6 time-out of a control transaction
constexpr int CQ_EV_T7 = 87;            // T7: not selected in time, or a Select transaction timed out
constexpr int CQ_EV_T8 = 88;            // T8: a message body did not arrive in time
constexpr int CQ_EV_NOMSSG = 90;        // no message within TORECV
constexpr int CQ_EV_CONNECTED = 91;     // connected
constexpr int CQ_EV_SELECTED = 92;      // selected; rtn = select status
constexpr int CQ_EV_SEPARATED = 96;     // one device separated; rtn 1 when the connection ends too
constexpr int CQ_EV_REJECTED = 97;      // a Reject.req was received; header = the Reject.req
constexpr int CQ_EV_DESELECTED = 98;    // deselected; rtn = deselect status
constexpr int CQ_EV_DISCONNECTED = 99;  // the connection has ended

// A notice is delivered with its data like a message (the API's result is its length), not as -900 - code.
inline bool ContIsNotice(int req) {
    return req == CQ_EV_NOTE || (req >= CQ_EV_S9F1 && req <= CQ_EV_S9F9);
}

// ---------------------------------------------------------------------------------------------
// User block: what the controller shares with the API when both sit in one process
// ---------------------------------------------------------------------------------------------

// The user control word bits (acbuo) are named with the configuration (UCW_*, ZQSLib.h).

// Last-message registers: system bytes (bits 0-31), session id (bits 32-47), bit 48 = set.
enum ContRegister : int {
    REG_WPRIMARY_RECV = 0,  // last W-bit primary received
    REG_SELECT_RECV,        // last Select.req received
    REG_SELECT_SENT,        // last Select.req sent
    REG_DESELECT_RECV,      // last Deselect.req received
    REG_DESELECT_SENT,      // last Deselect.req sent
    REG_LINKTEST_RECV,      // last Linktest.req received
    REG_LINKTEST_SENT,      // last Linktest.req sent
    REG_LAST_SENT,          // last message sent
    REG_COUNT
};
constexpr std::uint64_t REG_SET = std::uint64_t(1) << 48;

struct ContStatTable;
struct ContControlBlock;

// Session states (the controller's xstat and devst, the API's copies). On SECS-I, SESSION_SELECTED
// stands for an open line and SESSION_NOT_CONNECTED for a closed one.
constexpr int SESSION_NOT_CONNECTED = 0;
constexpr int SESSION_CONNECTED = 1;    // connected, not selected
constexpr int SESSION_SELECTING = 2;    // Select.req sent, no answer yet
constexpr int SESSION_SELECTED = 3;     // data messages may flow
constexpr int SESSION_DESELECTING = 4;  // Deselect.req sent, no answer yet

// Open mode of the API (CommOpen), kept in ContUserBlock::omode.
constexpr int COMM_XMODE_MASK = 0x0003;   // where the controller runs:
constexpr int COMM_XMODE_QUEUES = 1;      //   another party runs it
constexpr int COMM_XMODE_THREAD = 2;      //   a thread of this process
constexpr int COMM_XMODE_PROGRAM = 3;     //   the separate program zqsc
constexpr int COMM_OPEN_MIRROR = 0x1000;  // with thread mode: the controller mirrors xstat/devst here
// With thread mode and private memory queues on an HSMS line: the thread that reads a message calls the
// receive callback itself when nothing is queued ahead of it and no callback runs; otherwise the message
// is queued for the callback thread as always. Only for a callback that never waits long.
constexpr int COMM_OPEN_RECVINLINE = 0x2000;
constexpr int COMM_OPEN_MDLOCK = 0x4000;  // the definition table gets a lock of its own
constexpr int COMM_OPEN_CONFIG = 0x8000;  // configuration only
constexpr int COMM_OPEN_XAPP_SHIFT = 16;  // bits 16-17: xapp

// Start handshake states (ContUserBlock::start).
constexpr int CONT_START_PENDING = 0;
constexpr int CONT_START_RUNNING = 1;
constexpr int CONT_START_FAILED = 2;

// Link outcomes the controller reports to the application (ContUserBlock::linkReport), so that it can
// tell its user at once what the line does: each listen, connect and accept with its result.
constexpr int CONT_LINK_LISTEN = 1;   // a listen on `port` (address "": every local address)
constexpr int CONT_LINK_CONNECT = 2;  // a connect to address:port
constexpr int CONT_LINK_ACCEPT = 3;   // a connection accepted from address:port
constexpr int CONT_LINK_OPEN = 4;     // a serial line opened (address: the device)
constexpr int CONT_LINK_ENDED = 5;    // the controller has ended (code: its result), asked to or not
struct ContLinkReport {
    int kind = 0;
    const char* address = "";  // valid during the call only; CONT_LINK_ENDED: why, in words ("": none)
    int port = 0;
    int code = 0;  // 0, or the failure's code (internal or public)
};
// Called on the controller's line threads: it must not block nor call back into the library.
using ContLinkFn = void (*)(void* argument, const ContLinkReport& report);

struct ContUserBlock {
    // Written by the API before the controller starts, read-only afterwards.
    ContLinkFn linkReport = nullptr;  // thread mode: link outcomes (may be null)
    void* linkArgument = nullptr;
    int omode = 0;                               // the API's open mode word
    int xapp = 0;                                // application kind (open mode bits 16-17)
    std::vector<std::uint8_t>* devst = nullptr;  // the API's device-state list (mirrored, atomic_ref)

    // The user control word: set by the application, request bits cleared by the control thread.
    std::atomic<int> acbuo{0};

    // Published by the controller.
    std::atomic<int> xstat{0};           // mirrored session state (thread mode with COMM_OPEN_MIRROR)
    std::atomic<int> lineFd{0};          // line descriptor shown in trace lines
    std::atomic<int> listenFd{-1};       // listening socket
    std::atomic<int> connFd{-1};         // connection socket
    std::atomic<int> serialFd{-1};       // serial handle
    std::atomic<int> traceConnected{0};  // trace listener connected
    std::atomic<int> xerr1{0};           // -7 after a message longer than XMSGSIZE
    std::atomic<int> ntx{0};             // open transactions
    std::atomic<int> traceOutlet{1};     // 0: the trace callback is not called (nothing formatted for it)
    std::atomic<int> sendQueued{0};      // records with CQ_OPT_API put and not yet served by the send thread
    // Inline receive (COMM_OPEN_RECVINLINE): the API's hook, written before the controller starts; it
    // returns true when it has delivered the record itself. recvQueued counts the records put on the
    // receive queue and not yet delivered.
    bool (*recvInline)(void* argument, ContRecord* rec) = nullptr;
    void* recvInlineArg = nullptr;
    std::atomic<int> recvInlineOn{0};
    std::atomic<int> recvQueued{0};
    std::atomic<std::uint64_t> reg[REG_COUNT] = {};
    std::mutex hostMutex;  // guards ahost
    char ahost[64] = {};   // peer address of the current connection

    // Statistics table, shared while the controller runs (guarded by statMutex).
    std::mutex statMutex;
    std::shared_ptr<ContStatTable> stats;

    // Start handshake: the controller reports CONT_START_RUNNING (both line threads started) or
    // CONT_START_FAILED with its result; `ended` is set when ContMain returns.
    std::mutex startMutex;
    std::condition_variable startCv;
    int start = CONT_START_PENDING;
    int startResult = 0;
    std::atomic<int> ended{0};
};

// Waits up to timeoutMs for the start report; returns the controller's result (0 running), or
// EZ_TIMEDOUT when none came in time.
int ContUserWaitStart(ContUserBlock& user, int timeoutMs);

// ---------------------------------------------------------------------------------------------
// Statistics (two directions x 128 streams x 129 slots; slot 0 function 0, slot (f + 1) / 2 odd f)
// ---------------------------------------------------------------------------------------------

struct ContStatCell {
    std::atomic<std::int32_t> primary{0}, secondary{0}, async{0}, t3{0};
    std::atomic<std::uint32_t> s9[7] = {};  // S9F1, F3, F5, F7, F9, F11, F13
    std::atomic<std::int64_t> pending{0};   // millisecond tick of the last primary awaiting its reply
    std::atomic<std::int64_t> totalMs{0};
    std::atomic<std::int32_t> lost{0};  // received, then lost on a full receive queue
    std::atomic<bool> used{false};      // the cell exists (allocated on first use)
};
struct ContStatTable {
    ContStatCell cell[2][128][129];  // [0 sent, 1 received][stream][slot]
};
constexpr int STAT_SENT = 0;
constexpr int STAT_RECV = 1;

// The 64-byte copy of a cell handed to callers (CommStatGet).
struct ContStatRecord {
    std::int32_t primary, secondary, async, t3;
    std::uint32_t s9[7];
    std::int32_t lost;  // received messages of this stream/function lost on a full receive queue
    std::int64_t pending;
    std::int64_t totalMs;
};
static_assert(sizeof(ContStatRecord) == 64);

// Counts one data message sent (dir STAT_SENT) or received (STAT_RECV) at time nowMs.
void ContStatCount(ContStatTable& t, int dir, const MessageHeader& hd, const std::uint8_t* body, int len,
                   std::int64_t nowMs);
// Counts a message in the statistics table shared with the user block, when there is one.
void ContStatCountMessage(ContControlBlock& cb, int dir, const MessageHeader& hd, const std::uint8_t* body,
                          int len, std::int64_t nowMs);
// Counts a received message that was lost on a full receive queue (shared table, when there is one).
void ContStatLost(ContControlBlock& cb, const MessageHeader& hd);
// The line that follows a statistics row whose cell has lost messages (text or CSV form).
std::string ContStatLostLine(int stream, int function, int lost, bool csv);
// Copy of a cell: 0; -2 no cell; -3 a cell without counts.
int ContStatGet(const ContStatTable& t, int dir, int sf, ContStatRecord& out);
void ContStatClear(ContStatTable& t);
// The statistics as trace lines (text form, or CSV), separators included.
void ContStatLines(const ContStatTable& t, bool csv, const char* lineEnd, std::vector<std::string>& lines);

// ---------------------------------------------------------------------------------------------
// Controller control block
// ---------------------------------------------------------------------------------------------

// One open transaction (the transaction table holds XTRANX + 1 of them).
struct ContTransaction {
    std::int64_t start = 0;  // monotonic seconds when the reply time started
    std::int32_t stamp = 0;  // wall-clock seconds of the same moment
    MessageHeader header;    // the header as it went out
    std::uint8_t spare[2] = {};
};

struct ContAuxThread;  // an auxiliary thread record (ZQSCont.cpp)
struct ContLineState;  // run-time state of the line code (ZQSContHsms.h)
struct ContSecsLine;   // the SECS-I line: port or connection, block transfer state (ZQSContSecs.cpp)

struct ContControlBlock {
    ContControlBlock();
    ~ContControlBlock();
    ContControlBlock(const ContControlBlock&) = delete;
    ContControlBlock& operator=(const ContControlBlock&) = delete;

    std::atomic<std::uint32_t> mark{0};  // LIB_OPEN_MARK while open
    LibConfig cfg;                       // own copy of the configuration
    std::string ini, section;            // where it was read from

    std::atomic<int> fexit{0};  // 1: every controller thread finishes (only ever set within a run)
    std::atomic<int> fshut{0};  // 1 while the current connection (or port) is closing
    std::atomic<int> sexec{0};  // bit 0 receive thread running, bit 1 send thread running
    std::atomic<int> xerr{0};   // first negative result met on the way out
    std::atomic<int> xerr1{0};  // -7 while the message just read was longer than XMSGSIZE
    std::atomic<int> xeps0{0}, xeps1{0}, xeps2{0};  // progress markers: control, receive, send side
    std::atomic<int> xstat{0};                      // session state (SESSION_*)
    std::string endCause;  // why the line ended the controller, in words (receive thread, read after join)
    // Records lost on a full receive queue: all of this run, and those not yet told to the API by a
    // CQ_EV_NOTE line (one per burst).
    std::atomic<std::int64_t> recvLost{0};
    std::atomic<int> recvLostPending{0};
    int xstatPrev = 0;  // last reported xstat (status change report, under lockProcess)

    // Transaction table and system-bytes counter (lockProcess).
    std::vector<ContTransaction> tx;
    int ntx = 0;
    std::int32_t xid = 0;

    std::atomic<std::uint64_t> reg[REG_COUNT] = {};  // last-message registers
    std::atomic<std::int64_t> linkTestTime{0};       // line clock ms (HsmsNowMs); 0 = not started
    std::atomic<std::int64_t> tsrcv{0};              // TORECV deadline of the receive loop (line clock ms)
    std::atomic<int> lineFd{0};                      // socket or serial handle shown in trace lines
    char ahost[64] = {};  // peer of the current connection (written by the receive side only)

    // Control thread only.
    int traceFailure = 0;      // the trace-file failure told last (0: none)
    std::int64_t xfa = 0;      // seconds of the last housekeeping
    std::int64_t iniTime = 0;  // ini file modification time seen last

    TraceSet trace;                        // t, e, p streams, trace callback and listener
    CaptureSet capture;                    // PCAPFILE packet capture (off when the key is empty)
    std::atomic<int> noUser{0};            // user control word when there is no user block
    std::shared_ptr<ContStatTable> stats;  // when STATISINFO bit 0
    MDCtlTable md;                         // the controller's own definition table

    LockObject lockProcess;  // system-bytes counter and transaction table
    LockObject lockLine;     // SECS-I: the serial line; HSMS: the shutdown of the connection

    QueueContext* qr = nullptr;           // receive queue
    QueueContext* qs = nullptr;           // send queue (taken by the send thread)
    QueueContext* qc = nullptr;           // send-result queue
    QueueContext* qd = nullptr;           // where the controller puts requests to its own send thread
    QueueContext ownR, ownS, ownC, ownD;  // contexts this controller opened itself
    bool queuesCopied = false;            // the contexts belong to the API

    int omode = 0, xapp = 0;        // from the user block
    ContUserBlock* user = nullptr;  // the API's user block, or none
    int watchParent = 0;            // zqsc: process id of the parent to outlive no longer

    std::mutex wakeMutex;  // ContSetExit / ContWaitExit
    std::condition_variable wakeCv;

    std::shared_ptr<ContLineState> line;  // ContLineOpen .. ContLineClose
    std::shared_ptr<ContSecsLine> secs;   // SECS-I only: ContSecsOpen .. ContSecsClose (with `line`)

    ThreadHandle thrRecv, thrSend;
    std::mutex auxMutex;

    // The line's write lock: the send thread holds it while it serves a line request, an inline sender
    // (ContSendInline) while it writes. inlineOpen (under it) is set while both line threads run.
    std::mutex sendMutex;
    bool inlineOpen = false;
    std::vector<std::unique_ptr<ContAuxThread>> aux;  // auxiliary threads (auxMutex)
};

// Start arguments of ContMain (the in-process start passes them as this structure).
using ContReadyFn = void (*)(void* argument, int result);
struct ContStartArgs {
    std::string ini;      // configuration path ("" : "zqs.ini")
    std::string section;  // section ("" : "ZQS")
    ContUserBlock* user = nullptr;
    QueueContext* qr = nullptr;  // the API's queue contexts (private memory queues) or none
    QueueContext* qs = nullptr;
    QueueContext* qc = nullptr;
    TraceCallback trace = nullptr;  // trace callback and its argument
    void* traceArgument = nullptr;
    ContReadyFn ready = nullptr;  // called once: 0 when both line threads run, else the failure
    void* readyArgument = nullptr;
    int watchParent = 0;  // stop when the parent process (this id) is gone (separate program)
};

// Runs one controller from open to close on the calling thread. 0, or the first error.
int ContMain(ContControlBlock& cb, const ContStartArgs& args);
// Opens the block: configuration, transaction table, trace, locks, queues. On failure ContClose has
// already run. 0; E_BUSY already open; E_INVAL no device id; E_NOMEM; E_FAULT a missing queue context
// (private memory queues); configuration, trace and queue errors.
int ContOpen(ContControlBlock& cb, const std::string& ini, const std::string& section, QueueContext* qr,
             QueueContext* qs, QueueContext* qc);
// Puts the terminate reply, closes queues (own ones), trace and locks, frees the tables. 0; E_BADF.
int ContClose(ContControlBlock& cb);

// Sets fexit and wakes every waiter of the controller (control loop, send-queue wait, SECS-I line).
// For the controller's own threads, which may use the queues.
void ContSetExit(ContControlBlock& cb);
// Sets fexit and wakes the control loop and every wait on a SECS-I line, from outside the controller
// too (the API, a signal thread): the send thread sees it at its next INTER0 wake-up.
void ContRequestExit(ContControlBlock& cb);
// Waits up to ms milliseconds or until fexit; true when fexit is set.
bool ContWaitExit(ContControlBlock& cb, int ms);

// One pass of the housekeeping at time `now` (seconds): re-read of a changed ini file with the
// configuration dump, old-file removal, then the definition-table check. Control thread.
void ContHousekeeping(ContControlBlock& cb, std::int64_t now);

// Records put by the controller. ContPutRecv: an event or message on the receive queue. ContPutSend: a
// request to the own send thread (queue.d). Both return the queue's result (bytes or a negative code).
//
// Nothing is taken off the line that cannot be kept: a put on a full receive queue waits for room (the
// API's take wakes it). ContPutRecv waits at most CONT_ROOM_EVENT_MS (events come from every thread,
// the control loop among them). ContPutRecvRecord and ContPutRecvMessage are the HSMS reading threads'
// puts of what they read: they wait until there is room, the connection closes (fshut) or the
// controller ends, so that a slow receiver closes the peer's TCP window instead of losing messages; on
// a SECS-I line (whose peer cannot be held off beyond its T2) they wait at most CONT_ROOM_EVENT_MS.
// A record that is lost all the same is counted (recvLost, the statistics of its stream/function) and
// told to the API by one CQ_EV_NOTE line per burst, put ahead of the next record that fits or by the
// control loop.
constexpr int CONT_ROOM_EVENT_MS = 1000;
int ContPutRecv(ContControlBlock& cb, int req, int rtn, const MessageHeader* header, const std::uint8_t* data,
                int len);
int ContPutSend(ContControlBlock& cb, int req, int opt, int rtn, const MessageHeader* header,
                const std::uint8_t* data, int len);
// Puts a record that is already built (rec->len bytes of data follow it) on the receive queue.
int ContPutRecvRecord(ContControlBlock& cb, ContRecord* rec);
// The same for a message just read, which the API may take inline (COMM_OPEN_RECVINLINE) on this thread.
int ContPutRecvMessage(ContControlBlock& cb, ContRecord* rec);
// Puts the CQ_EV_NOTE line of the records lost since the last one, when there are any and it fits.
void ContTellLost(ContControlBlock& cb);
// Puts a CQ_EV_NOTE line (printf form) for the user on the receive queue, without waiting for room.
int ContNote(ContControlBlock& cb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Control loop: the health of the trace files. A write that fails (disk full, folder removed) is told
// once, as a note and an error line, and again when writes succeed once more.
void ContTraceCheck(ContControlBlock& cb);

// The user control word (0 without a user block) and its request bits.
int ContUserControl(const ContControlBlock& cb);
// Clears `bits` of the user control word; returns whether any of them was set.
bool ContUserTake(ContControlBlock& cb, int bits);

// Sets a last-message register (and its copy in the user block).
void ContSetRegister(ContControlBlock& cb, int which, const MessageHeader& header);
// Reads a register: true when it was ever set.
bool ContGetRegister(const ContControlBlock& cb, int which, std::uint32_t& sysbytes, std::uint16_t& session);
// Copies the published state into the user block: descriptors, and xstat/devst when mirrored.
void ContPublish(ContControlBlock& cb);

// Device states (the cfg lists) read and written across threads.
int ContDevState(ContControlBlock& cb, int index);
void ContSetDevState(ContControlBlock& cb, int index, int state);

// A number of the configuration that the housekeeping may change while other threads run.
inline std::int32_t ContKey(const std::int32_t& field) {
    return LibLiveKey(field);
}
// A copy of what a re-read needs (file, section, the re-readable keys), made without touching the
// device lists that other threads use; LibRereadConfig then works on it.
LibConfig ContConfigSnapshot(const LibConfig& live);
// Takes over the re-read values of `fresh` into the live configuration: each number that changed is
// stored atomically; the texts are for the owning thread only.
void ContConfigRefresh(LibConfig& live, const LibConfig& fresh);

// Auxiliary threads (connection and turn-away threads): started here so that the controller can join
// them. name is logged; 0 or -1 when the thread cannot be started (arg stays the caller's).
int ContThreadStart(ContControlBlock& cb, const char* name, ThreadEntry entry, void* argument);
void ContThreadReap(ContControlBlock& cb);     // joins those that have finished (control thread)
void ContThreadJoinAll(ContControlBlock& cb);  // joins all (after fexit)
int ContThreadCount(ContControlBlock& cb);     // auxiliary threads not yet joined

// Diagnostic lines: TraceLog on the p stream (errors also on e) unless the user control word forbids.
// ContLogWants tells whether a line of that level would be written at all, so that callers can skip
// the work of building one.
bool ContLogWants(ContControlBlock& cb, int level);
void ContLog(ContControlBlock& cb, int level, const char* category, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
void ContLogError(ContControlBlock& cb, const char* format, ...) __attribute__((format(printf, 2, 3)));
// Hands one link outcome to the application's linkReport, when it has one.
void ContLinkNote(ContControlBlock& cb, int kind, const char* address, int port, int code);

// Inline send of a data message from an API thread, without the send thread (thread mode with private
// queues, HSMS): the data handler the send thread runs, under the line's write lock, with the same
// checks. rec is the request record without its data; body holds its rec->len bytes. On return rec's
// header is the header as sent and rtn the result. Returns the result (0 or a negative code), or
// CONT_INLINE_REFUSED when the request must take the send queue instead: a SECS-I line, a controller
// that is not running or is ending, or requests of the API still waiting on the send queue (order).
constexpr int CONT_INLINE_REFUSED = 2;
int ContSendInline(ContControlBlock& cb, ContRecord* rec, const std::uint8_t* body);
// Opens inline sending (both line threads run) or closes it (the controller stops: an inline sender that
// is writing is waited for).
void ContSetInline(ContControlBlock& cb, bool open);

// The send procedure of the send thread: takes requests until the connection is lost (0), fexit is set
// or the buffer cannot be had (1), or a queue fails (its code).
int ContSendProc(ContControlBlock& cb);

// The library banner "ZQ-Project SECS/HSMS Communication library [ZQS:%s(%dbit) DATE:%s by %s] .. [%s
// %s]" (without " Start"/" Stop"), and its parts.
std::string ContBanner(bool withBuild = true);
extern const char* const kContVersion;   // "23.063"
extern const char* const kContDate;      // "231101.0900"
extern const char* const kContBuildTag;  // the build environment

// ---------------------------------------------------------------------------------------------
// Line hooks (ZQSContHsms*.cpp; SECS-I: ContSecs*)
// ---------------------------------------------------------------------------------------------

// Makes the line state (before the line threads start): 0 or E_NOMEM. Frees it (after every thread
// that can reach it has been joined).
int ContLineOpen(ContControlBlock& cb);
void ContLineClose(ContControlBlock& cb);

// Body of the receive thread (RecvHSMS / RecvSECS): returns when fexit is set or the line has failed
// for good (after putting a record 0 with the failure on the receive queue).
int ContLineRecv(ContControlBlock& cb);
// Handler of a line request (0-9, 71-76, 91, 92, 97-99) taken by the send thread. May update rec's
// header (as actually sent). Result: 0 on success (byte counts go to the trace only), 1 when this
// connection is over, or a negative code (echoed to the API).
int ContLineRequest(ContControlBlock& cb, ContRecord* rec, int recLength);
// The data handler alone, with the body apart from the record (HSMS; ContSendInline).
int ContLineSendData(ContControlBlock& cb, ContRecord* rec, const std::uint8_t* body);
// End of one send procedure with its result: HSMS TCPShutdown (and the listening socket when the
// result is not 0 or fexit is set); SECS-I all states to 0.
void ContLineEnd(ContControlBlock& cb, int result);
// Control loop: link test interval (xstat 3) and transaction time-outs (xstat 3 or 4).
void ContLinkTest(ContControlBlock& cb);
void ContT3TO(ContControlBlock& cb);

// SECS-I hooks, called by the line hooks for a SECS-I configuration (ZQSContSecs.cpp): the line state
// made with the HSMS line state and freed with it, receive thread body, request handler, end of a send
// procedure, and the wake-up of every wait on the line when fexit is set (ContRequestExit, from any
// thread; nothing on HSMS).
int ContSecsOpen(ContControlBlock& cb);
void ContSecsClose(ContControlBlock& cb);
int ContSecsRecv(ContControlBlock& cb);
int ContSecsRequest(ContControlBlock& cb, ContRecord* rec, int recLength);
void ContSecsEnd(ContControlBlock& cb, int result);
void ContSecsWake(ContControlBlock& cb);
