#include "internal/platform/x509.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "internal/base/pem.h"
#include "internal/platform/ed25519.h"

std::span<const std::uint8_t> fixture_fleet_root_cer();
std::span<const std::uint8_t> fixture_trusted_publisher_cer();
std::span<const std::uint8_t> fixture_release_current_public_pem();
std::span<const std::uint8_t> fixture_release_next_public_pem();
std::span<const std::uint8_t> fixture_ec_cer();
std::span<const std::uint8_t> fixture_rsa_sha1_cer();
std::span<const std::uint8_t> fixture_ed25519_cer();

namespace nb::platform::x509 {
namespace {

Certificate parsed(std::span<const std::uint8_t> der) {
    auto cert = Certificate::parseDer(der);
    EXPECT_TRUE(cert.ok()) << (cert.ok() ? "" : cert.error().message());
    return std::move(*cert);
}

bool contains(const Bytes& haystack, const Bytes& needle) {
    return !needle.empty() && std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) != haystack.end();
}

TEST(X509Crypt32, ReadsTheDevelopmentFleetRoot) {
    auto root = parsed(fixture_fleet_root_cer());
    EXPECT_EQ(root.der(), Bytes(fixture_fleet_root_cer().begin(), fixture_fleet_root_cer().end()));
    EXPECT_EQ(root.version(), 3);
    ASSERT_TRUE(root.basicConstraints().has_value());
    EXPECT_TRUE(root.basicConstraints()->isCa);
    EXPECT_EQ(root.basicConstraints()->pathLength, std::optional<std::int64_t>(0));
    EXPECT_EQ(root.keyUsage(), std::optional<std::uint32_t>(kCertSign | kCrlSign));
    EXPECT_TRUE(root.extendedKeyUsages().empty());
    EXPECT_EQ(root.publicKeyAlgorithm(), KeyAlgorithm::Rsa);
    EXPECT_FALSE(root.signatureUsesWeakHash());
    EXPECT_TRUE(root.signatureVerifiesWith(root));
    // The SubjectPublicKeyInfo is written into the certificate as it stands.
    EXPECT_TRUE(contains(root.der(), root.publicKeySpki()));
}

TEST(X509Crypt32, ReadsTheDevelopmentPublisherAndItsIssuer) {
    auto root = parsed(fixture_fleet_root_cer());
    auto publisher = parsed(fixture_trusted_publisher_cer());
    ASSERT_TRUE(publisher.basicConstraints().has_value());
    EXPECT_FALSE(publisher.basicConstraints()->isCa);
    EXPECT_FALSE(publisher.basicConstraints()->pathLength.has_value());
    EXPECT_EQ(publisher.keyUsage(), std::optional<std::uint32_t>(kDigitalSignature));
    EXPECT_EQ(publisher.extendedKeyUsages(), std::vector<std::string>{std::string(kCodeSigningOid)});
    EXPECT_EQ(publisher.publicKeyAlgorithm(), KeyAlgorithm::Rsa);
    EXPECT_TRUE(contains(publisher.der(), publisher.publicKeySpki()));
    EXPECT_NE(publisher.publicKeySpki(), root.publicKeySpki());
    EXPECT_TRUE(publisher.signatureVerifiesWith(root));
    EXPECT_FALSE(publisher.signatureVerifiesWith(publisher));
    EXPECT_FALSE(root.signatureVerifiesWith(publisher));
}

TEST(X509Crypt32, KnowsOtherKeyAlgorithmsAndWeakHashes) {
    auto ec = parsed(fixture_ec_cer());
    EXPECT_EQ(ec.publicKeyAlgorithm(), KeyAlgorithm::Ecdsa);
    EXPECT_FALSE(ec.signatureUsesWeakHash());
    EXPECT_TRUE(ec.signatureVerifiesWith(ec));
    EXPECT_TRUE(contains(ec.der(), ec.publicKeySpki()));

    auto weak = parsed(fixture_rsa_sha1_cer());
    EXPECT_EQ(weak.publicKeyAlgorithm(), KeyAlgorithm::Rsa);
    EXPECT_TRUE(weak.signatureUsesWeakHash());
    EXPECT_TRUE(weak.signatureVerifiesWith(weak));

    auto ed = parsed(fixture_ed25519_cer());
    EXPECT_EQ(ed.publicKeyAlgorithm(), KeyAlgorithm::Ed25519);
    EXPECT_FALSE(ed.signatureUsesWeakHash());
    // The Ed25519 layer reads the certificate's key like any other SubjectPublicKeyInfo.
    auto key = ed25519::publicKeyFromSpki(ed.publicKeySpki());
    ASSERT_TRUE(key.ok()) << key.error().message();
    EXPECT_EQ(ed25519::publicKeyToSpki(*key), ed.publicKeySpki());
}

TEST(X509Crypt32, ParsesExactlyOneDerCertificate) {
    Bytes der(fixture_fleet_root_cer().begin(), fixture_fleet_root_cer().end());
    Bytes trailing = der;
    trailing.push_back(0);
    Bytes truncated(der.begin(), der.end() - 1);
    std::string pemText = pem::encode("CERTIFICATE", der);
    struct Case {
        const char* name;
        Bytes input;
    } cases[] = {
        {"empty", {}},
        {"trailing byte", trailing},
        {"truncated", truncated},
        {"PEM text", Bytes(pemText.begin(), pemText.end())},
        {"garbage", Bytes{0x30, 0x03, 0x02, 0x01, 0x00}},
    };
    for (const auto& c : cases) {
        auto cert = Certificate::parseDer(c.input);
        EXPECT_FALSE(cert.ok()) << c.name;
    }
}

TEST(X509Crypt32, ReadsTheDevelopmentReleaseKeys) {
    Bytes seen[2];
    int i = 0;
    for (auto file : {fixture_release_current_public_pem(), fixture_release_next_public_pem()}) {
        auto block = pem::decode(std::string_view(reinterpret_cast<const char*>(file.data()), file.size()));
        ASSERT_TRUE(block.has_value());
        EXPECT_EQ(block->type, "PUBLIC KEY");
        auto key = ed25519::publicKeyFromSpki(block->bytes);
        ASSERT_TRUE(key.ok()) << key.error().message();
        EXPECT_EQ(key->size(), 32u);
        EXPECT_EQ(ed25519::publicKeyToSpki(*key), block->bytes);
        seen[i++] = *key;
    }
    EXPECT_NE(seen[0], seen[1]);
}

}  // namespace
}  // namespace nb::platform::x509
