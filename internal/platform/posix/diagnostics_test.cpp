/*
 * Checks diskSpace on the temporary folder, where the total is positive and never below what is
 * available. It also checks a missing path, which must fail as NotFound.
 */
#include "internal/platform/diagnostics.h"

#include <gtest/gtest.h>

namespace nb::platform::diagnostics {
namespace {

TEST(Diagnostics, DiskSpaceOfAnExistingFolder) {
    auto s = diskSpace(std::filesystem::temp_directory_path());
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_GT(s->totalBytes, 0u);
    EXPECT_LE(s->availableBytes, s->totalBytes);
}

TEST(Diagnostics, DiskSpaceOfAMissingPath) {
    auto s = diskSpace("/nonexistent/nb-diagnostics");
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace nb::platform::diagnostics
