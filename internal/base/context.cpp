#include "internal/base/context.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

namespace nb {

struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;
    mutable std::mutex mu;
    std::condition_variable cv;
    bool canceled = false;
};

namespace {
// A waiter sleeps in slices so that it notices an ancestor's cancellation without the
// ancestors having to know their children.
constexpr auto kSlice = std::chrono::milliseconds(20);
}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFn> Context::withCancel(const Context& parent) {
    auto st = std::make_shared<State>();
    st->parent = parent.state_;
    CancelFn cancel = [st] {
        std::lock_guard lock(st->mu);
        st->canceled = true;
        st->cv.notify_all();
    };
    return {Context(st), cancel};
}

std::pair<Context, Context::CancelFn> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    auto [ctx, cancel] = withCancel(parent);
    ctx.state_->deadline = deadline;
    return {ctx, cancel};
}

std::pair<Context, Context::CancelFn> Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + timeout);
}

std::optional<Context::Clock::time_point> Context::deadline() const {
    std::optional<Clock::time_point> best;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->deadline && (!best || *s->deadline < *best)) best = s->deadline;
    }
    return best;
}

std::optional<Error> Context::err() const {
    auto now = Clock::now();
    // Walk from the outermost ancestor inwards so that the cause that ended the chain first
    // (usually the outer one) is the one reported.
    std::optional<Error> result;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        bool canceled;
        {
            std::lock_guard lock(s->mu);
            canceled = s->canceled;
        }
        if (s->deadline && now >= *s->deadline) {
            result = deadlineExceededError();
        } else if (canceled) {
            result = canceledError();
        }
    }
    return result;
}

std::optional<Error> Context::sleepFor(Clock::duration duration) const {
    auto until = Clock::now() + duration;
    while (true) {
        if (auto e = err()) return e;
        auto now = Clock::now();
        if (now >= until) return std::nullopt;
        auto wake = std::min(until, now + kSlice);
        if (auto d = deadline(); d && *d < wake) wake = *d;
        std::unique_lock lock(state_->mu);
        state_->cv.wait_until(lock, wake, [&] { return state_->canceled; });
    }
}

}  // namespace nb
