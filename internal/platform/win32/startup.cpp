#include "internal/platform/startup.h"

#include <string>

#include "internal/platform/console.h"
#include "internal/platform/win32/process.h"

namespace nb::platform {

bool hardenProcessStartup(std::string_view program) {
    auto hardened = win32::hardenProcessStartup();
    if (hardened.ok()) return true;
    systemConsole().err(std::string(program) + ": " + hardened.error().message());
    return false;
}

}  // namespace nb::platform
