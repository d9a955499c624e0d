#pragma once

// Shared by the socket layers of both builds: how an address is written in messages and
// peer names, and how a listening address is read. No interface of the seam: it speaks the
// sockets API, so it brings its platform's socket headers itself.

#if defined(_WIN32)
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstdint>
#include <string>
#include <string_view>

namespace nb::platform::sockets {

// "host:port", with an IPv6 address in brackets so the port stays apart.
inline std::string joinHostPort(std::string_view host, std::uint16_t port) {
    std::string h(host);
    if (h.find(':') != std::string::npos) h = "[" + h + "]";
    return h + ":" + std::to_string(port);
}

inline std::string sockaddrName(const sockaddr_storage& sa) {
    char host[INET6_ADDRSTRLEN] = {0};
    std::uint16_t port = 0;
    if (sa.ss_family == AF_INET) {
        const auto* in = reinterpret_cast<const sockaddr_in*>(&sa);
        ::inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
        port = ntohs(in->sin_port);
    } else if (sa.ss_family == AF_INET6) {
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&sa);
        ::inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
        port = ntohs(in6->sin6_port);
    }
    return joinHostPort(host, port);
}

// Fills `sa` with the numeric IPv4 or IPv6 address `host` and `port`; returns the length of
// the address, or 0 when `host` is not an IP address (a listener takes no names).
inline int listenAddress(std::string_view host, std::uint16_t port, sockaddr_storage& sa) {
    sa = {};
    std::string hostText(host);
    auto* in = reinterpret_cast<sockaddr_in*>(&sa);
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&sa);
    if (::inet_pton(AF_INET, hostText.c_str(), &in->sin_addr) == 1) {
        in->sin_family = AF_INET;
        in->sin_port = htons(port);
        return static_cast<int>(sizeof(sockaddr_in));
    }
    if (::inet_pton(AF_INET6, hostText.c_str(), &in6->sin6_addr) == 1) {
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(port);
        return static_cast<int>(sizeof(sockaddr_in6));
    }
    return 0;
}

}  // namespace nb::platform::sockets
