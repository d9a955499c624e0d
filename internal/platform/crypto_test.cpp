#include <gtest/gtest.h>

#include <string>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"

namespace nb::platform::crypto {
namespace {

Bytes hex(std::string_view text) { return *codec::hexDecode(text); }
Bytes ascii(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string hexOf(std::span<const std::uint8_t> bytes) { return codec::hexEncode(bytes); }

constexpr std::string_view kGx = "6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296";
constexpr std::string_view kGy = "4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f5";
constexpr std::string_view kPrime = "ffffffff00000001000000000000000000000000ffffffffffffffffffffffff";

TEST(Sha256, KnownDigests) {
    EXPECT_EQ(hexOf(sha256({})), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(hexOf(sha256(ascii("abc"))), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

struct HmacCase {
    const char* name;
    Bytes key;
    Bytes data;
    const char* mac;
};

// RFC 4231 test cases 1, 2 and 6 (a key longer than the hash block), plus an empty key.
TEST(HmacSha256, Rfc4231Vectors) {
    const HmacCase cases[] = {
        {"case1", Bytes(20, 0x0b), ascii("Hi There"), "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case2", ascii("Jefe"), ascii("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case6", Bytes(131, 0xaa), ascii("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"emptyKey", {}, {}, "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(hexOf(hmacSha256(c.key, c.data)), c.mac) << c.name;
    }
}

TEST(RandomBytes, FillsTheWholeBufferWithFreshBytes) {
    Bytes a(64, 0), b(64, 0);
    ASSERT_TRUE(randomBytes(a).ok());
    ASSERT_TRUE(randomBytes(b).ok());
    EXPECT_NE(a, b);
    // The last bytes are filled too (a short fill would leave the zeros in place).
    EXPECT_NE(Bytes(a.end() - 16, a.end()), Bytes(16, 0));
}

TEST(P256, GeneratedKeysAgreeBothWays) {
    auto alice = P256PrivateKey::generate();
    auto bob = P256PrivateKey::generate();
    ASSERT_TRUE(alice.ok() && bob.ok());
    auto alicePub = alice->publicUncompressed();
    ASSERT_EQ(alicePub.size(), 65u);
    EXPECT_EQ(alicePub[0], 0x04);
    EXPECT_NE(alicePub, bob->publicUncompressed());

    auto alicePeer = P256PublicKey::fromUncompressed(alicePub);
    auto bobPeer = P256PublicKey::fromUncompressed(bob->publicUncompressed());
    ASSERT_TRUE(alicePeer.ok()) << alicePeer.error().message();
    ASSERT_TRUE(bobPeer.ok());
    EXPECT_EQ(alicePeer->uncompressed(), alicePub);

    auto s1 = alice->agree(*bobPeer);
    auto s2 = bob->agree(*alicePeer);
    ASSERT_TRUE(s1.ok() && s2.ok());
    ASSERT_EQ(s1->size(), 32u);
    EXPECT_EQ(s1->raw(), s2->raw());

    // A third party's key gives another secret.
    auto carol = P256PrivateKey::generate();
    ASSERT_TRUE(carol.ok());
    auto s3 = carol->agree(*bobPeer);
    ASSERT_TRUE(s3.ok());
    EXPECT_NE(s3->raw(), s1->raw());
}

TEST(P256, LoadsTheGeneratorPoint) {
    auto point = hex(std::string("04") + std::string(kGx) + std::string(kGy));
    auto key = P256PublicKey::fromUncompressed(point);
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(key->uncompressed(), point);
}

TEST(P256, RefusesPointsThatAreNotOnTheCurve) {
    std::string gyPlusOne(kGy);
    gyPlusOne.back() = '6';
    struct Case {
        const char* name;
        std::string point;
    } cases[] = {
        {"offCurve", "04" + std::string(kGx) + gyPlusOne},
        {"xIsThePrime", "04" + std::string(kPrime) + std::string(kGy)},
        {"infinity", "04" + std::string(128, '0')},
        {"compressedPrefix", "02" + std::string(kGx) + std::string(kGy)},
        {"hybridPrefix", "07" + std::string(kGx) + std::string(kGy)},
        {"compressedForm", "03" + std::string(kGx)},
        {"short", "04" + std::string(kGx) + std::string(kGy).substr(2)},
        {"empty", ""},
    };
    for (const auto& c : cases) {
        auto key = P256PublicKey::fromUncompressed(hex(c.point));
        EXPECT_FALSE(key.ok()) << c.name;
    }
}

// Test case 16 of the published GCM test vectors (AES-256, 96-bit IV, with additional data).
struct GcmVector {
    Bytes key = hex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
    Bytes nonce = hex("cafebabefacedbaddecaf888");
    Bytes plain = hex(
        "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5"
        "aa0de657ba637b39");
    Bytes aad = hex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
    std::string sealed =
        "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e63"
        "93ba7a0abcc9f662"
        "76fc6ece0f4e1768cddf8853bb2d551b";
};

TEST(AesGcm, MatchesTheKnownAnswerAndOpensIt) {
    GcmVector v;
    auto aes = AesGcm::create(v.key);
    ASSERT_TRUE(aes.ok());
    auto sealed = aes->seal(v.nonce, v.plain, v.aad);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hexOf(*sealed), v.sealed);
    auto opened = aes->open(v.nonce, *sealed, v.aad);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    EXPECT_EQ(opened->raw(), v.plain);
}

TEST(AesGcm, KeepsItsOwnCopyOfTheKey) {
    GcmVector v;
    Bytes key = v.key;
    auto aes = AesGcm::create(key);
    ASSERT_TRUE(aes.ok());
    std::fill(key.begin(), key.end(), 0);
    auto sealed = aes->seal(v.nonce, v.plain, v.aad);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(hexOf(*sealed), v.sealed);
}

TEST(AesGcm, EmptyPlaintextHasATagOnly) {
    GcmVector v;
    auto aes = AesGcm::create(v.key);
    ASSERT_TRUE(aes.ok());
    auto sealed = aes->seal(v.nonce, {}, v.aad);
    ASSERT_TRUE(sealed.ok());
    EXPECT_EQ(sealed->size(), AesGcm::kTagSize);
    auto opened = aes->open(v.nonce, *sealed, v.aad);
    ASSERT_TRUE(opened.ok());
    EXPECT_TRUE(opened->empty());
}

TEST(AesGcm, RefusesEveryTamperedInput) {
    GcmVector v;
    auto aes = AesGcm::create(v.key);
    ASSERT_TRUE(aes.ok());
    const Bytes sealed = hex(v.sealed);
    struct Case {
        const char* name;
        Bytes nonce, data, aad;
    };
    auto flip = [](Bytes b, std::size_t i) {
        b[i] ^= 0x01;
        return b;
    };
    const Case cases[] = {
        {"ciphertextByte", v.nonce, flip(sealed, 3), v.aad},
        {"tagByte", v.nonce, flip(sealed, sealed.size() - 1), v.aad},
        {"nonceByte", flip(v.nonce, 0), sealed, v.aad},
        {"aadByte", v.nonce, sealed, flip(v.aad, 5)},
        {"aadMissing", v.nonce, sealed, {}},
        {"truncated", v.nonce, Bytes(sealed.begin(), sealed.end() - 1), v.aad},
        {"shorterThanTag", v.nonce, Bytes(sealed.begin(), sealed.begin() + 15), v.aad},
        {"shortNonce", Bytes(v.nonce.begin(), v.nonce.end() - 1), sealed, v.aad},
    };
    for (const auto& c : cases) {
        auto opened = aes->open(c.nonce, c.data, c.aad);
        EXPECT_FALSE(opened.ok()) << c.name;
    }
}

TEST(AesGcm, WantsA32ByteKeyAndA12ByteNonce) {
    EXPECT_FALSE(AesGcm::create(Bytes(16, 1)).ok());
    EXPECT_FALSE(AesGcm::create(Bytes(33, 1)).ok());
    auto aes = AesGcm::create(Bytes(32, 1));
    ASSERT_TRUE(aes.ok());
    EXPECT_FALSE(aes->seal(Bytes(16, 0), ascii("x"), {}).ok());
}

}  // namespace
}  // namespace nb::platform::crypto
