// Cryptographic primitives on the platform's own crypto API (CNG, bcrypt.dll).
#include "internal/platform/crypto.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "internal/platform/win32/cng.h"
#include "internal/platform/win32/handle.h"

#ifndef STATUS_AUTH_TAG_MISMATCH
#define STATUS_AUTH_TAG_MISMATCH static_cast<NTSTATUS>(0xC000A002L)
#endif

namespace nb::platform::win32 {

namespace {

BCRYPT_ALG_HANDLE openProvider(const wchar_t* algorithm, ULONG flags, const wchar_t* chainingMode = nullptr) {
    BCRYPT_ALG_HANDLE alg = nullptr;
    if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, algorithm, nullptr, flags))) std::abort();
    if (chainingMode != nullptr &&
        !BCRYPT_SUCCESS(BCryptSetProperty(alg, BCRYPT_CHAINING_MODE,
                                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(chainingMode)),
                                          static_cast<ULONG>((std::wcslen(chainingMode) + 1) * sizeof(wchar_t)), 0))) {
        std::abort();
    }
    return alg;
}

}  // namespace

// A provider this process cannot open means a broken system library; nothing built on the
// primitives could work, so fail loudly rather than hand out wrong digests.
BCRYPT_ALG_HANDLE sha256Provider() {
    static BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_SHA256_ALGORITHM, 0);
    return alg;
}
BCRYPT_ALG_HANDLE sha1Provider() {
    static BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_SHA1_ALGORITHM, 0);
    return alg;
}
BCRYPT_ALG_HANDLE hmacSha256Provider() {
    static BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_SHA256_ALGORITHM, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    return alg;
}
BCRYPT_ALG_HANDLE aesGcmProvider() {
    static BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_AES_ALGORITHM, 0, BCRYPT_CHAIN_MODE_GCM);
    return alg;
}
BCRYPT_ALG_HANDLE ecdhP256Provider() {
    static BCRYPT_ALG_HANDLE alg = openProvider(BCRYPT_ECDH_P256_ALGORITHM, 0);
    return alg;
}

Error ntError(const std::string& what, NTSTATUS status) {
    char code[32];
    std::snprintf(code, sizeof code, "NTSTATUS 0x%08lX", static_cast<unsigned long>(status));
    return Error(what + ": " + code);
}

bool hashOnce(BCRYPT_ALG_HANDLE alg, const unsigned char* key, unsigned long keyLen, const unsigned char* data,
              std::size_t len, unsigned char* out, unsigned long outLen) {
    OwnedCngHash hash;
    // An empty HMAC key is legal (RFC 2104 pads it with zeros); CNG wants a pointer for it.
    static unsigned char empty = 0;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, hash.put(), nullptr, 0, const_cast<PUCHAR>(key != nullptr ? key : &empty),
                                         keyLen, 0))) {
        return false;
    }
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < len) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(len - done, ULONG_MAX));
        ok = BCRYPT_SUCCESS(BCryptHashData(hash.get(), const_cast<PUCHAR>(data + done), chunk, 0));
        done += chunk;
    }
    ok = ok && BCRYPT_SUCCESS(BCryptFinishHash(hash.get(), out, outLen, 0));
    return ok;
}

}  // namespace nb::platform::win32

