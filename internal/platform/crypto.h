#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"

// Cryptographic primitives. The host build implements them with OpenSSL (libcrypto); the
// Windows build with the platform's own crypto API.
namespace nb::platform::crypto {

using Bytes = std::vector<std::uint8_t>;
using Digest = std::array<std::uint8_t, 32>;

// Fills `out` from the operating system's cryptographically secure random source.
Status randomBytes(std::span<std::uint8_t> out);

Digest sha256(std::span<const std::uint8_t> data);
Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);

// A public point on P-256.
class P256PublicKey {
public:
    // Loads a 65-byte uncompressed point (0x04, X, Y). Coordinates that do not make a
    // valid point of the curve are refused.
    static Result<P256PublicKey> fromUncompressed(std::span<const std::uint8_t> point);
    // The 65-byte uncompressed encoding.
    Bytes uncompressed() const;

    struct Impl;
    explicit P256PublicKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

// A P-256 private key that lives only in memory.
class P256PrivateKey {
public:
    static Result<P256PrivateKey> generate();
    // The public half's uncompressed encoding.
    Bytes publicUncompressed() const;
    // ECDH: the 32-byte X coordinate of the shared point.
    Result<SecretBytes> agree(const P256PublicKey& peer) const;

    struct Impl;
    explicit P256PrivateKey(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

// AES-256-GCM with the standard 12-byte nonce and 16-byte tag.
class AesGcm {
public:
    static constexpr std::size_t kNonceSize = 12;
    static constexpr std::size_t kTagSize = 16;

    // Sets up the cipher with a 32-byte key; the object keeps its own copy of the key, so
    // the caller may wipe its buffer right after.
    static Result<AesGcm> create(std::span<const std::uint8_t> key);

    // Returns ciphertext followed by the tag.
    Result<Bytes> seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                       std::span<const std::uint8_t> aad) const;
    // Takes ciphertext followed by the tag; fails when authentication fails.
    Result<SecretBytes> open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertextAndTag,
                             std::span<const std::uint8_t> aad) const;

    struct Impl;
    explicit AesGcm(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nb::platform::crypto
