/*
 * Plays child processes without starting any. Each start asks behave for a FakeBehaviour, appends
 * a ProcessCall to calls, and hands back a FakeChild that records every write, close, terminate
 * and wait in that call, so a test can read back what was started and in which order its input was
 * written, closed and waited for. The behaviour is chosen before the call is recorded, so a start
 * error still leaves its call in calls.
 */
#include "internal/testsupport/fake_process_runner.h"

namespace nb::testsupport {

namespace {

class FakeChild final : public platform::ChildProcess {
public:
    FakeChild(ProcessCall& call, FakeBehaviour behaviour) : call_(call), behaviour_(std::move(behaviour)) {}

    Status writeInput(std::span<const std::uint8_t> data) override {
        call_.events.push_back("write");
        if (behaviour_.writeError) return *behaviour_.writeError;
        call_.input.append(data.begin(), data.end());
        return {};
    }
    Status closeInput() override {
        call_.events.push_back("close");
        call_.inputClosed = true;
        if (behaviour_.closeError) return *behaviour_.closeError;
        return {};
    }
    Result<int> wait() override {
        call_.events.push_back("wait");
        call_.waited = true;
        // The effect runs at most once, at the first wait, and not at all once terminate was
        // called, as a killed script would not finish its work.
        if (!ran_ && !call_.terminated && behaviour_.effect) behaviour_.effect();
        ran_ = true;
        if (behaviour_.waitError) return *behaviour_.waitError;
        // A terminated child reports 137 whatever exitCode says, but a waitError still wins over
        // both.
        return call_.terminated ? 137 : behaviour_.exitCode;
    }
    void terminate() override {
        call_.events.push_back("terminate");
        call_.terminated = true;
    }
    std::string output() const override { return behaviour_.output; }
    long pid() const override { return 4242; }

private:
    ProcessCall& call_;
    FakeBehaviour behaviour_;
    bool ran_ = false;
};

}  // namespace

Result<std::unique_ptr<platform::ChildProcess>> FakeProcessRunner::start(const platform::ProcessSpec& spec) {
    auto behaviour = behave(spec);
    calls.push_back(ProcessCall{.spec = spec});
    if (behaviour.startError) return *behaviour.startError;
    return std::unique_ptr<platform::ChildProcess>(new FakeChild(calls.back(), std::move(behaviour)));
}

Status FakeProcessRunner::startDetached(const platform::ProcessSpec& spec) {
    auto behaviour = behave(spec);
    calls.push_back(ProcessCall{.spec = spec, .detached = true});
    if (behaviour.startError) return *behaviour.startError;
    return {};
}

std::vector<std::string> FakeProcessRunner::programs() const {
    std::vector<std::string> out;
    for (const auto& c : calls) out.push_back(c.spec.program);
    return out;
}

}  // namespace nb::testsupport
