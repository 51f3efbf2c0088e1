// Network library: socket options and the process-wide option word.
//
// The option word (NET_OPT_* bits of ZQNLib.h) is one atomic word for the whole process; the
// controller writes it when it starts, before it listens, and the accept path reads it. The socket
// option calls work on the caller's record and return 0 or a negative mapped code (-9 without socket).
#pragma once

#include "ZQNLib.h"

// Bits in mask take the values of the same bits in value. Returns the new option word.
int NetSetOptions(int mask, int value);

// The option word in force.
int NetGetOptions();

// Sets SO_KEEPALIVE from bit 0 of on.
int NetKeepAlive(const NetConn& conn, int on);

// Sets TCP_NODELAY from bit 0 of on: small writes (a single control character) leave at once instead
// of waiting for the peer's acknowledgement of the previous one.
int NetNoDelay(const NetConn& conn, int on);

// Switches a descriptor between blocking (true) and non-blocking (false) mode.
int NetSetBlocking(int socket, bool blocking);
