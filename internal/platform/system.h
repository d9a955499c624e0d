#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nb::platform {

// The full path of the running program file.
Result<std::filesystem::path> executablePath();

// The temporary folder (TEMP/TMP on Windows, TMPDIR or /tmp here).
std::filesystem::path tempDirectory();

}  // namespace nb::platform
