// ZQSCommIn: internals shared by the source files of the communication API (ZQSComm*.cpp). Not for
// use outside secs/api/.
//
// Threads: the helpers act on one control block under the rules of ZQSComm.h; the session-state
// bookkeeping takes the block's stateMutex itself.
#pragma once

#include "ZQSComm.h"

namespace commi {

struct alignas(8) ResultRecord {
    std::uint8_t bytes[64];
    ContRecord* rec() { return reinterpret_cast<ContRecord*>(bytes); }
};

bool IsOpen(const CommControlBlock& cb);
// SECSMODE and DEVMODE may change by a re-read while other threads run: read them with ContKey.
int SecsMode(const CommControlBlock& cb);
bool Hsms(const CommControlBlock& cb);
bool PerDevice(const CommControlBlock& cb);
// The session state as the API reports it (the controller's mirror for mirrored blocks).
int StateOf(const CommControlBlock& cb);
int DevState(CommControlBlock& cb, std::size_t i);
// Normalises a result and keeps a failure in xerr (an empty receive queue is no failure).
int Normal(CommControlBlock& cb, int code);

// A diagnostic line of the application trace under the operation's name.
void CommLog(CommControlBlock& cb, const char* name, int level, const char* tag, const char* format, ...)
    __attribute__((format(printf, 5, 6)));

// Loads the block's own message definitions (MDMSSG).
void LoadDefinitions(CommControlBlock& cb);

// Session-state bookkeeping: after an event taken from the receive queue, and after the result of a
// sent control request.
void EventState(CommControlBlock& cb, int req, int rtn, int devid);
void CheckSendResult(CommControlBlock& cb, int req, int rtn, int devid);

// Whether the controller has ended (its terminate reply seen, its thread returned, its program gone).
bool ControllerGone(CommControlBlock& cb);

// Takes one record from the receive queue (waiting up to waitMs when > 0) and fills the caller's
// outputs. reqOut: the record's code, or -1 when none was taken. Result as CommRecv's, normalised.
int RecvCore(CommControlBlock& cb, int mode, int waitMs, ContRecBuf& buf, int* devid, int* sf,
             std::uint32_t* xid, std::uint8_t* out, int outlen, MessageHeader* header, int& reqOut,
             const std::uint8_t** body, int* bodyLen);
// The part of RecvCore after the take: a record of n bytes delivered (n >= CONT_REC_HEAD).
int RecordResult(CommControlBlock& cb, int mode, ContRecord* rec, int n, int* devid, int* sf,
                 std::uint32_t* xid, std::uint8_t* out, int outlen, MessageHeader* header, int& reqOut,
                 const std::uint8_t** body, int* bodyLen);

// Whether data messages may leave without the send thread (ZQSCommSend.cpp).
bool InlineSend(const CommControlBlock& cb);
// The controller's inline receive hook (ContUserBlock::recvInline; ZQSComm.cpp).
bool RecvInline(void* argument, ContRecord* rec);

}  // namespace commi
