/*
 * Checks the signing functions by signing one valid exchange, altering a single part, and
 * expecting the verifier either to accept it or to fail with a given message fragment. Request
 * cases change headers, method, path, body or clock after signRequest and before verifyRequest.
 * Response cases use an Exchange that can be changed before signResponse, after it, or both, so a
 * test can sign one request and verify against another. Helpers match header names
 * case-insensitively, as the verifier does, and a fixed clock, secret and nonce keep results
 * repeatable.
 */
#include "internal/signing/signing.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "internal/base/strings.h"

namespace nb::signing {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Time, secret, token and device are fixed; tests compute offsets such as kNow + 300s from this
// point.
const TimePoint kNow = TimePoint(std::chrono::seconds(1'780'000'000));
constexpr std::string_view kSecret = "station-hmac-secret";
constexpr std::string_view kToken = "station-token";
constexpr std::string_view kDevice = "dev-0001";
// 32 lower-case hex digits, the shape verifyRequest demands of a nonce.
constexpr std::string_view kNonce = "00112233445566778899aabbccddeeff";

void setHeader(platform::HttpHeaders& headers, std::string_view name, std::string value) {
    // Replaces the first case-insensitive match or appends, so a case can overwrite a signed
    // header without creating a duplicate.
    for (auto& [k, v] : headers) {
        if (str::equalFoldAscii(k, name)) {
            v = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::string(name), std::move(value));
}

void dropHeader(platform::HttpHeaders& headers, std::string_view name) {
    // Removes every copy, leaving the verifier to report the header as missing.
    std::erase_if(headers, [&](const auto& h) { return str::equalFoldAscii(h.first, name); });
}

std::string headerValue(const platform::HttpHeaders& headers, std::string_view name) {
    for (const auto& [k, v] : headers) {
        if (str::equalFoldAscii(k, name)) return v;
    }
    return {};
}

TEST(Signing, NewNonceIsFreshLowerHex) {
    auto a = newNonce();
    auto b = newNonce();
    ASSERT_TRUE(a.ok()) << a.error().message();
    ASSERT_TRUE(b.ok());
    EXPECT_EQ(a->size(), 32u);
    EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos);
    // Two fresh nonces are expected to differ; with 16 random bytes a clash is vanishingly
    // unlikely.
    EXPECT_NE(*a, *b);
}

TEST(Signing, ResponseKeysDependOnSecretAndKeyId) {
    auto cur = deriveResponseKey(kSecret, "current");
    auto next = deriveResponseKey(kSecret, "next");
    auto other = deriveResponseKey("another-secret", "current");
    auto again = deriveResponseKey(kSecret, "current");
    // 32 bytes matches the SHA-256 output the key is built from.
    ASSERT_EQ(cur.size(), 32u);
    auto eq = [](const SecretBytes& a, const SecretBytes& b) {
        return std::equal(a.span().begin(), a.span().end(), b.span().begin(), b.span().end());
    };
    EXPECT_TRUE(eq(cur, again));
    // Same secret with another key id, and another secret with the same id, must both give
    // different keys.
    EXPECT_FALSE(eq(cur, next));
    EXPECT_FALSE(eq(cur, other));
}

// --- request side ---------------------------------------------------------------------

struct RequestCase {
    std::string name;
    std::function<void(platform::HttpHeaders&, std::string& method, std::string& path, std::string& body,
                       TimePoint& now)>
        mutate;
    // An empty error means the case expects acceptance; otherwise the message must contain this
    // fragment.
    std::string error;  // empty: accepted
};

class RequestVerification : public ::testing::TestWithParam<RequestCase> {};

TEST_P(RequestVerification, Checks) {
    const auto& c = GetParam();
    Credentials creds{kDevice, kToken, kSecret};
    std::string method = "POST", path = "/api/device/measurements", body = R"({"batchId":"b1"})";
    // The same credentials sign and verify, so each failure comes only from what mutate changed.
    auto headers = signRequest(creds, method, path, body, kNow, kNonce);
    TimePoint now = kNow;
    // mutate runs after signing, so altered values reach the verifier but not the signature.
    c.mutate(headers, method, path, body, now);
    auto r = verifyRequest(creds, method, path, headers, body, now);
    if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->deviceId, kDevice);
        EXPECT_EQ(r->binding.nonce, kNonce);
        EXPECT_EQ(r->binding.path, path);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), HasSubstr(c.error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestVerification,
    ::testing::Values(
        RequestCase{"Intact", [](auto&, auto&, auto&, auto&, auto&) {}, ""},
        RequestCase{"ClockWithinWindow", [](auto&, auto&, auto&, auto&, TimePoint& now) { now += 299s; }, ""},
        RequestCase{"BodyAltered", [](auto&, auto&, auto&, std::string& body, auto&) { body += " "; },
                    "body digest does not match"},
        RequestCase{"BodyAndDigestAltered",
                    [](platform::HttpHeaders& h, auto&, auto&, std::string& body, auto&) {
                        body = "{}";
                        // The expected failure is the signature, not the digest, so the replaced
                        // header agrees with the new body; only the HMAC over the original digest
                        // refuses it.
                        setHeader(h, kContentDigestHeader,
                                  "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
                    },
                    "signature does not match"},
        RequestCase{"PathAltered", [](auto&, auto&, std::string& path, auto&, auto&) { path = "/api/device/config"; },
                    "signature does not match"},
        RequestCase{"MethodAltered", [](auto&, std::string& method, auto&, auto&, auto&) { method = "PUT"; },
                    "signature does not match"},
        RequestCase{"Stale", [](auto&, auto&, auto&, auto&, TimePoint& now) { now += 301s; },
                    "outside the allowed window"},
        RequestCase{"WrongToken",
                    [](platform::HttpHeaders& h, auto&, auto&, auto&, auto&) {
                        setHeader(h, kAuthorizationHeader, "Bearer other");
                    },
                    "device token is not valid"},
        RequestCase{"OtherDevice",
                    [](platform::HttpHeaders& h, auto&, auto&, auto&, auto&) { setHeader(h, kDeviceIdHeader, "dev-2"); },
                    "device id does not match"},
        RequestCase{"Unsigned",
                    [](platform::HttpHeaders& h, auto&, auto&, auto&, auto&) { dropHeader(h, kSignatureHeader); },
                    "request is not signed"},
        RequestCase{"DuplicateSignature",
                    [](platform::HttpHeaders& h, auto&, auto&, auto&, auto&) {
                        // A lower-case name still matches case-insensitively, so the verifier sees
                        // two signature headers.
                        h.emplace_back("x-norbantis-signature", "v1=00");
                    },
                    "appears more than once"},
        RequestCase{"TimestampWithSign",
                    [](platform::HttpHeaders& h, auto&, auto&, auto&, auto&) {
                        // A leading sign is refused by parseUnixSeconds even though the number
                        // itself is right.
                        setHeader(h, kTimestampHeader, "+1780000000");
                    },
                    "timestamp is malformed"}),
    [](const auto& info) { return info.param.name; });

// --- response side --------------------------------------------------------------------

struct Exchange {
    // Each field has a default that the Intact case signs and verifies unchanged.
    RequestBinding request{"GET", "/api/device/config", std::string(kNonce)};
    long status = 200;
    std::string body = R"({"schemaVersion":1})";
    std::string keyId = "current";
    // signedAt feeds signResponse while now feeds verifyResponse, so the two clocks can be moved
    // apart.
    TimePoint signedAt = kNow;
    platform::HttpHeaders headers;
    ResponseTrust trust;
    TimePoint now = kNow;
    // Only the verifier uses this secret; signing always uses kSecret.
    std::string secret = std::string(kSecret);
};

struct ResponseCase {
    std::string name;
    std::function<void(Exchange&)> beforeSigning;
    std::function<void(Exchange&)> afterSigning;
    std::string error;  // empty: accepted
};

class ResponseVerification : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(ResponseVerification, Checks) {
    const auto& c = GetParam();
    Exchange x;
    if (c.beforeSigning) c.beforeSigning(x);
    // Key id, status, body and request may already be changed by beforeSigning; the device id is
    // always kDevice.
    x.headers = signResponse(kSecret, x.keyId, kDevice, x.request, x.status, x.body, x.signedAt);
    if (c.afterSigning) c.afterSigning(x);
    auto r = verifyResponse(x.secret, x.trust, kDevice, x.request, x.status, x.headers, x.body, x.now);
    if (c.error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r->keyId, x.keyId);
        EXPECT_EQ(r->serverTime, x.signedAt);
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), HasSubstr(c.error));
        // Every rejection must carry ResponseRejected, not just a matching message.
        ASSERT_NE(r.error().find<ResponseRejected>(), nullptr);
    }
}

