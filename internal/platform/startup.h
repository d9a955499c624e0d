#pragma once

#include <string_view>

namespace nb::platform {

// The first call of every program's main, before anything else runs. On Windows it limits
// DLL loading to the system folder for the rest of the process: the system DLLs that Windows
// does not pin there are delay-loaded, so they are looked up only now, and never in the
// program's own folder, where whoever could write to a download folder may have put one.
// A program must not go on with the default search order: when the limit cannot be set this
// writes "<program>: <why>" on standard error and returns false, and main ends with exit code
// 1 before it does anything. There is nothing to do on Linux.
bool hardenProcessStartup(std::string_view program);

}  // namespace nb::platform
