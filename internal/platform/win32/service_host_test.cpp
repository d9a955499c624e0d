// The service host and the service manager client against wine's service control manager:
// the test registers a small service program (testservice/) built beside it, starts and
// stops it, and reads back what the manager recorded.
#include <windows.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "internal/platform/service_host.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using win32::OwnedServiceHandle;
using win32::systemErrorText;
using win32::toUtf8;
using win32::toWide;

// Generous: wine starts a service's process in well under a second, but a loaded machine
// may take longer. A wait that runs out fails the test with the last state seen.
constexpr auto kStateLimit = 30s;

std::string serviceProgramPath() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::string path = toUtf8(std::wstring_view(buffer, n));
    return path.substr(0, path.find_last_of("\\/")) + "\\nb_win32_test_service.exe";
}

std::string uniqueName(const std::string& prefix) {
    static int counter = 0;
    return prefix + std::to_string(GetCurrentProcessId()) + "_" + std::to_string(++counter);
}

std::string describe(const Result<services::Status>& status) {
    if (!status.ok()) return status.error().message();
    return std::string(services::stateName(status->state)) + " win32=" + std::to_string(status->win32ExitCode) +
           " service=" + std::to_string(status->serviceExitCode);
}

// A service registered for one test under a name of its own: own process, demand start, the
// test service program by its full path. Stopped and deleted when the test ends, whatever
// it asserted.
class ServiceWin32 : public ::testing::Test {
protected:
    void TearDown() override {
        if (!service_) return;
        SERVICE_STATUS status{};
        if (ControlService(service_.get(), SERVICE_CONTROL_STOP, &status)) (void)waitFor(services::State::Stopped);
        EXPECT_TRUE(DeleteService(service_.get())) << systemErrorText(GetLastError());
    }

    void install(const std::string& arguments) {
        name_ = uniqueName("NbSvcTest");
        installCommand("\"" + serviceProgramPath() + "\" " + name_ + " " + arguments);
    }

    void installCommand(const std::string& commandLine) {
        if (name_.empty()) name_ = uniqueName("NbSvcTest");
        manager_ = OwnedServiceHandle(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE));
        ASSERT_TRUE(manager_) << systemErrorText(GetLastError());
        auto wideName = toWide(name_);
        auto command = toWide(commandLine);
        ASSERT_TRUE(wideName.ok() && command.ok());
        service_ = OwnedServiceHandle(CreateServiceW(manager_.get(), wideName->c_str(), wideName->c_str(),
                                           SERVICE_START | SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE,
                                           SERVICE_WIN32_OWN_PROCESS, SERVICE_DEMAND_START, SERVICE_ERROR_NORMAL,
                                           command->c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
        ASSERT_TRUE(service_) << "create service: " << systemErrorText(GetLastError());
    }

    void start() { ASSERT_TRUE(StartServiceW(service_.get(), 0, nullptr)) << systemErrorText(GetLastError()); }

    // The status through the interface under test, once the service is in `state`.
    Result<services::Status> waitFor(services::State state) {
        auto deadline = std::chrono::steady_clock::now() + kStateLimit;
        while (true) {
            auto status = services::systemManager().queryStatus(name_);
            if ((status.ok() && status->state == state) || std::chrono::steady_clock::now() >= deadline) return status;
            std::this_thread::sleep_for(50ms);
        }
    }

    // What the manager holds beyond the interface (checkpoint, wait hint, accepted controls),
    // once the service has made the report with `waitHint`.
    SERVICE_STATUS_PROCESS rawStatusWithHint(DWORD waitHint) {
        auto deadline = std::chrono::steady_clock::now() + kStateLimit;
        SERVICE_STATUS_PROCESS raw{};
        while (true) {
            DWORD needed = 0;
            if (!QueryServiceStatusEx(service_.get(), SC_STATUS_PROCESS_INFO, reinterpret_cast<BYTE*>(&raw),
                                      sizeof raw, &needed)) {
                ADD_FAILURE() << systemErrorText(GetLastError());
                return raw;
            }
            if (raw.dwWaitHint == waitHint || std::chrono::steady_clock::now() >= deadline) return raw;
            std::this_thread::sleep_for(50ms);
        }
    }

    // Once the service has made the pending report with `waitHint`: what the manager holds of
    // it beyond the interface, and a stop refused, since the service does not accept it now
    // (which keeps it from ever reaching the service). Windows refuses a control in a
    // pending state as such; wine looks only at the controls that the last report accepted.
    void expectPending(DWORD state, DWORD waitHint, DWORD checkPoint) {
        SERVICE_STATUS_PROCESS raw = rawStatusWithHint(waitHint);
        EXPECT_EQ(raw.dwCurrentState, state);
        EXPECT_EQ(raw.dwWaitHint, waitHint);
        EXPECT_EQ(raw.dwCheckPoint, checkPoint);
        EXPECT_EQ(raw.dwControlsAccepted, 0u);
        SERVICE_STATUS status{};
        EXPECT_FALSE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &status));
        EXPECT_THAT(GetLastError(), ::testing::AnyOf(static_cast<DWORD>(ERROR_SERVICE_CANNOT_ACCEPT_CTRL),
                                                     static_cast<DWORD>(ERROR_INVALID_SERVICE_CONTROL)));
    }

    std::string name_;
    OwnedServiceHandle manager_;
    OwnedServiceHandle service_;
};

