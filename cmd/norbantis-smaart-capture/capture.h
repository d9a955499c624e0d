#pragma once

#include <string>
#include <vector>

#include "internal/platform/console.h"


// The Smaart capture tool, run by a person when a new Smaart build is commissioned.
namespace nb::capture {

// The command line after the program name; returns the exit code.
int run(const std::vector<std::string>& args, platform::Console& console);

}  // namespace nb::capture
