#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/x509.h"

// Key pairs and purpose-made certificates for tests and development tools: development trust
// sets, deliberately broken chains, the development fleet server's TLS certificates. No
// shipped program builds certificates, so this lives outside the platform layer. What it
// returns is a platform certificate, read back from its DER form exactly as code under test
// reads one from a file.
namespace nb::certs {

using Bytes = platform::x509::Bytes;

class KeyPair {
public:
    static Result<KeyPair> generateRsa(int bits);
    static Result<KeyPair> generateEcP256();
    static Result<KeyPair> generateEd25519();
    // The DER SubjectPublicKeyInfo of the public half.
    Bytes publicKeySpki() const;
    // The DER PKCS #8 form of the private key.
    Bytes privateKeyPkcs8() const;

    struct Impl;
    explicit KeyPair(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

enum class SignatureDigest { Sha256, Sha1 };

struct CertificateSpec {
    std::string organization;
    std::string commonName;
    std::int64_t serial = 1;
    int version = 3;  // 1 writes no extensions at all
    std::chrono::system_clock::time_point notBefore;
    std::chrono::system_clock::time_point notAfter;
    // Extensions; an absent optional leaves the extension out.
    std::optional<platform::x509::BasicConstraints> basicConstraints;
    bool basicConstraintsCritical = true;
    std::optional<std::uint32_t> keyUsage;  // platform::x509::KeyUsage bits
    bool keyUsageCritical = true;
    std::vector<std::string> extendedKeyUsages;  // dotted OIDs; empty leaves it out
    bool extendedKeyUsageCritical = true;
    bool subjectKeyIdentifier = true;
    bool authorityKeyIdentifier = true;  // the issuer's subject key identifier
    // The subject alternative names (never critical); both empty leave the extension out.
    // A TLS client matches its host against these, not against the common name.
    std::vector<std::string> dnsNames;     // "localhost"
    std::vector<std::string> ipAddresses;  // "127.0.0.1", "::1"
    SignatureDigest digest = SignatureDigest::Sha256;
};

// Issues a certificate for `subjectKey`. Without `issuer` the certificate is self-signed
// (`issuerKey` must then be the subject key).
Result<platform::x509::Certificate> buildCertificate(const CertificateSpec& spec, const KeyPair& subjectKey,
                                                     const KeyPair& issuerKey,
                                                     const platform::x509::Certificate* issuer);

}  // namespace nb::certs
