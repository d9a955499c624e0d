#include "internal/platform/ed25519.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/codec.h"

namespace nb::platform::ed25519 {
namespace {

Bytes hex(std::string_view text) { return *codec::hexDecode(text); }

// RFC 8032, section 7.1, test 2 (one-byte message).
constexpr std::string_view kSeed = "4ccd089b28ff96da9db6c346ec114e0f5b8a319f35aba624da8cf6ed4fb8a6fb";
constexpr std::string_view kPublic = "3d4017c3e843895a92b70aa74d1b7ebc9c982ccf2ec4968cc0cd55f12af4660c";
constexpr std::string_view kMessage = "72";
constexpr std::string_view kSignature =
    "92a009a9f0d4cab8720e820b5f642540a2b27b5416503f8fb3762223ebdb69da"
    "085ac1e43e15996e458f3613d0f11d8c387b2eaeb4302aeeb00d291612bb0c00";

TEST(Ed25519, SignsTheStandardVectorAndVerifiesIt) {
    Bytes priv = hex(std::string(kSeed) + std::string(kPublic));
    auto sig = sign(priv, hex(kMessage));
    ASSERT_TRUE(sig.ok()) << sig.error().message();
    EXPECT_EQ(codec::hexEncode(*sig), kSignature);
    EXPECT_TRUE(verify(hex(kPublic), hex(kMessage), *sig));
}

TEST(Ed25519, GeneratedPairSignsAndRejectsTampering) {
    auto pair = generate();
    ASSERT_TRUE(pair.ok()) << pair.error().message();
    ASSERT_EQ(pair->privateKey.size(), 64u);
    ASSERT_EQ(pair->publicKey.size(), 32u);
    EXPECT_TRUE(std::equal(pair->publicKey.begin(), pair->publicKey.end(), pair->privateKey.data() + 32));

    Bytes msg = {'h', 'e', 'l', 'l', 'o'};
    auto sig = sign(pair->privateKey.span(), msg);
    ASSERT_TRUE(sig.ok());
    EXPECT_TRUE(verify(pair->publicKey, msg, *sig));

    Bytes otherMsg = msg;
    otherMsg[0] ^= 1;
    EXPECT_FALSE(verify(pair->publicKey, otherMsg, *sig));
    Bytes badSig = *sig;
    badSig[10] ^= 0x40;
    EXPECT_FALSE(verify(pair->publicKey, msg, badSig));
    EXPECT_FALSE(verify(pair->publicKey, msg, Bytes(sig->begin(), sig->begin() + 63)));
    EXPECT_FALSE(verify(Bytes(31, 1), msg, *sig));
}

TEST(Ed25519, SignRefusesMalformedPrivateKeys) {
    Bytes shortKey = hex(kSeed);
    EXPECT_FALSE(sign(shortKey, hex(kMessage)).ok());
    Bytes mismatched = hex(std::string(kSeed) + std::string(kPublic));
    mismatched[40] ^= 1;
    EXPECT_FALSE(sign(mismatched, hex(kMessage)).ok());
}

TEST(Ed25519, SpkiRoundTripHasTheStandardEncoding) {
    Bytes der = publicKeyToSpki(hex(kPublic));
    EXPECT_EQ(codec::hexEncode(der), "302a300506032b6570032100" + std::string(kPublic));
    auto back = publicKeyFromSpki(der);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(codec::hexEncode(*back), kPublic);
}

TEST(Ed25519, SpkiParserFailures) {
    struct Case {
        const char* name;
        std::string derHex;
        std::string wantMessage;  // empty: any parser failure other than the algorithm one
    };
    const Case cases[] = {
        {"P-256 key",
         "3059301306072a8648ce3d020106082a8648ce3d030107034200046efa173224aeddcc96c8864f5c2690dc7c9dda554f189ca420"
         "6bf61b381ae8d6de7f6fb5d99ede50e105b2ba4fecb220bd497d0bb3c29f078b559d1b88b4da9c",
         "public key is not Ed25519"},
        {"garbage", "0102030405", ""},
        {"truncated", "302a300506032b6570032100" + std::string(kPublic.substr(0, 40)), ""},
        {"trailing data", "302a300506032b6570032100" + std::string(kPublic) + "00", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = publicKeyFromSpki(c.derHex.empty() ? Bytes{} : hex(c.derHex));
        ASSERT_FALSE(r.ok());
        if (c.wantMessage.empty()) {
            EXPECT_NE(r.error().message(), "public key is not Ed25519");
            EXPECT_FALSE(r.error().message().empty());
        } else {
            EXPECT_EQ(r.error().message(), c.wantMessage);
        }
    }
}

}  // namespace
}  // namespace nb::platform::ed25519
