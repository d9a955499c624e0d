// Ed25519 through libsodium, linked statically: the platform's CNG has no Ed25519.
#include "internal/platform/ed25519.h"

#include <windows.h>
#include <wincrypt.h>
#include <sodium.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace nb::platform::ed25519 {

namespace {

constexpr std::size_t kSeedSize = crypto_sign_SEEDBYTES;
constexpr std::size_t kPublicKeySize = crypto_sign_PUBLICKEYBYTES;
constexpr std::size_t kPrivateKeySize = crypto_sign_SECRETKEYBYTES;
constexpr std::size_t kSignatureSize = crypto_sign_BYTES;
constexpr char kEd25519Oid[] = "1.3.101.112";
// SEQUENCE { SEQUENCE { OID 1.3.101.112 }, BIT STRING (32 bytes, no unused bits) }
constexpr std::uint8_t kSpkiPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b, 0x65, 0x70, 0x03, 0x21, 0x00};

static_assert(kPrivateKeySize == kSeedSize + kPublicKeySize, "libsodium's secret key is the seed and the public key");

// sodium_init picks the implementations once; it is safe to call again and from any thread.
void ensureSodium() {
    if (sodium_init() < 0) std::abort();
}

}  // namespace

Result<KeyPair> generate() {
    ensureSodium();
    KeyPair pair;
    pair.privateKey = SecretBytes(kPrivateKeySize);
    pair.publicKey.resize(kPublicKeySize);
    if (crypto_sign_keypair(pair.publicKey.data(), pair.privateKey.data()) != 0) {
        return Error("generate Ed25519 key: libsodium failed");
    }
    return pair;
}

Result<Bytes> sign(std::span<const std::uint8_t> privateKey, std::span<const std::uint8_t> message) {
    if (privateKey.size() != kPrivateKeySize) return Error("Ed25519 private key must be 64 bytes");
    ensureSodium();
    // The stored form repeats the public key after the seed. libsodium signs with that copy
    // as it stands, so a key whose halves disagree would yield signatures that never verify
    // against the published key: derive the public key from the seed and refuse a mismatch.
    SecretBytes derived(kPrivateKeySize);
    Bytes pub(kPublicKeySize);
    if (crypto_sign_seed_keypair(pub.data(), derived.data(), privateKey.data()) != 0) {
        return Error("load Ed25519 private key: libsodium failed");
    }
    if (sodium_memcmp(pub.data(), privateKey.data() + kSeedSize, kPublicKeySize) != 0) {
        return Error("Ed25519 private key does not match its public half");
    }
    Bytes sig(kSignatureSize);
    if (crypto_sign_detached(sig.data(), nullptr, message.data(), message.size(), derived.data()) != 0) {
        return Error("Ed25519 sign: libsodium failed");
    }
    return sig;
}

bool verify(std::span<const std::uint8_t> publicKey, std::span<const std::uint8_t> message,
            std::span<const std::uint8_t> signature) {
    if (publicKey.size() != kPublicKeySize || signature.size() != kSignatureSize) return false;
    ensureSodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), publicKey.data()) == 0;
}

Bytes publicKeyToSpki(std::span<const std::uint8_t> publicKey) {
    if (publicKey.size() != kPublicKeySize) return {};
    Bytes der(std::begin(kSpkiPrefix), std::end(kSpkiPrefix));
    der.insert(der.end(), publicKey.begin(), publicKey.end());
    return der;
}

Result<Bytes> publicKeyFromSpki(std::span<const std::uint8_t> der) {
    if (der.empty()) return Error("invalid SubjectPublicKeyInfo: empty input");
    if (der.size() > 0xFFFFFFFFu) return Error("invalid SubjectPublicKeyInfo: too large");
    // Crypt32 decodes any algorithm's SubjectPublicKeyInfo, so a valid key of another algorithm
    // is told apart from bytes that are no SubjectPublicKeyInfo at all.
    CERT_PUBLIC_KEY_INFO* info = nullptr;
    DWORD infoLen = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, X509_PUBLIC_KEY_INFO, der.data(), static_cast<DWORD>(der.size()),
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &info, &infoLen)) {
        return Error("invalid SubjectPublicKeyInfo: not a DER SubjectPublicKeyInfo (error " +
                     std::to_string(GetLastError()) + ")");
    }
    bool isEd25519 = info->Algorithm.pszObjId != nullptr && std::strcmp(info->Algorithm.pszObjId, kEd25519Oid) == 0;
    bool hasParameters = info->Algorithm.Parameters.cbData != 0;
    Bytes key(info->PublicKey.pbData, info->PublicKey.pbData + info->PublicKey.cbData);
    DWORD unusedBits = info->PublicKey.cUnusedBits;
    LocalFree(info);
    // Crypt32 stops after the first value: the DER must be exactly one structure.
    if (der.size() < 2 || der[0] != 0x30) return Error("invalid SubjectPublicKeyInfo: not a SEQUENCE");
    std::size_t total = 0;
    if (der[1] < 0x80) {
        total = 2 + der[1];
    } else if (der[1] == 0x81 && der.size() > 2) {
        total = 3 + der[2];
    } else if (der[1] == 0x82 && der.size() > 3) {
        total = 4 + ((std::size_t(der[2]) << 8) | der[3]);
    }
    if (total != der.size()) return Error("invalid SubjectPublicKeyInfo: its length does not match the input (truncated or trailing data)");
    if (!isEd25519) return Error("public key is not Ed25519");
    if (hasParameters || unusedBits != 0 || key.size() != kPublicKeySize) {
        return Error("invalid SubjectPublicKeyInfo: malformed Ed25519 key");
    }
    return key;
}

}  // namespace nb::platform::ed25519
