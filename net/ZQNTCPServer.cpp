// Network library: passive connections (see ZQNTCPServer.h).
#include "ZQNTCPServer.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "ZQNOptions.h"
#include "ZQWResult.h"
#include "ZQWString.h"

namespace {

// Opens one listening socket; fills e on success. Returns 0 or the mapped error.
int ListenOne(NetListener& e, int flags, const char* host, int backlog, int port) {
    NetAddress addr;
    int rc = NetResolve(host, port, flags, addr);
    if (rc < 0) return rc;
    int fd = socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
    if (fd < 0) return NetLastError();
    int on = 1;
    rc = 0;
    if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) rc = NetLastError();
    if (rc == 0 && addr.family == AF_INET6 && setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0)
        rc = NetLastError();
    if (rc == 0 && bind(fd, reinterpret_cast<const sockaddr*>(&addr.addr), addr.len) != 0)
        rc = NetLastError();
    if (rc == 0 && listen(fd, backlog) != 0) rc = NetLastError();
    if (rc == 0 && (flags & NET_F_NOWAIT)) rc = NetSetBlocking(fd, false);
    if (rc == 0 && port == 0) {
        // Report the port the system chose.
        sockaddr_storage ss{};
        socklen_t len = sizeof ss;
        if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0)
            rc = NetLastError();
        else if (ss.ss_family == AF_INET)
            port = ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
        else if (ss.ss_family == AF_INET6)
            port = ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    }
    if (rc != 0) {
        close(fd);
        return rc;
    }
    e.flags = flags;
    e.port = port;
    e.socket = fd;
    return 0;
}

}  // namespace

int NetListen(std::span<NetListener> listeners, int flags, const char* host, int backlog,
              std::span<const int> ports) {
    if (ports.empty() || ports.size() > listeners.size() || ports.size() > NET_MAX_WAIT) return E_INVAL;
    if (backlog <= 0) backlog = 8;
    for (std::size_t i = 0; i < ports.size(); ++i) listeners[i] = NetListener{};
    for (std::size_t i = 0; i < ports.size(); ++i) {
        int rc = ports[i] < 0 || ports[i] > 65535 ? E_INVAL
                                                  : ListenOne(listeners[i], flags, host, backlog, ports[i]);
        listeners[0].count = static_cast<int>(i);
        if (rc != 0) {
            if (i > 0) NetCloseListeners(listeners);
            listeners[0] = NetListener{};
            return rc;
        }
    }
    listeners[0].flags = flags;
    listeners[0].count = static_cast<int>(ports.size());
    return 0;
}

int NetAccept(std::span<NetListener> listeners, int timeoutMs, NetConn& out, std::span<char> peer,
              int* port) {
    if (listeners.empty()) return E_BADF;
    std::size_t count = listeners[0].count > 0 ? static_cast<std::size_t>(listeners[0].count) : 0;
    if (count > listeners.size()) count = listeners.size();
    if (count > NET_MAX_WAIT) count = NET_MAX_WAIT;
    int fds[NET_MAX_WAIT];
    for (std::size_t i = 0; i < count; ++i) fds[i] = listeners[i].socket;
    int flags = listeners[0].flags;
    if ((flags & NET_F_NOWAIT) && timeoutMs == 0) timeoutMs = 1;

    int at = NetWaitReadable(std::span<const int>(fds, count), timeoutMs > 0 ? timeoutMs : -1);
    if (at == EZ_TIMEDOUT) return 1;
    if (at < 0) return at;

    NetListener& l = listeners[static_cast<std::size_t>(at)];
    sockaddr_storage ss{};
    socklen_t len;
    int fd;
    do {
        len = sizeof ss;
        fd = accept4(l.socket, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // Nothing to take after all: a non-blocking listener raced, or the peer gave up first.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED || errno == EPROTO) return 1;
        return NetLastError();
    }
    out = NetConn{};
    out.flags = flags;
    out.count = 1;
    out.port = l.port;
    out.socket = fd;
    if (len <= sizeof ss) NetPeerText(reinterpret_cast<const sockaddr*>(&ss), len, out.peer, sizeof out.peer);
    if (!peer.empty()) StrCopyField(peer.data(), peer.size(), out.peer);
    if (port) *port = out.port;
    return 0;
}
