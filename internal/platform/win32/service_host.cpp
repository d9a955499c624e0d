// The service host on the Windows service control manager. The dispatcher keeps the
// program's main thread and delivers the manager's controls on it; the service's body runs
// on the thread that the dispatcher starts for the service's main function.
#include "internal/platform/service_host.h"

#include <windows.h>

#include <atomic>
#include <mutex>
#include <optional>

#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform::service {

namespace {

using namespace std::chrono_literals;
using win32::systemErrorText;

DWORD win32State(State state) {
    switch (state) {
        case State::Stopped: return SERVICE_STOPPED;
        case State::StartPending: return SERVICE_START_PENDING;
        case State::StopPending: return SERVICE_STOP_PENDING;
        case State::Running: return SERVICE_RUNNING;
    }
    return SERVICE_STOPPED;
}

class ManagerHandle final : public ServiceHandle {
public:
    void attach(SERVICE_STATUS_HANDLE handle) {
        std::lock_guard lock(mu_);
        handle_ = handle;
    }

    Status report(const StatusReport& status) override {
        std::lock_guard lock(mu_);
        if (stopped_) return Error("service already reported stopped");
        if (handle_ == nullptr) return Error("service not connected to the service controller");
        bool pending = status.state == State::StartPending || status.state == State::StopPending;
        bool accepts = status.state == State::Running && status.acceptsStop;

        SERVICE_STATUS s{};
        s.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
        s.dwCurrentState = win32State(status.state);
        s.dwControlsAccepted = accepts ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
        if (status.state == State::Stopped && status.exitCode != 0) {
            s.dwWin32ExitCode = ERROR_SERVICE_SPECIFIC_ERROR;
            s.dwServiceSpecificExitCode = status.exitCode;
        }
        // The manager reads a rising checkpoint as progress; it counts from 1 in each
        // pending stretch and is 0 outside one.
        checkpoint_ = pending ? checkpoint_ + 1 : 0;
        s.dwCheckPoint = checkpoint_;
        auto hint = status.waitHint.count();
        s.dwWaitHint = !pending || hint <= 0 ? 0 : hint >= 0xFFFFFFFFLL ? 0xFFFFFFFFu : static_cast<DWORD>(hint);

        // Controls stop being delivered before the manager hears that they are no longer
        // accepted, and start only once it has heard that they are.
        if (!accepts) accepting_.store(false);
        if (!SetServiceStatus(handle_, &s)) return Error("report service status: " + systemErrorText(GetLastError()));
        if (accepts) accepting_.store(true);
        if (status.state == State::Stopped) stopped_ = true;
        return {};
    }

    bool accepting() const { return accepting_.load(); }
    bool stopped() {
        std::lock_guard lock(mu_);
        return stopped_;
    }

private:
    std::mutex mu_;
    SERVICE_STATUS_HANDLE handle_ = nullptr;
    DWORD checkpoint_ = 0;
    bool stopped_ = false;
    std::atomic<bool> accepting_{false};
};

// The one service this process hosts. The dispatcher's service main function takes no
// argument of ours, so it finds the run through `currentRun`.
struct Run {
    const ServiceDefinition& definition;
    std::wstring name;
    ManagerHandle handle;
    win32::OwnedHandle finished;  // set once the service main function is done with the run
    std::atomic<bool> entered{false};
    std::optional<Error> failure;
};

std::atomic<Run*> currentRun{nullptr};

DWORD WINAPI controlHandler(DWORD control, DWORD, void*, void* context) {
    auto* run = static_cast<Run*>(context);
    switch (control) {
        case SERVICE_CONTROL_INTERROGATE:
            return NO_ERROR;
        case SERVICE_CONTROL_STOP:
        case SERVICE_CONTROL_SHUTDOWN:
            if (!run->handle.accepting()) return ERROR_CALL_NOT_IMPLEMENTED;
            if (run->definition.onControl) {
                run->definition.onControl(control == SERVICE_CONTROL_STOP ? Control::Stop : Control::Shutdown);
            }
            return NO_ERROR;
        default:
            return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

void WINAPI serviceMain(DWORD, LPWSTR*) {
    Run* run = currentRun.load();
    if (run == nullptr) return;
    run->entered.store(true);
    SERVICE_STATUS_HANDLE handle = RegisterServiceCtrlHandlerExW(run->name.c_str(), controlHandler, run);
    if (handle == nullptr) {
        run->failure = Error("register the service control handler: " + systemErrorText(GetLastError()));
    } else {
        run->handle.attach(handle);
        if (run->definition.main) run->definition.main(run->handle);
        if (!run->handle.stopped()) {
            if (auto st = run->handle.report({State::Stopped, 1, 0ms, false}); !st) run->failure = st.error();
        }
    }
    SetEvent(run->finished.get());
}

}  // namespace

Status runServiceDispatcher(const ServiceDefinition& definition) {
    auto name = win32::toWide(definition.name);
    if (!name.ok() || name->empty() || name->find(L'\0') != std::wstring::npos) {
        return Error("the service name \"" + definition.name + "\" is invalid");
    }
    Run run{definition, std::move(*name)};
    run.finished = win32::OwnedHandle(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!run.finished) return Error("connect to the service controller: " + systemErrorText(GetLastError()));
    Run* none = nullptr;
    if (!currentRun.compare_exchange_strong(none, &run)) {
        return Error("a service already runs in this process");
    }

    SERVICE_TABLE_ENTRYW table[] = {{run.name.data(), serviceMain}, {nullptr, nullptr}};
    BOOL dispatched = StartServiceCtrlDispatcherW(table);
    DWORD code = dispatched ? ERROR_SUCCESS : GetLastError();
    // The dispatcher returns once the service reported stopped, which may be before its
    // main function has returned; the run (and the caller's definition) must outlive it.
    if (run.entered.load()) WaitForSingleObject(run.finished.get(), INFINITE);
    currentRun.store(nullptr);
    run.finished.reset();

    if (!dispatched) {
        if (code == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
            return Error::withDetail(
                "the service process could not connect to the service controller (it was not started by the service "
                "control manager)",
                ErrorKind::Generic, NotStartedByManager{});
        }
        return Error("the service process could not connect to the service controller: " + systemErrorText(code));
    }
    if (run.failure) return *run.failure;
    return {};
}

}  // namespace nb::platform::service