namespace nb::platform::crypto {

using win32::ntError;

namespace {

constexpr std::size_t kPointSize = 65;
constexpr std::size_t kCoordSize = 32;
constexpr std::size_t kKeySize = 32;

using KeyHandle = win32::OwnedCngKey;

// ---------------------------------------------------------------------------------------
// P-256 curve membership. CNG's own import checks differ between Windows versions (and
// wine's do not check at all), so the point is checked here: both coordinates below the
// field prime and y^2 = x^3 - 3x + b (mod p). Only public values pass through, so plain
// arithmetic without constant-time care is fine.

using U256 = std::array<std::uint32_t, 8>;  // little-endian 32-bit limbs

constexpr U256 kP = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0x00000000, 0x00000000, 0x00000000, 0x00000001, 0xFFFFFFFF};
constexpr U256 kB = {0x27D2604B, 0x3BCE3C3E, 0xCC53B0F6, 0x651D06B0, 0x769886BC, 0xB3EBBD55, 0xAA3A93E7, 0x5AC635D8};

U256 fromBigEndian(const std::uint8_t* p) {
    U256 out{};
    for (int i = 0; i < 8; ++i) {
        const std::uint8_t* limb = p + (7 - i) * 4;
        out[i] = (std::uint32_t(limb[0]) << 24) | (std::uint32_t(limb[1]) << 16) | (std::uint32_t(limb[2]) << 8) | limb[3];
    }
    return out;
}

bool lessThan(const U256& a, const U256& b) {
    for (int i = 7; i >= 0; --i) {
        if (a[i] != b[i]) return a[i] < b[i];
    }
    return false;
}

// a - b, ignoring a final borrow (the caller knows a >= b or wants the wrap-around).
U256 sub(const U256& a, const U256& b) {
    U256 out{};
    std::int64_t borrow = 0;
    for (int i = 0; i < 8; ++i) {
        std::int64_t d = std::int64_t(a[i]) - b[i] - borrow;
        borrow = d < 0 ? 1 : 0;
        out[i] = static_cast<std::uint32_t>(d + (borrow << 32));
    }
    return out;
}

// (a + b) mod p for a, b < p.
U256 addMod(const U256& a, const U256& b) {
    U256 out{};
    std::uint64_t carry = 0;
    for (int i = 0; i < 8; ++i) {
        std::uint64_t s = std::uint64_t(a[i]) + b[i] + carry;
        out[i] = static_cast<std::uint32_t>(s);
        carry = s >> 32;
    }
    if (carry != 0 || !lessThan(out, kP)) out = sub(out, kP);
    return out;
}

U256 subMod(const U256& a, const U256& b) {
    if (lessThan(a, b)) return addMod(a, sub(kP, b));  // b > a >= 0, so p - b < p
    return sub(a, b);
}

// (a * b) mod p by double-and-add over b's bits.
U256 mulMod(const U256& a, const U256& b) {
    U256 r{};
    for (int i = 255; i >= 0; --i) {
        r = addMod(r, r);
        if ((b[i / 32] >> (i % 32)) & 1u) r = addMod(r, a);
    }
    return r;
}

bool onCurve(const std::uint8_t* x, const std::uint8_t* y) {
    U256 X = fromBigEndian(x), Y = fromBigEndian(y);
    if (!lessThan(X, kP) || !lessThan(Y, kP)) return false;
    U256 threeX = addMod(addMod(X, X), X);
    U256 rhs = addMod(subMod(mulMod(mulMod(X, X), X), threeX), kB);
    return mulMod(Y, Y) == rhs;
}

// BCRYPT_ECCPUBLIC_BLOB: the header, then X and Y big-endian.
Bytes publicBlob(std::span<const std::uint8_t> point) {
    Bytes blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordSize);
    BCRYPT_ECCKEY_BLOB header{BCRYPT_ECDH_PUBLIC_P256_MAGIC, kCoordSize};
    std::memcpy(blob.data(), &header, sizeof header);
    std::memcpy(blob.data() + sizeof header, point.data() + 1, 2 * kCoordSize);
    return blob;
}

}  // namespace

Status randomBytes(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
        ULONG chunk = static_cast<ULONG>(std::min<std::size_t>(out.size() - done, ULONG_MAX));
        NTSTATUS st = BCryptGenRandom(nullptr, out.data() + done, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
        if (!BCRYPT_SUCCESS(st)) return ntError("read secure random bytes", st);
        done += chunk;
    }
    return {};
}

Digest sha256(std::span<const std::uint8_t> data) {
    Digest out{};
    if (!win32::hashOnce(win32::sha256Provider(), nullptr, 0, data.data(), data.size(), out.data(), out.size())) {
        std::abort();
    }
    return out;
}

