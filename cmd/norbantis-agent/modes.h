#pragma once

#include <string>

#include "internal/base/result.h"
#include "internal/platform/console.h"

// The agent's modes that talk to the server or run the runtime. The command line (main.cpp)
// parses the options, writes the startup record and turns a returned error into the coded
// failure line, the error event and exit code 1.
namespace nb::agent {

struct ModeArgs {
    std::string configPath;  // -config or NORBANTIS_AGENT_CONFIG (may be empty for -diagnose)
    std::string format;      // -diagnose -format: "human", "json" or "support-report"
    std::string bootId;      // this process's boot id
};

// -fetch-config: one signed device-configuration request; prints the summary line.
Status runFetchConfig(const ModeArgs& args, platform::Console& console);

// -diagnose: the sixteen checks; an error when a check failed (after the output).
Status runDiagnose(const ModeArgs& args, platform::Console& console);

// -service: the Windows service host around the runtime. Returns the process exit code.
int runService(const ModeArgs& args);

}  // namespace nb::agent
