// Pieces shared by the source files of the communication trace module (not for other modules).
#pragma once

#include <memory>
#include <string>

#include "ZQSTrace.h"

// Starts the trace listener thread for TRCTHOST:TRCTPORT; false (nothing started) when they are not set.
bool TraceListenerStart(TraceSet& ts, const TraceSettings& settings);
// Stops and joins the listener thread; lines still queued get a short time to be delivered.
void TraceListenerStop(TraceSet& ts);
// The listener in force, or null.
std::shared_ptr<TraceListener> TraceListenerOf(const TraceSet& ts);
// Queues one listener line (with its line end); never waits for the network.
void TraceListenerPut(TraceListener& listener, std::string line);
