// A service for the service host's tests under wine. The tests register it with the
// service control manager; its command line says what it does:
//
//   NAME wait CODE [START STOP]  reports start pending (wait hint 7000 ms); with the names of
//                                two events, waits for START and reports start pending
//                                again (9000 ms). Then it runs, accepting the stop control,
//                                until a control cancels the run; the control reports stop
//                                pending (5000 ms), as the agent's does. With the events it
//                                reports stop pending again (6000 ms) and waits for STOP.
//                                It ends with exit code CODE after the stop control
//                                (kWrongControl after any other).
//   NAME return                  reports running and returns without reporting stopped
//
// Every wait is bounded, so a test that never sends its control or opens its gate cannot
// leave it running.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/context.h"
#include "internal/platform/service_host.h"
#include "internal/platform/win32/handle.h"

namespace {

using namespace std::chrono_literals;
using nb::platform::service::Control;
using nb::platform::service::ServiceHandle;
using nb::platform::service::State;

constexpr std::uint32_t kWrongControl = 3;
constexpr std::uint32_t kGateNeverSet = 4;
constexpr std::uint32_t kNoControl = 5;
constexpr auto kLongestWait = 120s;

bool waitForGate(const std::string& name) {
    std::wstring wide(name.begin(), name.end());
    nb::platform::win32::OwnedHandle gate(OpenEventW(SYNCHRONIZE, FALSE, wide.c_str()));
    if (!gate) return false;
    DWORD waited = WaitForSingleObject(gate.get(), static_cast<DWORD>(std::chrono::milliseconds(kLongestWait).count()));
    return waited == WAIT_OBJECT_0;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[2];
    auto [ctx, cancel] = nb::Context::withCancel(nb::Context::background());
    std::atomic<Control> received{Control::Shutdown};
    std::atomic<ServiceHandle*> running{nullptr};

    nb::platform::service::ServiceDefinition def;
    def.name = argv[1];
    if (mode == "wait" && (argc == 4 || argc == 6)) {
        std::uint32_t code = static_cast<std::uint32_t>(std::strtoul(argv[3], nullptr, 10));
        std::string startGate = argc == 6 ? argv[4] : "";
        std::string stopGate = argc == 6 ? argv[5] : "";
        def.main = [&, code, startGate, stopGate](ServiceHandle& h) {
            (void)h.report({State::StartPending, 0, 7000ms, false});
            if (!startGate.empty()) {
                if (!waitForGate(startGate)) {
                    (void)h.report({State::Stopped, kGateNeverSet, 0ms, false});
                    return;
                }
                (void)h.report({State::StartPending, 0, 9000ms, false});
            }
            running.store(&h);
            (void)h.report({State::Running, 0, 0ms, true});
            if (!ctx.sleepFor(kLongestWait).has_value()) {
                (void)h.report({State::Stopped, kNoControl, 0ms, false});
                return;
            }
            if (!stopGate.empty()) {
                (void)h.report({State::StopPending, 0, 6000ms, false});
                if (!waitForGate(stopGate)) {
                    (void)h.report({State::Stopped, kGateNeverSet, 0ms, false});
                    return;
                }
            }
            (void)h.report({State::Stopped, received == Control::Stop ? code : kWrongControl, 0ms, false});
        };
        def.onControl = [&](Control c) {
            received = c;
            if (ServiceHandle* h = running.load()) (void)h->report({State::StopPending, 0, 5000ms, false});
            cancel();
        };
    } else if (mode == "return") {
        def.main = [](ServiceHandle& h) { (void)h.report({State::Running, 0, 0ms, true}); };
    } else {
        return 2;
    }
    auto st = nb::platform::service::runServiceDispatcher(def);
    if (!st) {
        std::fprintf(stderr, "%s\n", st.error().message().c_str());
        return 1;
    }
    return 0;
}
