#pragma once

#include <string>
#include <string_view>

#include <gtest/gtest.h>
#include <unistd.h>

// A scratch folder name of the running test: the process id keeps parallel runs of one test
// binary apart, and parameterised cases (whose names hold "/") still get one folder each.
inline std::string testScratchName(std::string_view prefix) {
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    for (auto& c : name) {
        if (c == '/') c = '-';
    }
    return std::string(prefix) + "-" + std::to_string(::getpid()) + "-" + name;
}
