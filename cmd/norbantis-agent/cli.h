#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/norbantis-agent/modes.h"
#include "internal/base/result.h"
#include "internal/platform/environment.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/system.h"

// The agent's command line: options, the startup record and event, the order in which the
// modes are chosen, and the failure line.
namespace nb::agent {

struct Collaborators {
    platform::Console& console;
    // The process environment, read once at start.
    const platform::Environment& environment;
    // Standard input, read to its end through a limit.
    std::function<Result<std::string>(std::size_t limit)> readStandardInput;
    platform::eventlog::EventLog& eventLog;
    platform::Clock& clock;
    // The modes beyond the command line itself (runFetchConfig, runDiagnose, runService in
    // the program; fakes in tests).
    std::function<Status(const ModeArgs&, platform::Console&)> fetchConfig;
    std::function<Status(const ModeArgs&, platform::Console&)> diagnose;
    std::function<int(const ModeArgs&)> service;
};

// Runs the agent with its arguments (without the program name) and returns the exit code.
int run(const std::vector<std::string>& args, Collaborators& with);

}  // namespace nb::agent
