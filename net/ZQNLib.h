// Network library: connection records, creation flags and the helpers that its modules share.
//
// A thin layer over POSIX stream sockets that gives the protocol engine connections with time-outs:
// address resolution and closing here, connect in ZQNTCPClient, listen/accept in ZQNTCPServer, reads
// and writes in ZQNTCPIo, socket options and the process-wide option word in ZQNOptions, process-wide
// start (SIGPIPE ignored once) in ZQNWinSock.
//
// Results: every operation returns an int, 0 or a positive count on success, a negative internal code
// of util/ZQWResult.h on failure. System errors are mapped once, by NetLastError() (ZQWErrnoCode),
// resolver errors by NetResolverError(). -9 no socket in the record, -22 bad argument, -107 refused,
// -108 the peer closed or reset the connection, -138 time-out.
//
// Ownership and threads: records (NetConn, NetListener arrays) belong to the caller and are used by
// one thread at a time. Another thread may only shut a connection down (NetShutdown, or
// NetSharedConn::Stop in ZQNTCPIo) to wake a thread blocked on it; the descriptor is closed only by
// the thread that owns the record, after the blocked thread has let go. A socket that is not open is
// -1, never 0. Every descriptor is created close-on-exec. EINTR is retried everywhere.
//
// Validated input: host texts are cut to 255 bytes, ports are checked to 0..65535, sizes must be
// positive, time-outs of any size are clamped; nothing that arrives from the network is interpreted.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>

// Longest peer text (host name or address) kept in a record.
constexpr int NET_PEER_MAX = 255;

// Creation flags of NetSocket, NetConnect and NetListen.
constexpr int NET_F_NOWAIT = 0x0001;      // connect: look once for completion; listen: non-blocking listeners
constexpr int NET_F_REUSEADDR = 0x0002;   // listen: address reuse (listeners always reuse on this system)
constexpr int NET_F_IPV4 = 0x0004;        // address family IPv4
constexpr int NET_F_IPV6 = 0x0008;        // address family IPv6 (neither family bit: any family)
constexpr int NET_F_KEEPSOCKET = 0x8000;  // connect: keep the socket after a failed connect

// Bits of the process-wide option word (NetSetOptions).
constexpr int NET_OPT_NUMERIC = 0x0001;  // report peer addresses as numeric text, no reverse lookup

// Most sockets one readiness wait looks at.
constexpr int NET_MAX_WAIT = 64;

// One connection (caller-owned; filled and cleared by the operations that make and close it).
struct NetConn {
    int flags = 0;                     // creation flags
    int count = 0;                     // sockets described: 1 for a connection
    int port = 0;                      // port connected to, or the listening port it was accepted on
    int socket = -1;                   // system descriptor; -1 = none
    char peer[NET_PEER_MAX + 1] = {};  // host name or address text of the peer
};

// One listening entry; NetListen fills an array of them, one per port. The flags and the number of
// entries in use are kept in the first entry.
struct NetListener {
    int flags = 0;
    int count = 0;
    int port = 0;     // port listened on (the port the system chose when 0 was asked)
    int socket = -1;  // listening descriptor; -1 = none
};

// First answer of the resolver.
struct NetAddress {
    sockaddr_storage addr{};
    socklen_t len = 0;
    int family = 0;
    int socktype = 0;
    int protocol = 0;
};

// Resolves host (null or empty: none, i.e. the passive any-address) and port (0: no service) with the
// family chosen by flags, stream sockets only. Returns the port (0..65535) or a negative code: -22 for
// a port out of range, the resolver's error mapped by NetResolverError otherwise.
int NetResolve(const char* host, int port, int flags, NetAddress& out);

// Maps a getaddrinfo() error onto the internal codes: a name that cannot be found gives -2, an
// unsupported family or bad argument -22, no memory -12, a system error its mapped errno.
int NetResolverError(int eai);

// The mapped code of the last system error (errno), or -1 when the system reports none.
int NetLastError();

// Time-out of the seconds-or-milliseconds convention of the read calls (positive: seconds, negative:
// milliseconds, 0: no limit) as milliseconds; -1 = no limit.
std::int64_t NetTimeoutMs(int timeout);

// poll() that retries EINTR with the time left until its deadline (timeoutMs < 0: no limit).
// Returns the number of ready descriptors, 0 on expiry, or a negative mapped code.
int NetPoll(struct pollfd* fds, int count, std::int64_t timeoutMs);

// Waits until one of the sockets (>= 0 entries only, at most NET_MAX_WAIT) is readable, at most
// timeoutMs (< 0: no limit). Returns the index of the first ready socket in array order, -9 when no
// socket is given, -138 on expiry, or a negative mapped code.
int NetWaitReadable(std::span<const int> sockets, std::int64_t timeoutMs);

// Numeric text of an address: IPv4 "%d.%d.%d.%d"; IPv6 eight lower-case hexadecimal groups without
// leading zeros joined by ':', the first run of zero groups after the first group written as "::"
// (first and last group always written out, later runs kept). Returns the text length, -22 for an
// unknown family.
int NetAddressText(const sockaddr* sa, char* out, std::size_t size);

// Peer text of an accepted connection: the numeric text, replaced by the host name of a reverse
// lookup unless NET_OPT_NUMERIC is set in the option word. Returns the text length.
int NetPeerText(const sockaddr* sa, socklen_t len, char* out, std::size_t size);

// Shuts a connection down: how 1 receiving, 2 sending, anything else both. The descriptor stays
// open, so that a thread blocked on it wakes without its number being reused. 0, or -9 without socket.
int NetShutdown(const NetConn& conn, int how);

// Shuts both directions down and closes; the record's socket becomes -1. 0, or -9 without socket.
// Only the owner calls it, after any other thread has stopped using the socket.
int NetClose(NetConn& conn);

// Shuts down and closes every listening socket of the array (the entries in use, per the first
// entry's count). 0, or -9 when some entry had no socket.
int NetCloseListeners(std::span<NetListener> listeners);
