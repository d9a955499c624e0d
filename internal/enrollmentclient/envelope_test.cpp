#include <gtest/gtest.h>

#include <functional>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/internal.h"
#include "internal/enrollmentclient/protocol.h"
#include "internal/enrollmentclient/test_support.h"

namespace nb::enrollmentclient {
namespace {

using testing::bytesOf;
using testing::newPending;
using testing::seal;
using testing::validBundle;

const char kSec002[] = "NB-SETUP-SEC-002 unsupported bootstrap encryption";
const char kSec003[] = "NB-SETUP-SEC-003 invalid server key";
const char kSec004[] = "NB-SETUP-SEC-004 invalid envelope";
const char kSec005[] = "NB-SETUP-SEC-005 bootstrap authentication failed";
const char kSec006[] = "NB-SETUP-SEC-006 invalid bootstrap bundle";

std::vector<std::uint8_t> hex(std::string_view s) { return *codec::hexDecode(s); }
std::vector<std::uint8_t> range(int from, int to) {
    std::vector<std::uint8_t> v;
    for (int i = from; i < to; ++i) v.push_back(static_cast<std::uint8_t>(i));
    return v;
}

TEST(HkdfSha256, Rfc5869TestCases) {
    struct Case {
        const char* name;
        std::vector<std::uint8_t> ikm, salt, info;
        std::size_t length;
        const char* okm;
    } cases[] = {
        {"case1", std::vector<std::uint8_t>(22, 0x0b), range(0x00, 0x0d), range(0xf0, 0xfa), 42,
         "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
        {"case2", range(0x00, 0x50), range(0x60, 0xb0), range(0xb0, 0x100), 82,
         "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da3275600c"
         "2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
        {"case3", std::vector<std::uint8_t>(22, 0x0b), {}, {}, 42,
         "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(codec::hexEncode(hkdfSHA256(c.ikm, c.salt, c.info, c.length)), c.okm) << c.name;
    }
}

TEST(ProofKey, ChallengeOfTheRfc7636Example) {
    EXPECT_EQ(detail::codeChallenge("dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk"),
              "E9Melhoa2OwvFrEMTJguCHaoeK1t8URWbuGJSstw-cM");
}

TEST(ProofKey, RandomVerifierIs43UrlSafeCharacters) {
    auto a = randomBase64URL(32);
    auto b = randomBase64URL(32);
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_EQ(a->size(), 43u);
    EXPECT_EQ(a->find_first_of("=+/"), std::string::npos);
    EXPECT_TRUE(codec::base64UrlDecode(*a).has_value());
    EXPECT_NE(*a, *b);
}

TEST(PublicJwk, KeepsLeadingZeroBytesOfBothCoordinates) {
    std::vector<std::uint8_t> point(65, 0);
    point[0] = 0x04;
    // X = 00 00 01 02 ..., Y = 00 ff ff ...
    for (int i = 3; i <= 32; ++i) point[i] = static_cast<std::uint8_t>(i);
    for (int i = 34; i <= 64; ++i) point[i] = 0xff;
    auto jwk = publicJWK(point);
    ASSERT_TRUE(jwk.ok());
    EXPECT_EQ(json::encode(*jwk).substr(0, 28), R"({"crv":"P-256","kty":"EC","x)");
    auto x = (*jwk)["x"].get<std::string>();
    auto y = (*jwk)["y"].get<std::string>();
    EXPECT_EQ(x.size(), 43u);
    EXPECT_EQ(y.size(), 43u);
    EXPECT_EQ(*codec::base64UrlDecode(x), std::vector<std::uint8_t>(point.begin() + 1, point.begin() + 33));
    EXPECT_EQ(*codec::base64UrlDecode(y), std::vector<std::uint8_t>(point.begin() + 33, point.end()));
}

TEST(PublicJwk, RefusesAnythingButAnUncompressedPoint) {
    std::vector<std::uint8_t> compressed(33, 1);
    compressed[0] = 0x02;
    std::vector<std::uint8_t> wrongPrefix(65, 1);
    wrongPrefix[0] = 0x06;
    std::vector<std::uint8_t> longer(66, 1);
    longer[0] = 0x04;
    for (const auto& p : {compressed, wrongPrefix, longer, std::vector<std::uint8_t>{}}) {
        auto jwk = publicJWK(p);
        ASSERT_FALSE(jwk.ok());
        EXPECT_EQ(jwk.error().message(), "invalid P-256 public key");
    }
}

// --- decryptEnvelope -----------------------------------------------------------------------

std::string b64(const std::vector<std::uint8_t>& b) { return codec::base64UrlEncode(b); }
std::vector<std::uint8_t> unb64(const std::string& s) { return *codec::base64UrlDecode(s); }

// Changes one byte of a base64url member and encodes it again.
std::string flipByte(const std::string& member, std::size_t index) {
    auto b = unb64(member);
    b.at(index) ^= 0x40;
    return b64(b);
}

TEST(DecryptEnvelope, OpensWhatTheServerSealed) {
    auto pending = newPending();
    auto env = seal(pending, json::encode(validBundle()));
    auto b = decryptEnvelope(pending, env);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->schemaVersion, 1);
    EXPECT_EQ(b->agent.apiOrigin, productionOrigin());
    EXPECT_EQ(b->agent.deviceId, "dev-42");
    EXPECT_EQ(b->agent.deviceToken.str(), "token-secret");
    EXPECT_EQ(b->agent.hmacSecret.str(), "hmac-secret");
    EXPECT_EQ(b->assignment.locationName, "Park");
    EXPECT_EQ(b->assignment.floorName, "Main stage");
    EXPECT_EQ(b->assignment.deviceName, "Mixer left");
    EXPECT_EQ(b->assignment.organizationId, "o-1");
    EXPECT_EQ(b->smaart.apiOrigin, "http://127.0.0.1:26000");
    EXPECT_EQ(b->smaart.password.str(), "smaart-pw");
    EXPECT_EQ(b->smaart.secretVersion, 3);
}

struct EnvelopeCase {
    const char* name;
    std::function<void(EnvelopeResponse&)> change;
    const char* want;  // nullptr: opens
};

TEST(DecryptEnvelope, FailuresComeInTheOrderOfTheSteps) {
    const std::string offCurveY = [] {
        // The generator's X with a Y that is not on the curve.
        return b64(hex("4fe342e2fe1a7f9b8ee7eb4a7c0f9e162bce33576b315ececbb6406837bf51f6"));
    }();
    const std::string gx = b64(hex("6b17d1f2e12c4247f8bce6e563a440f277037d812deb33a0f4a13945d898c296"));
    auto breakAllAfterKey = [](EnvelopeResponse& e) {
        e.salt = "!";
        e.nonce = "!";
        e.authTag = "!";
        e.ciphertext = "!";
    };
    const EnvelopeCase cases[] = {
        {"algorithmLowerCase",
         [](auto& e) { e.algorithm = str::toLowerAscii(e.algorithm); e.ephemeralPublicKeyJwk.x = "!"; }, kSec002},
        {"algorithmTrailingBlank", [](auto& e) { e.algorithm += " "; }, kSec002},
        {"algorithmEmpty", [](auto& e) { e.algorithm.clear(); }, kSec002},
        {"xWithPadding", [](auto& e) { e.ephemeralPublicKeyJwk.x += "="; }, kSec003},
        {"xWithPlus", [](auto& e) { e.ephemeralPublicKeyJwk.x[5] = '+'; }, kSec003},
        {"xWithSlash", [](auto& e) { e.ephemeralPublicKeyJwk.x[5] = '/'; }, kSec003},
        {"x31Bytes", [](auto& e) { e.ephemeralPublicKeyJwk.x = b64(std::vector<std::uint8_t>(31, 7)); }, kSec003},
        {"x33Bytes", [](auto& e) { e.ephemeralPublicKeyJwk.x = b64(std::vector<std::uint8_t>(33, 7)); }, kSec003},
        {"yMissing", [](auto& e) { e.ephemeralPublicKeyJwk.y.clear(); }, kSec003},
        {"pointOffCurve", [&](auto& e) { e.ephemeralPublicKeyJwk.x = gx; e.ephemeralPublicKeyJwk.y = offCurveY; },
         kSec003},
        {"badKeyWinsOverBadRest", [&](auto& e) { e.ephemeralPublicKeyJwk.x = "AA"; breakAllAfterKey(e); }, kSec003},
        {"otherCurveNameStillOpens", [](auto& e) { e.ephemeralPublicKeyJwk.crv = "P-384"; }, nullptr},
        {"emptyKeyTypeStillOpens", [](auto& e) { e.ephemeralPublicKeyJwk.kty.clear(); }, nullptr},
        {"salt15Bytes", [](auto& e) { e.salt = b64(std::vector<std::uint8_t>(15, 1)); }, kSec004},
        {"salt17Bytes", [](auto& e) { e.salt = b64(std::vector<std::uint8_t>(17, 1)); }, kSec004},
        {"saltNotBase64Url", [](auto& e) { e.salt[0] = '+'; }, kSec004},
        {"badSaltWinsOverBadRest", [&](auto& e) { breakAllAfterKey(e); }, kSec004},
        {"nonce16Bytes", [](auto& e) { e.nonce = b64(std::vector<std::uint8_t>(16, 1)); }, kSec004},
        {"nonceWithPadding", [](auto& e) { e.nonce += "="; }, kSec004},
        {"ciphertextNotBase64Url", [](auto& e) { e.ciphertext += "="; }, kSec004},
        {"tag12Bytes", [](auto& e) { e.authTag = b64(std::vector<std::uint8_t>(12, 1)); }, kSec004},
        {"tagMissing", [](auto& e) { e.authTag.clear(); }, kSec004},
        {"saltChanged", [](auto& e) { e.salt = flipByte(e.salt, 0); }, kSec005},
        {"nonceChanged", [](auto& e) { e.nonce = flipByte(e.nonce, 11); }, kSec005},
        {"tagChanged", [](auto& e) { e.authTag = flipByte(e.authTag, 15); }, kSec005},
        {"ciphertextChanged", [](auto& e) { e.ciphertext = flipByte(e.ciphertext, 10); }, kSec005},
        {"ciphertextTruncated",
         [](auto& e) {
             auto b = unb64(e.ciphertext);
             b.pop_back();
             e.ciphertext = b64(b);
         },
         kSec005},
    };
    auto pending = newPending();
    const auto sealed = seal(pending, json::encode(validBundle()));
    for (const auto& c : cases) {
        auto env = sealed;
        c.change(env);
        auto b = decryptEnvelope(pending, env);
        if (c.want == nullptr) {
            EXPECT_TRUE(b.ok()) << c.name << ": " << b.error().message();
        } else {
            ASSERT_FALSE(b.ok()) << c.name;
            EXPECT_EQ(b.error().message(), c.want) << c.name;
            EXPECT_EQ(b.error().cause(), nullptr) << c.name;
        }
    }
}

TEST(DecryptEnvelope, OpensOnlyForTheSessionAndKeyItWasSealedFor) {
    auto pending = newPending("session-A");
    auto plaintext = json::encode(validBundle());
    auto otherSession = seal(pending.installerKey->publicUncompressed(), plaintext, "session-B");
    auto prefixSession = seal(pending.installerKey->publicUncompressed(), plaintext, "session-");
    auto otherKey = seal(newPending("session-A"), plaintext);
    for (const auto* env : {&otherSession, &prefixSession, &otherKey}) {
        auto b = decryptEnvelope(pending, *env);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), kSec005);
    }
}

TEST(DecryptEnvelope, EmptyCiphertextAuthenticatesButIsNoBundle) {
    auto pending = newPending();
    auto env = seal(pending, "");
    EXPECT_EQ(env.ciphertext, "");
    auto b = decryptEnvelope(pending, env);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), kSec006);
}

