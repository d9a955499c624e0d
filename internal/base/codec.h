#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb::codec {

using Bytes = std::vector<std::uint8_t>;

std::span<const std::uint8_t> asBytes(std::string_view text);

// Standard alphabet (RFC 4648 section 4).
std::string base64Encode(std::span<const std::uint8_t> data, bool padding = true);
// Accepts the standard alphabet; `padding` says whether "=" padding is required (true) or
// forbidden (false). Anything else does not decode.
std::optional<Bytes> base64Decode(std::string_view text, bool padding = true);

// URL-safe alphabet without "=" (RFC 4648 section 5): the form used inside the enrollment
// protocol. A text with "=" or a character outside the alphabet does not decode.
std::string base64UrlEncode(std::span<const std::uint8_t> data);
std::optional<Bytes> base64UrlDecode(std::string_view text);

// Lower-case hexadecimal.
std::string hexEncode(std::span<const std::uint8_t> data);
// Accepts upper and lower case digits, an even count.
std::optional<Bytes> hexDecode(std::string_view text);
// True when `text` is exactly `digits` lower-case hexadecimal digits.
bool isLowerHex(std::string_view text, std::size_t digits);

}  // namespace nb::codec
