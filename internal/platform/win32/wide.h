#pragma once

// Text crosses into Windows as UTF-16 and comes back as UTF-8; the rest of the program
// sees only UTF-8.
#include <windows.h>

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nb::platform::win32 {

// Refuses bytes that are not valid UTF-8 rather than let Windows replace them: a changed
// path or argument would name something else.
Result<std::wstring> toWide(std::string_view utf8);
std::string toUtf8(std::wstring_view wide);

// The system's text for a Win32 error code, with the code: "Access is denied (error 5)".
std::string systemErrorText(DWORD code);

}  // namespace nb::platform::win32
