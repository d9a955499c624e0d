#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/platform/environment.h"
#include "internal/platform/console.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/supportcollect/collector.h"

// The support tool, started from the Start-menu shortcut "Norbantis Diagnose".
namespace nb::support {

struct Environment {
    const platform::Environment& variables;
    std::function<std::filesystem::path()> tempDirectory;
};

struct Settings {
    supportcollect::Options collect;
    std::filesystem::path supportDirectory;
    bool version = false;
};

// The command line's outcome: settings to run with, or an exit code to end with at once
// (after the lines in `messages`, meant for the error stream).
struct Parsed {
    std::optional<Settings> settings;
    int exitCode = 0;
    std::vector<std::string> messages;
};

// Reads the options; those not given keep their defaults under Norbantis\Agent in the
// program-data folder (the temporary folder when ProgramData is empty), the agent program
// under Norbantis\Agent in the program-files folder.
Parsed parseCommandLine(const std::vector<std::string>& args, const Environment& environment);

struct Collaborators {
    supportcollect::Probes probes;
    platform::ProcessRunner* runner = nullptr;
};

// Returns the exit code: 0 when the report was written (also for -version and a help
// request), 1 when it could not be, 2 for a command line it does not understand.
int run(const std::vector<std::string>& args, const Environment& environment, platform::Console& console,
        const Collaborators& collaborators);

}  // namespace nb::support
