#include "internal/base/url.h"

#include "internal/base/strings.h"

namespace nb::url {

namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every "%" must start a two-digit escape.
bool validEscapes(std::string_view s) {
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') continue;
        if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) return false;
        i += 2;
    }
    return true;
}

// Characters a host name may hold besides letters and digits (unreserved and sub-delims);
// bytes of 0x80 and above are taken as part of an international name.
bool hostCharAllowed(char c) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool userInfoCharAllowed(char c) {
    if (static_cast<unsigned char>(c) >= 0x80 || isAlpha(c) || isDigit(c)) return true;
    return std::string_view("-._~!$&'()*+,;=:%@").find(c) != std::string_view::npos;
}

// Decodes a registered host name. Escapes there may only stand for bytes of non-ASCII names.
Result<std::string> decodeHostName(std::string_view s) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        char c = s[i];
        if (c == '%') {
            if (i + 2 >= s.size() || hexValue(s[i + 1]) < 0 || hexValue(s[i + 2]) < 0) {
                return Error("invalid URL escape in host");
            }
            int v = hexValue(s[i + 1]) * 16 + hexValue(s[i + 2]);
            if (v < 0x80) return Error("invalid URL escape in host");
            out += static_cast<char>(v);
            i += 2;
            continue;
        }
        if (!hostCharAllowed(c)) return Error("invalid character in host name");
        out += c;
    }
    return out;
}

bool allDigits(std::string_view s) {
    for (char c : s) {
        if (!isDigit(c)) return false;
    }
    return true;
}

Status parseAuthority(std::string_view authority, Url& u) {
    std::string_view hostPort = authority;
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        u.hasUserInfo = true;
        u.userInfo = std::string(authority.substr(0, at));
        for (char c : u.userInfo) {
            if (!userInfoCharAllowed(c)) return Error("invalid character in URL user information");
        }
        if (!validEscapes(u.userInfo)) return Error("invalid URL escape in user information");
        hostPort = authority.substr(at + 1);
    }

    if (!hostPort.empty() && hostPort[0] == '[') {
        auto close = hostPort.find(']');
        if (close == std::string_view::npos) return Error("missing ']' in host");
        std::string_view literal = hostPort.substr(1, close - 1);
        std::string_view after = hostPort.substr(close + 1);
        if (!after.empty()) {
            if (after[0] != ':' || !allDigits(after.substr(1))) return Error("invalid port after host");
            u.hasPort = true;
            u.port = std::string(after.substr(1));
        }
        // A zone ("%25" then the interface name) may follow the address.
        std::string_view address = literal;
        std::string zone;
        auto pct = literal.find('%');
        if (pct != std::string_view::npos) {
            if (literal.substr(pct, 3) != "%25" || pct + 3 >= literal.size()) return Error("invalid IPv6 zone in host");
            address = literal.substr(0, pct);
            zone = std::string(literal.substr(pct + 3));
        }
        if (!parseIPv6(address)) return Error("invalid IPv6 address in host");
        u.host = std::string(address);
        if (!zone.empty()) u.host += "%" + zone;
        u.hostIsIpLiteral = true;
        return {};
    }

    std::string_view name = hostPort;
    auto colon = hostPort.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = hostPort.substr(colon + 1);
        if (!allDigits(port)) return Error("invalid port after host");
        u.hasPort = true;
        u.port = std::string(port);
        name = hostPort.substr(0, colon);
    }
    auto decoded = decodeHostName(name);
    if (!decoded.ok()) return decoded.error();
    u.host = std::move(*decoded);
    return {};
}

}  // namespace

Result<Url> parse(std::string_view text) {
    for (char c : text) {
        auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == 0x7f) return Error("invalid control character in URL");
    }
    Url u;
    std::string_view rest = text;

    auto hash = rest.find('#');
    if (hash != std::string_view::npos) {
        u.hasFragment = true;
        u.fragment = std::string(rest.substr(hash + 1));
        if (!validEscapes(u.fragment)) return Error("invalid URL escape in fragment");
        rest = rest.substr(0, hash);
    }

    // The scheme: a letter, then letters, digits, "+", "-" or ".", ended by ":". Anything else
    // before the first ":" means the text has no scheme.
    for (std::size_t i = 0; i < rest.size(); ++i) {
        char c = rest[i];
        if (isAlpha(c)) continue;
        if (isDigit(c) || c == '+' || c == '-' || c == '.') {
            if (i == 0) break;
            continue;
        }
        if (c == ':') {
            if (i == 0) return Error("missing protocol scheme");
            u.scheme = str::toLowerAscii(rest.substr(0, i));
            rest = rest.substr(i + 1);
        }
        break;
    }

    auto question = rest.find('?');
    if (question != std::string_view::npos) {
        u.hasQuery = true;
        u.query = std::string(rest.substr(question + 1));
        rest = rest.substr(0, question);
    }

    if (!u.scheme.empty() && !rest.empty() && rest[0] != '/') {
        u.opaque = std::string(rest);
        return u;
    }
    if (rest.starts_with("//")) {
        rest = rest.substr(2);
        auto slash = rest.find('/');
        std::string_view authority = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
        u.hasAuthority = true;
        NB_TRY(parseAuthority(authority, u));
    } else if (u.scheme.empty()) {
        // A relative reference: its first segment must not look like a scheme.
        auto firstSegment = rest.substr(0, rest.find('/'));
        if (firstSegment.find(':') != std::string_view::npos) {
            return Error("first path segment in URL cannot contain colon");
        }
    }
    if (!validEscapes(rest)) return Error("invalid URL escape in path");
    u.path = std::string(rest);
    return u;
}

