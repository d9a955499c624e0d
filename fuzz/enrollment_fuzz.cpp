// libFuzzer target for everything the enrollment client decodes from the fleet server: the
// refusal body, the start, poll and acknowledgement answers, the date-time of the start
// answer, the encrypted envelope and the bootstrap bundle inside it.
//
// The first input byte chooses the decoder; the rest is the text it gets.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/internal.h"
#include "internal/enrollmentclient/protocol.h"
#include "internal/base/codec.h"

namespace ec = nb::enrollmentclient;

namespace {

// One installer key for the whole run: the envelope path needs a pending enrollment.
const ec::PendingEnrollment& pending() {
    static const ec::PendingEnrollment p = [] {
        ec::PendingEnrollment e;
        auto key = nb::platform::crypto::P256PrivateKey::generate();
        if (!key) __builtin_trap();
        e.installerKey = std::make_shared<nb::platform::crypto::P256PrivateKey>(std::move(*key));
        e.sessionId = "ses_fuzz";
        return e;
    }();
    return p;
}

void fuzzJsonAnswer(std::string_view text, int which) {
    auto parsed = nb::json::parseExact(text);
    if (!parsed) return;
    switch (which) {
        case 0: {
            ec::detail::StartResponse start;
            if (ec::detail::decodeStartResponse(*parsed, start).ok()) (void)ec::detail::parseRfc3339(start.expiresAt);
            break;
        }
        case 1: {
            ec::EnvelopeResponse envelope;
            if (ec::detail::decodeEnvelopeResponse(*parsed, envelope).ok()) {
                (void)ec::decryptEnvelope(pending(), envelope);
            }
            break;
        }
        default: {
            std::string state;
            (void)ec::detail::decodeAckResponse(*parsed, state);
        }
    }
}

// Seals the text as the server would, so that the fuzzer reaches the bundle decoding through
// the whole opening path (key agreement, key derivation, authentication, wiping).
void fuzzSealedBundle(std::string_view plaintext) {
    namespace crypto = nb::platform::crypto;
    namespace protocol = ec::protocol;
    auto eph = crypto::P256PrivateKey::generate();
    auto peer = crypto::P256PublicKey::fromUncompressed(pending().installerKey->publicUncompressed());
    if (!eph || !peer) __builtin_trap();
    auto shared = eph->agree(*peer);
    if (!shared) __builtin_trap();
    std::vector<std::uint8_t> salt(protocol::kSaltSize, 1), nonce(protocol::kNonceSize, 2);
    std::string info(protocol::kEnvelopeLabel);
    info += pending().sessionId;
    auto infoBytes = nb::codec::asBytes(info);
    auto key = ec::hkdfSHA256(shared->span(), salt, infoBytes, protocol::kKeySize);
    auto aes = crypto::AesGcm::create(key);
    auto sealed = aes->seal(nonce, nb::codec::asBytes(plaintext), infoBytes);
    if (!sealed) __builtin_trap();
    std::span<const std::uint8_t> all(*sealed);
    auto point = eph->publicUncompressed();
    ec::EnvelopeResponse env;
    env.algorithm = std::string(protocol::kEnvelopeAlgorithm);
    env.ciphertext = nb::codec::base64UrlEncode(all.first(all.size() - protocol::kTagSize));
    env.authTag = nb::codec::base64UrlEncode(all.subspan(all.size() - protocol::kTagSize));
    env.ephemeralPublicKeyJwk.x = nb::codec::base64UrlEncode(std::span(point).subspan(1, 32));
    env.ephemeralPublicKeyJwk.y = nb::codec::base64UrlEncode(std::span(point).subspan(33, 32));
    env.nonce = nb::codec::base64UrlEncode(nonce);
    env.salt = nb::codec::base64UrlEncode(salt);
    auto opened = ec::decryptEnvelope(pending(), env);
    // A bundle that decodes on its own must open the same way once sealed.
    auto direct = ec::detail::decodeBootstrap(nb::codec::asBytes(plaintext));
    if (opened.ok() != direct.ok()) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    switch (data[0] % 6) {
        case 0: {
            auto re = ec::detail::decodeRemoteError(text, 400);
            // The refusal's text is always its code, one blank and its reason.
            if (re.text() != re.code + " " + re.reason) __builtin_trap();
            break;
        }
        case 1: fuzzJsonAnswer(text, 0); break;
        case 2: fuzzJsonAnswer(text, 1); break;
        case 3: fuzzJsonAnswer(text, 2); break;
        case 4: (void)ec::detail::parseRfc3339(text); break;
        case 5: fuzzSealedBundle(text); break;
    }
    return 0;
}
