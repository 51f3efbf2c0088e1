// ZQSContHsms: the controller's HSMS line (SEMI E37), shared by its three modules:
//   ZQSContHsmsConn.cpp     connections: listen and accept (passive), connect (active), the choice of
//                           what happens to a connection that arrives while another is active, the
//                           process-wide listening-port table, the receive loop with T7, T8 and
//                           TORECV, turn-away threads, the close of a connection; the line hooks.
//   ZQSContHsmsSession.cpp  session: xstat and devst, the handlers of every received S-type, the send
//                           handlers of the send thread, the link test interval, Reject.req.
//   ZQSContHsmsTrans.cpp    transactions: system bytes, the transaction table, T3/T6/T7 expiry and
//                           the stream 9 messages the controller sends.
//
// Connections. Every TCP connection is one HsmsConn, shared (shared_ptr) by the thread that reads it
// (the connection thread in passive mode, the receive thread in active mode), the send thread that
// writes the current one, and whoever ends it. A connection is never reused: a reader holds its own
// HsmsConn for its whole loop, so it can never read a later connection. The current connection is
// ContLineState::cur (under `mu`). Ending a connection has two steps, each done once:
//   - claiming its end (HsmsClaimEnd): the one thread that claims it reports the end to the API
//     (records 87/88/90 first when a timer ended it, then 99) and then closes it;
//   - closing it (HsmsShutdown, "TCPShutdown"): under the line lock, socket shut down at once and
//     closed after the last borrower let go (NetSharedConn), every state to 0, trace SHUTDOWN.
// So the API sees exactly one 99 per connection, and always before a new connection's 91.
//
// Threads: receive thread (accept loop or active receive loop), connection threads and turn-away
// threads (started with ContThreadStart, so the controller joins them), send thread (send handlers,
// connect), control thread (ContLinkTest, ContT3TO). Every loop sees fexit at least once a second.
//
// Locks, outer to inner: the process-wide port-table lock -> lockLine (close of a connection) ->
// lockProcess (states, their report, system bytes, transaction table) -> the trace lock. `mu` of the
// line state comes last: while it is held only a connection's own NetSharedConn may be stopped.
//
// Timers run on a monotonic millisecond clock (HsmsNowMs): the T7 and TORECV deadlines, the link test
// time (linkTestTime) and the start of each transaction.
//
// Errors: handlers return 0, 1 (this connection is over) or a negative code of ZQWResult.h.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>

#include "ZQNLib.h"
#include "ZQNTCPIo.h"
#include "ZQSCont.h"
#include "ZQWTime.h"

// Record option bit used only on the controller's own send requests: the system bytes were already
// assigned from the controller's counter (its S9 messages) and stay.
constexpr std::uint8_t CQ_OPT_OWNXID = 0x80;

// Connection slots of turn-away threads per passive controller.
constexpr int HSMS_TURNAWAY_SLOTS = 8;

// One TCP connection.
struct HsmsConn {
    NetSharedConn net;
    std::uint32_t gen = 0;        // number of the connection within this controller
    char peer[64] = {};           // peer address (host name with SECSMODE 0x80)
    int port = 0;                 // port listened on or connected to
    int fd = -1;                  // descriptor, for trace lines
    std::atomic<int> closing{0};  // set when the close starts: read failures are not traced
    std::atomic<bool> endClaimed{false};
    std::atomic<bool> closed{false};
};
using HsmsConnPtr = std::shared_ptr<HsmsConn>;

// One turned-away connection: owned by its turn-away thread (and seen by the slot that stops it).
struct HsmsTurnAway {
    ContControlBlock* cb = nullptr;
    NetSharedConn net;
    char peer[64] = {};
    int port = 0;
    int fd = -1;
    int slot = 0;
    std::atomic<int> closing{0};
    std::atomic<bool> done{false};
};

struct ContLineState {
    std::mutex mu;                // cur, gen, pending, listenFd, slots (leaf lock)
    std::condition_variable cv;   // a connection made or closed, a state changed, the end
    HsmsConnPtr cur;              // the current connection (none while not connected)
    std::uint32_t gen = 0;        // last connection number handed out
    HsmsConnPtr pending;          // a connection the send thread closes at the end of its procedure
    std::atomic<int> reading{0};  // a receive loop is running (connection thread or active loop)
    int listenFd = -1;            // the listening socket while the accept loop owns it
    std::shared_ptr<HsmsTurnAway> slot[HSMS_TURNAWAY_SLOTS];
    int nextSlot = 0;
};

// ---- common (ZQSContHsmsConn.cpp) ----------------------------------------------------------------

