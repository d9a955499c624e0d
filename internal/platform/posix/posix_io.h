#pragma once

// Part of the host platform layer: the rest of the tree reaches the host through the
// interfaces of internal/platform.
#ifndef NB_PLATFORM_LAYER
#error "a header of internal/platform/posix included outside the platform layer"
#endif

// Shared by the POSIX implementation files only; no interface of the platform layer
// exposes it.

#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nb::platform::posix {

// A failed call as an Error, keeping "no such file" apart so callers can treat a missing
// file as absent rather than broken.
Error errnoError(const std::string& what, int err);

// write(2) may take only part of the data, or be interrupted before taking any.
Status writeAll(int fd, std::string_view data, const std::string& what);

// True while the process exists and has not ended (a zombie has ended; only its exit
// status is left for its parent).
bool processAlive(long pid);

}  // namespace nb::platform::posix
