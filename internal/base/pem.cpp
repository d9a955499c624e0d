#include "internal/base/pem.h"

#include "internal/base/codec.h"

namespace nb::pem {

namespace {
constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// The rest of the line after `pos` (line break included), as the END line's tail.
std::size_t afterLine(std::string_view text, std::size_t pos) {
    auto nl = text.find('\n', pos);
    return nl == std::string_view::npos ? text.size() : nl + 1;
}
}  // namespace

std::optional<Block> decode(std::string_view text, std::string_view* rest) {
    std::size_t search = 0;
    while (true) {
        auto begin = text.find(kBegin, search);
        if (begin == std::string_view::npos) return std::nullopt;
        // The marker must start a line.
        if (begin != 0 && text[begin - 1] != '\n') {
            search = begin + 1;
            continue;
        }
        auto typeStart = begin + kBegin.size();
        auto typeEnd = text.find(kDashes, typeStart);
        auto lineEnd = text.find('\n', typeStart);
        if (typeEnd == std::string_view::npos || (lineEnd != std::string_view::npos && typeEnd > lineEnd)) {
            search = begin + 1;
            continue;
        }
        std::string type(text.substr(typeStart, typeEnd - typeStart));
        auto bodyStart = afterLine(text, typeEnd);
        std::string endMarker = std::string(kEnd) + type + std::string(kDashes);
        auto end = text.find(endMarker, bodyStart);
        if (end == std::string_view::npos || (end != 0 && text[end - 1] != '\n')) {
            search = begin + 1;
            continue;
        }
        std::string body;
        for (char c : text.substr(bodyStart, end - bodyStart)) {
            if (c == '\n' || c == '\r' || c == ' ' || c == '\t') continue;
            body += c;
        }
        auto bytes = codec::base64Decode(body, true);
        if (!bytes) {
            search = begin + 1;
            continue;
        }
        // Only white space may follow the END marker on its line.
        auto tailStart = end + endMarker.size();
        auto tailEnd = afterLine(text, tailStart);
        bool cleanTail = true;
        for (char c : text.substr(tailStart, tailEnd - tailStart)) {
            if (c != ' ' && c != '\t' && c != '\r' && c != '\n') cleanTail = false;
        }
        if (!cleanTail) {
            search = begin + 1;
            continue;
        }
        if (rest != nullptr) *rest = text.substr(tailEnd);
        return Block{std::move(type), std::move(*bytes)};
    }
}

std::string encode(std::string_view type, const std::vector<std::uint8_t>& bytes) {
    std::string out = std::string(kBegin) + std::string(type) + std::string(kDashes) + "\n";
    auto b64 = codec::base64Encode(bytes);
    for (std::size_t i = 0; i < b64.size(); i += 64) {
        out += b64.substr(i, 64);
        out += '\n';
    }
    out += std::string(kEnd) + std::string(type) + std::string(kDashes) + "\n";
    return out;
}

}  // namespace nb::pem
