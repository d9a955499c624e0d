#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// X.509 certificates: parsing, the properties callers judge, and signature checks. The host
// build implements this with OpenSSL; the Windows build with the platform's crypto API.
namespace nb::platform::x509 {

using Bytes = std::vector<std::uint8_t>;

// The public-key algorithms a certificate parser is expected to know. Anything else (an
// algorithm the parser does not recognise, or one it cannot use) is Unknown.
enum class KeyAlgorithm { Unknown, Rsa, Dsa, Ecdsa, Ed25519 };

// Key-usage bits, one per named usage of RFC 5280 (not the DER bit positions).
enum KeyUsage : std::uint32_t {
    kDigitalSignature = 1u << 0,
    kContentCommitment = 1u << 1,
    kKeyEncipherment = 1u << 2,
    kDataEncipherment = 1u << 3,
    kKeyAgreement = 1u << 4,
    kCertSign = 1u << 5,
    kCrlSign = 1u << 6,
    kEncipherOnly = 1u << 7,
    kDecipherOnly = 1u << 8,
};

inline constexpr std::string_view kCodeSigningOid = "1.3.6.1.5.5.7.3.3";
inline constexpr std::string_view kAnyExtendedKeyUsageOid = "2.5.29.37.0";

struct BasicConstraints {
    bool isCa = false;
    std::optional<std::int64_t> pathLength;  // absent: no limit given
};

class Certificate {
public:
    // Parses exactly one DER-encoded certificate. Bytes after the certificate, a PEM text or
    // an extension that does not decode are refused.
    static Result<Certificate> parseDer(std::span<const std::uint8_t> der);

    Bytes der() const;
    // 1, 2 or 3.
    int version() const;
    // Absent when the certificate has no basic-constraints extension.
    std::optional<BasicConstraints> basicConstraints() const;
    // Absent when the certificate has no key-usage extension.
    std::optional<std::uint32_t> keyUsage() const;
    // The extended key usages as dotted object identifiers, in the order written; empty when
    // the extension is absent.
    std::vector<std::string> extendedKeyUsages() const;
    KeyAlgorithm publicKeyAlgorithm() const;
    // The DER SubjectPublicKeyInfo of the certificate's key.
    Bytes publicKeySpki() const;
    // Whether the certificate's own signature algorithm hashes with MD5 or SHA-1.
    bool signatureUsesWeakHash() const;
    // Whether the signature over the to-be-signed part verifies with `issuer`'s public key
    // under the certificate's signature algorithm. Nothing else (names, dates, constraints)
    // is looked at.
    bool signatureVerifiesWith(const Certificate& issuer) const;

    struct Impl;
    explicit Certificate(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace nb::platform::x509
