#include "internal/platform/startup.h"

namespace nb::platform {

// Linux looks for shared libraries only in the system's own folders.
bool hardenProcessStartup(std::string_view) { return true; }

}  // namespace nb::platform
