// Network library: address resolution, error mapping, readiness waits, peer texts and closing.
//
// Stateless helpers shared by the connect, listen and I/O modules; the only process-wide state they
// read is the option word of ZQNOptions. Errors are mapped once here (NetLastError,
// NetResolverError). Addresses come from the system resolver or accept(); their lengths are checked
// before they are read.
#include "ZQNLib.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "ZQNOptions.h"
#include "ZQNWinSock.h"
#include "ZQWResult.h"
#include "ZQWString.h"
#include "ZQWSystem.h"

int NetLastError() {
    int err = errno;
    return err == 0 ? -1 : ZQWErrnoCode(err);
}

int NetResolverError(int eai) {
    switch (eai) {
        case 0:
            return 0;
        case EAI_SYSTEM:
            return NetLastError();
        case EAI_MEMORY:
            return E_NOMEM;
        case EAI_FAMILY:
        case EAI_SOCKTYPE:
        case EAI_SERVICE:
        case EAI_BADFLAGS:
            return E_INVAL;
        default:
            return E_NOENT;  // no such name, no address, lookup failed for now
    }
}

int NetResolve(const char* host, int port, int flags, NetAddress& out) {
    NetStartup();
    if (port < 0 || port > 65535) return E_INVAL;
    bool none = host == nullptr || host[0] == '\0';
    addrinfo hints{};
    bool v4 = flags & NET_F_IPV4, v6 = flags & NET_F_IPV6;
    hints.ai_family = v6 && !v4 ? AF_INET6 : v4 && !v6 ? AF_INET : AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV | (none ? AI_PASSIVE : 0);
    char service[8];
    std::snprintf(service, sizeof service, "%d", port);
    addrinfo* res = nullptr;
    int rc;
    do {
        errno = 0;
        rc = getaddrinfo(none ? nullptr : host, service, &hints, &res);
    } while (rc == EAI_SYSTEM && errno == EINTR);
    if (rc != 0) return NetResolverError(rc);
    if (res == nullptr || res->ai_addr == nullptr || res->ai_addrlen > sizeof out.addr) {
        if (res) freeaddrinfo(res);
        return E_NOENT;
    }
    out = NetAddress{};
    std::memcpy(&out.addr, res->ai_addr, res->ai_addrlen);
    out.len = res->ai_addrlen;
    out.family = res->ai_family;
    out.socktype = res->ai_socktype;
    out.protocol = res->ai_protocol;
    freeaddrinfo(res);
    return port;
}

std::int64_t NetTimeoutMs(int timeout) {
    if (timeout > 0) return std::int64_t{timeout} * 1000;
    if (timeout < 0) return -std::int64_t{timeout};
    return -1;
}

int NetPoll(struct pollfd* fds, int count, std::int64_t timeoutMs) {
    return SysPoll(fds, count, timeoutMs);
}

int NetWaitReadable(std::span<const int> sockets, std::int64_t timeoutMs) {
    pollfd fds[NET_MAX_WAIT];
    int index[NET_MAX_WAIT];
    int n = 0;
    for (std::size_t i = 0; i < sockets.size() && n < NET_MAX_WAIT; ++i) {
        if (sockets[i] < 0) continue;
        fds[n] = pollfd{sockets[i], POLLIN, 0};
        index[n++] = static_cast<int>(i);
    }
    if (n == 0) return E_BADF;
    int rc = NetPoll(fds, n, timeoutMs);
    if (rc < 0) return rc;
    if (rc == 0) return EZ_TIMEDOUT;
    for (int i = 0; i < n; ++i) {
        // Hang-up and error count as ready: the following call reports what happened.
        if (fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) return index[i];
    }
    return EZ_TIMEDOUT;
}

int NetAddressText(const sockaddr* sa, char* out, std::size_t size) {
    char text[64];
    int n = 0;
    if (sa->sa_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
        const auto* b = reinterpret_cast<const unsigned char*>(&in->sin_addr);
        n = std::snprintf(text, sizeof text, "%d.%d.%d.%d", b[0], b[1], b[2], b[3]);
    } else if (sa->sa_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
        const unsigned char* b = in6->sin6_addr.s6_addr;
        unsigned g[8];
        for (int i = 0; i < 8; ++i) g[i] = (b[2 * i] << 8) | b[2 * i + 1];
        // The first run of zero groups among groups 1..6 becomes "::"; the first and the last group
        // are always written out and later runs stay as they are.
        int zs = 1;
        while (zs < 7 && g[zs] != 0) ++zs;
        int ze = zs;
        while (ze < 7 && g[ze] == 0) ++ze;
        n = std::snprintf(text, sizeof text, "%x", g[0]);
        for (int i = 1; i < 8; ++i) {
            if (zs < 7 && i == zs) {
                n += std::snprintf(text + n, sizeof text - n, "::%x", g[ze]);
                i = ze;
                continue;
            }
            n += std::snprintf(text + n, sizeof text - n, ":%x", g[i]);
        }
    } else {
        return E_INVAL;
    }
    StrCopyField(out, size, text);
    return static_cast<int>(strnlen(out, size));
}

int NetPeerText(const sockaddr* sa, socklen_t len, char* out, std::size_t size) {
    int rc = NetAddressText(sa, out, size);
    if (rc < 0) {
        StrCopyField(out, size, "");
        return 0;
    }
    if (NetGetOptions() & NET_OPT_NUMERIC) return rc;
    char host[NI_MAXHOST];
    if (getnameinfo(sa, len, host, sizeof host, nullptr, 0, NI_NAMEREQD) == 0) {
        StrCopyField(out, size, host);
        return static_cast<int>(strnlen(out, size));
    }
    return rc;
}

int NetShutdown(const NetConn& conn, int how) {
    if (conn.socket < 0) return E_BADF;
    int mode = how == 1 ? SHUT_RD : how == 2 ? SHUT_WR : SHUT_RDWR;
    shutdown(conn.socket, mode);  // not connected (any more) is no error here
    return 0;
}

// Closes a descriptor once. close() is not retried on EINTR: Linux releases the descriptor anyway,
// and a retry could close a number that another thread has just been given.
static void CloseOnce(int fd) {
    close(fd);
}

int NetClose(NetConn& conn) {
    if (conn.socket < 0) return E_BADF;
    shutdown(conn.socket, SHUT_RDWR);
    CloseOnce(conn.socket);
    conn.socket = -1;
    return 0;
}

int NetCloseListeners(std::span<NetListener> listeners) {
    if (listeners.empty()) return E_BADF;
    std::size_t count = listeners[0].count > 0 ? static_cast<std::size_t>(listeners[0].count) : 0;
    if (count > listeners.size()) count = listeners.size();
    int rc = count == 0 ? E_BADF : 0;
    for (std::size_t i = 0; i < count; ++i) {
        NetListener& e = listeners[i];
        if (e.socket < 0) {
            rc = E_BADF;
            continue;
        }
        shutdown(e.socket, SHUT_RDWR);
        CloseOnce(e.socket);
        e.socket = -1;
    }
    return rc;
}
