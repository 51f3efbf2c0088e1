// A TCP port for tests: one that was free a moment ago on the loopback (bind port 0, read the port
// the system chose, close), or a range of consecutive ones free on every address. Tests never use
// fixed ports; a port taken again in between makes the caller's listen fail visibly, never hang.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

inline int FreePort() {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

// True when `port` can be listened on at the any-address now (address reuse, as the simulators listen).
inline bool PortBindable(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

// The first of n consecutive ports that are free now (a fleet of n listeners); -1 when none was found.
inline int FreePortRange(int n) {
    for (int tries = 0; tries < 100; ++tries) {
        const int base = FreePort();
        bool ok = base > 0 && base + n - 1 <= 65535;
        for (int k = 0; ok && k < n; ++k) ok = PortBindable(base + k);
        if (ok) return base;
    }
    return -1;
}
