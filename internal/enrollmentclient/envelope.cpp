// The installer key, the proof key and the encrypted bootstrap envelope.
#include <algorithm>
#include <cstring>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/internal.h"
#include "internal/enrollmentclient/protocol.h"

namespace nb::enrollmentclient {

namespace crypto = platform::crypto;

namespace {

const char kUnsupported[] = "NB-SETUP-SEC-002 unsupported bootstrap encryption";
const char kInvalidServerKey[] = "NB-SETUP-SEC-003 invalid server key";
const char kInvalidEnvelope[] = "NB-SETUP-SEC-004 invalid envelope";
const char kAuthFailed[] = "NB-SETUP-SEC-005 bootstrap authentication failed";
const char kInvalidBundle[] = "NB-SETUP-SEC-006 invalid bootstrap bundle";
// The device id goes onto the installation script's command line and into file names and
// the station's configuration: a plain name, never an option, a path or a quote.
constexpr std::size_t kMaxDeviceIdLength = 128;

// Overwrites every string of a parsed document, which may hold credentials.
void wipeStrings(json::Value& v) {
    if (v.is_string()) {
        wipe(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& item : v) wipeStrings(item);
    }
}

// The HKDF info and the AES-GCM additional data: the label, then the session id as it is.
std::vector<std::uint8_t> envelopeInfo(const std::string& sessionId) {
    // Sized up front: GCC 12 warns wrongly (-Warray-bounds) about the growing insert.
    std::vector<std::uint8_t> info(protocol::kEnvelopeLabel.size() + sessionId.size());
    auto end = std::copy(protocol::kEnvelopeLabel.begin(), protocol::kEnvelopeLabel.end(), info.begin());
    std::copy(sessionId.begin(), sessionId.end(), end);
    return info;
}

// Runs a function when the scope ends, on every path.
template <class F>
class OnExit {
public:
    explicit OnExit(F f) : f_(std::move(f)) {}
    ~OnExit() { f_(); }
    OnExit(const OnExit&) = delete;
    OnExit& operator=(const OnExit&) = delete;

private:
    F f_;
};

}  // namespace

Result<json::Value> publicJWK(std::span<const std::uint8_t> point) {
    if (point.size() != 65 || point[0] != 0x04) return Error("invalid P-256 public key");
    json::Value jwk = json::Value::object();
    jwk["crv"] = "P-256";
    jwk["kty"] = "EC";
    jwk["x"] = codec::base64UrlEncode(point.subspan(1, 32));
    jwk["y"] = codec::base64UrlEncode(point.subspan(33, 32));
    return jwk;
}

Result<std::string> randomBase64URL(std::size_t count) {
    std::vector<std::uint8_t> bytes(count);
    if (auto st = crypto::randomBytes(bytes); !st.ok()) return st.error();
    std::string text = codec::base64UrlEncode(bytes);
    wipe(bytes);
    return text;
}

std::vector<std::uint8_t> hkdfSHA256(std::span<const std::uint8_t> secret, std::span<const std::uint8_t> salt,
                                     std::span<const std::uint8_t> info, std::size_t length) {
    // Extract.
    crypto::Digest prk = crypto::hmacSha256(salt, secret);
    // Expand. Room for the whole last block up front, so no reallocation leaves a copy of
    // key material behind.
    std::vector<std::uint8_t> out;
    out.reserve(length + 32);
    crypto::Digest block{};
    std::size_t blockSize = 0;
    std::vector<std::uint8_t> input;
    input.reserve(32 + info.size() + 1);
    for (std::uint8_t counter = 1; out.size() < length; ++counter) {
        input.assign(block.begin(), block.begin() + static_cast<std::ptrdiff_t>(blockSize));
        input.insert(input.end(), info.begin(), info.end());
        input.push_back(counter);
        block = crypto::hmacSha256(prk, input);
        blockSize = block.size();
        out.insert(out.end(), block.begin(), block.end());
    }
    secureWipe(prk.data(), prk.size());
    secureWipe(block.data(), block.size());
    wipe(input);
    secureWipe(out.data() + length, out.size() - length);
    out.resize(length);
    return out;
}

namespace detail {

std::string codeChallenge(std::string_view verifier) {
    auto digest = crypto::sha256(codec::asBytes(verifier));
    return codec::base64UrlEncode(digest);
}

Status decodeEnvelopeResponse(const json::Value& value, EnvelopeResponse& out) {
    json::ObjectReader r(value);
    r.text("algorithm", out.algorithm)
        .text("authTag", out.authTag)
        .text("ciphertext", out.ciphertext)
        .object("ephemeralPublicKeyJwk",
                [&](json::ObjectReader& k) {
                    k.text("crv", out.ephemeralPublicKeyJwk.crv)
                        .text("kty", out.ephemeralPublicKeyJwk.kty)
                        .text("x", out.ephemeralPublicKeyJwk.x)
                        .text("y", out.ephemeralPublicKeyJwk.y);
                })
        .text("nonce", out.nonce)
        .text("salt", out.salt);
    return r.status();
}

Result<Bootstrap> decodeBootstrap(std::span<const std::uint8_t> plaintext) {
    std::string_view text(reinterpret_cast<const char*>(plaintext.data()), plaintext.size());
    auto parsed = json::parseExact(text);
    if (!parsed) return Error(kInvalidBundle);
    OnExit wipeParsed([&] { wipeStrings(*parsed); });

    Bootstrap b;
    std::string deviceToken, hmacSecret, password;
    OnExit wipeCopies([&] {
        wipe(deviceToken);
        wipe(hmacSecret);
        wipe(password);
    });
    json::ObjectReader r(*parsed);
    r.object("agent",
             [&](json::ObjectReader& a) {
                 a.text("apiOrigin", b.agent.apiOrigin)
                     .text("deviceId", b.agent.deviceId)
                     .text("deviceToken", deviceToken)
                     .text("hmacSecret", hmacSecret);
             })
        .object("assignment",
                [&](json::ObjectReader& a) {
                    a.text("deviceCode", b.assignment.deviceCode)
                        .text("deviceName", b.assignment.deviceName)
                        .text("festivalId", b.assignment.festivalId)
                        .text("floorId", b.assignment.floorId)
                        .text("floorName", b.assignment.floorName)
                        .text("locationId", b.assignment.locationId)
                        .text("locationName", b.assignment.locationName)
                        .text("organizationId", b.assignment.organizationId);
                })
        .integer("schemaVersion", b.schemaVersion)
        .object("smaart", [&](json::ObjectReader& s) {
            s.text("apiOrigin", b.smaart.apiOrigin)
                .text("password", password)
                .integer("secretVersion", b.smaart.secretVersion);
        });
    if (!r.ok()) return Error(kInvalidBundle);

    // Nothing is trimmed or normalised before these tests.
    if (b.schemaVersion != protocol::kBootstrapSchemaVersion || b.agent.apiOrigin != productionOrigin() ||
        !str::isPlainName(b.agent.deviceId, kMaxDeviceIdLength) || deviceToken.empty() || hmacSecret.empty() ||
        b.smaart.apiOrigin != protocol::kSmaartApiOrigin) {
        return Error(kInvalidBundle);
    }
    b.agent.deviceToken = SecretString(deviceToken);
    b.agent.hmacSecret = SecretString(hmacSecret);
    b.smaart.password = SecretString(password);
    return b;
}

Result<Bootstrap> decryptEnvelope(const PendingEnrollment& pending, const EnvelopeResponse& envelope,
                                  WipeObserver* observer) {
    // The order of the steps fixes which failure is reported when several members are wrong.
    if (envelope.algorithm != protocol::kEnvelopeAlgorithm) return Error(kUnsupported);

    auto x = codec::base64UrlDecode(envelope.ephemeralPublicKeyJwk.x);
    if (!x || x->size() != 32) return Error(kInvalidServerKey);
    auto y = codec::base64UrlDecode(envelope.ephemeralPublicKeyJwk.y);
    if (!y || y->size() != 32) return Error(kInvalidServerKey);
    std::vector<std::uint8_t> point;
    point.reserve(65);
    point.push_back(0x04);
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    auto serverKey = crypto::P256PublicKey::fromUncompressed(point);
    if (!serverKey) return Error(kInvalidServerKey);

    if (!pending.installerKey) return Error("ECDH key agreement failed: no installer key");
    auto shared = pending.installerKey->agree(*serverKey);
    if (!shared) return shared.error();

    auto salt = codec::base64UrlDecode(envelope.salt);
    if (!salt || salt->size() != protocol::kSaltSize) return Error(kInvalidEnvelope);

    const auto info = envelopeInfo(pending.sessionId);
    SecretBytes key(hkdfSHA256(shared->span(), *salt, info, protocol::kKeySize));
    auto aes = crypto::AesGcm::create(key.span());
    // The cipher keeps its own copy; ours goes before the set-up's outcome is looked at.
    key.zero();
    if (observer != nullptr) observer->derivedKeyWiped(key.span());
    if (!aes) return aes.error();

    auto nonce = codec::base64UrlDecode(envelope.nonce);
    if (!nonce || nonce->size() != crypto::AesGcm::kNonceSize) return Error(kInvalidEnvelope);
    auto ciphertext = codec::base64UrlDecode(envelope.ciphertext);
    if (!ciphertext) return Error(kInvalidEnvelope);
    auto tag = codec::base64UrlDecode(envelope.authTag);
    if (!tag || tag->size() != crypto::AesGcm::kTagSize) return Error(kInvalidEnvelope);

    SecretBytes sealed(std::move(*ciphertext));
    sealed.raw().insert(sealed.raw().end(), tag->begin(), tag->end());
    auto opened = aes->open(*nonce, sealed.span(), envelopeInfo(pending.sessionId));
    shared->zero();
    sealed.zero();
    if (observer != nullptr) {
        observer->sharedSecretWiped(shared->span());
        observer->sealedWiped(sealed.span());
    }
    if (!opened) return Error(kAuthFailed);

    SecretBytes plaintext = std::move(*opened);
    OnExit wipePlaintext([&] {
        plaintext.zero();
        if (observer != nullptr) observer->plaintextWiped(plaintext.span());
    });
    return decodeBootstrap(plaintext.span());
}

}  // namespace detail

Result<Bootstrap> decryptEnvelope(const PendingEnrollment& pending, const EnvelopeResponse& envelope) {
    return detail::decryptEnvelope(pending, envelope, nullptr);
}

}  // namespace nb::enrollmentclient
