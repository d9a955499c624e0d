#include "internal/base/strings.h"

#include <cstdio>

namespace nb::str {

namespace {
// The characters with the Unicode White_Space property beyond ASCII, in UTF-8. Text from
// outside (JSON from the server, parameters, files an administrator edited) can carry them,
// and .NET's Trim, which the scripts use on the same values, removes them too.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",                                  // U+0085 next line
    "\xC2\xA0",                                  // U+00A0 no-break space
    "\xE1\x9A\x80",                              // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",  // U+2000..U+200A
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87",
    "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8",                              // U+2028 line separator
    "\xE2\x80\xA9",                              // U+2029 paragraph separator
    "\xE2\x80\xAF",                              // U+202F narrow no-break space
    "\xE2\x81\x9F",                              // U+205F medium mathematical space
    "\xE3\x80\x80",                              // U+3000 ideographic space
};

bool isAsciiSpace(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Length of a white-space character at the front of `s`, or 0.
std::size_t spaceAtFront(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(s.front()))) return 1;
    for (auto w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}
// The same at the back. Every entry ends a UTF-8 sequence that begins with its own lead
// byte, so a match is always the whole character.
std::size_t spaceAtBack(std::string_view s) {
    if (s.empty()) return 0;
    if (isAsciiSpace(static_cast<unsigned char>(s.back()))) return 1;
    for (auto w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}
}  // namespace

std::string_view trimSpace(std::string_view text) {
    while (auto n = spaceAtFront(text)) text.remove_prefix(n);
    while (auto n = spaceAtBack(text)) text.remove_suffix(n);
    return text;
}

bool isBlank(std::string_view text) { return trimSpace(text).empty(); }

std::string toLowerAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool equalFoldAscii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

bool containsAscii(std::string_view haystack, std::string_view needle) {
    return haystack.find(needle) != std::string_view::npos;
}

std::string replaceAll(std::string_view text, std::string_view from, std::string_view to) {
    if (from.empty()) return std::string(text);
    std::string out;
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(from, pos);
        if (hit == std::string_view::npos) break;
        out.append(text.substr(pos, hit - pos));
        out.append(to);
        pos = hit + from.size();
    }
    out.append(text.substr(pos));
    return out;
}

std::vector<std::string> split(std::string_view text, char sep) {
    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (true) {
        auto hit = text.find(sep, pos);
        if (hit == std::string_view::npos) {
            parts.emplace_back(text.substr(pos));
            return parts;
        }
        parts.emplace_back(text.substr(pos, hit - pos));
        pos = hit + 1;
    }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out.append(sep);
        out.append(parts[i]);
    }
    return out;
}

std::size_t utf8Sequence(std::string_view text, char32_t* codePoint) {
    auto b = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    if (text.empty()) return 0;
    unsigned char c = b(0);
    std::size_t n;
    char32_t cp;
    char32_t min;
    if (c < 0x80) {
        n = 1;
        cp = c;
        min = 0;
    } else if (c >= 0xC2 && c <= 0xDF) {
        n = 2;
        cp = c & 0x1F;
        min = 0x80;
    } else if (c >= 0xE0 && c <= 0xEF) {
        n = 3;
        cp = c & 0x0F;
        min = 0x800;
    } else if (c >= 0xF0 && c <= 0xF4) {
        n = 4;
        cp = c & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (n > text.size()) return 0;
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        cp = (cp << 6) | (b(k) & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
    if (codePoint != nullptr) *codePoint = cp;
    return n;
}

bool validUtf8(std::string_view text) {
    while (!text.empty()) {
        std::size_t n = utf8Sequence(text);
        if (n == 0) return false;
        text.remove_prefix(n);
    }
    return true;
}

std::string cutBytes(std::string_view text, std::size_t maxBytes) {
    return std::string(text.substr(0, maxBytes));
}

std::string cutUtf8(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return std::string(text);
    std::size_t cut = maxBytes;
    // A continuation byte at the cut belongs to a character that would be split.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return std::string(text.substr(0, cut));
}

bool isPlainName(std::string_view text, std::size_t maxLength) {
    if (text.empty() || text.size() > maxLength) return false;
    auto alnum = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); };
    if (!alnum(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

std::string withoutControls(std::string_view text) {
    constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t n = utf8Sequence(text.substr(i));
        auto c = static_cast<unsigned char>(text[i]);
        bool c0 = n == 1 && (c < 0x20 || c == 0x7F);
        bool c1 = n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0;
        if (n == 0 || c0 || c1) {
            out += kReplacement;
            i += n == 0 ? 1 : n;
            continue;
        }
        out.append(text.substr(i, n));
        i += n;
    }
    return out;
}

std::string format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}

}  // namespace nb::str
