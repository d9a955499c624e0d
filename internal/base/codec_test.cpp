#include "internal/base/codec.h"

#include <gtest/gtest.h>

namespace nb::codec {
namespace {

TEST(Codec, Base64UrlRoundTripWithoutPadding) {
    Bytes data{0xfb, 0xff, 0xfe, 0x00, 0x01};
    auto text = base64UrlEncode(data);
    EXPECT_EQ(text, "-__-AAE");
    auto back = base64UrlDecode(text);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, data);
}

TEST(Codec, Base64UrlRefusesPaddingAndForeignAlphabet) {
    for (const char* bad : {"AAE=", "+__-", "/__-", "A", "AA AA", "AA\n"}) {
        EXPECT_FALSE(base64UrlDecode(bad).has_value()) << bad;
    }
}

TEST(Codec, StandardBase64WithAndWithoutPadding) {
    Bytes data{'h', 'i'};
    EXPECT_EQ(base64Encode(data), "aGk=");
    EXPECT_EQ(base64Encode(data, false), "aGk");
    EXPECT_EQ(*base64Decode("aGk=", true), data);
    EXPECT_EQ(*base64Decode("aGk", false), data);
    EXPECT_FALSE(base64Decode("aGk", true).has_value());
    EXPECT_FALSE(base64Decode("aGk=", false).has_value());
    EXPECT_FALSE(base64Decode("a-k=", true).has_value());
}

TEST(Codec, Hex) {
    Bytes data{0x00, 0xab, 0xff};
    EXPECT_EQ(hexEncode(data), "00abff");
    EXPECT_EQ(*hexDecode("00ABff"), data);
    EXPECT_FALSE(hexDecode("0").has_value());
    EXPECT_FALSE(hexDecode("zz").has_value());
    EXPECT_TRUE(isLowerHex(std::string(64, 'a'), 64));
    EXPECT_FALSE(isLowerHex(std::string(64, 'A'), 64));
    EXPECT_FALSE(isLowerHex(std::string(63, 'a'), 64));
}

}  // namespace
}  // namespace nb::codec
