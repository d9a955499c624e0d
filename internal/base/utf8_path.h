#pragma once

#include <filesystem>
#include <string>
#include <string_view>

// The programs hold paths as UTF-8 text. A path's narrow form is in the ANSI code page on
// Windows, so text becomes a path, and a path becomes text, only through these two.
namespace nb {

// The path that UTF-8 text names.
std::filesystem::path pathFromUtf8(std::string_view text);

// A path as UTF-8 text, in its native form (backslashes on Windows).
std::string pathToUtf8(const std::filesystem::path& path);

// A path as UTF-8 text with forward slashes, as archives and messages name entries.
std::string genericPathToUtf8(const std::filesystem::path& path);

}  // namespace nb
