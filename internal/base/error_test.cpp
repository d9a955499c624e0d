/*
 * Checks that wrapping composes messages and keeps the cause's kind and detail record reachable
 * through the chain.
 */
#include "internal/base/error.h"

#include <gtest/gtest.h>

namespace nb {
namespace {

struct Refusal {
    int status;
};

// Two levels of wrapping sit above the detail; find<int> is null because the record's type must
// match exactly.
TEST(Error, WrapKeepsCauseKindAndDetailRecognisable) {
    Error remote = Error::withDetail("NB-ENR-003 pending", ErrorKind::Remote, Refusal{409});
    Error outer = Error::wrap("step two: %w", Error::wrap("step one: %w", remote));
    EXPECT_EQ(outer.message(), "step two: step one: NB-ENR-003 pending");
    EXPECT_TRUE(outer.is(ErrorKind::Remote));
    EXPECT_FALSE(outer.is(ErrorKind::Canceled));
    ASSERT_NE(outer.find<Refusal>(), nullptr);
    EXPECT_EQ(outer.find<Refusal>()->status, 409);
    EXPECT_EQ(outer.find<int>(), nullptr);
}

TEST(Error, WrapWithoutPlaceholderAppendsCause) {
    EXPECT_EQ(Error::wrap("load", canceledError()).message(), "load: context canceled");
    EXPECT_EQ(Error::wrap("a %w b", deadlineExceededError()).message(), "a context deadline exceeded b");
}

}  // namespace
}  // namespace nb
