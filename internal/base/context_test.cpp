#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <thread>

namespace nb {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundNeverEnds) {
    auto ctx = Context::background();
    EXPECT_FALSE(ctx.done());
    EXPECT_FALSE(ctx.deadline().has_value());
    EXPECT_FALSE(ctx.sleepFor(1ms).has_value());
}

TEST(Context, CancelEndsContextAndItsChildren) {
    auto [parent, cancel] = Context::withCancel(Context::background());
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    cancel();
    ASSERT_TRUE(child.err().has_value());
    EXPECT_TRUE(child.err()->is(ErrorKind::Canceled));
    EXPECT_EQ(child.err()->message(), "context canceled");
    cancelChild();
}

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
    std::thread t([c = cancel] {
        std::this_thread::sleep_for(20ms);
        c();
    });
    auto err = ctx.sleepFor(10s);
    t.join();
    ASSERT_TRUE(err.has_value());
    EXPECT_TRUE(err->is(ErrorKind::Canceled));
}

TEST(Context, ChildDeadlineNeverOutlivesParent) {
    auto [parent, cancelParent] = Context::withTimeout(Context::background(), 1s);
    auto [child, cancelChild] = Context::withTimeout(parent, 1h);
    ASSERT_TRUE(child.deadline().has_value());
    EXPECT_EQ(*child.deadline(), *parent.deadline());
    cancelChild();
    cancelParent();
}

}  // namespace
}  // namespace nb
