// ZQSAppS internals shared by the simulator core's source files: the two process-wide areas, the
// guard of the message definitions, the scenario hooks, the configuration readers and small text
// helpers.
//
// Definitions guard: the simulator's definition table is the control block's own table (cb.md), so
// that the codec names messages and items from the same definitions the simulator sends from. Every
// use takes the guard shared (SimMDRead, re-entrant on one thread); a reload or the stop takes it
// exclusively (SimMDWrite). No thread holds it while it waits for another thread or calls a front
// end.
#pragma once

#include <cstdarg>
#include <cstring>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "ZQSAppS.h"
#include "ZQWString.h"

// The areas (process-wide, never freed, rebuilt in place at every start).
ZQSSCAcb& SimCA();

// Tells the automatic connect thread of a connection or session event (status -991 .. -999 of the
// receive handler, devid of its record): a connect or a deselect makes a Select due at once.
void SimConnectKick(int status, int devid);
ZQSSSAcb& SimSA();
SimScenarioHooks& SimHooks();
std::shared_mutex& SimMDGuard();

// Wakes every wait on the scenario's hand-over condition after a change of a word it watches (held
// code, release, run request). Passing through handMutex first means no waiter misses the change.
inline void SimHandOverWake(ZQSSSAcb& sa) {
    { std::lock_guard<std::mutex> lk(sa.handMutex); }
    sa.handWake.notify_all();
}

// The simulator's definition table.
inline MDTable& SimMD() {
    return SimCA().cb.md;
}

// Shared use of the definitions; nested guards on one thread take the lock once.
class SimMDRead {
  public:
    SimMDRead();
    ~SimMDRead();
    SimMDRead(const SimMDRead&) = delete;
    SimMDRead& operator=(const SimMDRead&) = delete;
};
using SimMDWrite = std::unique_lock<std::shared_mutex>;

// True while the library is open for the simulation.
inline bool SimIsOpen() {
    return SimCA().opened.load() != 0;
}

// Configuration numbers of the open block (read atomically: the API may re-read them).
inline std::int32_t SimKey(const std::int32_t& field) {
    return ContKey(field);
}
inline const LibConfig& SimCfg() {
    return SimCA().cb.cfg;
}
int SimInter0();  // INTER0 in ms, at least 1

// The user control word.
inline int SimUserControl() {
    return SimCA().cb.user.acbuo.load();
}

// SimOutput of a text taken unchanged.
int SimOutputText(int flags, const std::string& text);

std::string SimFormatV(const char* format, va_list ap);

// The line kind and device id given to the event line of a control request's result.
void SimShowSend(int devid, int sf, std::uint32_t sysbytes, const MessageHeader* header,
                 const std::uint8_t* body, int lenOrStatus);

// Current time of day, from one consistent reading.
void SimNow(int* hhmmss, int* msec);

// Statistics request for the end of the continuous send loop and the console.
int SimStatsTraceForSide();

// Runs the stop sequence on the calling thread (the stop thread).
void SimStopSequence(int options, ZQSSInfo* info);

// Thread helpers of the session: the continuous send loop is joined here.
void SimContinuousJoin();

// The console's item editing hook (null: none).
SimItemEditFn SimItemEditor();

// Frees the information record's arrays and clears it.
void SimInfoClear(ZQSSInfo* info);
// Rebuilds the rows of one message from its definition (keeping nothing). 0; -2 unknown message.
int SimRowsFromDefinition(ZQSSInfo* info, int message, std::vector<ZQSSItem>& rows);

// GEM model of the simulation (ZQSAppSGem.cpp). Start: loads the model of the section's GEMMODEL key
// (none: 0 and no report); report: the line shown at the start; detail: what failed. 0 or the load's
// code. Halt before the library closes, free after.
int SimGemStart(const std::string& iniFile, const char* section, std::string* report, std::string* detail);
void SimGemHalt();
void SimGemFree();
// Receive handler: offers a received data message to the model. True when the model answers it
// (*decision: a reply length in ca.rbuf or a reply decision); a secondary is only noted (false).
// After the decision is carried out, SimGemReplied lets the model send what the message caused.
bool SimGemDecide(const CommCallbackRecord& rec, int sfn, int len, int* decision);
void SimGemReplied();
// A model's answer (a reply length with its body, or GEM_REPLY_*) as the receive handler's decision,
// the body put into ca.rbuf; false for GEM_REPLY_PASS.
bool SimGemReply(int rc, const std::vector<std::uint8_t>& reply, int* decision);
// A status of the receive handler (link up or down, a reply time-out of the primary sf).
void SimGemLink(int status, int sf);

// GEM host of the simulation (ZQSAppSGemHost.cpp): the model of a host section, opened by
// SimGemStart; halted and freed with the equipment's. Decide answers the equipment's reports and
// hands over the replies of the host's transactions; Link takes a GEM_LINK_* event.
struct GemModel;
int SimGemHostOpen(const GemModel& model);
void SimGemHostHalt();
void SimGemHostFree();
bool SimGemHostDecide(const CommCallbackRecord& rec, int sfn, int len, int* decision);
void SimGemHostLink(int event, int sf);
