#pragma once

// Part of the host platform layer: the rest of the tree reaches the host through the
// interfaces of internal/platform.
#ifndef NB_PLATFORM_LAYER
#error "a header of internal/platform/posix included outside the platform layer"
#endif

// The desktop's windows on a simulated station; the rest of the host build's desktop is real.
// Shared by the POSIX implementation files only.

#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/desktop.h"

namespace nb::platform::posix {

Result<DesktopWindow> findSimulatedMainWindow(long pid, std::string_view titlePart);

Status sendSimulatedShortcut(const DesktopWindow& window, const KeyChord& chord);

}  // namespace nb::platform::posix