std::optional<std::array<std::uint8_t, 4>> parseIPv4(std::string_view text) {
    std::array<std::uint8_t, 4> out{};
    std::size_t part = 0;
    std::size_t i = 0;
    while (part < 4) {
        std::size_t start = i;
        int value = 0;
        while (i < text.size() && isDigit(text[i]) && i - start < 3) {
            value = value * 10 + (text[i] - '0');
            ++i;
        }
        std::size_t len = i - start;
        if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
        out[part++] = static_cast<std::uint8_t>(value);
        if (part < 4) {
            if (i >= text.size() || text[i] != '.') return std::nullopt;
            ++i;
        }
    }
    if (i != text.size()) return std::nullopt;
    return out;
}

std::optional<std::array<std::uint8_t, 16>> parseIPv6(std::string_view text) {
    std::array<std::uint8_t, 16> out{};
    int gap = -1;  // byte index where "::" stands
    std::size_t n = 0;
    std::size_t i = 0;
    if (text.starts_with("::")) {
        gap = 0;
        i = 2;
        if (i == text.size()) return out;
    }
    while (i < text.size()) {
        if (n == 16) return std::nullopt;
        // A dotted IPv4 tail fills the last four bytes.
        std::size_t end = text.find_first_of(":", i);
        std::string_view piece = text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (piece.find('.') != std::string_view::npos) {
            if (end != std::string_view::npos || n > 12) return std::nullopt;
            auto v4 = parseIPv4(piece);
            if (!v4) return std::nullopt;
            for (auto b : *v4) out[n++] = b;
            i = text.size();
            break;
        }
        if (piece.empty() || piece.size() > 4) return std::nullopt;
        int value = 0;
        for (char c : piece) {
            int h = hexValue(c);
            if (h < 0) return std::nullopt;
            value = value * 16 + h;
        }
        out[n++] = static_cast<std::uint8_t>(value >> 8);
        out[n++] = static_cast<std::uint8_t>(value & 0xff);
        i += piece.size();
        if (i == text.size()) break;
        // text[i] == ':'
        ++i;
        if (i < text.size() && text[i] == ':') {
            if (gap >= 0) return std::nullopt;
            gap = static_cast<int>(n);
            ++i;
            if (i == text.size()) break;
        } else if (i == text.size()) {
            return std::nullopt;  // a trailing single ":"
        }
    }
    if (gap < 0) {
        if (n != 16) return std::nullopt;
        return out;
    }
    if (n == 16) return std::nullopt;  // "::" must stand for at least one group
    std::size_t shift = 16 - n;
    for (int k = static_cast<int>(n) - 1; k >= gap; --k) {
        out[static_cast<std::size_t>(k) + shift] = out[static_cast<std::size_t>(k)];
    }
    for (std::size_t k = static_cast<std::size_t>(gap); k < static_cast<std::size_t>(gap) + shift; ++k) out[k] = 0;
    return out;
}

bool isLoopbackHost(std::string_view host) {
    if (str::equalFoldAscii(host, "localhost")) return true;
    if (auto v4 = parseIPv4(host)) return (*v4)[0] == 127;
    if (auto v6 = parseIPv6(host)) {
        static constexpr std::array<std::uint8_t, 16> kLoopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
        if (*v6 == kLoopback) return true;
        bool mapped = true;
        for (std::size_t k = 0; k < 10; ++k) mapped = mapped && (*v6)[k] == 0;
        mapped = mapped && (*v6)[10] == 0xff && (*v6)[11] == 0xff;
        return mapped && (*v6)[12] == 127;
    }
    return false;
}

}  // namespace nb::url
