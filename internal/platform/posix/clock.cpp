#include "internal/platform/clock.h"

#include <thread>

namespace nb::platform {

namespace {

class PosixClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class PosixSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& systemClock() {
    static PosixClock clock;
    return clock;
}

Sleeper& systemSleeper() {
    static PosixSleeper sleeper;
    return sleeper;
}

}  // namespace nb::platform
