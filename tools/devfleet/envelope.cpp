// The sender's side of the bootstrap envelope: a one-time server key, ECDH with the
// station's installer key, HKDF-SHA-256 and AES-256-GCM bound to the session id.
#include "internal/base/codec.h"
#include "internal/enrollmentclient/protocol.h"
#include "internal/platform/crypto.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

namespace crypto = platform::crypto;
namespace protocol = enrollmentclient::protocol;

namespace {

// RFC 5869 for one 32-byte block, which is all the envelope needs. Kept apart from the
// station's implementation on purpose: the two sides check each other.
std::vector<std::uint8_t> deriveKey(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                                    std::span<const std::uint8_t> info) {
    // HKDF extract: the salt is the HMAC key and the shared secret the message, giving the
    // pseudorandom key.
    auto prk = crypto::hmacSha256(salt, secret);
    std::vector<std::uint8_t> input(info.begin(), info.end());
    // HKDF expand for the first block: T(1) = HMAC(PRK, info || 0x01). One SHA-256 block is 32
    // bytes, exactly an AES-256 key.
    input.push_back(0x01);
    auto okm = crypto::hmacSha256(prk, input);
    return {okm.begin(), okm.end()};
}

}  // namespace

Result<json::Value> sealEnvelope(const std::string& installerPublicKeyB64, const std::string& sessionId,
                                 const std::string& plaintext) {
    // The installer key is a base64url uncompressed P-256 point; a bad encoding or point returns
    // before anything random is drawn.
    auto point = codec::base64UrlDecode(installerPublicKeyB64);
    if (!point) return Error("installer key is not base64url");
    auto installer = crypto::P256PublicKey::fromUncompressed(*point);
    if (!installer) return installer.error();
    // A fresh key on each call, so two envelopes for the same installer never share a secret.
    auto ephemeral = crypto::P256PrivateKey::generate();
    if (!ephemeral) return ephemeral.error();
    auto shared = ephemeral->agree(*installer);
    if (!shared) return shared.error();

    std::vector<std::uint8_t> salt(protocol::kSaltSize), nonce(protocol::kNonceSize);
    NB_TRY(crypto::randomBytes(salt));
    NB_TRY(crypto::randomBytes(nonce));
    // The label bytes followed by the session id bytes serve both as HKDF info and as GCM
    // associated data, so the envelope opens only under the same session id.
    std::vector<std::uint8_t> info(protocol::kEnvelopeLabel.begin(), protocol::kEnvelopeLabel.end());
    info.insert(info.end(), sessionId.begin(), sessionId.end());

    SecretBytes key(deriveKey(shared->span(), salt, info));
    auto aes = crypto::AesGcm::create(key.span());
    if (!aes) return aes.error();
    auto sealed = aes->seal(nonce, codec::asBytes(plaintext), info);
    if (!sealed) return sealed.error();

    auto ephemeralPoint = ephemeral->publicUncompressed();
    // The sealed bytes are taken as ciphertext followed by the tag: the last kTagSize bytes become
    // authTag and the rest ciphertext.
    std::span<const std::uint8_t> all(*sealed);
    json::Value body = json::Value::object();
    body["algorithm"] = std::string(protocol::kEnvelopeAlgorithm);
    body["authTag"] = codec::base64UrlEncode(all.subspan(all.size() - protocol::kTagSize));
    body["ciphertext"] = codec::base64UrlEncode(all.first(all.size() - protocol::kTagSize));
    // An uncompressed point is one 0x04 byte, then 32 bytes of x and 32 of y, 65 in all; hence
    // offsets 1 and 33.
    body["ephemeralPublicKeyJwk"] = {
        {"crv", "P-256"},
        {"kty", "EC"},
        {"x", codec::base64UrlEncode(std::span(ephemeralPoint).subspan(1, 32))},
        {"y", codec::base64UrlEncode(std::span(ephemeralPoint).subspan(33, 32))},
    };
    // Salt and nonce travel in the clear, since the receiver needs both to derive the key and open
    // the envelope.
    body["nonce"] = codec::base64UrlEncode(nonce);
    body["salt"] = codec::base64UrlEncode(salt);
    return body;
}

}  // namespace nb::devfleet