// A manual-reset event that the test service waits for, so that the test sees it in a
// pending state. A test that ends early opens it on its way out, so that the service gets
// to the state in which the scoped clean-up can stop it.
class Gate {
public:
    Gate() : name_("Global\\" + uniqueName("nb-svc-gate-")) {
        auto wide = toWide(name_);
        handle_ = CreateEventW(nullptr, TRUE, FALSE, wide->c_str());
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;
    ~Gate() {
        if (handle_ == nullptr) return;
        SetEvent(handle_);
        CloseHandle(handle_);
    }
    const std::string& name() const { return name_; }
    bool open() { return handle_ != nullptr && SetEvent(handle_); }

private:
    std::string name_;
    HANDLE handle_ = nullptr;
};

struct StopCase {
    std::string label;
    std::uint32_t exitCode;
    std::uint32_t win32ExitCode;  // what the manager records for it
};

void PrintTo(const StopCase& c, std::ostream* os) { *os << c.label; }

class ServiceWin32Stop : public ServiceWin32, public ::testing::WithParamInterface<StopCase> {};

TEST_P(ServiceWin32Stop, RunsUntilStoppedAndEndsWithItsExitCode) {
    Gate started;
    Gate stopped;
    ASSERT_NO_FATAL_FAILURE(
        install("wait " + std::to_string(GetParam().exitCode) + " " + started.name() + " " + stopped.name()));

    auto before = services::systemManager().queryStatus(name_);
    ASSERT_TRUE(before.ok()) << before.error().message();
    EXPECT_EQ(before->state, services::State::Stopped);
    EXPECT_EQ(before->processId, 0);

    ASSERT_NO_FATAL_FAILURE(start());
    auto pending = waitFor(services::State::StartPending);
    ASSERT_TRUE(pending.ok() && pending->state == services::State::StartPending) << describe(pending);
    EXPECT_NE(pending->processId, 0);
    expectPending(SERVICE_START_PENDING, 7000, 1);

    ASSERT_TRUE(started.open());
    auto running = waitFor(services::State::Running);
    ASSERT_TRUE(running.ok() && running->state == services::State::Running) << describe(running);
    EXPECT_EQ(running->processId, pending->processId);
    SERVICE_STATUS_PROCESS raw = rawStatusWithHint(0);
    EXPECT_EQ(raw.dwControlsAccepted, static_cast<DWORD>(SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN));
    EXPECT_EQ(raw.dwCheckPoint, 0u);

    // Service names compare without regard to letter case.
    std::string lower = name_;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; });
    auto byOtherCase = services::systemManager().queryStatus(lower);
    ASSERT_TRUE(byOtherCase.ok()) << byOtherCase.error().message();
    EXPECT_EQ(byOtherCase->state, services::State::Running);

    // The control's own stop-pending report, made from the control handler, is what the
    // manager answers with; the service's second report counts as progress.
    SERVICE_STATUS control{};
    ASSERT_TRUE(ControlService(service_.get(), SERVICE_CONTROL_STOP, &control)) << systemErrorText(GetLastError());
    EXPECT_EQ(control.dwCurrentState, static_cast<DWORD>(SERVICE_STOP_PENDING));
    expectPending(SERVICE_STOP_PENDING, 6000, 2);

    ASSERT_TRUE(stopped.open());
    auto ended = waitFor(services::State::Stopped);
    ASSERT_TRUE(ended.ok() && ended->state == services::State::Stopped) << describe(ended);
    EXPECT_EQ(ended->win32ExitCode, GetParam().win32ExitCode);
    EXPECT_EQ(ended->serviceExitCode, GetParam().exitCode);
    EXPECT_EQ(ended->processId, 0);
}

