#pragma once

// Pieces of the enrollment client that its tests and the fuzz target reach directly. Not
// for other callers.

#include <chrono>
#include <span>
#include <string_view>

#include "internal/enrollmentclient/enrollmentclient.h"

namespace nb::enrollmentclient::detail {

// An RFC 3339 date-time ("2026-07-01T12:00:00Z", "...:00.5+02:00"): "T" and a zone are
// required, a fraction of a second is accepted.
Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view text);

// The body of a refusal, read leniently: anything that does not decode leaves its field
// empty or 0.
RemoteError decodeRemoteError(std::string_view body, std::int64_t status);

// The 2xx answer records.
struct StartResponse {
    std::string deviceCode;
    std::string expiresAt;
    std::int64_t intervalSeconds = 0;
    std::string sessionId;
    std::string userCode;
    std::string verificationUriComplete;
};
Status decodeStartResponse(const json::Value& value, StartResponse& out);
Status decodeEnvelopeResponse(const json::Value& value, EnvelopeResponse& out);
Status decodeAckResponse(const json::Value& value, std::string& state);

// Decodes a bundle's plaintext under the bundle's rules and validates it.
Result<Bootstrap> decodeBootstrap(std::span<const std::uint8_t> plaintext);

// Sees the secret buffers of decryptEnvelope right after they were overwritten, so tests can
// check that nothing of them is left.
class WipeObserver {
public:
    virtual ~WipeObserver() = default;
    virtual void derivedKeyWiped(std::span<const std::uint8_t> key) = 0;
    virtual void sharedSecretWiped(std::span<const std::uint8_t> secret) = 0;
    virtual void sealedWiped(std::span<const std::uint8_t> ciphertextAndTag) = 0;
    virtual void plaintextWiped(std::span<const std::uint8_t> plaintext) = 0;
};

Result<Bootstrap> decryptEnvelope(const PendingEnrollment& pending, const EnvelopeResponse& envelope,
                                  WipeObserver* observer);

// The code challenge (RFC 7636, S256) of a verifier.
std::string codeChallenge(std::string_view verifier);

}  // namespace nb::enrollmentclient::detail
