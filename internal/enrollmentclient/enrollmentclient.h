#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/platform/clock.h"
#include "internal/platform/crypto.h"
#include "internal/platform/http.h"

// The client side of the station-enrollment protocol: start, poll, acknowledge.
namespace nb::enrollmentclient {

// The fleet server's production origin, fixed when the program is built
// (NORBANTIS_PRODUCTION_ORIGIN).
const std::string& productionOrigin();

// A refusal by the server: any answer whose status is not 2xx. Recognised by kind
// (ErrorKind::Remote) and read with Error::find<RemoteError>().
struct RemoteError {
    std::string code;
    std::string reason;
    std::int64_t retryAfterSeconds = 0;
    std::int64_t status = 0;

    // "code reason"
    std::string text() const { return code + " " + reason; }
    Error toError() const;
};

// What the setup program reports about the station when it enrolls.
struct Inventory {
    std::string agentVersion;            // optional
    std::string architecture;            // exactly "amd64"
    std::string hostname;                // not empty
    std::string machineFingerprintHash;  // exactly 64 characters
    std::string networkMode;             // optional
    std::string osVersion;               // not empty
    std::string smaartBuild;             // optional
    std::string smaartProduct;           // optional

    // "NB-SETUP-INV-001 invalid station inventory" unless the required fields hold.
    Status validate() const;
};

// A started enrollment, held only in the caller's memory.
struct PendingEnrollment {
    SecretString codeVerifier;
    std::string deviceCode;
    std::chrono::system_clock::time_point expiresAt;
    // The one-time installer key; the private half never leaves this process.
    std::shared_ptr<platform::crypto::P256PrivateKey> installerKey;
    std::chrono::seconds interval{0};
    std::string sessionId;
    std::string userCode;
    std::string verificationUriComplete;
};

// The bootstrap bundle sealed in the envelope: the station's identity, credentials and
// assignment.
struct Bootstrap {
    struct AgentPart {
        std::string apiOrigin;
        std::string deviceId;
        SecretString deviceToken;
        SecretString hmacSecret;
    } agent;
    struct AssignmentPart {
        std::string deviceCode;
        std::string deviceName;
        std::string festivalId;
        std::string floorId;
        std::string floorName;
        std::string locationId;
        std::string locationName;
        std::string organizationId;
    } assignment;
    std::int64_t schemaVersion = 0;
    struct SmaartPart {
        std::string apiOrigin;
        SecretString password;
        std::int64_t secretVersion = 0;
    } smaart;
};

// The encrypted bootstrap envelope of a successful poll answer (members base64url without
// "=").
struct EnvelopeResponse {
    std::string algorithm;
    std::string authTag;
    std::string ciphertext;
    struct Jwk {
        std::string crv, kty, x, y;
    } ephemeralPublicKeyJwk;
    std::string nonce;
    std::string salt;
};

class Client {
public:
    // Waits between polls: returns nothing when the time has passed, the context's own
    // error when it ended first. The default is Context::sleepFor.
    using Delay = std::function<std::optional<Error>(const Context&, std::chrono::seconds)>;

    // Sends every request with `httpClient` when given, else with a fresh default client
    // (20-second limit) per request. An empty `baseUrl` means the production origin.
    // `clock` (default: the system clock) decides when a setup code has expired.
    explicit Client(std::string baseUrl = {}, std::shared_ptr<platform::HttpClient> httpClient = nullptr,
                    platform::Clock* clock = nullptr, Delay delay = nullptr);

    Result<PendingEnrollment> start(const Context& ctx, const Inventory& inventory) const;
    Result<Bootstrap> wait(const Context& ctx, const PendingEnrollment& pending) const;
    Status acknowledge(const Context& ctx, const PendingEnrollment& pending) const;

    // One JSON POST under the origin rule; a 2xx body (one JSON value) is handed to `decode`,
    // whose failure makes the answer invalid.
    Status post(const Context& ctx, const std::string& path, const json::Value& request,
                const std::function<Status(const json::Value&)>& decode) const;

private:
    std::string baseUrl_;
    std::shared_ptr<platform::HttpClient> httpClient_;
    platform::Clock* clock_;
    Delay delay_;
};

// Cryptographic helpers of the protocol.

// The JWK object ("crv", "kty", "x", "y") of a P-256 public key given as its 65-byte
// uncompressed point; "invalid P-256 public key" for anything else.
Result<json::Value> publicJWK(std::span<const std::uint8_t> uncompressedPoint);
// base64url (no "=") of `count` fresh random bytes.
Result<std::string> randomBase64URL(std::size_t count);
// HKDF with HMAC-SHA-256 (RFC 5869); `length` must not exceed 8,160 bytes.
std::vector<std::uint8_t> hkdfSHA256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t length);
// Opens the envelope with the pending enrollment's installer key and session id, and
// decodes and validates the bundle.
Result<Bootstrap> decryptEnvelope(const PendingEnrollment& pending, const EnvelopeResponse& envelope);

}  // namespace nb::enrollmentclient
