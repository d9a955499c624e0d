#include "internal/platform/sha1.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/codec.h"

namespace nb::platform {
namespace {

struct Sha1Case {
    std::string input;
    std::string hex;
};

class Sha1Test : public ::testing::TestWithParam<Sha1Case> {};

TEST_P(Sha1Test, MatchesKnownDigest) {
    const auto& c = GetParam();
    EXPECT_EQ(codec::hexEncode(sha1(codec::asBytes(c.input))), c.hex);
}

// FIPS 180 examples, plus the RFC 6455 handshake example (key + GUID).
INSTANTIATE_TEST_SUITE_P(Vectors, Sha1Test,
                         ::testing::Values(Sha1Case{"", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
                                           Sha1Case{"abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
                                           Sha1Case{"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
                                                    "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
                                           Sha1Case{"dGhlIHNhbXBsZSBub25jZQ==258EAFA5-E914-47DA-95CA-C5AB0DC85B11",
                                                    "b37a4f2cc0624f1690f64606cf385945b2bec4ea"}));

}  // namespace
}  // namespace nb::platform
