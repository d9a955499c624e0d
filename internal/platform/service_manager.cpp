#include "internal/platform/service_manager.h"

namespace nb::platform::services {

std::string_view stateName(State state) {
    switch (state) {
        case State::Stopped: return "STOPPED";
        case State::StartPending: return "START_PENDING";
        case State::StopPending: return "STOP_PENDING";
        case State::Running: return "RUNNING";
        case State::ContinuePending: return "CONTINUE_PENDING";
        case State::PausePending: return "PAUSE_PENDING";
        case State::Paused: return "PAUSED";
    }
    return "UNKNOWN";
}

}  // namespace nb::platform::services
