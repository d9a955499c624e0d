#include "internal/base/context.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace nb {

// A context's own cancellation is a flag; the chain's state is read by walking the ancestors.
// Waiters sleep on their own context's condition variable, so a cancellation walks down the
// tree and wakes every descendant's waiters: nobody has to poll for an ancestor's end.
struct Context::State {
    std::shared_ptr<State> parent;
    std::optional<Clock::time_point> deadline;           // this context's own
    std::optional<Clock::time_point> effectiveDeadline;  // the earliest along the chain
    std::atomic<bool> canceled{false};

    std::mutex mu;  // guards children; waiters hold it while they check and go to sleep
    std::condition_variable cv;
    std::vector<std::weak_ptr<State>> children;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    ~State() {
        // The parent outlives this destructor (it is still held here), so its list can be
        // tidied now instead of growing with every short-lived child.
        if (parent) {
            std::lock_guard lock(parent->mu);
            std::erase_if(parent->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        }
    }

    // Wakes the waiters of `state` and of all its descendants. The caller has set the flag
    // they will see: a waiter checks under its own context's lock, and this takes that lock
    // before notifying, so a waiter is either past its check (and gets the notification) or
    // not yet there (and sees the flag).
    static void wakeTree(const std::shared_ptr<State>& state) {
        std::vector<std::shared_ptr<State>> children;
        {
            std::lock_guard lock(state->mu);
            state->cv.notify_all();
            children.reserve(state->children.size());
            for (const auto& w : state->children) {
                if (auto child = w.lock()) children.push_back(std::move(child));
            }
        }
        // Outside the lock: dropping the last reference to a child runs its destructor, which
        // takes this context's lock.
        for (const auto& child : children) wakeTree(child);
    }
};

namespace {
// Longer than any wait means; keeps `now + duration` inside the clock's range.
constexpr std::chrono::hours kForever{24 * 365 * 100};
}  // namespace

Context Context::background() { return Context(std::make_shared<State>()); }

std::pair<Context, Context::CancelFn> Context::withCancel(const Context& parent) { return derive(parent, std::nullopt); }

std::pair<Context, Context::CancelFn> Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
    auto st = std::make_shared<State>();
    st->parent = parent.state_;
    st->deadline = deadline;
    st->effectiveDeadline = parent.state_->effectiveDeadline;
    if (deadline && (!st->effectiveDeadline || *deadline < *st->effectiveDeadline)) st->effectiveDeadline = deadline;
    {
        std::lock_guard lock(parent.state_->mu);
        std::erase_if(parent.state_->children, [](const std::weak_ptr<State>& w) { return w.expired(); });
        parent.state_->children.push_back(st);
    }
    // The cancel function must not keep the context alive: a caller may hold it far longer.
    std::weak_ptr<State> weak = st;
    CancelFn cancel = [weak] {
        auto s = weak.lock();
        if (!s || s->canceled.exchange(true)) return;
        State::wakeTree(s);
    };
    return {Context(st), cancel};
}

std::pair<Context, Context::CancelFn> Context::withDeadline(const Context& parent, Clock::time_point deadline) {
    return derive(parent, deadline);
}

std::pair<Context, Context::CancelFn> Context::withTimeout(const Context& parent, Clock::duration timeout) {
    return withDeadline(parent, Clock::now() + std::min(timeout, Clock::duration(kForever)));
}

std::optional<Context::Clock::time_point> Context::deadline() const { return state_->effectiveDeadline; }

std::optional<Error> Context::err() const {
    auto now = Clock::now();
    // Walk from the context outwards, keeping the outermost cause: the chain usually ended
    // there first, and that is the cause to report.
    std::optional<Error> result;
    for (const State* s = state_.get(); s != nullptr; s = s->parent.get()) {
        if (s->deadline && now >= *s->deadline) {
            result = deadlineExceededError();
        } else if (s->canceled.load()) {
            result = canceledError();
        }
    }
    return result;
}

std::optional<Error> Context::sleepFor(Clock::duration duration) const {
    auto until = Clock::now() + std::min(duration, Clock::duration(kForever));
    if (auto d = state_->effectiveDeadline; d && *d < until) until = *d;
    std::unique_lock lock(state_->mu);
    while (true) {
        if (auto e = err()) return e;
        if (Clock::now() >= until) return std::nullopt;
        state_->cv.wait_until(lock, until);
    }
}

}  // namespace nb