// Same method and path as the default request but a different nonce, used to build replayed
// answers.
const RequestBinding kOtherRequest{"GET", "/api/device/config", "ffeeddccbbaa99887766554433221100"};

INSTANTIATE_TEST_SUITE_P(
    Cases, ResponseVerification,
    ::testing::Values(
        ResponseCase{"Intact", nullptr, nullptr, ""},
        ResponseCase{"NextKey", [](Exchange& x) { x.keyId = "next"; }, nullptr, ""},
        ResponseCase{"ConfiguredKeyIds",
                     [](Exchange& x) {
                         x.keyId = "2026-q3";
                         x.trust.currentKeyId = "2026-q2";
                         x.trust.nextKeyId = "2026-q3";
                     },
                     nullptr, ""},
        ResponseCase{"SignedErrorAnswer",
                     [](Exchange& x) {
                         // A non-2xx status with an error body is still signed and accepted, since
                         // status is part of the signed text.
                         x.status = 409;
                         x.body = R"({"errors":[{"code":"device_config_incomplete"}]})";
                     },
                     nullptr, ""},
        ResponseCase{"BodyAltered", nullptr, [](Exchange& x) { x.body = R"({"schemaVersion":2})"; },
                     "signature does not match"},
        ResponseCase{"BodyTruncated", nullptr, [](Exchange& x) { x.body.pop_back(); }, "signature does not match"},
        ResponseCase{"StatusAltered", nullptr, [](Exchange& x) { x.status = 201; }, "signature does not match"},
        ResponseCase{"AnswerToAnotherPath", nullptr,
                     [](Exchange& x) { x.request.path = "/api/device/commands"; }, "signature does not match"},
        ResponseCase{"AnswerToAnotherMethod", nullptr, [](Exchange& x) { x.request.method = "POST"; },
                     "signature does not match"},
        ResponseCase{"Replayed", [](Exchange& x) { x.request = kOtherRequest; },
                     [](Exchange& x) { x.request.nonce = std::string(kNonce); }, "nonce mismatch"},
        ResponseCase{"ReplayedWithEchoRewritten", [](Exchange& x) { x.request = kOtherRequest; },
                     [](Exchange& x) {
                         x.request.nonce = std::string(kNonce);
                         // With the echo rewritten the nonce check passes, but the signature still
                         // covers the other nonce.
                         setHeader(x.headers, kResponseNonceHeader, std::string(kNonce));
                     },
                     "signature does not match"},
        ResponseCase{"Stale", nullptr, [](Exchange& x) { x.now = kNow + 301s; }, "outside the allowed window"},
        ResponseCase{"FromTheFuture", nullptr, [](Exchange& x) { x.now = kNow - 301s; }, "outside the allowed window"},
        ResponseCase{"EdgeOfWindow", nullptr, [](Exchange& x) { x.now = kNow + 300s; }, ""},
        ResponseCase{"TimestampRewritten", nullptr,
                     [](Exchange& x) {
                         x.now = kNow + 600s;
                         // kNow + 600 s is 1780000600, so the rewritten time is inside the window
                         // and only the signature catches it.
                         setHeader(x.headers, kResponseTimestampHeader, "1780000600");
                     },
                     "signature does not match"},
        ResponseCase{"UnknownKeyId", [](Exchange& x) { x.keyId = "previous"; }, nullptr,
                     "key id \"previous\" is not trusted"},
        ResponseCase{"RevokedKeyId", [](Exchange& x) { x.trust.revokedKeyIds = {" current "}; }, nullptr,
                     "key id \"current\" is revoked"},
        ResponseCase{"KeyIdSwapped", nullptr, [](Exchange& x) { setHeader(x.headers, kResponseKeyIdHeader, "next"); },
                     "signature does not match"},
        ResponseCase{"Unsigned", nullptr, [](Exchange& x) { x.headers.clear(); }, "response is not signed"},
        ResponseCase{"SignatureWithoutKeyId", nullptr,
                     [](Exchange& x) { dropHeader(x.headers, kResponseKeyIdHeader); }, "lacks"},
        ResponseCase{"MalformedSignature", nullptr,
                     [](Exchange& x) { setHeader(x.headers, kResponseSignatureHeader, "v1=abc"); },
                     "signature is malformed"},
        ResponseCase{"SecondSignature", nullptr,
                     [](Exchange& x) {
                         // The copy has the same value under a lower-case name, so only the
                         // duplicate itself can cause the refusal.
                         x.headers.emplace_back("x-norbantis-response-signature",
                                                headerValue(x.headers, kResponseSignatureHeader));
                     },
                     "more than one signature"},
        ResponseCase{"SignedWithAnotherSecret", nullptr, [](Exchange& x) { x.secret = "not-the-station-secret"; },
                     "signature does not match"}),
    [](const auto& info) { return info.param.name; });

TEST(Signing, ResponseForAnotherDeviceIsRefused) {
    RequestBinding req{"GET", "/api/device/config", std::string(kNonce)};
    // The device id is in the signed text but not in any header, so the mismatch shows only in the
    // HMAC.
    auto headers = signResponse(kSecret, "current", "dev-other", req, 200, "{}", kNow);
    auto r = verifyResponse(kSecret, ResponseTrust{}, kDevice, req, 200, headers, "{}", kNow);
    ASSERT_FALSE(r.ok());
    EXPECT_THAT(r.error().message(), HasSubstr("signature does not match"));
}

TEST(Signing, ConstantTimeEquals) {
    EXPECT_TRUE(constantTimeEquals("abc", "abc"));
    EXPECT_FALSE(constantTimeEquals("abc", "abd"));
    EXPECT_FALSE(constantTimeEquals("abc", "abcd"));
    // Two empty strings are equal; the loop never runs and the accumulator stays zero.
    EXPECT_TRUE(constantTimeEquals("", ""));
}

}  // namespace
}  // namespace nb::signing
