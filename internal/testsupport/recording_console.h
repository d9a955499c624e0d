#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/system.h"

namespace nb::testsupport {

struct ConsoleLine {
    bool err = false;
    std::string text;
    bool operator==(const ConsoleLine&) const = default;
};

// Keeps every console line a program writes, so a test can read back what an operator saw:
// each stream on its own, and both in the order they were written.
class RecordingConsole final : public platform::Console {
public:
    void out(std::string_view line) override {
        outLines.emplace_back(line);
        lines.push_back({false, std::string(line)});
    }
    void err(std::string_view line) override {
        errLines.emplace_back(line);
        lines.push_back({true, std::string(line)});
    }

    std::vector<std::string> outLines, errLines;
    std::vector<ConsoleLine> lines;
};

}  // namespace nb::testsupport
