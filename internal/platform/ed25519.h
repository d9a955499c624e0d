#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"

// Ed25519 keys and signatures, and their X.509 SubjectPublicKeyInfo form.
namespace nb::platform::ed25519 {

using Bytes = std::vector<std::uint8_t>;

struct KeyPair {
    SecretBytes privateKey;  // 64 bytes: the 32-byte seed followed by the 32-byte public key
    Bytes publicKey;         // 32 bytes
};

Result<KeyPair> generate();
// `privateKey` is the 64-byte form above.
Result<Bytes> sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message);
bool verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature);

// The DER SubjectPublicKeyInfo of a 32-byte public key.
Bytes publicKeyToSpki(std::span<const std::uint8_t> publicKey);

// Parses a DER SubjectPublicKeyInfo. A parse failure is the parser's own error; a valid key of
// another algorithm fails with "public key is not Ed25519".
Result<Bytes> publicKeyFromSpki(std::span<const std::uint8_t> der);

}  // namespace nb::platform::ed25519
