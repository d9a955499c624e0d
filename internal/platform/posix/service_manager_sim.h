#pragma once

// Part of the host platform layer: the rest of the tree reaches the host through the
// interfaces of internal/platform.
#ifndef NB_PLATFORM_LAYER
#error "a header of internal/platform/posix included outside the platform layer"
#endif

#include <filesystem>
#include <memory>

#include "internal/platform/service_manager.h"

// The host build's service control manager reads the station simulator's service folders.
namespace nb::platform::services {

// A manager for the simulated station at `stationRoot` (its state/services folder), whatever
// NORBANTIS_SIM_ROOT says; the system manager follows NORBANTIS_SIM_ROOT.
std::unique_ptr<Manager> newSimulatedManager(const std::filesystem::path& stationRoot);

}  // namespace nb::platform::services
