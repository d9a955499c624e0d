// Cryptographic primitives on OpenSSL 3 (libcrypto), through the EVP interfaces only.
#include "internal/platform/crypto.h"

#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <climits>
#include <string>

#include "internal/platform/openssl/openssl_support.h"

namespace nb::platform::crypto {

namespace {

using openssl::CipherCtxPtr;
using openssl::MacCtxPtr;
using openssl::MacPtr;
using openssl::PkeyCtxPtr;
using openssl::PkeyPtr;

Error opensslError(std::string_view what) { return openssl::failure(what); }

constexpr std::size_t kPointSize = 65;
constexpr std::size_t kKeySize = 32;
constexpr char kGroupName[] = "prime256v1";

Result<Bytes> encodedPublicKey(EVP_PKEY* pkey) {
    Bytes point(kPointSize);
    std::size_t len = 0;
    if (EVP_PKEY_get_octet_string_param(pkey, OSSL_PKEY_PARAM_ENCODED_PUBLIC_KEY, point.data(), point.size(),
                                        &len) != 1 ||
        len != kPointSize) {
        return opensslError("encode P-256 public key");
    }
    return point;
}

// OpenSSL takes lengths as int.
bool fitsInt(std::size_t n) { return n <= static_cast<std::size_t>(INT_MAX); }

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
    // OpenSSL's generator is seeded from and reseeded by the kernel's random source.
    std::size_t done = 0;
    while (done < out.size()) {
        std::size_t chunk = std::min<std::size_t>(out.size() - done, INT_MAX);
        if (RAND_bytes(out.data() + done, static_cast<int>(chunk)) != 1) {
            return opensslError("read secure random bytes");
        }
        done += chunk;
    }
    return {};
}

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    unsigned int len = 0;
    // Only fails on allocation failure, which this process does not survive anyway.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) != 1 || len != out.size()) {
        std::abort();
    }
    return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    MacPtr mac(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
    if (!mac) std::abort();
    MacCtxPtr ctx(EVP_MAC_CTX_new(mac.get()));
    if (!ctx) std::abort();
    char digestName[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digestName, 0),
        OSSL_PARAM_construct_end(),
    };
    // An empty key is legal for HMAC (RFC 2104 pads it with zeros); OpenSSL wants a
    // non-null pointer for it.
    static const std::uint8_t kEmpty = 0;
    const std::uint8_t* keyData = key.empty() ? &kEmpty : key.data();
    Digest out{};
    std::size_t len = 0;
    if (EVP_MAC_init(ctx.get(), keyData, key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
        EVP_MAC_final(ctx.get(), out.data(), &len, out.size()) != 1 || len != out.size()) {
        std::abort();
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// P-256

struct P256PublicKey::Impl {
    PkeyPtr pkey;
    Bytes point;
};

struct P256PrivateKey::Impl {
    PkeyPtr pkey;
    Bytes publicPoint;
};

Result<P256PublicKey> P256PublicKey::fromUncompressed(std::span<const std::uint8_t> point) {
    // Only the uncompressed form: OpenSSL would also take compressed and hybrid points.
    if (point.size() != kPointSize || point[0] != 0x04) {
        return Error("invalid P-256 point: not a 65-byte uncompressed encoding");
    }
    Bytes copy(point.begin(), point.end());
    char group[sizeof kGroupName];
    std::copy(std::begin(kGroupName), std::end(kGroupName), group);
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
        OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, copy.data(), copy.size()),
        OSSL_PARAM_construct_end(),
    };
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1) return opensslError("load P-256 public key");
    EVP_PKEY* raw = nullptr;
    // Loading refuses coordinates at or above the field prime and points off the curve.
    if (EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
        return opensslError("invalid P-256 point");
    }
    PkeyPtr pkey(raw);
    // Check again explicitly, so that the guarantee does not hang on what loading does.
    PkeyCtxPtr check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
    if (!check || EVP_PKEY_public_check(check.get()) != 1) return opensslError("invalid P-256 point");
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    impl->point = std::move(copy);
    return P256PublicKey(std::move(impl));
}

Bytes P256PublicKey::uncompressed() const { return impl_->point; }

