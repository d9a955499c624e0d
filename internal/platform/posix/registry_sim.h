#pragma once

// The registry values the host build reads from the station simulator. Shared by the POSIX
// implementation files only.

#include <string>

#include "internal/base/result.h"

namespace nb::platform::posix {

// MachineGuid under HKLM\SOFTWARE\Microsoft\Cryptography, kept by the simulator as the
// one-line file state/machine-guid. A NotFound error without a simulated station.
Result<std::string> simulatedMachineGuid();

}  // namespace nb::platform::posix
