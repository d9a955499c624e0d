#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"
#include "internal/platform/console.h"

// The updater program: started by the service manager as NorbantisUpdater, it performs one
// update from fixed places and ends.
namespace nb::updater {

// The command line after the program name. Returns the exit code: 0 success (and -version),
// 1 after one coded failure line on the error stream, 2 for an unknown option.
int run(const std::vector<std::string>& args, const platform::Environment& environment, platform::Console& console);

// One update from the folders under ProgramData and ProgramFiles. An error ends the updater
// before anything is installed.
Status performUpdate(const platform::Environment& environment);

}  // namespace nb::updater
