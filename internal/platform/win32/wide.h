#pragma once

// Text crosses into Windows as UTF-16 and comes back as UTF-8; the rest of the program
// sees only UTF-8.
#include <windows.h>

#include <functional>
#include <optional>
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

// The system's message text for a Win32 error code as a failure shows it to an administrator:
// in US English where Windows has the text in it, so that it reads the same on every station
// and can be looked up; else in the system's default choice of language. It is the text alone,
// on one line (systemMessageLine), without the code; "error N" only when Windows has no text
// for the code at all.
std::string systemMessageText(DWORD code);

// One look-up of a message text: FormatMessageW from the system's table in `language` (0: the
// system's default choice), or nothing where it fails (ERROR_RESOURCE_LANG_NOT_FOUND and the
// like). Given as a parameter so that the choice of language can be tested.
using SystemMessageLookup = std::function<std::optional<std::wstring>(DWORD code, LANGID language)>;
std::optional<std::wstring> formatSystemMessage(DWORD code, LANGID language);
std::string systemMessageText(DWORD code, const SystemMessageLookup& lookup);

}  // namespace nb::platform::win32
