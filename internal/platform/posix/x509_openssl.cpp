/*
 * Wraps OpenSSL so the rest of the program can read X.509 certificates, generate key pairs and
 * build signed certificates without touching OpenSSL types. Certificate and KeyPair each keep an
 * owned OpenSSL object inside an Impl held by shared_ptr, and the two are joined in
 * buildCertificate. buildCertificate fills a fresh X509 from a CertificateSpec and signs it with
 * the issuer key. It then returns the result through parseDer, so a built certificate passes the
 * same checks as one read from bytes. Accessors decode extensions on each call and translate
 * OpenSSL flags into this library's constants.
 */
#include "internal/platform/x509.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>

namespace nb::platform::x509 {

namespace {

// Deleter so std::unique_ptr frees an X509 with the OpenSSL call instead of delete.
struct X509Free {
    void operator()(X509* x) const { X509_free(x); }
};
// Deleter so std::unique_ptr frees an EVP_PKEY with EVP_PKEY_free.
struct PkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Two-pass DER encoding: a call with a null output gives the length, then a second call writes
// into a buffer of exactly that size. Returns empty bytes when the key cannot be encoded.
Bytes spkiOf(EVP_PKEY* key) {
    int n = i2d_PUBKEY(key, nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    // i2d advances p past the written bytes, so the local copy is passed and out.data() is left
    // untouched.
    i2d_PUBKEY(key, &p);
    return out;
}

}  // namespace

// Sole owner of the parsed certificate; it is freed when the last shared_ptr to this Impl goes
// away.
struct Certificate::Impl {
    X509Ptr cert;
};

struct KeyPair::Impl {
    PkeyPtr key;
};

Result<Certificate> Certificate::parseDer(std::span<const std::uint8_t> der) {
    if (der.empty()) return Error("x509: certificate is empty");
    // d2i_X509 takes its length as a long, so a size that does not fit is refused before the cast.
    if (der.size() > static_cast<std::size_t>(LONG_MAX)) return Error("x509: certificate is too large");
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!cert) return Error("x509: malformed certificate");
    // d2i_X509 moves p to the end of what it decoded. A valid certificate followed by even one
    // extra byte leaves p one short of the end and is rejected.
    if (p != der.data() + der.size()) return Error("x509: trailing data after the certificate");
    // Forces the extensions to be decoded; a certificate whose extensions do not decode is
    // refused like any other malformed certificate.
    std::uint32_t flags = X509_get_extension_flags(cert.get());
    // The flags are computed and cached inside the X509 on first call, which also sets
    // EXFLAG_INVALID when an extension cannot be decoded.
    if ((flags & EXFLAG_INVALID) != 0) return Error("x509: malformed certificate extensions");
    auto impl = std::make_shared<Impl>();
    impl->cert = std::move(cert);
    return Certificate(std::move(impl));
}

// Same size-then-write encoding as spkiOf; empty bytes mean the certificate could not be encoded.
Bytes Certificate::der() const {
    int n = i2d_X509(impl_->cert.get(), nullptr);
    if (n <= 0) return {};
    Bytes out(static_cast<std::size_t>(n));
    unsigned char* p = out.data();
    i2d_X509(impl_->cert.get(), &p);
    return out;
}

// OpenSSL stores the version as encoded, 0 for v1 and 2 for v3, so one is added to give the usual
// number.
int Certificate::version() const { return static_cast<int>(X509_get_version(impl_->cert.get())) + 1; }

std::optional<BasicConstraints> Certificate::basicConstraints() const {
    int crit = -1;
    // Decodes a fresh copy of the extension that this method owns and frees below. A null result
    // covers both an absent and an undecodable extension.
    auto* bc = static_cast<BASIC_CONSTRAINTS*>(X509_get_ext_d2i(impl_->cert.get(), NID_basic_constraints, &crit, nullptr));
    if (bc == nullptr) return std::nullopt;
    BasicConstraints out;
    out.isCa = bc->ca != 0;
    if (bc->pathlen != nullptr) {
        long v = ASN1_INTEGER_get(bc->pathlen);
        // A negative value is never kept as a path length, so pathLength stays unset then.
        if (v >= 0) out.pathLength = v;
    }
    BASIC_CONSTRAINTS_free(bc);
    return out;
}

std::optional<std::uint32_t> Certificate::keyUsage() const {
    // Without this flag check, a certificate lacking the extension would report OpenSSL's all-bits
    // value as if every usage were allowed. Absence is instead reported as nullopt.
    if ((X509_get_extension_flags(impl_->cert.get()) & EXFLAG_KUSAGE) == 0) return std::nullopt;
    std::uint32_t ku = X509_get_key_usage(impl_->cert.get());
    std::uint32_t out = 0;
    // Maps each OpenSSL KU_ bit to this library's constant one by one, so the two sets of values
    // need not match.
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
        // The final argument 1 asks for the dotted numeric form, never a short name. n is the full
        // text length, so n at or above the buffer size means the text was cut and the OID is
        // skipped.
        int n = OBJ_obj2txt(buf, sizeof buf, sk_ASN1_OBJECT_value(eku, i), 1);
        if (n > 0 && static_cast<std::size_t>(n) < sizeof buf) out.emplace_back(buf, static_cast<std::size_t>(n));
    }
    sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
    return out;
}

