#pragma once

// What the Windows process runner is built from, open to the Windows layer's tests: the
// command line and environment block Windows is handed, and where system programs live.
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nb::platform::win32 {

// One argument as the C runtime and CommandLineToArgvW read it back: unchanged when it
// needs no quoting, else in double quotes with the backslashes before a quote (and before
// the closing quote) doubled.
std::string quoteArgument(std::string_view arg);

// The whole command line for CreateProcessW: the program path in quotes (argument zero is
// read without backslash escapes, so it is never escaped), then each argument quoted.
// Refuses a NUL in any argument, a quote in the program path and text that is not UTF-8.
Result<std::wstring> buildCommandLine(std::string_view programPath, const std::vector<std::string>& args);

// A CREATE_UNICODE_ENVIRONMENT block: the entries sorted by name without regard to case,
// as Windows requires, each ended by a NUL, the block by one more. Refuses an entry without
// a name and "=", or with a NUL in it.
Result<std::wstring> buildEnvironmentBlock(const std::vector<std::string>& entries);

// The full path of one of the system programs the station starts (powershell.exe,
// certutil.exe, rundll32.exe, sc.exe, icacls.exe, powercfg.exe, clip.exe) in the system
// folder, or an error for any other name. Does not look at the file.
Result<std::string> systemProgramPath(std::string_view name);

// Limits DLL loading to the system folder for the rest of the process, so that a DLL
// dropped beside a downloaded program is never loaded by name. Programs call it first
// thing; the process runner calls it too before it starts anything.
Status hardenProcessStartup();

}  // namespace nb::platform::win32
