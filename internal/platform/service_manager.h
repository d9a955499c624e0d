#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// The client side of the service control manager: asking about a service by its name. (A
// program's own service host lives in service_host.h.)
namespace nb::platform::services {

// The states a service reports, as the service control manager names them.
enum class State {
    Stopped,
    StartPending,
    StopPending,
    Running,
    ContinuePending,
    PausePending,
    Paused,
};

// "STOPPED", "START_PENDING", "STOP_PENDING", "RUNNING", "CONTINUE_PENDING",
// "PAUSE_PENDING", "PAUSED".
std::string_view stateName(State state);

struct Status {
    State state = State::Stopped;
    // Why a stopped service stopped: the Win32 code (1066 means "see serviceExitCode",
    // 1067 a process that ended without reporting, 1077 never started) and the code the
    // service itself reported.
    std::uint32_t win32ExitCode = 0;
    std::uint32_t serviceExitCode = 0;
    long processId = 0;  // 0 when no process runs
};

class Manager {
public:
    virtual ~Manager() = default;
    // The current status of an installed service; names compare without regard to letter
    // case. A service that is not installed is an error of kind NotFound.
    virtual Result<Status> queryStatus(std::string_view name) = 0;
};

// The station's own service control manager.
Manager& systemManager();

}  // namespace nb::platform::services
