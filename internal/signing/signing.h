#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/platform/http.h"

// Signed device API exchanges: the station signs every request with its device token and
// HMAC secret, and the server signs every answer with a response key derived from the same
// secret, bound to the request it answers. The scheme is described in README.md beside
// this file; both sides (the agent and the development fleet server) use this module.
namespace nb::signing {

// Request headers.
inline constexpr std::string_view kAuthorizationHeader = "Authorization";
inline constexpr std::string_view kDeviceIdHeader = "X-Norbantis-Device-Id";
inline constexpr std::string_view kTimestampHeader = "X-Norbantis-Timestamp";
inline constexpr std::string_view kNonceHeader = "X-Norbantis-Nonce";
inline constexpr std::string_view kContentDigestHeader = "X-Norbantis-Content-SHA256";
inline constexpr std::string_view kSignatureHeader = "X-Norbantis-Signature";

// Response headers.
inline constexpr std::string_view kResponseKeyIdHeader = "X-Norbantis-Response-Key-Id";
inline constexpr std::string_view kResponseTimestampHeader = "X-Norbantis-Response-Timestamp";
inline constexpr std::string_view kResponseNonceHeader = "X-Norbantis-Response-Nonce";
inline constexpr std::string_view kResponseSignatureHeader = "X-Norbantis-Response-Signature";

// How far a signed time may lie from the verifier's clock, either way.
inline constexpr std::chrono::seconds kDefaultTimeWindow{300};

using TimePoint = std::chrono::system_clock::time_point;

// The station's credentials as the signer needs them. The views must outlive the call.
struct Credentials {
    std::string_view deviceId;
    std::string_view deviceToken;
    std::string_view hmacSecret;
};

// What binds an answer to its request.
struct RequestBinding {
    std::string method;  // upper case, as sent
    std::string path;    // path and query, as sent
    std::string nonce;
};

// A new request nonce: 16 random bytes as 32 lower-case hex digits.
Result<std::string> newNonce();

// The text the request signature covers.
std::string requestStringToSign(std::string_view deviceId, std::string_view method, std::string_view path,
                                std::string_view timestamp, std::string_view nonce, std::string_view bodyDigestHex);

// The headers that sign one request (Authorization, device id, time, nonce, body digest,
// signature). `nonce` comes from newNonce().
platform::HttpHeaders signRequest(const Credentials& credentials, std::string_view method, std::string_view path,
                                  std::string_view body, TimePoint now, std::string_view nonce);

// Server side: checks a signed request against the device's credentials, which the
// caller looked up by the device id header. Does not remember nonces: refusing a replayed
// nonce within the time window is the caller's job.
struct VerifiedRequest {
    std::string deviceId;
    RequestBinding binding;
};
Result<VerifiedRequest> verifyRequest(const Credentials& credentials, std::string_view method, std::string_view path,
                                      const platform::HttpHeaders& headers, std::string_view body, TimePoint now,
                                      std::chrono::seconds window = kDefaultTimeWindow);

// The response key for a key id: HMAC-SHA256 over a fixed label and the key id, keyed with
// the device's HMAC secret.
SecretBytes deriveResponseKey(std::string_view hmacSecret, std::string_view keyId);

// The text the response signature covers.
std::string responseStringToSign(std::string_view keyId, std::string_view deviceId, long status,
                                 const RequestBinding& request, std::string_view timestamp,
                                 std::string_view bodyDigestHex);

// Server side: the headers that sign an answer to `request` with the key of `keyId`.
platform::HttpHeaders signResponse(std::string_view hmacSecret, std::string_view keyId, std::string_view deviceId,
                                   const RequestBinding& request, long status, std::string_view body, TimePoint now);

// The response key ids the station trusts (from bootstrap.json).
struct ResponseTrust {
    std::string currentKeyId = "current";
    std::string nextKeyId = "next";
    std::vector<std::string> revokedKeyIds;
};

// Marks an answer that failed verification (unsigned, altered, replayed, stale, untrusted
// key); found with Error::find<ResponseRejected>().
struct ResponseRejected {
    std::string reason;
};

// What a verified answer told about itself.
struct VerifiedResponse {
    std::string keyId;
    TimePoint serverTime;
};

// Station side: verifies the server's signed answer to `request`.
Result<VerifiedResponse> verifyResponse(std::string_view hmacSecret, const ResponseTrust& trust,
                                        std::string_view deviceId, const RequestBinding& request, long status,
                                        const platform::HttpHeaders& headers, std::string_view body, TimePoint now,
                                        std::chrono::seconds window = kDefaultTimeWindow);

// Compares two byte strings in time that depends only on their length.
bool constantTimeEquals(std::string_view a, std::string_view b);

}  // namespace nb::signing