KeyAlgorithm Certificate::publicKeyAlgorithm() const {
    // get0 borrows the key from the certificate; it must not be freed here.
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
    return spkiOf(key);
}

bool Certificate::signatureUsesWeakHash() const {
    int mdNid = NID_undef;
    int pkNid = NID_undef;
    // A signature algorithm OpenSSL cannot split into digest and key type is reported as not weak.
    // Ed25519 has no separate digest, so its mdNid stays NID_undef and it also counts as not weak.
    if (OBJ_find_sigid_algs(X509_get_signature_nid(impl_->cert.get()), &mdNid, &pkNid) == 0) return false;
    return mdNid == NID_md5 || mdNid == NID_sha1 || mdNid == NID_md5_sha1 || mdNid == NID_md2 || mdNid == NID_md4;
}

bool Certificate::signatureVerifiesWith(const Certificate& issuer) const {
    EVP_PKEY* key = X509_get0_pubkey(issuer.impl_->cert.get());
    if (key == nullptr) return false;
    // X509_verify gives 1 only for a good signature; 0 for a bad one and negative values for
    // errors both become false.
    return X509_verify(impl_->cert.get(), key) == 1;
}

namespace {

// rsaBits is checked first, so any positive size makes an RSA key whatever algorithm says. The
// name "EC" always means curve P-256. Other names go to the generic OpenSSL generator.
Result<KeyPair> generate(const char* algorithm, int rsaBits) {
    EVP_PKEY* raw = nullptr;
    if (rsaBits > 0) {
        raw = EVP_RSA_gen(static_cast<unsigned int>(rsaBits));
    } else if (std::string_view(algorithm) == "EC") {
        raw = EVP_EC_gen("P-256");
    } else {
        raw = EVP_PKEY_Q_keygen(nullptr, nullptr, algorithm);
    }
    if (raw == nullptr) return Error(std::string("generate key: ") + algorithm + " key generation failed");
    auto impl = std::make_shared<KeyPair::Impl>();
    impl->key.reset(raw);
    return KeyPair(std::move(impl));
}

}  // namespace

Result<KeyPair> KeyPair::generateRsa(int bits) { return generate("RSA", bits); }
Result<KeyPair> KeyPair::generateEcP256() { return generate("EC", 0); }
Result<KeyPair> KeyPair::generateEd25519() { return generate("ED25519", 0); }

Bytes KeyPair::publicKeySpki() const { return spkiOf(impl_->key.get()); }

Bytes KeyPair::privateKeyPkcs8() const {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(impl_->key.get());
    if (p8 == nullptr) return {};
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
    // A PKCS#8 structure that will not encode gives empty bytes, and p8 is still freed below.
    Bytes out(n > 0 ? static_cast<std::size_t>(n) : 0);
    if (n > 0) {
        unsigned char* p = out.data();
        i2d_PKCS8_PRIV_KEY_INFO(p8, &p);
    }
    PKCS8_PRIV_KEY_INFO_free(p8);
    return out;
}

