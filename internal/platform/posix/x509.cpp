#include "internal/platform/x509.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>

#include "internal/platform/openssl/openssl_support.h"

namespace nb::platform::x509 {

namespace {

using openssl::X509Ptr;

}  // namespace

struct Certificate::Impl {
    X509Ptr cert;
};

Result<Certificate> Certificate::parseDer(std::span<const std::uint8_t> der) {
    if (der.empty()) return Error("x509: certificate is empty");
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error("x509: certificate is too large");
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return Error("x509: malformed certificate");
    if (p != der.data() + der.size()) return Error("x509: trailing data after the certificate");
    // Forces the extensions to be decoded; a certificate whose extensions do not decode is
    // refused like any other malformed certificate.
    std::uint32_t flags = X509_get_extension_flags(cert.get());
    if ((flags & EXFLAG_INVALID) != 0) return Error("x509: malformed certificate extensions");
    auto impl = std::make_shared<Impl>();
    impl->cert = std::move(cert);
    return Certificate(std::move(impl));
}

Bytes Certificate::der() const {
    int n = i2d_X509(impl_->cert.get(), nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(impl_->cert.get(), &p);
    return out;
}

int Certificate::version() const { return static_cast<int>(X509_get_version(impl_->cert.get())) + 1; }

std::optional<BasicConstraints> Certificate::basicConstraints() const {
    int crit = -1;
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(impl_->cert.get(), NID_basic_constraints, &crit, nullptr));
    if (bc == nullptr) return std::nullopt;
    BasicConstraints out;
    out.isCa = bc->ca != 0;
    if (bc->pathlen != nullptr) {
        long v = ASN1_INTEGER_get(bc->pathlen);
        if (v >= 0) out.pathLength = v;
    }
    BASIC_CONSTRAINTS_free(bc);
    return out;
}

std::optional<std::uint32_t> Certificate::keyUsage() const {
    if ((X509_get_extension_flags(impl_->cert.get()) & EXFLAG_KUSAGE) == 0) return std::nullopt;
    std::uint32_t ku = X509_get_key_usage(impl_->cert.get());
    std::uint32_t out = 0;
    if (ku & KU_DIGITAL_SIGNATURE) out |= kDigitalSignature;
    if (ku & KU_NON_REPUDIATION) out |= kContentCommitment;
    if (ku & KU_KEY_ENCIPHERMENT) out |= kKeyEncipherment;
    if (ku & KU_DATA_ENCIPHERMENT) out |= kDataEncipherment;
    if (ku & KU_KEY_AGREEMENT) out |= kKeyAgreement;
    if (ku & KU_KEY_CERT_SIGN) out |= kCertSign;
    if (ku & KU_CRL_SIGN) out |= kCrlSign;
    if (ku & KU_ENCIPHER_ONLY) out |= kEncipherOnly;
    if (ku & KU_DECIPHER_ONLY) out |= kDecipherOnly;
    return out;
}

std::vector<std::string> Certificate::extendedKeyUsages() const {
    std::vector<std::string> out;
    int crit = -1;
    auto* eku = static_cast<EXTENDED_KEY_USAGE*>(X509_get_ext_d2i(impl_->cert.get(), NID_ext_key_usage, &crit, nullptr));
    if (eku == nullptr) return out;
    for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
        char buf[128];
        int n = OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return out;
}

KeyAlgorithm Certificate::publicKeyAlgorithm() const {
    EVP_PKEY* key = X509_get0_pubkey(impl_->cert.get());
    if (key == nullptr) return KeyAlgorithm::Unknown;
    switch (EVP_PKEY_get_base_id(key)) {
        case EVP_PKEY_RSA: return KeyAlgorithm::Rsa;
        case EVP_PKEY_DSA: return KeyAlgorithm::Dsa;
        case EVP_PKEY_EC: return KeyAlgorithm::Ecdsa;
        case EVP_PKEY_ED25519: return KeyAlgorithm::Ed25519;
        default: return KeyAlgorithm::Unknown;
    }
}

Bytes Certificate::publicKeySpki() const {
    EVP_PKEY* key = X509_get0_pubkey(impl_->cert.get());
    if (key == nullptr) return {};
    return openssl::publicKeyInfo(key);
}

bool Certificate::signatureUsesWeakHash() const {
    int mdNid = NID_undef;
    int pkNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(impl_->cert.get()), &mdNid, &pkNid) == 0) return false;
    return mdNid == NID_md5 || mdNid == NID_sha1 || mdNid == NID_md5_sha1 || mdNid == NID_md2 || mdNid == NID_md4;
}

bool Certificate::signatureVerifiesWith(const Certificate& issuer) const {
    EVP_PKEY* key = X509_get0_pubkey(issuer.impl_->cert.get());
    if (key == nullptr) return false;
    return X509_verify(impl_->cert.get(), key) == 1;
}

}  // namespace nb::platform::x509