Result<P256PrivateKey> P256PrivateKey::generate() {
    EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    if (raw == nullptr) return opensslError("generate P-256 key");
    PkeyPtr pkey(raw);
    auto point = encodedPublicKey(pkey.get());
    if (!point) return point.error();
    auto impl = std::make_shared<Impl>();
    impl->pkey = std::move(pkey);
    impl->publicPoint = std::move(*point);
    return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::publicUncompressed() const { return impl_->publicPoint; }

Result<SecretBytes> P256PrivateKey::agree(const P256PublicKey& peer) const {
    PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, impl_->pkey.get(), nullptr));
    if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 || EVP_PKEY_derive_set_peer(ctx.get(), peer.impl().pkey.get()) != 1) {
        return opensslError("ECDH key agreement failed");
    }
    SecretBytes secret(kKeySize);
    std::size_t len = secret.size();
    if (EVP_PKEY_derive(ctx.get(), secret.data(), &len) != 1 || len != kKeySize) {
        return opensslError("ECDH key agreement failed");
    }
    return secret;
}

// ---------------------------------------------------------------------------------------
// AES-256-GCM

struct AesGcm::Impl {
    SecretBytes key;
};

Result<AesGcm> AesGcm::create(std::span<const std::uint8_t> key) {
    if (key.size() != kKeySize) return Error("AES-256-GCM: the key must be 32 bytes");
    auto impl = std::make_shared<Impl>();
    impl->key = SecretBytes(Bytes(key.begin(), key.end()));
    return AesGcm(std::move(impl));
}

namespace {

Result<CipherCtxPtr> gcmContext(const SecretBytes& key, std::span<const std::uint8_t> nonce, bool encrypt) {
    if (nonce.size() != AesGcm::kNonceSize) return Error("AES-256-GCM: the nonce must be 12 bytes");
    CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
    if (!ctx) return opensslError("AES-256-GCM set-up");
    int ok = encrypt ? EVP_EncryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr)
                     : EVP_DecryptInit_ex2(ctx.get(), EVP_aes_256_gcm(), key.data(), nonce.data(), nullptr);
    if (ok != 1) return opensslError("AES-256-GCM set-up");
    return ctx;
}

}  // namespace

Result<Bytes> AesGcm::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad) const {
    if (!fitsInt(plaintext.size()) || !fitsInt(aad.size())) return Error("AES-256-GCM: input too long");
    auto ctx = gcmContext(impl_->key, nonce, true);
    if (!ctx) return ctx.error();
    Bytes out(plaintext.size() + kTagSize);
    int len = 0;
    if (!aad.empty() && EVP_EncryptUpdate(ctx->get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return opensslError("AES-256-GCM seal");
    }
    int written = 0;
    if (!plaintext.empty()) {
        if (EVP_EncryptUpdate(ctx->get(), out.data(), &len, plaintext.data(), static_cast<int>(plaintext.size())) != 1) {
            return opensslError("AES-256-GCM seal");
        }
        written = len;
    }
    if (EVP_EncryptFinal_ex(ctx->get(), out.data() + written, &len) != 1) return opensslError("AES-256-GCM seal");
    written += len;
    if (static_cast<std::size_t>(written) != plaintext.size() ||
        EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kTagSize), out.data() + written) != 1) {
        return opensslError("AES-256-GCM seal");
    }
    return out;
}

Result<SecretBytes> AesGcm::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertextAndTag,
                                 std::span<const std::uint8_t> aad) const {
    if (ciphertextAndTag.size() < kTagSize) return Error("AES-256-GCM: message authentication failed");
    if (!fitsInt(ciphertextAndTag.size()) || !fitsInt(aad.size())) return Error("AES-256-GCM: input too long");
    auto ctx = gcmContext(impl_->key, nonce, false);
    if (!ctx) return ctx.error();
    std::size_t ctLen = ciphertextAndTag.size() - kTagSize;
    SecretBytes plain(ctLen);
    int len = 0;
    if (!aad.empty() && EVP_DecryptUpdate(ctx->get(), nullptr, &len, aad.data(), static_cast<int>(aad.size())) != 1) {
        return opensslError("AES-256-GCM open");
    }
    int written = 0;
    if (ctLen > 0) {
        if (EVP_DecryptUpdate(ctx->get(), plain.data(), &len, ciphertextAndTag.data(), static_cast<int>(ctLen)) != 1) {
            return opensslError("AES-256-GCM open");
        }
        written = len;
    }
    Bytes tag(ciphertextAndTag.end() - kTagSize, ciphertextAndTag.end());
    if (EVP_CIPHER_CTX_ctrl(ctx->get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kTagSize), tag.data()) != 1) {
        return opensslError("AES-256-GCM open");
    }
    // The final step compares the tag; on a mismatch the plaintext (wiped on return) is
    // never handed out.
    if (EVP_DecryptFinal_ex(ctx->get(), plain.data() + written, &len) != 1) {
        ERR_clear_error();
        return Error("AES-256-GCM: message authentication failed");
    }
    return plain;
}

}  // namespace nb::platform::crypto
