// Fixtures of the capture tests: a scratch folder, socket addresses from text, data headers.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <filesystem>
#include <string>

#include "../TestFiles.h"
#include "ZQSMssg.h"

namespace capture_test {

// A folder under /tmp, removed with everything in it at the end of the scope.
struct TempDir {
    std::string path = MakeTempDir("pelkara_capture");
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
    std::string File(const std::string& name) const { return path + "/" + name; }
};

inline sockaddr_storage Ip4(const char* text, int port) {
    sockaddr_storage ss{};
    auto& a = reinterpret_cast<sockaddr_in&>(ss);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET, text, &a.sin_addr);
    return ss;
}

inline sockaddr_storage Ip6(const char* text, int port) {
    sockaddr_storage ss{};
    auto& a = reinterpret_cast<sockaddr_in6&>(ss);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    inet_pton(AF_INET6, text, &a.sin6_addr);
    return ss;
}

// A data message header of device 1 with the transaction word xid.
inline MessageHeader Data(int stream, int function, bool wbit, std::uint32_t xid) {
    MessageHeader h{};
    h.devid = 1;
    h.stream = static_cast<std::uint8_t>(stream | (wbit ? MSSG_WBIT : 0));
    h.function = static_cast<std::uint8_t>(function);
    h.srcid = static_cast<std::uint16_t>(xid >> 16);
    h.xid = static_cast<std::uint16_t>(xid);
    return h;
}

}  // namespace capture_test
