// X.509 certificates through Crypt32.
#include "internal/platform/x509.h"

#include <windows.h>
#include <wincrypt.h>

#include <climits>
#include <cstring>

#include "internal/platform/win32/handle.h"

namespace nb::platform::x509 {

namespace {

using CertPtr = win32::OwnedCertificate;
using win32::OwnedLocal;

// Decodes one extension's value; null when the extension is absent, `failed` set when it is
// present but does not decode.
template <class T>
OwnedLocal<T> decodeExtension(const CERT_INFO* info, const char* oid, const char* structType, bool* failed = nullptr) {
    const CERT_EXTENSION* ext = CertFindExtension(oid, info->cExtension, info->rgExtension);
    if (ext == nullptr) return {};
    void* out = nullptr;
    DWORD len = 0;
    if (!CryptDecodeObjectEx(X509_ASN_ENCODING, structType, ext->Value.pbData, ext->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &out, &len)) {
        if (failed != nullptr) *failed = true;
        return {};
    }
    return OwnedLocal<T>(static_cast<T*>(out));
}

// The length of the DER value at the start of `der` (tag, length and contents), or 0 when
// the header does not describe a definite length that fits.
std::size_t derValueLength(std::span<const std::uint8_t> der) {
    if (der.size() < 2) return 0;
    std::size_t lenByte = der[1];
    if (lenByte < 0x80) return 2 + lenByte;
    std::size_t count = lenByte & 0x7f;
    if (count == 0 || count > 4 || der.size() < 2 + count) return 0;
    std::size_t len = 0;
    for (std::size_t i = 0; i < count; ++i) len = (len << 8) | der[2 + i];
    return 2 + count + len;
}

bool oidIs(const char* oid, const char* want) { return oid != nullptr && std::strcmp(oid, want) == 0; }

}  // namespace

struct Certificate::Impl {
    CertPtr cert;
};

Result<Certificate> Certificate::parseDer(std::span<const std::uint8_t> der) {
    if (der.empty()) return Error("x509: certificate is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error("x509: certificate is too large");
    CertPtr cert(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!cert) return Error("x509: malformed certificate");
    if (der[0] != 0x30 || derValueLength(der) != der.size()) return Error("x509: trailing data after the certificate");
    // Decode the extensions callers judge now, so that a certificate whose extensions do not
    // decode is refused like any other malformed certificate.
    bool failed = false;
    decodeExtension<CERT_BASIC_CONSTRAINTS2_INFO>(cert->pCertInfo, szOID_BASIC_CONSTRAINTS2, X509_BASIC_CONSTRAINTS2, &failed);
    decodeExtension<CRYPT_BIT_BLOB>(cert->pCertInfo, szOID_KEY_USAGE, X509_KEY_USAGE, &failed);
    decodeExtension<CERT_ENHKEY_USAGE>(cert->pCertInfo, szOID_ENHANCED_KEY_USAGE, X509_ENHANCED_KEY_USAGE, &failed);
    if (failed) return Error("x509: malformed certificate extensions");
    auto impl = std::make_shared<Impl>();
    impl->cert = std::move(cert);
    return Certificate(std::move(impl));
}

Bytes Certificate::der() const {
    const CERT_CONTEXT* c = impl_->cert.get();
    return Bytes(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
}

int Certificate::version() const { return static_cast<int>(impl_->cert->pCertInfo->dwVersion) + 1; }

std::optional<BasicConstraints> Certificate::basicConstraints() const {
    auto bc = decodeExtension<CERT_BASIC_CONSTRAINTS2_INFO>(impl_->cert->pCertInfo, szOID_BASIC_CONSTRAINTS2,
                                                            X509_BASIC_CONSTRAINTS2);
    if (!bc) return std::nullopt;
    BasicConstraints out;
    out.isCa = bc->fCA != FALSE;
    if (bc->fPathLenConstraint) out.pathLength = static_cast<std::int64_t>(bc->dwPathLenConstraint);
    return out;
}

std::optional<std::uint32_t> Certificate::keyUsage() const {
    auto bits = decodeExtension<CRYPT_BIT_BLOB>(impl_->cert->pCertInfo, szOID_KEY_USAGE, X509_KEY_USAGE);
    if (!bits) return std::nullopt;
    // DER bit n is bit (7 - n % 8) of byte n / 8; our enum numbers the usages in that order.
    std::uint32_t out = 0;
    for (std::uint32_t n = 0; n < 9; ++n) {
        if (n / 8 < bits->cbData && (bits->pbData[n / 8] & (0x80u >> (n % 8))) != 0) out |= 1u << n;
    }
    return out;
}

std::vector<std::string> Certificate::extendedKeyUsages() const {
    std::vector<std::string> out;
    auto eku = decodeExtension<CERT_ENHKEY_USAGE>(impl_->cert->pCertInfo, szOID_ENHANCED_KEY_USAGE,
                                                        X509_ENHANCED_KEY_USAGE);
    if (!eku) return out;
    for (DWORD i = 0; i < eku->cUsageIdentifier; ++i) out.emplace_back(eku->rgpszUsageIdentifier[i]);
    return out;
}

KeyAlgorithm Certificate::publicKeyAlgorithm() const {
    const char* oid = impl_->cert->pCertInfo->SubjectPublicKeyInfo.Algorithm.pszObjId;
    if (oidIs(oid, szOID_RSA_RSA)) return KeyAlgorithm::Rsa;
    if (oidIs(oid, szOID_X957_DSA)) return KeyAlgorithm::Dsa;
    if (oidIs(oid, szOID_ECC_PUBLIC_KEY)) return KeyAlgorithm::Ecdsa;
    if (oidIs(oid, "1.3.101.112")) return KeyAlgorithm::Ed25519;
    return KeyAlgorithm::Unknown;
}

Bytes Certificate::publicKeySpki() const {
    // The SubjectPublicKeyInfo exactly as the certificate carries it: re-encoding the decoded
    // form may add or drop algorithm parameters (Crypt32 does not know every algorithm).
    // Certificate ::= SEQUENCE { tbsCertificate SEQUENCE { [0] version OPTIONAL, serial,
    // signature, issuer, validity, subject, subjectPublicKeyInfo, ... }, ... }
    std::span<const std::uint8_t> der(impl_->cert->pbCertEncoded, impl_->cert->cbCertEncoded);
    auto enter = [](std::span<const std::uint8_t> v) -> std::span<const std::uint8_t> {
        std::size_t total = derValueLength(v);
        if (total == 0 || total > v.size()) return {};
        std::size_t header = v[1] < 0x80 ? 2 : 2 + (v[1] & 0x7f);
        return v.subspan(header, total - header);
    };
    auto tbs = enter(enter(der));
    if (tbs.empty()) return {};
    int field = 0;
    if (tbs[0] == 0xa0) field = -1;  // an explicit version comes first
    while (!tbs.empty()) {
        std::size_t total = derValueLength(tbs);
        if (total == 0 || total > tbs.size()) return {};
        if (field == 5) return Bytes(tbs.begin(), tbs.begin() + static_cast<std::ptrdiff_t>(total));
        tbs = tbs.subspan(total);
        ++field;
    }
    return {};
}

bool Certificate::signatureUsesWeakHash() const {
    static const char* const kWeak[] = {
        szOID_RSA_MD2RSA,      szOID_RSA_MD4RSA,        szOID_RSA_MD5RSA, szOID_RSA_SHA1RSA,
        szOID_ECDSA_SHA1,      szOID_X957_SHA1DSA,      szOID_OIWSEC_sha1RSASign,
        szOID_OIWSEC_md5RSA,   szOID_OIWSEC_md4RSA,     szOID_OIWSEC_shaRSA, szOID_OIWSEC_sha1,
        szOID_OIWSEC_dsaSHA1,  szOID_OIWSEC_shaDSA,
    };
    const char* oid = impl_->cert->pCertInfo->SignatureAlgorithm.pszObjId;
    for (const char* weak : kWeak) {
        if (oidIs(oid, weak)) return true;
    }
    return false;
}

bool Certificate::signatureVerifiesWith(const Certificate& issuer) const {
    return CryptVerifyCertificateSignatureEx(
               0, X509_ASN_ENCODING, CRYPT_VERIFY_CERT_SIGN_SUBJECT_CERT,
               const_cast<CERT_CONTEXT*>(impl_->cert.get()), CRYPT_VERIFY_CERT_SIGN_ISSUER_CERT,
               const_cast<CERT_CONTEXT*>(issuer.impl_->cert.get()), 0, nullptr) != FALSE;
}

}  // namespace nb::platform::x509
