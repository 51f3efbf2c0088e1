// Network library: reads, writes and the shared connection (see ZQNTCPIo.h).
#include "ZQNTCPIo.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "ZQWResult.h"
#include "ZQWString.h"

namespace {
using Clock = std::chrono::steady_clock;

void CopyPeer(const NetConn& conn, std::span<char> peer, int* port) {
    if (!peer.empty()) StrCopyField(peer.data(), peer.size(), conn.peer);
    if (port) *port = conn.port;
}
}  // namespace

int NetRecv(const NetConn& conn, void* buffer, int size, int timeout, std::span<char> peer, int* port) {
    if (conn.socket < 0) return E_BADF;
    if (size <= 0 || buffer == nullptr) return E_INVAL;
    std::int64_t limit = NetTimeoutMs(timeout);
    auto deadline = Clock::now() + std::chrono::milliseconds(limit < 0 ? 0 : limit);
    // Bytes that are already there are taken at once: the wait comes only when the socket has none
    // (a frame of a pipelined batch, or the body after its header, costs one call, not two).
    for (bool first = true;; first = false) {
        if (!first) {
            int rc = NetWaitReadable(std::span<const int>(&conn.socket, 1), limit);
            if (rc < 0) return rc;
        }
        ssize_t n = recv(conn.socket, buffer, static_cast<std::size_t>(size), MSG_DONTWAIT);
        if (n > 0) {
            CopyPeer(conn, peer, port);
            return static_cast<int>(n);
        }
        if (n == 0) return EZ_CONNRESET;  // the peer closed the connection
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return NetLastError();
        // Nothing yet, interrupted, or readiness that went away: wait for what is left of the time-out.
        if (limit >= 0 && !first) {
            auto now = Clock::now();
            if (now >= deadline) return EZ_TIMEDOUT;
            limit = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
        }
    }
}

int NetRecvAll(const NetConn& conn, void* buffer, int size, int timeout, std::span<char> peer, int* port,
               int* received) {
    if (received) *received = 0;
    if (conn.socket < 0) return E_BADF;
    if (size <= 0 || buffer == nullptr) return E_INVAL;
    auto* p = static_cast<unsigned char*>(buffer);
    int got = 0;
    while (got < size) {
        int n = NetRecv(conn, p + got, size - got, timeout);
        if (n < 0) return n;
        got += n;
        if (received) *received = got;
    }
    CopyPeer(conn, peer, port);
    return got;
}

int NetSend(const NetConn& conn, const void* data, int length) {
    if (conn.socket < 0) return E_BADF;
    if (length <= 0 || data == nullptr) return E_INVAL;
    for (;;) {
        ssize_t n = send(conn.socket, data, static_cast<std::size_t>(length), MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int>(n);
        if (errno != EINTR) return NetLastError();
    }
}

int NetSendAll(const NetConn& conn, const void* data, int length) {
    iovec piece{const_cast<void*>(data), length > 0 ? static_cast<std::size_t>(length) : 0};
    if (length <= 0 || data == nullptr) return conn.socket < 0 ? E_BADF : E_INVAL;
    return NetSendAllV(conn, std::span<const iovec>(&piece, 1));
}

int NetSendAllV(const NetConn& conn, std::span<const iovec> pieces) {
    if (conn.socket < 0) return E_BADF;
    constexpr std::size_t kMax = 8;
    if (pieces.empty() || pieces.size() > kMax) return E_INVAL;
    iovec iov[kMax];
    std::size_t n = 0, total = 0;
    for (const iovec& p : pieces) {
        if (p.iov_len == 0) continue;
        if (p.iov_base == nullptr) return E_INVAL;
        iov[n++] = p;
        total += p.iov_len;
    }
    if (n == 0 || total > static_cast<std::size_t>(INT32_MAX)) return E_INVAL;
    std::size_t first = 0;
    while (first < n) {
        msghdr msg{};
        msg.msg_iov = iov + first;
        msg.msg_iovlen = n - first;
        ssize_t sent = sendmsg(conn.socket, &msg, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return NetLastError();
        }
        // Step past what went out; a short send continues with the rest.
        auto left = static_cast<std::size_t>(sent);
        while (first < n && left >= iov[first].iov_len) left -= iov[first++].iov_len;
        if (first < n) {
            iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
            iov[first].iov_len -= left;
        }
    }
    return static_cast<int>(total);
}

NetSharedConn::~NetSharedConn() {
    std::lock_guard lock(mu_);
    CloseLocked();
}

void NetSharedConn::CloseLocked() {
    if (conn_.socket >= 0) NetClose(conn_);
    conn_ = NetConn{};
    stopping_ = false;
    cv_.notify_all();
}

int NetSharedConn::Attach(NetConn& conn) {
    if (conn.socket < 0) return E_INVAL;
    std::lock_guard lock(mu_);
    if (conn_.socket >= 0) return E_BUSY;
    conn_ = conn;
    conn.socket = -1;
    stopping_ = false;
    return 0;
}

int NetSharedConn::Borrow(NetConn& out) {
    std::lock_guard lock(mu_);
    if (conn_.socket < 0 || stopping_) return E_BADF;
    ++users_;
    out = conn_;
    cv_.notify_all();
    return 0;
}

void NetSharedConn::Return() {
    std::lock_guard lock(mu_);
    if (users_ > 0) --users_;
    if (users_ == 0 && stopping_) CloseLocked();
}

int NetSharedConn::Stop() {
    std::lock_guard lock(mu_);
    if (conn_.socket < 0 || stopping_) return E_BADF;
    stopping_ = true;
    NetShutdown(conn_, 3);  // wakes every borrower blocked on the socket
    if (users_ == 0) CloseLocked();
    return 0;
}

bool NetSharedConn::WaitClosed(int timeoutMs) {
    std::unique_lock lock(mu_);
    auto none = [this] { return conn_.socket < 0; };
    if (timeoutMs < 0) {
        cv_.wait(lock, none);
        return true;
    }
    return cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs), none);
}

bool NetSharedConn::WaitBorrowed(int timeoutMs) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                        [this] { return users_ > 0; });
}

int NetSharedConn::Socket() const {
    std::lock_guard lock(mu_);
    return conn_.socket;
}

bool NetSharedConn::Connected() const {
    std::lock_guard lock(mu_);
    return conn_.socket >= 0 && !stopping_;
}
