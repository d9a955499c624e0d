// Both builds take the standard library's clock and sleep: nothing here differs by platform.
#include "internal/platform/clock.h"

#include <thread>

namespace nb::platform {

namespace {

class StdClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class StdSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Clock& systemClock() {
    static StdClock clock;
    return clock;
}

Sleeper& systemSleeper() {
    static StdSleeper sleeper;
    return sleeper;
}

}  // namespace nb::platform
