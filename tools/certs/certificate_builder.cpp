/*
 * Generates RSA, P-256 and Ed25519 keys with OpenSSL and builds X.509 certificates from a
 * CertificateSpec. A KeyPair shares its key through a shared Impl and exports it as SPKI or PKCS#8
 * DER. buildCertificate fills a new OpenSSL certificate from the spec and the subject's public
 * key, adds the version 3 extensions, and signs it with the issuer's key. It then encodes the
 * certificate to DER and parses it back. Without an issuer certificate, the certificate stands as
 * its own issuer, for its issuer name and key identifiers.
 */
#include "tools/certs/certificate_builder.h"

#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <ctime>
#include <string_view>

#include "internal/platform/openssl/openssl_support.h"

namespace nb::certs {

namespace x509 = platform::x509;

namespace {

using platform::openssl::FreeWith;
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, FreeWith<&GENERAL_NAMES_free>>;
using GeneralNamePtr = std::unique_ptr<GENERAL_NAME, FreeWith<&GENERAL_NAME_free>>;
using platform::openssl::PkeyPtr;
using platform::openssl::X509Ptr;

}  // namespace

// Owns the OpenSSL key, which is freed with the last KeyPair that shares this Impl.
struct KeyPair::Impl {
    PkeyPtr key;
};

namespace {

// A positive rsaBits selects RSA whatever `algorithm` says, and "EC" always means the P-256 curve.
// Any other name goes to OpenSSL's generic key generation, for example "ED25519". A null key
// becomes an Error that names the algorithm.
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

Bytes KeyPair::publicKeySpki() const { return platform::openssl::publicKeyInfo(impl_->key.get()); }

// Encodes in two passes: the first call with a null pointer returns the length, and the second
// writes and advances `p`. A failed conversion or zero length gives empty Bytes, and p8 is freed
// in both cases.
Bytes KeyPair::privateKeyPkcs8() const {
    PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(impl_->key.get());
    if (p8 == nullptr) return {};
    int n = i2d_PKCS8_PRIV_KEY_INFO(p8, nullptr);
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
    // The time is truncated to whole seconds. ASN1_TIME_set chooses UTCTime or GeneralizedTime by
    // year.
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    return ASN1_TIME_set(field, secs) != nullptr;
}

// Builds the extension from OpenSSL's configuration text, such as "critical,CA:TRUE". X509_add_ext
// stores its own copy, so the built one is freed here either way.
bool addExtension(X509* cert, X509V3_CTX* ctx, int nid, const std::string& value) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, ctx, nid, value.c_str());
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

// Bits are named in table order and joined by commas. For example, kDigitalSignature|kCertSign
// gives "digitalSignature,keyCertSign", and zero gives an empty string.
std::string keyUsageText(std::uint32_t ku) {
    static const std::pair<std::uint32_t, const char*> names[] = {
        {x509::kDigitalSignature, "digitalSignature"}, {x509::kContentCommitment, "nonRepudiation"},
        {x509::kKeyEncipherment, "keyEncipherment"},   {x509::kDataEncipherment, "dataEncipherment"},
        {x509::kKeyAgreement, "keyAgreement"},         {x509::kCertSign, "keyCertSign"},
        {x509::kCrlSign, "cRLSign"},                   {x509::kEncipherOnly, "encipherOnly"},
        {x509::kDecipherOnly, "decipherOnly"},
    };
    std::string out;
    for (const auto& [bit, name] : names) {
        if ((ku & bit) == 0) continue;
        if (!out.empty()) out += ",";
        out += name;
    }
    return out;
}

// Accepts only '!' through '~'. Where char is signed, bytes of 0x80 and above are negative, so
// they fail the first test as well.
bool plainDnsName(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

// The names go in as structures, not through OpenSSL's configuration syntax, where a comma
// in a name would start another entry.
Status addSubjectAltNames(X509* cert, const CertificateSpec& spec) {
    // GENERAL_NAMES_free also frees every entry already pushed, so each early return cleans up.
    GeneralNamesPtr names(sk_GENERAL_NAME_new_null());
    if (!names) return Error("build certificate: out of memory");
    // Takes `value` in every case: once set, it goes with the entry.
    auto push = [&](int type, ASN1_STRING* value) {
        // If the entry cannot be made, the value is freed here. Once set, the value goes with the
        // entry: freed by GeneralNamePtr if the push fails, and owned by the stack after release.
        GeneralNamePtr entry(GENERAL_NAME_new());
        if (!entry) {
            ASN1_STRING_free(value);
            return false;
        }
        GENERAL_NAME_set0_value(entry.get(), type, value);
        if (sk_GENERAL_NAME_push(names.get(), entry.get()) == 0) return false;
        entry.release();
        return true;
    };
    for (const auto& dns : spec.dnsNames) {
        if (!plainDnsName(dns)) return Error("build certificate: not a DNS name: \"" + dns + "\"");
        ASN1_IA5STRING* text = ASN1_IA5STRING_new();
        if (text == nullptr || ASN1_STRING_set(text, dns.data(), static_cast<int>(dns.size())) != 1) {
            ASN1_IA5STRING_free(text);
            return Error("build certificate: out of memory");
        }
        if (!push(GEN_DNS, text)) return Error("build certificate: subject alternative name");
    }
    for (const auto& ip : spec.ipAddresses) {
        // Parses IPv4 or IPv6 text into 4 or 16 bytes, and returns null for anything else.
        ASN1_OCTET_STRING* address = a2i_IPADDRESS(ip.c_str());
        if (address == nullptr) return Error("build certificate: not an IP address: \"" + ip + "\"");
        if (!push(GEN_IPADD, address)) return Error("build certificate: subject alternative name");
    }
    // The stack is encoded into the certificate as a non-critical extension. With
    // X509V3_ADD_DEFAULT the call fails if the extension is already there.
    if (X509_add1_ext_i2d(cert, NID_subject_alt_name, names.get(), 0, X509V3_ADD_DEFAULT) != 1) {
        return Error("build certificate: subject alternative name");
    }
    return {};
}

// Copies the certificate through its DER form, so the OpenSSL copy is independent of the caller's
// certificate.
Result<X509Ptr> openSslCopy(const x509::Certificate& cert) {
    Bytes der = cert.der();
    const unsigned char* p = der.data();
    X509Ptr out(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!out) return Error("build certificate: issuer does not decode");
    return out;
}

}  // namespace

Result<x509::Certificate> buildCertificate(const CertificateSpec& spec, const KeyPair& subjectKey,
                                           const KeyPair& issuerKey, const x509::Certificate* issuer) {
    X509Ptr cert(X509_new());
    if (!cert) return Error("build certificate: out of memory");
    auto fail = [](const char* what) { return Error(std::string("build certificate: ") + what); };

    X509Ptr issuerCopy;
    if (issuer != nullptr) {
        auto copy = openSslCopy(*issuer);
        if (!copy.ok()) return copy.error();
        issuerCopy = std::move(*copy);
    }
    // Without an issuer the certificate is its own issuer, so the issuer name below is its own
    // subject and the extension context points at itself.
    X509* issuerCert = issuerCopy ? issuerCopy.get() : cert.get();

    // X.509 stores the version zero-based: spec.version 3 is written as 2.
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
    // This must follow the subject entries: in the self-signed case it copies this very
    // certificate's subject, which has to be complete by then.
    if (X509_set_issuer_name(cert.get(), X509_get_subject_name(issuerCert)) != 1) return fail("issuer name");
    if (!setTime(X509_getm_notBefore(cert.get()), spec.notBefore) || !setTime(X509_getm_notAfter(cert.get()), spec.notAfter)) {
        return fail("validity");
    }
    // Set before the extensions, since the "hash" subject key identifier and the authority key
    // identifier are derived from the public key.
    if (X509_set_pubkey(cert.get(), subjectKey.impl().key.get()) != 1) return fail("public key");

    if (spec.version >= 3) {
        X509V3_CTX ctx;
        X509V3_set_ctx_nodb(&ctx);
        X509V3_set_ctx(&ctx, issuerCert, cert.get(), nullptr, nullptr, 0);
        if (spec.basicConstraints) {
            // For example, a critical CA with pathLength 0 gives "critical,CA:TRUE,pathlen:0". The
            // path length is written only for a CA.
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
            // The OIDs follow the optional "critical" word, comma-separated, as in "critical,A,B".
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
        if (!spec.dnsNames.empty() || !spec.ipAddresses.empty()) NB_TRY(addSubjectAltNames(cert.get(), spec));
    }

    // SHA-1 is used only when asked for, and SHA-256 otherwise. An Ed25519 issuer key must be
    // given a null digest, since it signs the message itself.
    const EVP_MD* md = spec.digest == SignatureDigest::Sha1 ? EVP_sha1() : EVP_sha256();
    if (EVP_PKEY_get_base_id(issuerKey.impl().key.get()) == EVP_PKEY_ED25519) md = nullptr;
    if (X509_sign(cert.get(), issuerKey.impl().key.get(), md) <= 0) return fail("signature");

    // The same two-pass encoding as for the private key: first the length, then the bytes.
    int n = i2d_X509(cert.get(), nullptr);
    if (n <= 0) return fail("encoding");
    Bytes der(static_cast<std::size_t>(n));
    unsigned char* p = der.data();
    i2d_X509(cert.get(), &p);
    // Parsed again, so that the result behaves exactly like a certificate read from a file.
    return x509::Certificate::parseDer(der);
}

}  // namespace nb::certs
