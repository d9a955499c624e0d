#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::testsupport {

// Registers the event source "Norbantis" in the Application log of the simulated station at
// `root`, as the installation script does before any program writes an event: the stand-in
// refuses the events of an unregistered source.
inline void registerSimulatedEventSource(const std::filesystem::path& root) {
    auto folder = root / "state" / "eventlog" / "sources";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "norbantis.json")
        << R"({"name":"Norbantis","values":{"EventMessageFile":{"type":"ExpandString","data":)"
        << R"("%SystemRoot%\\Microsoft.NET\\Framework64\\v4.0.30319\\EventLogMessages.dll"},)"
        << R"("TypesSupported":{"type":"DWord","data":7}}})" << "\n";
}

// A throw-away station-simulator root: a new folder that NORBANTIS_SIM_ROOT names for the
// object's life; the variable's previous state comes back afterwards.
class ScopedSimRoot {
public:
    ScopedSimRoot() : dir_("nb-sim"), env_("NORBANTIS_SIM_ROOT", dir_.path().string()) {}

    const std::filesystem::path& root() const { return dir_.path(); }

    // The station as installed: the event source registered (registerSimulatedEventSource).
    void registerEventSource() const { registerSimulatedEventSource(root()); }

    // Signs the account that runs the test in at the console, as a new station has it
    // (tests/station-sim/env.d/console-user.sh).
    void signInConsoleUser() const {
        std::filesystem::create_directories(root() / "state");
        std::ofstream(root() / "state" / "console-user") << "STATION\\operator\n";
        std::ofstream(root() / "state" / "console-uid") << ::getuid() << "\n";
    }

    // Runs without a simulator root for the rest of the object's life.
    void unset() { env_.set(std::nullopt); }

private:
    ScopedTempDir dir_;
    ScopedEnv env_;
};

}  // namespace nb::testsupport
