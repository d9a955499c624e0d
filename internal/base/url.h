#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// A small URL parser after RFC 3986, for checking the URLs of the station's configuration:
// scheme, user information, host (name, IPv4 or [IPv6] literal), port, path, query and
// fragment. It splits and checks; it does not resolve or normalise beyond lower-casing the
// scheme.
namespace nb::url {

struct Url {
    std::string scheme;         // lower case; empty when the text has none
    bool hasAuthority = false;  // "//" followed the scheme
    bool hasUserInfo = false;   // an "@" in the authority, even with nothing before it
    std::string userInfo;       // as written
    std::string host;           // without brackets; percent escapes decoded
    bool hostIsIpLiteral = false;  // the host was written in brackets
    bool hasPort = false;       // a ":" followed the host, even with no digits after it
    std::string port;           // digits only; empty when absent
    std::string path;           // as written
    std::string opaque;         // "mailto:x" style text after the scheme, when not hierarchical
    bool hasQuery = false;      // a "?" was present, even with nothing after it
    std::string query;          // as written, without "?"
    bool hasFragment = false;   // a "#" was present, even with nothing after it
    std::string fragment;       // as written, without "#"
};

// Parses a URL. Fails for control characters, a malformed authority (unclosed "[", a port
// that is not digits, characters a host may not hold) and malformed percent escapes; the
// error text does not repeat the URL, which may hold credentials.
Result<Url> parse(std::string_view text);

// The four bytes of a dotted-decimal IPv4 address (no leading zeros, each part 0-255).
std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text);
// The sixteen bytes of an IPv6 address in its text forms ("::" shortening and a dotted IPv4
// tail included; no zone).
std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text);

// True for "localhost" in any letter case and for loopback addresses: 127.0.0.0/8, ::1 and
// IPv4-mapped 127.0.0.0/8.
bool isLoopbackHost(std::string_view host);

}  // namespace nb::url
