#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/platform/process.h"

namespace nb::testsupport {

// What a faked child process does.
struct FakeBehaviour {
    int exitCode = 0;
    std::string output;
    std::optional<Error> startError;
    std::optional<Error> writeError;
    std::optional<Error> closeError;
    std::optional<Error> waitError;
    // Runs when the child "runs" (at wait), e.g. to create the files a script would.
    std::function<void()> effect;
};

// One process a test's code started, and what it did with it.
struct ProcessCall {
    platform::ProcessSpec spec;
    bool detached = false;
    std::string input;
    bool inputClosed = false;
    bool terminated = false;
    bool waited = false;
    // What happened, in order: "write", "close", "terminate", "wait".
    std::vector<std::string> events;
};

// Starts nothing: records each start and plays the child that `behave` chooses for it.
class FakeProcessRunner final : public platform::ProcessRunner {
public:
    Result<std::unique_ptr<platform::ChildProcess>> start(const platform::ProcessSpec& spec) override;
    Status startDetached(const platform::ProcessSpec& spec) override;

    // The programs started, in order.
    std::vector<std::string> programs() const;

    // Decides a behaviour per started process (by default: exit code 0, no output).
    std::function<FakeBehaviour(const platform::ProcessSpec&)> behave = [](const platform::ProcessSpec&) {
        return FakeBehaviour{};
    };
    // A deque: a child keeps a reference to its call while later starts add more.
    std::deque<ProcessCall> calls;
};

}  // namespace nb::testsupport
