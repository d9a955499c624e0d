#include "internal/base/utf8_path.h"

namespace nb {

namespace {

std::string fromU8(const std::u8string& text) { return std::string(text.begin(), text.end()); }

}  // namespace

std::filesystem::path pathFromUtf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

std::string pathToUtf8(const std::filesystem::path& path) { return fromU8(path.u8string()); }

std::string genericPathToUtf8(const std::filesystem::path& path) { return fromU8(path.generic_u8string()); }

}  // namespace nb