Digest hmacSha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    Digest out{};
    if (key.size() > ULONG_MAX ||
        !win32::hashOnce(win32::hmacSha256Provider(), key.data(), static_cast<ULONG>(key.size()), data.data(),
                         data.size(), out.data(), out.size())) {
        std::abort();
    }
    return out;
}

// ---------------------------------------------------------------------------------------
// P-256

struct P256PublicKey::Impl {
    KeyHandle key;
    Bytes point;
};

struct P256PrivateKey::Impl {
    KeyHandle key;
    Bytes publicPoint;
};

Result<P256PublicKey> P256PublicKey::fromUncompressed(std::span<const std::uint8_t> point) {
    if (point.size() != kPointSize || point[0] != 0x04) {
        return Error("invalid P-256 point: not a 65-byte uncompressed encoding");
    }
    if (!onCurve(point.data() + 1, point.data() + 1 + kCoordSize)) {
        return Error("invalid P-256 point: not a point of the curve");
    }
    auto impl = std::make_shared<Impl>();
    Bytes blob = publicBlob(point);
    NTSTATUS st = BCryptImportKeyPair(win32::ecdhP256Provider(), nullptr, BCRYPT_ECCPUBLIC_BLOB, impl->key.put(),
                                      blob.data(), static_cast<ULONG>(blob.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("invalid P-256 point", st);
    impl->point.assign(point.begin(), point.end());
    return P256PublicKey(std::move(impl));
}

Bytes P256PublicKey::uncompressed() const { return impl_->point; }

Result<P256PrivateKey> P256PrivateKey::generate() {
    auto impl = std::make_shared<Impl>();
    NTSTATUS st = BCryptGenerateKeyPair(win32::ecdhP256Provider(), impl->key.put(), 256, 0);
    if (BCRYPT_SUCCESS(st)) st = BCryptFinalizeKeyPair(impl->key.get(), 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("generate P-256 key", st);
    Bytes blob(sizeof(BCRYPT_ECCKEY_BLOB) + 2 * kCoordSize);
    ULONG len = 0;
    st = BCryptExportKey(impl->key.get(), nullptr, BCRYPT_ECCPUBLIC_BLOB, blob.data(), static_cast<ULONG>(blob.size()),
                         &len, 0);
    if (!BCRYPT_SUCCESS(st) || len != blob.size()) return ntError("encode P-256 public key", st);
    impl->publicPoint.reserve(kPointSize);
    impl->publicPoint.push_back(0x04);
    impl->publicPoint.insert(impl->publicPoint.end(), blob.begin() + sizeof(BCRYPT_ECCKEY_BLOB), blob.end());
    return P256PrivateKey(std::move(impl));
}

Bytes P256PrivateKey::publicUncompressed() const { return impl_->publicPoint; }

Result<SecretBytes> P256PrivateKey::agree(const P256PublicKey& peer) const {
    win32::OwnedCngSecret agreed;
    NTSTATUS st = BCryptSecretAgreement(impl_->key.get(), peer.impl().key.get(), agreed.put(), 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("ECDH key agreement failed", st);
    SecretBytes secret(kKeySize);
    ULONG len = 0;
    st = BCryptDeriveKey(agreed.get(), BCRYPT_KDF_RAW_SECRET, nullptr, secret.data(), static_cast<ULONG>(secret.size()), &len, 0);
    if (!BCRYPT_SUCCESS(st) || len != kKeySize) return ntError("ECDH key agreement failed", st);
    // The raw secret comes out least significant byte first; the X coordinate is big-endian.
    std::reverse(secret.data(), secret.data() + secret.size());
    return secret;
}

// ---------------------------------------------------------------------------------------
// AES-256-GCM

struct AesGcm::Impl {
    KeyHandle key;
};

Result<AesGcm> AesGcm::create(std::span<const std::uint8_t> key) {
    if (key.size() != kKeySize) return Error("AES-256-GCM: the key must be 32 bytes");
    auto impl = std::make_shared<Impl>();
    // CNG copies the key material into the key object.
    NTSTATUS st = BCryptGenerateSymmetricKey(win32::aesGcmProvider(), impl->key.put(), nullptr, 0,
                                             const_cast<PUCHAR>(key.data()), static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(st)) return ntError("AES-256-GCM set-up", st);
    return AesGcm(std::move(impl));
}

namespace {

BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO gcmInfo(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> aad,
                                              std::uint8_t* tag) {
    BCRYPT_AUTHENTICATED_CIPHER_MODE_INFO info;
    BCRYPT_INIT_AUTH_MODE_INFO(info);
    info.pbNonce = const_cast<PUCHAR>(nonce.data());
    info.cbNonce = static_cast<ULONG>(nonce.size());
    info.pbAuthData = aad.empty() ? nullptr : const_cast<PUCHAR>(aad.data());
    info.cbAuthData = static_cast<ULONG>(aad.size());
    info.pbTag = tag;
    info.cbTag = static_cast<ULONG>(AesGcm::kTagSize);
    return info;
}

}  // namespace

Result<Bytes> AesGcm::seal(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> plaintext,
                           std::span<const std::uint8_t> aad) const {
    if (nonce.size() != kNonceSize) return Error("AES-256-GCM: the nonce must be 12 bytes");
    if (plaintext.size() > ULONG_MAX - kTagSize || aad.size() > ULONG_MAX) return Error("AES-256-GCM: input too long");
    Bytes out(plaintext.size() + kTagSize);
    auto info = gcmInfo(nonce, aad, out.data() + plaintext.size());
    ULONG len = 0;
    NTSTATUS st = BCryptEncrypt(impl_->key.get(), plaintext.empty() ? nullptr : const_cast<PUCHAR>(plaintext.data()),
                                static_cast<ULONG>(plaintext.size()), &info, nullptr, 0,
                                plaintext.empty() ? nullptr : out.data(), static_cast<ULONG>(plaintext.size()), &len, 0);
    if (!BCRYPT_SUCCESS(st) || len != plaintext.size()) return ntError("AES-256-GCM seal", st);
    return out;
}

Result<SecretBytes> AesGcm::open(std::span<const std::uint8_t> nonce, std::span<const std::uint8_t> ciphertextAndTag,
                                 std::span<const std::uint8_t> aad) const {
    if (ciphertextAndTag.size() < kTagSize) return Error("AES-256-GCM: message authentication failed");
    if (ciphertextAndTag.size() > ULONG_MAX || aad.size() > ULONG_MAX) return Error("AES-256-GCM: input too long");
    if (nonce.size() != kNonceSize) return Error("AES-256-GCM: the nonce must be 12 bytes");
    std::size_t ctLen = ciphertextAndTag.size() - kTagSize;
    Bytes tag(ciphertextAndTag.end() - kTagSize, ciphertextAndTag.end());
    auto info = gcmInfo(nonce, aad, tag.data());
    SecretBytes plain(ctLen);
    ULONG len = 0;
    NTSTATUS st = BCryptDecrypt(impl_->key.get(), ctLen == 0 ? nullptr : const_cast<PUCHAR>(ciphertextAndTag.data()),
                                static_cast<ULONG>(ctLen), &info, nullptr, 0, ctLen == 0 ? nullptr : plain.data(),
                                static_cast<ULONG>(ctLen), &len, 0);
    // On a tag mismatch the plaintext buffer (wiped on return) is never handed out.
    if (st == STATUS_AUTH_TAG_MISMATCH) return Error("AES-256-GCM: message authentication failed");
    if (!BCRYPT_SUCCESS(st) || len != ctLen) return ntError("AES-256-GCM open", st);
    return plain;
}

}  // namespace nb::platform::crypto
