#pragma once

#include <string>
#include <string_view>

#include "internal/base/result.h"

// The one part of handing text to clip.exe that differs by platform. For the implementation
// files only.
namespace nb::platform {

// The bytes clip.exe is fed on its standard input for the UTF-8 `text`.
Result<std::string> clipExeInput(std::string_view text);

}  // namespace nb::platform
