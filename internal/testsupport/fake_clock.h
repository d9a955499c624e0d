#pragma once

#include <chrono>

#include "internal/platform/system.h"

namespace nb::testsupport {

// A clock that shows `time` until a test moves it.
class FakeClock final : public platform::Clock {
public:
    FakeClock() = default;
    explicit FakeClock(std::chrono::system_clock::time_point t) : time(t) {}

    std::chrono::system_clock::time_point now() override { return time; }

    // 2026-07-27T12:41:11.155Z
    std::chrono::system_clock::time_point time{std::chrono::milliseconds(1785156071155)};
};

}  // namespace nb::testsupport