struct BundleCase {
    const char* name;
    std::function<std::string()> plaintext;
    bool valid;
};

std::string with(const std::function<void(json::Value&)>& change) {
    auto b = validBundle();
    change(b);
    return json::encode(b);
}

TEST(DecryptEnvelope, BundleDecodingAndValidationRules) {
    const BundleCase cases[] = {
        {"valid", [] { return with([](auto&) {}); }, true},
        {"surroundingWhiteSpace", [] { return " \n\t" + with([](auto&) {}) + "\r\n "; }, true},
        {"extraMembers", [] { return with([](auto& b) { b["extra"] = {1, 2}; b["agent"]["more"] = true; }); }, true},
        {"noAssignment", [] { return with([](auto& b) { b.erase("assignment"); }); }, true},
        {"nullAssignment", [] { return with([](auto& b) { b["assignment"] = nullptr; }); }, true},
        {"namesInOtherCase", [] {
             return with([](auto& b) {
                 b["AGENT"] = b["agent"];
                 b.erase("agent");
                 b["AGENT"]["DeviceID"] = b["AGENT"]["deviceId"];
                 b["AGENT"].erase("deviceId");
             });
         }, true},
        {"tokenOfOneBlank", [] { return with([](auto& b) { b["agent"]["deviceToken"] = " "; }); }, true},
        {"noPassword", [] { return with([](auto& b) { b["smaart"].erase("password"); }); }, true},
        {"emptyPassword", [] { return with([](auto& b) { b["smaart"]["password"] = ""; }); }, true},
        {"schemaVersion2", [] { return with([](auto& b) { b["schemaVersion"] = 2; }); }, false},
        {"schemaVersionText", [] { return with([](auto& b) { b["schemaVersion"] = "1"; }); }, false},
        {"schemaVersion1.0", [] {
             auto s = with([](auto&) {});
             return s.replace(s.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1.0");
         }, false},
        {"schemaVersionExponent", [] {
             auto s = with([](auto&) {});
             return s.replace(s.find("\"schemaVersion\":1"), 17, "\"schemaVersion\":1e0");
         }, false},
        {"secretVersionTooLarge", [] {
             auto s = with([](auto&) {});
             return s.replace(s.find("\"secretVersion\":3"), 17, "\"secretVersion\":9223372036854775808");
         }, false},
        {"noSchemaVersion", [] { return with([](auto& b) { b.erase("schemaVersion"); }); }, false},
        {"agentOriginWithSlash", [] { return with([](auto& b) { b["agent"]["apiOrigin"] = productionOrigin() + "/"; }); }, false},
        {"agentOriginLoopback", [] { return with([](auto& b) { b["agent"]["apiOrigin"] = "http://127.0.0.1:8080"; }); }, false},
        {"agentOriginPadded", [] { return with([](auto& b) { b["agent"]["apiOrigin"] = " " + productionOrigin(); }); }, false},
        {"emptyDeviceId", [] { return with([](auto& b) { b["agent"]["deviceId"] = ""; }); }, false},
        {"emptyToken", [] { return with([](auto& b) { b["agent"]["deviceToken"] = ""; }); }, false},
        {"noHmacSecret", [] { return with([](auto& b) { b["agent"].erase("hmacSecret"); }); }, false},
        {"nullHmacSecret", [] { return with([](auto& b) { b["agent"]["hmacSecret"] = nullptr; }); }, false},
        {"noAgent", [] { return with([](auto& b) { b.erase("agent"); }); }, false},
        {"smaartByName", [] { return with([](auto& b) { b["smaart"]["apiOrigin"] = "http://localhost:26000"; }); }, false},
        {"smaartWithSlash", [] { return with([](auto& b) { b["smaart"]["apiOrigin"] = "http://127.0.0.1:26000/"; }); }, false},
        {"noSmaart", [] { return with([](auto& b) { b.erase("smaart"); }); }, false},
        {"agentIsText", [] { return with([](auto& b) { b["agent"] = "x"; }); }, false},
        {"assignmentIsArray", [] { return with([](auto& b) { b["assignment"] = json::Value::array(); }); }, false},
        {"deviceIdIsNumber", [] { return with([](auto& b) { b["agent"]["deviceId"] = 42; }); }, false},
        // The device id reaches a command line, file names and the configuration: only a
        // plain name passes.
        {"deviceIdLikeAnOption", [] { return with([](auto& b) { b["agent"]["deviceId"] = "-RegisterService"; }); }, false},
        {"deviceIdWithQuoteAndSpace", [] { return with([](auto& b) { b["agent"]["deviceId"] = "dev\" -StartService"; }); }, false},
        {"deviceIdWithPath", [] { return with([](auto& b) { b["agent"]["deviceId"] = "..\\..\\x"; }); }, false},
        {"deviceIdWithControl", [] { return with([](auto& b) { b["agent"]["deviceId"] = "dev-1\r\nfake"; }); }, false},
        {"deviceIdTooLong", [] { return with([](auto& b) { b["agent"]["deviceId"] = std::string(129, 'a'); }); }, false},
        {"deviceIdLongest", [] { return with([](auto& b) { b["agent"]["deviceId"] = std::string(128, 'a'); }); }, true},
        {"deviceIdDotted", [] { return with([](auto& b) { b["agent"]["deviceId"] = "dev_1.a-B"; }); }, true},
        {"locationNameIsNumber", [] { return with([](auto& b) { b["assignment"]["locationName"] = 1; }); }, false},
        {"trailingData", [] { return with([](auto&) {}) + "{}"; }, false},
        {"trailingGarbage", [] { return with([](auto&) {}) + " x"; }, false},
        {"topLevelArray", [] { return "[" + with([](auto&) {}) + "]"; }, false},
        {"topLevelNull", [] { return std::string("null"); }, false},
        {"notJson", [] { return std::string("bundle"); }, false},
    };
    for (const auto& c : cases) {
        auto pending = newPending();
        auto b = decryptEnvelope(pending, seal(pending, c.plaintext()));
        if (c.valid) {
            EXPECT_TRUE(b.ok()) << c.name << ": " << b.error().message();
        } else {
            ASSERT_FALSE(b.ok()) << c.name;
            EXPECT_EQ(b.error().message(), kSec006) << c.name;
        }
    }
}

// Records what decryptEnvelope shows of its secret buffers after wiping them.
class RecordingObserver final : public detail::WipeObserver {
public:
    void derivedKeyWiped(std::span<const std::uint8_t> b) override { key.assign(b.begin(), b.end()); ++keyCalls; }
    void sharedSecretWiped(std::span<const std::uint8_t> b) override { shared.assign(b.begin(), b.end()); }
    void sealedWiped(std::span<const std::uint8_t> b) override { sealed.assign(b.begin(), b.end()); }
    void plaintextWiped(std::span<const std::uint8_t> b) override { plain.assign(b.begin(), b.end()); ++plainCalls; }

    std::vector<std::uint8_t> key, shared, sealed, plain;
    int keyCalls = 0, plainCalls = 0;
};

bool allZero(const std::vector<std::uint8_t>& b) {
    return std::all_of(b.begin(), b.end(), [](std::uint8_t c) { return c == 0; });
}

TEST(DecryptEnvelope, SecretBuffersEndUpZeroed) {
    struct Case {
        const char* name;
        std::string plaintext;
        std::function<void(EnvelopeResponse&)> change;
        const char* want;  // nullptr: opens
        bool decrypted;
    } cases[] = {
        {"success", json::encode(validBundle()), [](auto&) {}, nullptr, true},
        {"invalidBundle", with([](auto& b) { b["schemaVersion"] = 2; }), [](auto&) {}, kSec006, true},
        {"undecodableBundle", "{\"agent\":", [](auto&) {}, kSec006, true},
        {"authFailure", json::encode(validBundle()), [](auto& e) { e.authTag = flipByte(e.authTag, 0); }, kSec005,
         false},
    };
    for (const auto& c : cases) {
        auto pending = newPending();
        auto env = seal(pending, c.plaintext);
        c.change(env);
        RecordingObserver seen;
        auto b = detail::decryptEnvelope(pending, env, &seen);
        EXPECT_EQ(b.ok(), c.want == nullptr) << c.name;
        if (!b.ok()) {
            EXPECT_EQ(b.error().message(), c.want) << c.name;
        }

        EXPECT_EQ(seen.keyCalls, 1) << c.name;
        EXPECT_EQ(seen.key.size(), 32u) << c.name;
        EXPECT_TRUE(allZero(seen.key)) << c.name;
        EXPECT_EQ(seen.shared.size(), 32u) << c.name;
        EXPECT_TRUE(allZero(seen.shared)) << c.name;
        EXPECT_EQ(seen.sealed.size(), unb64(env.ciphertext).size() + 16) << c.name;
        EXPECT_TRUE(allZero(seen.sealed)) << c.name;
        if (c.decrypted) {
            EXPECT_EQ(seen.plainCalls, 1) << c.name;
            EXPECT_EQ(seen.plain.size(), c.plaintext.size()) << c.name;
            EXPECT_TRUE(allZero(seen.plain)) << c.name;
        } else {
            EXPECT_EQ(seen.plainCalls, 0) << c.name;
        }
    }
}

TEST(DecryptEnvelope, TheDerivedKeyIsZeroedEvenWhenALaterStepFails) {
    auto pending = newPending();
    auto env = seal(pending, json::encode(validBundle()));
    env.nonce = "!";
    RecordingObserver seen;
    auto b = detail::decryptEnvelope(pending, env, &seen);
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), kSec004);
    ASSERT_EQ(seen.key.size(), 32u);
    EXPECT_TRUE(allZero(seen.key));
}

}  // namespace
}  // namespace nb::enrollmentclient
