// Network library: active connections (see ZQNTCPClient.h).
//
// On POSIX a pending connect is finished with poll(POLLOUT) and the socket's pending error. Reading
// the pending error clears it, so an error met before the wait already decides the outcome (it is not
// compared with a second reading, which would be 0 and look like success).
#include "ZQNTCPClient.h"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "ZQNOptions.h"
#include "ZQWResult.h"
#include "ZQWString.h"

int NetSocket(NetConn& conn, int flags, const char* host) {
    NetAddress addr;
    int rc = NetResolve(host, 0, flags, addr);
    if (rc < 0) return rc;
    int fd = socket(addr.family, addr.socktype | SOCK_CLOEXEC, addr.protocol);
    if (fd < 0) return NetLastError();
    conn = NetConn{};
    conn.flags = flags;
    conn.count = 1;
    conn.socket = fd;
    StrCopyField(conn.peer, host);
    return 0;
}

namespace {

int PendingError(int fd) {
    int err = 0;
    socklen_t len = sizeof err;
    if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
    return err;
}

// Waits for a connect in progress, at most timeoutMs (< 0: no limit), or until wakeFd (>= 0) is
// readable. 0 connected; -107 failed or (nowait) not yet done; -138 expiry; -4 woken.
int FinishConnect(int fd, int timeoutMs, bool nowait, int wakeFd) {
    if (PendingError(fd) != 0) return EZ_CONNREFUSED;
    pollfd p[2] = {{fd, POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    int rc = NetPoll(p, wakeFd >= 0 ? 2 : 1, timeoutMs);
    if (rc < 0) return EZ_CONNREFUSED;
    if (rc == 0) return nowait ? EZ_CONNREFUSED : EZ_TIMEDOUT;
    if (p[0].revents == 0 && (p[1].revents & POLLIN) != 0) return E_INTR;
    if ((p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) || PendingError(fd) != 0) return EZ_CONNREFUSED;
    return 0;
}

}  // namespace

int NetConnect(NetConn& conn, int flags, const char* host, int port, int timeoutMs, int wakeFd) {
    if (conn.socket < 0) return E_BADF;
    char text[NET_PEER_MAX + 1];
    StrCopyField(text, host && host[0] ? host : conn.peer);
    int fd = conn.socket;
    bool nowait = flags & NET_F_NOWAIT;
    if (nowait) timeoutMs = 0;

    NetAddress addr;
    int rc = port < 1 || port > 65535 ? E_INVAL : NetResolve(text, port, flags, addr);
    if (rc >= 0) {
        const sockaddr* sa = reinterpret_cast<const sockaddr*>(&addr.addr);
        if (!nowait && timeoutMs <= 0) {
            // Blocking connect. An interrupted connect goes on in the background: wait for it.
            rc = connect(fd, sa, addr.len);
            if (rc != 0 && errno == EINTR) rc = FinishConnect(fd, -1, false, -1);
            if (rc != 0) rc = EZ_TIMEDOUT;
        } else {
            rc = NetSetBlocking(fd, false);
            if (rc == 0) {
                rc = connect(fd, sa, addr.len);
                int err = rc == 0 ? 0 : errno;
                NetSetBlocking(fd, true);
                if (rc != 0) {
                    if (err == EINPROGRESS || err == EAGAIN || err == EINTR || err == EALREADY)
                        rc = FinishConnect(fd, timeoutMs, nowait, wakeFd);
                    else if (err == ECONNREFUSED)
                        rc = EZ_CONNREFUSED;  // the system may refuse at once (loopback)
                    else
                        rc = EZ_TIMEDOUT;
                }
            }
        }
    }
    if (rc == 0) {
        conn.flags = flags;
        conn.count = 1;
        conn.port = port;
        StrCopyField(conn.peer, text);
        return 0;
    }
    if (!(flags & NET_F_KEEPSOCKET)) NetClose(conn);
    return rc;
}