// Monotonic milliseconds (timers of the line).
inline std::int64_t HsmsNowMs() {
    return TimeMonotonicMs();
}
// Text of a receive handler's failure in the receive threads' error lines ("Undefined device id", ...).
const char* HsmsRecvErrorText(int code);
// A configuration number that a re-read may change.
inline int HsmsKey(const std::int32_t& field) {
    return ContKey(field);
}
// The line's options (SECSMODE, DEVMODE as re-read) and whether the controller is told to end (fexit).
inline int SecsMode(const ContControlBlock& cb) {
    return ContKey(cb.cfg.SECSMODE);
}
inline int DevMode(const ContControlBlock& cb) {
    return ContKey(cb.cfg.DEVMODE);
}
inline bool Exiting(const ContControlBlock& cb) {
    return cb.fexit.load() != 0;
}
bool HsmsPerDevice(const ContControlBlock& cb);
// The current connection (may be null).
HsmsConnPtr HsmsCurrent(ContControlBlock& cb);
// Claims the end of a connection: true for the one caller that reports it and closes it.
bool HsmsClaimEnd(HsmsConn& conn);
// Closes a connection ("TCPShutdown" mode 0): once; states to 0 when it is the current one.
void HsmsShutdown(ContControlBlock& cb, const HsmsConnPtr& conn);
// Writes one message on a connection (TCPWrite with the message trace). Body bytes written, or a
// negative code (E_BADF without a connection).
int HsmsWrite(ContControlBlock& cb, const HsmsConnPtr& conn, const MessageHeader& header,
              const std::uint8_t* body, int length, const TcpSendOptions* options, int sourceLine);
// Message trace of the controller (t stream level 1, and the p stream at level 4 for messages).
void HsmsTrace(ContControlBlock& cb, const HsmsConn* conn, int kind, const MessageHeader* header,
               const std::uint8_t* body, int lengthOrCode, int sourceLine);
// Wakes every waiter on the line state (connections, states, the end).
void HsmsNotify(ContControlBlock& cb);
// Copies the descriptors of the line into the user block.
void HsmsPublishLine(ContControlBlock& cb);

// ---- session (ZQSContHsmsSession.cpp) ------------------------------------------------------------

// Index of a session id in the device table (R-bit rule of the configuration), or E_NODEV.
int HsmsDeviceIndex(ContControlBlock& cb, int sessionId);
// Every devst entry and xstat to one value ("ContHSMSSetupDStat"), with the status change report.
void HsmsSetAll(ContControlBlock& cb, int state);
// One device (per-device mode; the whole session otherwise) to a state, xstat derived.
void HsmsSetDevice(ContControlBlock& cb, int index, int state);
// The same for a handler of connection conn, only while conn is the current open connection: once it
// is closed (every state 0) a late send result neither moves nor restores a state. Whether it did.
bool HsmsSetLive(ContControlBlock& cb, const HsmsConnPtr& conn, int index, int state);
// After a close: the report baselines follow the cleared states without a further report.
void HsmsClearReport(ContControlBlock& cb);
// Handler of a received message (S-type 0-7, 9); reject is set to the reason of a Reject.req to send.
int HsmsRecvMessage(ContControlBlock& cb, ContRecord* rec, int& reject);
// Handler of a send request (0-9, 71-76, 92, 97-99) on the current connection.
int HsmsSendRequest(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, int recLength);
// The data handler with the body apart from the record (ContLineSendData).
int HsmsSendData(ContControlBlock& cb, const HsmsConnPtr& conn, ContRecord* rec, const std::uint8_t* body);
// Reasons of a Reject.req (its byte 3).
constexpr int HSMS_REJECT_STYPE = 1;         // S-type not supported
constexpr int HSMS_REJECT_PTYPE = 2;         // P-type not supported
constexpr int HSMS_REJECT_NOT_OPEN = 3;      // transaction not open (a reply that matches nothing)
constexpr int HSMS_REJECT_NOT_SELECTED = 4;  // entity not selected
// Puts a Reject.req request for a received header on the send queue ("SendRejectMessage").
int HsmsSendReject(ContControlBlock& cb, const MessageHeader& rejected, int reason);

// ---- transactions (ZQSContHsmsTrans.cpp) ---------------------------------------------------------

// New system bytes from the controller's counter (upper word SRCID1).
std::uint32_t HsmsNextSystemBytes(ContControlBlock& cb);
// Adds an entry for a message about to be sent: 1 added, 0 none needed, E_NOSPC when full.
int HsmsTXAdd(ContControlBlock& cb, const MessageHeader& header);
// Looks a message up ("SearchDel"): 0 found (refreshed or deleted) or acceptable, E_NOENT a reply
// that matches nothing, E_INVAL a data primary that is no reply.
int HsmsSearchDel(ContControlBlock& cb, const MessageHeader& header, bool refresh, const std::uint8_t* body,
                  int length);
// Empties the table (a connection is taken or made).
void HsmsTXClear(ContControlBlock& cb);
// Functions of the S9 error messages about a received header.
constexpr int S9_UNKNOWN_DEVICE = 1;  // S9F1 unrecognized device id
constexpr int S9_ILLEGAL_DATA = 7;    // S9F7 illegal data (here: a reply that matches no transaction)
constexpr int S9_T3_TIMEOUT = 9;      // S9F9 transaction timer time-out
constexpr int S9_TOO_LONG = 11;       // S9F11 data too long
// Puts an S9Fn about the offending header on the send queue ("SendErrorMessage").
void HsmsSendError(ContControlBlock& cb, const MessageHeader& offending, int function);
