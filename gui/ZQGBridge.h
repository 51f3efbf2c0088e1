// ZQGBridge: how the simulator core's threads (and the scenario thread) reach the windows.
//
//   display lines, status-pane texts, device-list refreshes, trace text of the windows themselves:
//       copied into one ordered queue; the first entry of a batch posts one call to the window
//       thread, which takes the whole batch (so appends are batched per event-loop turn). The
//       producer never waits for the window.
//   reply decision (API receive-callback thread): a blocking call on the window thread, repeated
//       while the answer is "ask again" (-899); called directly when already on the window thread.
//   scenario line marks and end notice (scenario thread): blocking calls; the caller holds no lock.
//   extended trace lines (display thread): copied into a ring of 256 slots of 512 bytes, the slot
//       number posted to the window; a window more than 256 lines behind reads overwritten slots.
//
// Closing (window thread, before the event loop ends): every blocking call that waits is answered
// at once ("no reply" for a reply decision) once the call it waits for is not running, later calls
// return at once, and queued lines are dropped. So the core's stop, which joins the receive-callback
// thread, can always finish after the close.
//
// Threads: BridgeOpen, BridgeClose and the sinks run on the window thread; the callbacks on any
// thread. One mutex guards the queue and the call states; it is never held while a sink runs.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "ZQSAppS.h"

class QObject;

// One queued entry for the window.
struct BridgeItem {
    int kind = 0;
    std::string text;
};
constexpr int BRIDGE_LINE = 0;          // a display line (as the core gave it, CR LF included)
constexpr int BRIDGE_STATUS_SET = 1;    // panes 1 and 2 from the information record
constexpr int BRIDGE_STATUS_CLEAR = 2;  // panes 1 and 2 blank
constexpr int BRIDGE_DEVICES = 3;       // refresh the device-id list
constexpr int BRIDGE_TEXT = 4;          // text for the trace view only (statistics)

struct BridgeSinks {
    std::function<void(std::vector<BridgeItem>& items)> items;  // a batch, in order
    std::function<int(ZQSSCBReply* reply)> reply;               // the reply decision
    std::function<void(int slot)> exTrace;                      // an extended trace line is in `slot`
};

// Window thread. context: an object of the window thread that outlives the bridge's use.
void BridgeOpen(QObject* context, BridgeSinks sinks);
void BridgeClose();
bool BridgeClosed();

// Queues entries for the window (any thread, the window's own included).
void BridgePost(int kind, std::string text = {});
// Runs fn on the window thread and waits for it; directly when called there. False (fn not run) when
// the bridge is closed.
bool BridgeCall(const std::function<void()>& fn);

// Callbacks handed to the core.
void BridgeDisplay(int highlight, const char* line);
int BridgeReceive(ZQSSCBReply* reply);
void BridgeExTrace(int highlight, const char* line);

// Extended trace ring.
constexpr int EXTRACE_SLOTS = 256;
constexpr int EXTRACE_SLOT_SIZE = 512;
constexpr int EXTRACE_CUT = 505;
// A line as the ring keeps it: longer than EXTRACE_CUT characters it is cut there and " ...\r\n" added.
std::string BridgeExTraceCut(const char* line);
// The text of a slot now.
std::string BridgeExTraceSlot(int slot);

// The reply decision answer that makes the receive callback ask again.
constexpr int BRIDGE_ASK_AGAIN = -899;
