// Network library: active connections (create a socket, connect within a time limit).
//
// The HSMS active side makes one connect attempt with NetSocket + NetConnect and retries by itself
// within its T5 limit; the trace listener and SECS-I over TCP connect the same way. The record is the
// caller's; a failed connect closes its socket unless NET_F_KEEPSOCKET is given.
//
// Results: 0 connected; -138 time-out (and any failure of a blocking connect); -107 refused, or
// failed after waiting; -4 woken by the wake-up descriptor; -9 no socket; -22 bad port; other negative
// mapped codes.
#pragma once

#include "ZQNLib.h"

// Creates a close-on-exec stream socket of the family and protocol that the resolver gives for host
// (null or empty: the any-address) under the family bits of flags. Fills the record: flags, count 1,
// socket, host text as peer. 0, or the resolver's or the system's mapped error.
int NetSocket(NetConn& conn, int flags, const char* host);

// Connects the socket made by NetSocket to host (null or empty: the record's peer text) and port
// (1..65535), waiting at most timeoutMs milliseconds:
//  - timeoutMs <= 0 without NET_F_NOWAIT: a blocking connect; any failure gives -138;
//  - NET_F_NOWAIT: the completion is looked at once (time-out 0); not yet complete gives -107;
//  - otherwise a non-blocking connect and a wait of timeoutMs for completion: expiry gives -138,
//    a connection that fails (refused, unreachable) gives -107.
// A wake-up descriptor (wakeFd >= 0) that becomes readable during the wait ends it with -4, so that a
// thread told to end is not held for the time-out.
// On success the socket is blocking again and the record holds count 1, port and host text as peer.
int NetConnect(NetConn& conn, int flags, const char* host, int port, int timeoutMs, int wakeFd = -1);
