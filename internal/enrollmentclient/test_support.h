#pragma once

// Helpers shared by the enrollment client's tests: a pending enrollment with a real installer
// key, the fleet server's side of the envelope, and a valid bundle to vary.

#include <string>

#include "internal/base/codec.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/protocol.h"

namespace nb::enrollmentclient::testing {

inline PendingEnrollment newPending(std::string sessionId = "session-1") {
    PendingEnrollment p;
    auto key = platform::crypto::P256PrivateKey::generate();
    if (!key) std::abort();
    p.installerKey = std::make_shared<platform::crypto::P256PrivateKey>(std::move(*key));
    p.sessionId = std::move(sessionId);
    p.codeVerifier = SecretString(std::string(43, 'v'));
    p.deviceCode = "device-code-1";
    p.interval = std::chrono::seconds(5);
    p.expiresAt = std::chrono::system_clock::now() + std::chrono::hours(1);
    return p;
}

inline std::vector<std::uint8_t> bytesOf(std::string_view s) { return {s.begin(), s.end()}; }

// The sender's side, written out step by step: a one-time server key, ECDH with the
// installer key's public half, HKDF-SHA-256 over the shared secret, a 16-byte salt and
// label+session id, then AES-256-GCM with the same info as additional data.
inline EnvelopeResponse seal(const platform::crypto::Bytes& installerPublic, std::string_view plaintext,
                             std::string_view sessionId) {
    namespace crypto = platform::crypto;
    auto eph = crypto::P256PrivateKey::generate();
    auto peer = crypto::P256PublicKey::fromUncompressed(installerPublic);
    if (!eph || !peer) std::abort();
    auto shared = eph->agree(*peer);
    if (!shared) std::abort();
    std::vector<std::uint8_t> salt(protocol::kSaltSize), nonce(protocol::kNonceSize);
    if (!crypto::randomBytes(salt).ok() || !crypto::randomBytes(nonce).ok()) std::abort();
    std::string info(protocol::kEnvelopeLabel);
    info += sessionId;
    auto key = hkdfSHA256(shared->span(), salt, bytesOf(info), protocol::kKeySize);
    auto aes = crypto::AesGcm::create(key);
    if (!aes) std::abort();
    auto sealed = aes->seal(nonce, bytesOf(plaintext), bytesOf(info));
    if (!sealed) std::abort();
    std::vector<std::uint8_t> ct(sealed->begin(), sealed->end() - protocol::kTagSize);
    std::vector<std::uint8_t> tag(sealed->end() - protocol::kTagSize, sealed->end());
    auto point = eph->publicUncompressed();
    EnvelopeResponse env;
    env.algorithm = std::string(protocol::kEnvelopeAlgorithm);
    env.authTag = codec::base64UrlEncode(tag);
    env.ciphertext = codec::base64UrlEncode(ct);
    env.ephemeralPublicKeyJwk = {"P-256", "EC", codec::base64UrlEncode(std::span(point).subspan(1, 32)),
                                 codec::base64UrlEncode(std::span(point).subspan(33, 32))};
    env.nonce = codec::base64UrlEncode(nonce);
    env.salt = codec::base64UrlEncode(salt);
    return env;
}

inline EnvelopeResponse seal(const PendingEnrollment& pending, std::string_view plaintext) {
    return seal(pending.installerKey->publicUncompressed(), plaintext, pending.sessionId);
}

// A bundle that passes every rule.
inline json::Value validBundle() {
    json::Value b = json::Value::object();
    b["agent"] = {{"apiOrigin", productionOrigin()},
                  {"deviceId", "dev-42"},
                  {"deviceToken", "token-secret"},
                  {"hmacSecret", "hmac-secret"}};
    b["assignment"] = {{"deviceCode", "DC-1"},   {"deviceName", "Mixer left"}, {"festivalId", "f-1"},
                       {"floorId", "fl-1"},      {"floorName", "Main stage"},  {"locationId", "l-1"},
                       {"locationName", "Park"}, {"organizationId", "o-1"}};
    b["schemaVersion"] = 1;
    b["smaart"] = {{"apiOrigin", "http://127.0.0.1:26000"}, {"password", "smaart-pw"}, {"secretVersion", 3}};
    return b;
}

}  // namespace nb::enrollmentclient::testing
