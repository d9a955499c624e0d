#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/console.h"

namespace nb::platform {

// Keeps every console line a program writes, so a test can read back what an operator saw.
class RecordingConsole final : public Console {
public:
    void out(std::string_view line) override { outLines.emplace_back(line); }
    void err(std::string_view line) override { errLines.emplace_back(line); }
    std::vector<std::string> outLines, errLines;
};

}  // namespace nb::platform
