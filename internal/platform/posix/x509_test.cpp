/*
 * Builds certificates with the certificate builder and checks that each Certificate accessor reads
 * back what the spec asked for. Extensions are checked both present and absent, and parseDer is
 * fed malformed inputs. Signatures are checked against the right and wrong issuers, and each key
 * algorithm is covered. Most tests share one RSA key, generated once on first use.
 */
#include "internal/platform/x509.h"

#include <gtest/gtest.h>

#include "internal/base/pem.h"
#include "tools/certs/certificate_builder.h"

namespace nb::platform::x509 {
namespace {

using namespace std::chrono_literals;
using certs::buildCertificate;
using certs::CertificateSpec;
using certs::KeyPair;
using certs::SignatureDigest;

// A current root CA: valid from an hour ago to a day ahead, with path length 0 and certificate and
// CRL signing usage. Each test adjusts a copy of it.
CertificateSpec caSpec() {
    CertificateSpec s;
    s.organization = "Norbantis";
    s.commonName = "Test Root";
    s.notBefore = std::chrono::system_clock::now() - 1h;
    s.notAfter = std::chrono::system_clock::now() + 24h;
    s.basicConstraints = BasicConstraints{.isCa = true, .pathLength = 0};
    s.keyUsage = kCertSign | kCrlSign;
    return s;
}

const KeyPair& rsaKey() {
    // Static, so the key is generated on the first call only and then reused by every test.
    static const KeyPair k = *KeyPair::generateRsa(1024);
    return k;
}

TEST(X509, ReadsTheExtensionsItWasBuiltWith) {
    auto spec = caSpec();
    spec.extendedKeyUsages = {std::string(kCodeSigningOid), std::string(kAnyExtendedKeyUsageOid)};
    auto cert = buildCertificate(spec, rsaKey(), rsaKey(), nullptr);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    EXPECT_EQ(cert->version(), 3);
    ASSERT_TRUE(cert->basicConstraints().has_value());
    EXPECT_TRUE(cert->basicConstraints()->isCa);
    EXPECT_EQ(cert->basicConstraints()->pathLength, 0);
    EXPECT_EQ(cert->keyUsage(), kCertSign | kCrlSign);
    EXPECT_EQ(cert->extendedKeyUsages(),
              (std::vector<std::string>{std::string(kCodeSigningOid), std::string(kAnyExtendedKeyUsageOid)}));
    EXPECT_EQ(cert->publicKeyAlgorithm(), KeyAlgorithm::Rsa);
    EXPECT_EQ(cert->publicKeySpki(), rsaKey().publicKeySpki());
    EXPECT_FALSE(cert->signatureUsesWeakHash());
    EXPECT_TRUE(cert->signatureVerifiesWith(*cert));
}

TEST(X509, AbsentExtensionsReadAsAbsent) {
    auto spec = caSpec();
    spec.basicConstraints.reset();
    spec.keyUsage.reset();
    auto cert = buildCertificate(spec, rsaKey(), rsaKey(), nullptr);
    ASSERT_TRUE(cert.ok());
    EXPECT_FALSE(cert->basicConstraints().has_value());
    EXPECT_FALSE(cert->keyUsage().has_value());
    EXPECT_TRUE(cert->extendedKeyUsages().empty());
}

TEST(X509, ParsesExactlyOneDerCertificate) {
    auto cert = buildCertificate(caSpec(), rsaKey(), rsaKey(), nullptr);
    ASSERT_TRUE(cert.ok());
    auto der = cert->der();
    EXPECT_TRUE(Certificate::parseDer(der).ok());
    auto longer = der;
    longer.push_back(0);
    auto pemText = pem::encode("CERTIFICATE", der);
    // Each entry must be refused: extra bytes after the DER, PEM text instead of DER, DER missing
    // its last byte, and no bytes at all.
    const std::vector<std::pair<std::string, Bytes>> refused = {
        {"trailing byte", longer},
        {"PEM text", Bytes(pemText.begin(), pemText.end())},
        {"truncated", Bytes(der.begin(), der.end() - 1)},
        {"empty", {}},
    };
    for (const auto& [name, bytes] : refused) EXPECT_FALSE(Certificate::parseDer(bytes).ok()) << name;
}

TEST(X509, SignatureChecks) {
    auto other = *KeyPair::generateRsa(1024);
    auto root = *buildCertificate(caSpec(), rsaKey(), rsaKey(), nullptr);
    auto leafSpec = caSpec();
    // A non-CA, so the builder writes no path length.
    leafSpec.basicConstraints = BasicConstraints{.isCa = false};
    leafSpec.keyUsage = kDigitalSignature;
    // The leaf's own key is `other`, but it is signed with the root's key. It therefore verifies
    // only with root, and root does not verify with the leaf's key.
    auto leaf = *buildCertificate(leafSpec, other, rsaKey(), &root);
    EXPECT_TRUE(leaf.signatureVerifiesWith(root));
    EXPECT_FALSE(leaf.signatureVerifiesWith(leaf));
    EXPECT_FALSE(root.signatureVerifiesWith(leaf));

    auto sha1Spec = caSpec();
    sha1Spec.digest = SignatureDigest::Sha1;
    auto sha1 = *buildCertificate(sha1Spec, rsaKey(), rsaKey(), nullptr);
    EXPECT_TRUE(sha1.signatureUsesWeakHash());
}

TEST(X509, KnowsTheKeyAlgorithms) {
    auto ec = *KeyPair::generateEcP256();
    auto ed = *KeyPair::generateEd25519();
    EXPECT_EQ(buildCertificate(caSpec(), ec, ec, nullptr)->publicKeyAlgorithm(), KeyAlgorithm::Ecdsa);
    // An Ed25519 issuer key takes the null-digest signing path in buildCertificate.
    EXPECT_EQ(buildCertificate(caSpec(), ed, ed, nullptr)->publicKeyAlgorithm(), KeyAlgorithm::Ed25519);
}

}  // namespace
}  // namespace nb::platform::x509