namespace {

bool setTime(ASN1_TIME* field, std::chrono::system_clock::time_point t) {
    // to_time_t drops any fraction of a second, so the certificate holds whole seconds.
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    return ASN1_TIME_set(field, secs) != nullptr;
}

bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    // Parses OpenSSL's text configuration syntax for the extension, such as "critical,CA:TRUE".
    // ctx supplies the subject and issuer certificates that "hash" and "keyid" values read from.
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    // X509_add_ext stores its own copy, so ext is freed here whether or not the add succeeded.
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Turns bits into OpenSSL's comma-separated names for the key usage extension. For example,
// kCertSign | kCrlSign gives "keyCertSign,cRLSign", and 0 gives an empty string.
std::string keyUsageText(std::uint32_t ku) {
    static const std::pair<std::uint32_t, const char*> names[] = {
        {kDigitalSignature, "digitalSignature"}, {kContentCommitment, "nonRepudiation"},
        {kKeyEncipherment, "keyEncipherment"},   {kDataEncipherment, "dataEncipherment"},
        {kKeyAgreement, "keyAgreement"},         {kCertSign, "keyCertSign"},
        {kCrlSign, "cRLSign"},                   {kEncipherOnly, "encipherOnly"},
        {kDecipherOnly, "decipherOnly"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if ((ku & bit) == 0) continue;
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

}  // namespace

Result<Certificate> buildCertificate(const CertificateSpec& spec, const KeyPair& subjectKey, const KeyPair& issuerKey,
                                     const Certificate* issuer) {
    X509Ptr cert(X509_new());
    if (!cert) return Error("build certificate: out of memory");
    auto fail = [](const char* what) { return Error(std::string("build certificate: ") + what); };

    // spec.version is the usual number, so a v3 spec stores 2, the inverse of version().
    if (X509_set_version(cert.get(), spec.version - 1) != 1) return fail("version");
    if (ASN1_INTEGER_set_int64(X509_get_serialNumber(cert.get()), spec.serial) != 1) return fail("serial");
    X509_NAME* name = X509_get_subject_name(cert.get());
    if (!spec.organization.empty() &&
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.organization.c_str()), -1, -1, 0) != 1) {
        return fail("subject organization");
    }
    if (!spec.commonName.empty() &&
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(spec.commonName.c_str()), -1, -1, 0) != 1) {
        return fail("subject common name");
    }
    // With no issuer the certificate is self-signed. The subject name entries are added above
    // first, so the issuer name copied here already holds them.
    X509* issuerCert = issuer != nullptr ? issuer->impl().cert.get() : cert.get();
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return fail("issuer name");
    if (!setTime(X509_getm_notBefore(cert.get()), spec.notBefore) || !setTime(X509_getm_notAfter(cert.get()), spec.notAfter)) {
        return fail("validity");
    }
    if (X509_set_pubkey(cert.get(), subjectKey.impl().key.get()) != 1) return fail("public key");

    // Extensions are only written for v3. For a v1 or v2 spec, every extension field of the spec
    // is ignored.
    if (spec.version >= 3) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
        if (spec.basicConstraints) {
            // For example, a non-critical CA with pathLength 0 gives "CA:TRUE,pathlen:0". A path
            // length is only written for a CA.
            std::string v = spec.basicConstraintsCritical ? "critical," : "";
            v += spec.basicConstraints->isCa ? "CA:TRUE" : "CA:FALSE";
            if (spec.basicConstraints->isCa && spec.basicConstraints->pathLength) {
                v += ",pathlen:" + std::to_string(*spec.basicConstraints->pathLength);
            }
            if (!addExtension(cert.get(), &ctx, NID_basic_constraints, v)) return fail("basic constraints");
        }
        if (spec.keyUsage) {
            std::string v = (spec.keyUsageCritical ? "critical," : "") + keyUsageText(*spec.keyUsage);
            if (!addExtension(cert.get(), &ctx, NID_key_usage, v)) return fail("key usage");
        }
        if (!spec.extendedKeyUsages.empty()) {
            // For example, two OIDs marked critical give "critical,<oid1>,<oid2>"; the comma is
            // only added once v holds something.
            std::string v = spec.extendedKeyUsageCritical ? "critical" : "";
            for (const auto& oid : spec.extendedKeyUsages) {
                if (!v.empty()) v += ",";
                v += oid;
            }
            if (!addExtension(cert.get(), &ctx, NID_ext_key_usage, v)) return fail("extended key usage");
        }
        if (spec.subjectKeyIdentifier && !addExtension(cert.get(), &ctx, NID_subject_key_identifier, "hash")) {
            return fail("subject key identifier");
        }
        if (spec.authorityKeyIdentifier) {
            // A self-signed certificate names its own key; add its subject key id first.
            if (!addExtension(cert.get(), &ctx, NID_authority_key_identifier, "keyid:always")) {
                return fail("authority key identifier");
            }
        }
    }

    const EVP_MD* md = spec.digest == SignatureDigest::Sha1 ? EVP_sha1() : EVP_sha256();
    // OpenSSL signs Ed25519 only with a null digest, so spec.digest has no effect for such an
    // issuer key.
    if (EVP_PKEY_get_base_id(issuerKey.impl().key.get()) == EVP_PKEY_ED25519) md = nullptr;
    // X509_sign returns the signature size on success, so only zero or less is a failure.
    if (X509_sign(cert.get(), issuerKey.impl().key.get(), md) <= 0) return fail("signature");

    auto impl = std::make_shared<Certificate::Impl>();
    impl->cert = std::move(cert);
    // Re-parse so that the result behaves exactly like a certificate read from a file.
    return Certificate::parseDer(Certificate(impl).der());
}

}  // namespace nb::platform::x509
