#pragma once

// Part of the host platform layer: the rest of the tree reaches the host through the
// interfaces of internal/platform.
#ifndef NB_PLATFORM_LAYER
#error "a header of internal/platform/posix included outside the platform layer"
#endif

// The registry values the host build reads from the station simulator. Shared by the POSIX
// implementation files only.

#include <string>

#include "internal/base/result.h"

namespace nb::platform::posix {

// MachineGuid under HKLM\SOFTWARE\Microsoft\Cryptography, kept by the simulator as the
// one-line file state/machine-guid. A NotFound error without a simulated station.
Result<std::string> simulatedMachineGuid();

}  // namespace nb::platform::posix
