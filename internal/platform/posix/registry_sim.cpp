/*
 * Reads the simulated MachineGuid from the one-line file state/machine-guid under the station that
 * NORBANTIS_SIM_ROOT names. An unset or empty variable gives NotFound, and a failed read is passed
 * up wrapped.
 */
#include "internal/platform/posix/registry_sim.h"

#include <filesystem>

#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::platform::posix {

Result<std::string> simulatedMachineGuid() {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("MachineGuid: NORBANTIS_SIM_ROOT is not set, so there is no simulated registry",
                     ErrorKind::NotFound);
    }
    auto text = readFile(std::filesystem::path(*root) / "state" / "machine-guid");
    if (!text.ok()) return Error::wrap("MachineGuid: %w", text.error());
    std::string value = std::move(*text);
    // The line break a hand-written file ends with is not part of the value.
    if (!value.empty() && value.back() == '\n') value.pop_back();
    // This check runs after the '\n' is dropped, so "abc\r\n" gives "abc"; only one break goes, so
    // "abc\n\n" keeps one '\n'.
    if (!value.empty() && value.back() == '\r') value.pop_back();
    return value;
}

}  // namespace nb::platform::posix
