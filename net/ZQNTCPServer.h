// Network library: passive connections (listen on ports, accept with a time-out).
//
// The HSMS passive side listens on one port with NET_LISTEN_BACKLOG and accepts in a loop with 1000 ms;
// SECS-I over TCP accepts with 10000 ms. The listener array and every accepted record belong to the
// caller. Listeners always set SO_REUSEADDR (a restarted simulator must be able to listen again while
// old connections linger in TIME_WAIT); IPv6 listeners are IPv6-only.
//
// Results: 0 listening / accepted; NetAccept 1 when nothing arrived within the time-out; -9 no
// listening socket; -22 bad argument; other negative mapped codes.
#pragma once

#include <span>

#include "ZQNLib.h"

// Backlog of the line's listening sockets: connectors that arrive together (a peer that reconnects at
// once, a second connector while one is served) wait in the kernel's queue instead of having their SYN
// dropped and retransmitted a second later. Whether such a connection is then taken, turned away or
// closed is the line's decision, as with any backlog.
constexpr int NET_LISTEN_BACKLOG = 64;

// Listens on each port of ports (0: a port the system chooses, stored in the entry) on the local
// address host (null or empty: any address) with backlog (8 when <= 0). With NET_F_NOWAIT the
// listeners are non-blocking. Fills one entry per port and keeps flags and the number of ports in
// the first entry. The first failure closes every socket made so far and returns the mapped error.
int NetListen(std::span<NetListener> listeners, int flags, const char* host, int backlog,
              std::span<const int> ports);

// Waits at most timeoutMs milliseconds (<= 0: no limit; non-blocking listeners with 0: 1 ms) for a
// connection on any listener and accepts the first one in array order. Fills out (flags of the
// listeners, count 1, the listener's port, the new blocking socket, the peer text of NetPeerText)
// and copies the peer text and port to peer/port when given. Returns 0 accepted, 1 nothing to accept
// (time-out, or a connection that went away before it was taken), or a negative code.
int NetAccept(std::span<NetListener> listeners, int timeoutMs, NetConn& out, std::span<char> peer = {},
              int* port = nullptr);
