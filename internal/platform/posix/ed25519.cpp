/*
 * Generates, signs with, verifies and converts Ed25519 keys through OpenSSL's EVP interface. A
 * private key travels as 64 bytes: the 32-byte seed followed by the 32-byte public key. generate
 * builds that form; sign loads only the seed, derives the public key again and refuses a copy
 * whose second half disagrees. Public keys are raw 32 bytes and convert to and from DER
 * SubjectPublicKeyInfo. Functions returning Result report failures with the step that failed.
 * verify and publicKeyToSpki instead return false or empty bytes and clear OpenSSL's error queue
 * themselves.
 */
#include "internal/platform/ed25519.h"

#include <cstring>
#include <memory>
#include <string>

#include "internal/platform/openssl/openssl_support.h"

namespace nb::platform::ed25519 {

namespace {

constexpr std::size_t kSeedSize = 32;
constexpr std::size_t kPublicKeySize = 32;
// The private form is the seed plus the public key: 32 + 32 = 64.
constexpr std::size_t kPrivateKeySize = 64;
constexpr std::size_t kSignatureSize = 64;

using Pkey = openssl::PkeyPtr;
using PkeyCtx = openssl::PkeyCtxPtr;
using MdCtx = openssl::MdCtxPtr;
using openssl::takeReason;

// Turns the pending OpenSSL failure into an Error naming the step, through openssl::failure.
Error openSslError(std::string_view what) { return openssl::failure(what); }

// Reads the raw public key; any length other than 32 counts as a failure.
Result<Bytes> rawPublicKey(EVP_PKEY* key) {
    Bytes pub(kPublicKeySize);
    std::size_t len = pub.size();
    if (EVP_PKEY_get_raw_public_key(key, pub.data(), &len) != 1 || len != kPublicKeySize) {
        return openSslError("read Ed25519 public key");
    }
    return pub;
}

}  // namespace

Result<KeyPair> generate() {
    PkeyCtx ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1) return openSslError("set up Ed25519 key generation");
    EVP_PKEY* raw = nullptr;
    if (EVP_PKEY_keygen(ctx.get(), &raw) != 1) return openSslError("generate Ed25519 key");
    // Taking ownership right away frees the new key on every later return.
    Pkey key(raw);

    KeyPair pair;
    pair.privateKey = SecretBytes(kPrivateKeySize);
    std::size_t seedLen = kSeedSize;
    // For Ed25519 the raw private key is the 32-byte seed, written into the first half. seedLen
    // bounds the write on the way in and reports the length on the way out.
    if (EVP_PKEY_get_raw_private_key(key.get(), pair.privateKey.data(), &seedLen) != 1 || seedLen != kSeedSize) {
        return openSslError("read Ed25519 private key");
    }
    auto pub = rawPublicKey(key.get());
    if (!pub.ok()) return pub.error();
    // The public key fills the second half, completing the 64-byte stored form.
    std::memcpy(pair.privateKey.data() + kSeedSize, pub->data(), kPublicKeySize);
    pair.publicKey = std::move(*pub);
    return pair;
}

Result<Bytes> sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message) {
    if (privateKey.size() != kPrivateKeySize) return Error("Ed25519 private key must be 64 bytes");
    // Only the seed is passed, and OpenSSL derives the public key from it; the check below
    // compares that key with the stored half.
    Pkey key(EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, privateKey.data(), kSeedSize));
    if (!key) return openSslError("load Ed25519 private key");

    // The stored form repeats the public key after the seed. A copy whose halves disagree
    // would yield signatures that never verify against the published key, so refuse it.
    auto pub = rawPublicKey(key.get());
    if (!pub.ok()) return pub.error();
    if (std::memcmp(pub->data(), privateKey.data() + kSeedSize, kPublicKeySize) != 0) {
        return Error("Ed25519 private key does not match its public half");
    }

    // Ed25519 signs in one pass: no digest is named at init, and EVP_DigestSign takes the whole
    // message at once.
    MdCtx md(EVP_MD_CTX_new());
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        return openSslError("set up Ed25519 signing");
    }
    Bytes sig(kSignatureSize);
    std::size_t sigLen = sig.size();
    if (EVP_DigestSign(md.get(), sig.data(), &sigLen, message.data(), message.size()) != 1 ||
        sigLen != kSignatureSize) {
        return openSslError("Ed25519 sign");
    }
    return sig;
}

bool verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
    // Wrong lengths are rejected before OpenSSL sees them. Every failure returns false with no
    // reason given.
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) {
        ERR_clear_error();
        return false;
    }
    MdCtx md(EVP_MD_CTX_new());
    bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) == 1 &&
              EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(), message.size()) == 1;
    // Cleared on both outcomes, so a failed verification leaves nothing queued for later OpenSSL
    // calls to report.
    ERR_clear_error();
    return ok;
}

Bytes publicKeyToSpki(std::span<const std::uint8_t> publicKey) {
    // Every failure yields an empty result, so callers must check for it.
    if (publicKey.size() != kPublicKeySize) return {};
    Pkey key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, publicKey.data(), publicKey.size()));
    if (!key) {
        ERR_clear_error();
        return {};
    }
    // The first call, given a null buffer, only measures the DER length. The second writes into
    // der and advances p.
    int len = i2d_PUBKEY(key.get(), nullptr);
    if (len <= 0) {
        ERR_clear_error();
        return {};
    }
    Bytes der(static_cast<std::size_t>(len));
    unsigned char* p = der.data();
    if (i2d_PUBKEY(key.get(), &p) != len) {
        ERR_clear_error();
        return {};
    }
    return der;
}

Result<Bytes> publicKeyFromSpki(std::span<const std::uint8_t> der) {
    if (der.empty()) return Error("invalid SubjectPublicKeyInfo: empty input");
    const unsigned char* p = der.data();
    // d2i_PUBKEY moves p past the bytes it consumed, so stopping short of the end means bytes were
    // left over.
    Pkey key(d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size())));
    if (!key) return Error("invalid SubjectPublicKeyInfo: " + takeReason());
    if (p != der.data() + der.size()) return Error("invalid SubjectPublicKeyInfo: trailing data after the key");
    // A well-formed key of another algorithm is refused before its raw bytes are read.
    if (EVP_PKEY_get_base_id(key.get()) != EVP_PKEY_ED25519) return Error("public key is not Ed25519");
    return rawPublicKey(key.get());
}

}  // namespace nb::platform::ed25519
