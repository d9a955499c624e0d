#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace nb {

// Context carries a deadline and a cancellation flag into every call that may wait (HTTP,
// polling delays, child processes). A derived context ends when its parent ends.
class Context {
public:
    using Clock = std::chrono::steady_clock;
    using CancelFn = std::function<void()>;

    // A context that never ends.
    static Context background();
    static std::pair<Context, CancelFn> withCancel(const Context& parent);
    static std::pair<Context, CancelFn> withDeadline(const Context& parent, Clock::time_point deadline);
    static std::pair<Context, CancelFn> withTimeout(const Context& parent, Clock::duration timeout);

    // The earliest deadline of this context and its ancestors.
    std::optional<Clock::time_point> deadline() const;

    bool done() const { return err().has_value(); }

    // Why the context ended ("context canceled" or "context deadline exceeded"), or nothing.
    std::optional<Error> err() const;

    // Waits until `duration` has passed or the context ends, whichever comes first. Returns
    // nothing when the time passed, the context's own error when it ended first. The wait
    // ends when its time comes, at the chain's deadline, or as soon as the context or one of
    // its ancestors is cancelled; a duration beyond any sensible wait (even
    // Clock::duration::max()) waits for the context's end alone.
    std::optional<Error> sleepFor(Clock::duration duration) const;

private:
    struct State;
    static std::pair<Context, CancelFn> derive(const Context& parent, std::optional<Clock::time_point> deadline);
    explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

}  // namespace nb
