#include "internal/base/secret.h"

#include <gtest/gtest.h>

#include <string_view>

namespace nb {
namespace {

// A short credential lives inside the string object; a move must not leave its bytes there.
TEST(SecretString, AMoveLeavesNoCopyInTheMovedFromObject) {
    const std::string value = "pw-1234";  // short enough to be stored inline
    {
        SecretString from{std::string(value)};
        const char* inline_ = from.str().data();
        SecretString to(std::move(from));
        EXPECT_EQ(to.str(), value);
        EXPECT_TRUE(from.empty());
        ASSERT_EQ(from.str().data(), inline_) << "the moved-from string no longer owns its inline buffer";
        EXPECT_EQ(std::string_view(inline_, value.size()), std::string(value.size(), '\0'));
    }
    {
        SecretString from{std::string(value)};
        const char* inline_ = from.str().data();
        SecretString to{std::string("older")};
        to = std::move(from);
        EXPECT_EQ(to.str(), value);
        EXPECT_TRUE(from.empty());
        ASSERT_EQ(from.str().data(), inline_);
        EXPECT_EQ(std::string_view(inline_, value.size()), std::string(value.size(), '\0'));
    }
}

TEST(SecretString, ClearWipesAndEmpties) {
    SecretString s{std::string("a credential that is long enough to live on the heap")};
    s.clear();
    EXPECT_TRUE(s.empty());
    SecretString copy = s;
    EXPECT_TRUE(copy.empty());
}

}  // namespace
}  // namespace nb
