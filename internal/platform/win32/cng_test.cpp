#include "internal/platform/crypto.h"

#include <gtest/gtest.h>

#include "internal/base/codec.h"

namespace nb::platform::crypto {
namespace {

constexpr char kGenerator[] =
    "046b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"
    "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";

// The curve check is our own arithmetic, so it must accept every point the platform makes,
// not just the generator the shared tests load.
TEST(CngP256, AcceptsEveryGeneratedPublicPoint) {
    for (int i = 0; i < 16; ++i) {
        auto key = P256PrivateKey::generate();
        ASSERT_TRUE(key.ok()) << key.error().message();
        auto point = key->publicUncompressed();
        ASSERT_EQ(point.size(), 65u);
        auto loaded = P256PublicKey::fromUncompressed(point);
        ASSERT_TRUE(loaded.ok()) << codec::hexEncode(point) << ": " << loaded.error().message();
    }
}

// With the generator as the peer, the shared point is d*G, the key's own public point; its X
// coordinate must come out big-endian, whatever order the platform hands the raw secret in.
// Both sides of an agreement between two keys of this layer would hide a wrong byte order.
TEST(CngEcdh, AgreementWithTheGeneratorIsTheOwnPublicX) {
    auto generator = P256PublicKey::fromUncompressed(codec::hexDecode(kGenerator).value());
    ASSERT_TRUE(generator.ok()) << generator.error().message();
    for (int i = 0; i < 4; ++i) {
        auto key = P256PrivateKey::generate();
        ASSERT_TRUE(key.ok()) << key.error().message();
        auto secret = key->agree(*generator);
        ASSERT_TRUE(secret.ok()) << secret.error().message();
        auto point = key->publicUncompressed();
        EXPECT_EQ(Bytes(secret->data(), secret->data() + secret->size()), Bytes(point.begin() + 1, point.begin() + 33));
    }
}

}  // namespace
}  // namespace nb::platform::crypto
