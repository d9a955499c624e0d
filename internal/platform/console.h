#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/result.h"

namespace nb::platform {

// Console lines: each written at once, ended by a single line feed, UTF-8.
class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view line) = 0;
    virtual void err(std::string_view line) = 0;
};
Console& systemConsole();

// Standard input, read to its end through a limit: at most `limit` bytes are read.
Result<std::string> readStandardInput(std::size_t limit);

}  // namespace nb::platform
