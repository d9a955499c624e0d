#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/environment.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/service_host.h"
#include "internal/platform/system.h"

// The updater program: started by the service manager as NorbantisUpdater, it performs one
// update from fixed places and ends.
namespace nb::updater {

// The command line after the program name. Returns the exit code: 0 success (and -version),
// 1 after one coded failure line on the error stream, 2 for an unknown option.
int run(const std::vector<std::string>& args, const platform::Environment& environment, platform::Console& console);

// One update from the folders under ProgramData and ProgramFiles. An error ends the updater
// before anything is installed.
Status performUpdate(const platform::Environment& environment);

// The updater's log in the agent's log folder (ProgramData\Norbantis\Agent\logs), written only
// when it runs as a service.
inline constexpr std::string_view kLogFileName = "updater.log";

// The application-log event of a failure line with `code`: 1301, 1302 and 1303 for
// NB-UPD-001, -002 and -003.
std::uint32_t failureEventId(std::string_view code);

// What the updater needs to run as the service NorbantisUpdater.
struct ServiceEnvironment {
    // Connects to the service manager and runs the service (the platform's dispatcher).
    std::function<Status(const platform::service::ServiceDefinition&)> dispatcher;
    // ProgramData names the log folder.
    const platform::Environment* environment = nullptr;
    platform::eventlog::EventLog* events = nullptr;
    platform::Clock* clock = nullptr;
    // The run's one update.
    std::function<Status()> update;

    static ServiceEnvironment system();
};

// The updater started without arguments. When the service manager started the process, it
// runs as the service: start pending, running, the one update, then stopped with exit code 0
// or 1 (a failure line in updater.log and as an error event, since a service has no
// console); returns that exit code. Returns nothing, having done nothing, when no service
// manager started the process: the caller then runs from the console.
std::optional<int> runAsService(ServiceEnvironment& env);

}  // namespace nb::updater
