// Network library: socket options and the process-wide option word (see ZQNOptions.h).
#include "ZQNOptions.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <atomic>

#include "ZQWResult.h"

namespace {
std::atomic<int> g_options{0};
}

int NetSetOptions(int mask, int value) {
    int old = g_options.load();
    int now;
    do {
        now = (old & ~mask) | (value & mask);
    } while (!g_options.compare_exchange_weak(old, now));
    return now;
}

int NetGetOptions() {
    return g_options.load();
}

int NetKeepAlive(const NetConn& conn, int on) {
    if (conn.socket < 0) return E_BADF;
    int v = on & 1;
    if (setsockopt(conn.socket, SOL_SOCKET, SO_KEEPALIVE, &v, sizeof v) != 0) return NetLastError();
    return 0;
}

int NetNoDelay(const NetConn& conn, int on) {
    if (conn.socket < 0) return E_BADF;
    int v = on & 1;
    if (setsockopt(conn.socket, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v) != 0) return NetLastError();
    return 0;
}

int NetSetBlocking(int socket, bool blocking) {
    if (socket < 0) return E_BADF;
    int fl = fcntl(socket, F_GETFL);
    if (fl < 0) return NetLastError();
    int want = blocking ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK);
    if (want != fl && fcntl(socket, F_SETFL, want) != 0) return NetLastError();
    return 0;
}
