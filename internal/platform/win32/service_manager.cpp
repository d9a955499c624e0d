// The client side of the Windows service control manager. It opens the service for status
// queries only, which a standard account may do for the system's services, so a program
// that merely reports a state never needs more.
#include "internal/platform/service_manager.h"

#include <windows.h>

#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform::services {

namespace {

using win32::OwnedServiceHandle;
using win32::systemErrorText;

Error invalidName(const std::string& name) {
    return Error("query service \"" + name + "\": The specified service name is invalid.");
}

Error notInstalled(const std::string& name) {
    return Error("query service " + name + ": The specified service does not exist as an installed service.",
                 ErrorKind::NotFound);
}

Result<State> stateOf(DWORD state) {
    switch (state) {
        case SERVICE_STOPPED: return State::Stopped;
        case SERVICE_START_PENDING: return State::StartPending;
        case SERVICE_STOP_PENDING: return State::StopPending;
        case SERVICE_RUNNING: return State::Running;
        case SERVICE_CONTINUE_PENDING: return State::ContinuePending;
        case SERVICE_PAUSE_PENDING: return State::PausePending;
        case SERVICE_PAUSED: return State::Paused;
    }
    return Error("unknown service state " + std::to_string(state));
}

class WindowsManager final : public Manager {
public:
    Result<Status> queryStatus(std::string_view name) override {
        std::string serviceName(name);
        // The manager's own rule for service names; checked here too so that an empty or
        // path-like name fails the same way on every build.
        if (serviceName.empty() || serviceName.find_first_of("/\\") != std::string::npos) {
            return invalidName(serviceName);
        }
        auto wide = win32::toWide(serviceName);
        if (!wide.ok() || wide->find(L'\0') != std::wstring::npos) return invalidName(serviceName);

        OwnedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT));
        if (!manager) {
            return Error("query service " + serviceName + ": open the service control manager: " +
                         systemErrorText(GetLastError()));
        }
        OwnedServiceHandle service(OpenServiceW(manager.get(), wide->c_str(), SERVICE_QUERY_STATUS));
        if (!service) {
            DWORD code = GetLastError();
            // A service marked for deletion is gone as soon as its last handle closes.
            if (code == ERROR_SERVICE_DOES_NOT_EXIST || code == ERROR_SERVICE_MARKED_FOR_DELETE) {
                return notInstalled(serviceName);
            }
            if (code == ERROR_INVALID_NAME) return invalidName(serviceName);
            return Error("query service " + serviceName + ": " + systemErrorText(code));
        }
        SERVICE_STATUS_PROCESS raw{};
        DWORD needed = 0;
        if (!QueryServiceStatusEx(service.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw), sizeof raw,
                                  &needed)) {
            return Error("query service " + serviceName + ": " + systemErrorText(GetLastError()));
        }
        auto state = stateOf(raw.dwCurrentState);
        if (!state.ok()) return Error("query service " + serviceName + ": " + state.error().message());

        Status status;
        status.state = *state;
        status.win32ExitCode = raw.dwWin32ExitCode;
        status.serviceExitCode = raw.dwServiceSpecificExitCode;
        status.processId = static_cast<long>(raw.dwProcessId);
        return status;
    }
};

}  // namespace

Manager& systemManager() {
    static WindowsManager manager;
    return manager;
}

}  // namespace nb::platform::services
