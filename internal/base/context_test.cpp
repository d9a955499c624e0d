/*
 * Exercises Context through its public calls only: cancellation and deadlines travel from parents
 * to descendants, never the other way, and sleepFor returns at whichever comes first. Many tests
 * run waits on other threads with std::async and bound them with wait_for(30s), so a waiter that
 * never wakes fails the test instead of hanging it.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>
#include <vector>

namespace nb {
namespace {

using namespace std::chrono_literals;

// A background context has no deadline and no cancel function, so a short sleep runs to its end
// and returns no error.
TEST(Context, BackgroundNeverEnds) {
    auto ctx = Context::background();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.sleepFor(1ms).has_value());
}

// Cancelling the parent ends a child whose own hour-long timeout is far off, and the child reports
// the cancellation, not a deadline.
TEST(Context, CancelEndsContextAndItsChildren) {
    auto [parent, cancel] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    cancel();
    ASSERT_TRUE(child.err().has_value());
    EXPECT_TRUE(child.err()->is(ErrorKind::Canceled));
    EXPECT_EQ(child.err()->message(), "context canceled");
    cancelChild();
}

// The 30ms deadline comes long before the 10s sleep, so sleepFor returns early with the deadline
// error.
TEST(Context, DeadlineWakesASleeperWithDeadlineError) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
    auto err = ctx.sleepFor(10s);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::DeadlineExceeded));
    EXPECT_EQ(err->message(), "context deadline exceeded");
    cancel();
}

TEST(Context, CancelFromAnotherThreadWakesASleeper) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    // The lambda copies the CancelFn, so the other thread holds its own handle; calling it there
    // must wake the sleeper on this thread after about 20ms.
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c();
    });
    auto err = ctx.sleepFor(10s);
    t.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::Canceled));
}

// A child asking for an hour under a parent limited to one second gets the parent's deadline,
// since deadline() is the earliest along the chain.
TEST(Context, ChildDeadlineNeverOutlivesParent) {
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1s);
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(child.deadline().has_value());
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    cancelChild();
    cancelParent();
}

// A waiter on a descendant must wake when an ancestor is cancelled, however deep it sits. The
// bound is generous: it only tells a prompt wake-up from one at the end of the hour.
TEST(Context, CancellingAnAncestorWakesEveryDescendantsWaiter) {
    auto [root, cancelRoot] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(root);
    auto [grandchild, cancelGrandchild] = Context::withTimeout(child, 1h);
    // The grandchild appears twice so that two waiters share one context and both must be woken.
    std::vector<Context> waiting{root, child, grandchild, grandchild};
    std::vector<std::future<std::optional<Error>>> waits;
    for (const auto& ctx : waiting) {
        waits.push_back(std::async(std::launch::async, [ctx] { return ctx.sleepFor(1h); }));
    }
    // Gives the waiters time to enter sleepFor before the cancellation, so the test exercises
    // waking a sleeper rather than finding the context already ended.
    std::this_thread::sleep_for(20ms);
    cancelRoot();
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        auto err = w.get();
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->is(ErrorKind::Canceled));
    }
    cancelGrandchild();
    cancelChild();
}

// The child has no deadline of its own; its wait must still end at the parent's 50ms deadline and
// report DeadlineExceeded.
TEST(Context, AnAncestorsDeadlineEndsADescendantsWait) {
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), 50ms);
    auto [child, cancelChild] = Context::withCancel(parent);
    auto wait = std::async(std::launch::async, [c = child] { return c.sleepFor(1h); });
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    auto err = wait.get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::DeadlineExceeded));
    cancelChild();
    cancelParent();
}

// Waiting "for ever" is waiting for the context's end: the wait neither overflows the clock
// (and returns at once) nor outlasts a cancellation.
TEST(Context, AnEndlessWaitEndsWithTheContext) {
    auto [ctx, cancel] = Context::withCancel(Context::background());
    auto wait = std::async(std::launch::async, [c = ctx] { return c.sleepFor(Context::Clock::duration::max()); });
    // Still pending after 100ms shows that a wait of Clock::duration::max() did not overflow into
    // a past time and return at once.
    EXPECT_EQ(wait.wait_for(100ms), std::future_status::timeout);
    cancel();
    ASSERT_EQ(wait.wait_for(30s), std::future_status::ready);
    auto err = wait.get();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::Canceled));

    // A timeout of max must give a deadline far ahead, checked as more than a year away, rather
    // than one wrapped into the past.
    auto [forever, cancelForever] = Context::withTimeout(Context::background(), Context::Clock::duration::max());
    EXPECT_FALSE(forever.done());
    ASSERT_TRUE(forever.deadline().has_value());
    EXPECT_GT(*forever.deadline(), Context::Clock::now() + 24h * 365);
    cancelForever();
}

TEST(Context, CancellingAChildLeavesItsParentRunning) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withCancel(parent);
    cancelChild();
    EXPECT_TRUE(child.done());
    EXPECT_FALSE(parent.done());
    EXPECT_FALSE(parent.sleepFor(1ms).has_value());
    cancelParent();
}

// The child is derived after its parent ended, so it starts ended and the hour-long sleep returns
// the cancellation at once.
TEST(Context, AChildOfAnEndedContextHasEndedToo) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    cancelParent();
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    auto err = child.sleepFor(1h);
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::Canceled));
    cancelChild();
}

// Contexts come and go under a long-lived parent (one per request) while it is cancelled from
// another thread; every waiter still ends, and cancelling a context that is gone is harmless.
TEST(Context, ChildrenComingAndGoingWhileTheParentIsCancelled) {
    auto [parent, cancelParent] = Context::withCancel(Context::background());
    std::vector<std::future<std::optional<Error>>> waits;
    // Eight threads each create and cancel 200 short-lived children while the parent may be
    // cancelled, then each waits on one last child.
    for (int i = 0; i < 8; ++i) {
        waits.push_back(std::async(std::launch::async, [p = parent] {
            for (int j = 0; j < 200; ++j) {
                auto [shortLived, cancel] = Context::withTimeout(p, 1h);
                cancel();
            }
            auto [ctx, cancel] = Context::withCancel(p);
            return ctx.sleepFor(1h);
        }));
    }
    // This CancelFn outlives the only Context handle it came with, which leaves scope at the
    // closing brace; calling it afterwards must do no harm.
    Context::CancelFn cancelGone;
    {
        auto [gone, cancel] = Context::withCancel(parent);
        cancelGone = cancel;
    }
    std::this_thread::sleep_for(20ms);
    cancelParent();
    cancelGone();
    for (auto& w : waits) {
        ASSERT_EQ(w.wait_for(30s), std::future_status::ready);
        auto err = w.get();
        ASSERT_TRUE(err.has_value());
        EXPECT_TRUE(err->is(ErrorKind::Canceled));
    }
}

}  // namespace
}  // namespace nb
