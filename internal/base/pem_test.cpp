#include "internal/base/pem.h"

#include <gtest/gtest.h>

namespace nb::pem {
namespace {

TEST(Pem, RoundTripAndRest) {
    std::vector<std::uint8_t> data(100, 0x5a);
    auto text = "junk before\n" + encode("PUBLIC KEY", data) + "\n  \n";
    std::string_view rest;
    auto block = decode(text, &rest);
    ASSERT_TRUE(block.has_value());
    EXPECT_EQ(block->type, "PUBLIC KEY");
    EXPECT_EQ(block->bytes, data);
    EXPECT_EQ(rest, "\n  \n");
}

TEST(Pem, OneLineFormAndSecondBlock) {
    std::string one = "-----BEGIN PUBLIC KEY-----\nMCowBQYDK2VwAyEA\n-----END PUBLIC KEY-----";
    // rest points into the decoded text, which must outlive it.
    const std::string two = one + "\n" + one;
    std::string_view rest;
    auto block = decode(two, &rest);
    ASSERT_TRUE(block.has_value());
    EXPECT_FALSE(rest.empty());
    EXPECT_TRUE(decode(rest).has_value());
}

TEST(Pem, MalformedBlocksAreNotFound) {
    for (const char* bad : {"", "no pem here", "-----BEGIN X-----\n@@@@\n-----END X-----\n",
                            "-----BEGIN X-----\nAAAA\n-----END Y-----\n", "-----BEGIN X-----\nAAAA\n"}) {
        EXPECT_FALSE(decode(bad).has_value()) << bad;
    }
}

}  // namespace
}  // namespace nb::pem