INSTANTIATE_TEST_SUITE_P(ExitCodes, ServiceWin32Stop,
                         ::testing::Values(StopCase{"Clean", 0, NO_ERROR},
                                           StopCase{"ServiceSpecific", 42, ERROR_SERVICE_SPECIFIC_ERROR}),
                         [](const auto& info) { return info.param.label; });

TEST_F(ServiceWin32, ABodyThatReturnsWithoutStoppingIsReportedStoppedWithAnError) {
    ASSERT_NO_FATAL_FAILURE(install("return"));
    ASSERT_NO_FATAL_FAILURE(start());
    auto stopped = waitFor(services::State::Stopped);
    ASSERT_TRUE(stopped.ok() && stopped->state == services::State::Stopped) << describe(stopped);
    EXPECT_EQ(stopped->win32ExitCode, static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped->serviceExitCode, 1u);
}

// The updater as the service manager starts it: without arguments, one run, then stopped with
// its exit code as the service's own code. Nothing is staged in this prefix, so the run fails,
// and its failure line is in the updater's log, since a service has no console.
TEST_F(ServiceWin32, TheUpdaterRunsOnceAndStopsWithItsExitCode) {
    std::string updater = serviceProgramPath();
    updater = updater.substr(0, updater.find_last_of("\\/")) + "\\norbantis-updater.exe";
    // The log is in the ProgramData folder of the service's environment: Windows gives a
    // service C:\ProgramData, wine the Public folder.
    std::vector<std::wstring> logs;
    for (const wchar_t* variable : {L"ProgramData", L"PUBLIC"}) {
        wchar_t folder[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(variable, folder, MAX_PATH);
        ASSERT_TRUE(n > 0 && n < MAX_PATH);
        logs.push_back(std::wstring(folder, n) + L"\\Norbantis\\Agent\\logs\\updater.log");
        DeleteFileW(logs.back().c_str());
    }

    ASSERT_NO_FATAL_FAILURE(installCommand("\"" + updater + "\""));
    ASSERT_NO_FATAL_FAILURE(start());
    auto stopped = waitFor(services::State::Stopped);
    ASSERT_TRUE(stopped.ok() && stopped->state == services::State::Stopped) << describe(stopped);
    EXPECT_EQ(stopped->win32ExitCode, static_cast<std::uint32_t>(ERROR_SERVICE_SPECIFIC_ERROR));
    EXPECT_EQ(stopped->serviceExitCode, 1u);

    HANDLE file = INVALID_HANDLE_VALUE;
    for (const auto& log : logs) {
        if (file == INVALID_HANDLE_VALUE) {
            file = CreateFileW(log.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
        }
    }
    ASSERT_NE(file, INVALID_HANDLE_VALUE) << "no updater.log in the ProgramData or Public folder";
    std::string text(64 * 1024, '\0');
    DWORD read = 0;
    BOOL ok = ReadFile(file, text.data(), static_cast<DWORD>(text.size()), &read, nullptr);
    CloseHandle(file);
    ASSERT_TRUE(ok);
    text.resize(read);
    EXPECT_THAT(text, HasSubstr("\"message\":\"NB-UPD-003 read update request: "));
}

TEST(ServiceManagerWin32, AServiceThatIsNotInstalledIsNotFound) {
    std::string name = uniqueName("NbSvcMissing");
    auto status = services::systemManager().queryStatus(name);
    ASSERT_FALSE(status.ok());
    EXPECT_TRUE(status.error().is(ErrorKind::NotFound));
    EXPECT_EQ(status.error().message(),
              "query service " + name + ": The specified service does not exist as an installed service.");
}

TEST(ServiceManagerWin32, AnInvalidNameIsRefusedButNotAsMissing) {
    for (const std::string name : {"", "a\\b", "a/b", "bad\xff"}) {
        auto status = services::systemManager().queryStatus(name);
        ASSERT_FALSE(status.ok()) << name;
        EXPECT_FALSE(status.error().is(ErrorKind::NotFound)) << name;
        EXPECT_THAT(status.error().message(), HasSubstr("The specified service name is invalid.")) << name;
    }
}

TEST(ServiceHostWin32, OutsideTheManagerTheDispatcherFails) {
    bool ran = false;
    auto st = service::runServiceDispatcher({"NorbantisAgent", [&](service::ServiceHandle&) { ran = true; }, nullptr});
    ASSERT_FALSE(st.ok());
    // Wine, as Windows, tells a program that no manager started it apart from other failures.
    EXPECT_EQ(st.error().message(),
              "the service process could not connect to the service controller (it was not started by the service "
              "control manager)");
    EXPECT_TRUE(service::notStartedByManager(st.error()));
    EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace nb::platform
