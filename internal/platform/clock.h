#pragma once

#include <chrono>

namespace nb::platform {

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
};
Clock& systemClock();

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};
Sleeper& systemSleeper();

}  // namespace nb::platform
