#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "internal/base/result.h"

// The service host: a program that the service manager started connects to it, runs its
// service and reports the service's states. Shaped after the Windows service control
// manager (dispatcher, status reports with wait hints, stop and shutdown controls).
namespace nb::platform::service {

enum class State { Stopped, StartPending, StopPending, Running };

enum class Control { Stop, Shutdown };

struct StatusReport {
    State state = State::StartPending;
    // With State::Stopped: the service's exit code (0 = ended without error). A non-zero code
    // is reported as a service-specific exit code (Win32 code 1066 with this value), which
    // the manager's recovery actions count as a failure.
    std::uint32_t exitCode = 0;
    // With the pending states: how long the manager should wait for the next report.
    std::chrono::milliseconds waitHint{0};
    // With State::Running: whether the service accepts the stop and shutdown controls.
    bool acceptsStop = false;
};

// The running service's link to the manager.
class ServiceHandle {
public:
    virtual ~ServiceHandle() = default;
    // Reports the service's state. Repeated pending reports count as progress.
    virtual Status report(const StatusReport& status) = 0;
};

struct ServiceDefinition {
    std::string name;
    // The service's body. Runs on a thread of its own; reports its states through the handle
    // and reports State::Stopped last, then returns.
    std::function<void(ServiceHandle&)> main;
    // A control from the manager, called on the dispatcher's thread, only while the service
    // has reported that it accepts the controls. Must return quickly.
    std::function<void(Control)> onControl;
};

// The detail of the error with which the dispatcher fails when no service manager started
// the process (on Windows ERROR_FAILED_SERVICE_CONTROLLER_CONNECT): a program that is a
// service and a console program alike takes it as "started from a console".
struct NotStartedByManager {};

// Connects the process to the service manager and runs the service until it has stopped.
// Fails at once, without calling `main`, when the process was not started by the manager
// (the error then carries NotStartedByManager). A `main` that returns without reporting
// State::Stopped is reported stopped with exit code 1, so the manager never sees a service
// that runs without a body.
Status runServiceDispatcher(const ServiceDefinition& definition);

// Whether `error` is the dispatcher's failure for a process that no manager started.
inline bool notStartedByManager(const Error& error) { return error.find<NotStartedByManager>() != nullptr; }

}  // namespace nb::platform::service
