#pragma once

#include <string>
#include <vector>

namespace nb::platform {

// The program's command-line arguments after the program name, as UTF-8 text, split the
// way the platform splits a command line. Windows reads them from the UTF-16 command line,
// so a program takes no narrow argv, which would hold ANSI code page text there.
std::vector<std::string> arguments();

}  // namespace nb::platform
