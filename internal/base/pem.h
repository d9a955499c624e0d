#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nb::pem {

struct Block {
    std::string type;                 // the word(s) after "BEGIN "
    std::vector<std::uint8_t> bytes;  // the decoded base64 body
};

// Finds the first PEM block in `text`: anything before its "-----BEGIN TYPE-----" line is
// skipped; the body is base64 (line breaks and blanks allowed) up to "-----END TYPE-----".
// Returns the block and sets `rest` to what follows the END line (its line break
// included), or nothing when no well-formed block is found.
std::optional<Block> decode(std::string_view text, std::string_view* rest = nullptr);

// One block with the body broken into lines of 64 characters, ending with a line feed.
std::string encode(std::string_view type, const std::vector<std::uint8_t>& bytes);

}  // namespace nb::pem
