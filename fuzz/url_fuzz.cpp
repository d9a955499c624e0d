// libFuzzer target for the URL parser that checks the URLs of the station's configuration
// (fleet server origin, Smaart API URL) and for its IP address parsers, which are compared
// with the C library's inet_pton.
//
// The first input byte picks the function; the rest is the text it gets.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/base/url.h"

namespace {

void checkIp(std::string_view text) {
    std::string z(text);
    if (z.find('\0') != std::string::npos) return;
    unsigned char ref[16];
    auto v4 = nb::url::parseIPv4(text);
    bool refV4 = inet_pton(AF_INET, z.c_str(), ref) == 1;
    if (v4.has_value() != refV4) __builtin_trap();
    if (v4 && std::memcmp(v4->data(), ref, 4) != 0) __builtin_trap();
    auto v6 = nb::url::parseIPv6(text);
    bool refV6 = inet_pton(AF_INET6, z.c_str(), ref) == 1;
    if (v6.has_value() != refV6) __builtin_trap();
    if (v6 && std::memcmp(v6->data(), ref, 16) != 0) __builtin_trap();
    (void)nb::url::isLoopbackHost(text);
}

void checkUrl(std::string_view text) {
    auto u = nb::url::parse(text);
    if (!u.ok()) return;
    // What the parser accepted must hold together.
    if (u->hostIsIpLiteral) {
        std::string_view address = u->host;
        address = address.substr(0, address.find('%'));
        if (!nb::url::parseIPv6(address)) __builtin_trap();
    }
    for (char c : u->port) {
        if (c < '0' || c > '9') __builtin_trap();
    }
    if (!u->opaque.empty() && u->hasAuthority) __builtin_trap();
    if (u->hasUserInfo && !u->hasAuthority) __builtin_trap();
    (void)nb::url::isLoopbackHost(u->host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    if (data[0] & 1) {
        checkIp(text);
    } else {
        checkUrl(text);
    }
    return 0;
}
