#include <gtest/gtest.h>

#include <functional>

#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/codec.h"
#include "internal/base/pem.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "tools/certs/certificate_builder.h"

namespace nb::setup {
namespace {

namespace x509 = platform::x509;
using testing::FakeBehaviour;
using testing::Harness;
using testing::writeText;

// Keys are made once: small RSA keys keep the suite quick, and no step checks key sizes.
struct Keys {
    certs::KeyPair root = *certs::KeyPair::generateRsa(1024);
    certs::KeyPair publisher = *certs::KeyPair::generateRsa(1024);
    certs::KeyPair otherRoot = *certs::KeyPair::generateRsa(1024);
    certs::KeyPair current = *certs::KeyPair::generateEd25519();
    certs::KeyPair next = *certs::KeyPair::generateEd25519();
};
const Keys& keys() {
    static const Keys k;
    return k;
}

std::string derText(const x509::Certificate& cert) {
    auto der = cert.der();
    return std::string(der.begin(), der.end());
}

std::string publicPem(const certs::KeyPair& key) { return pem::encode("PUBLIC KEY", key.publicKeySpki()); }

certs::CertificateSpec rootSpec() {
    auto now = std::chrono::system_clock::now();
    certs::CertificateSpec s;
    s.organization = "Norbantis";
    s.commonName = "Norbantis Private Fleet Root";
    s.notBefore = now - std::chrono::hours(1);
    s.notAfter = now + std::chrono::hours(24 * 365);
    s.basicConstraints = x509::BasicConstraints{.isCa = true, .pathLength = 0};
    s.keyUsage = x509::kCertSign | x509::kCrlSign;
    return s;
}

certs::CertificateSpec publisherSpec() {
    auto s = rootSpec();
    s.commonName = "Norbantis Private Fleet Publisher";
    s.serial = 2;
    s.basicConstraints = x509::BasicConstraints{.isCa = false};
    s.keyUsage = x509::kDigitalSignature;
    s.extendedKeyUsages = {std::string(x509::kCodeSigningOid)};
    s.subjectKeyIdentifier = false;
    return s;
}

// The four trust files as a build would carry them; a case changes one piece, and the
// digest settings are then taken from whatever files result (a build made from them).
struct TrustSet {
    certs::CertificateSpec root = rootSpec();
    certs::CertificateSpec publisher = publisherSpec();
    const certs::KeyPair* publisherIssuerKey = &keys().root;
    bool publisherFromOtherRoot = false;
    std::function<std::string(std::string)> rootFile = [](std::string der) { return der; };
    std::function<std::string(std::string)> publisherFile = [](std::string der) { return der; };
    std::string currentKey = publicPem(keys().current);
    std::string nextKey = publicPem(keys().next);

    void write(Harness& h, const std::filesystem::path& dir) const {
        auto rootCert = certs::buildCertificate(root, keys().root, keys().root, nullptr);
        ASSERT_TRUE(rootCert.ok()) << rootCert.error().message();
        std::optional<x509::Certificate> issuer = *rootCert;
        const certs::KeyPair* issuerKey = publisherIssuerKey;
        if (publisherFromOtherRoot) {
            auto other = certs::buildCertificate(root, keys().otherRoot, keys().otherRoot, nullptr);
            ASSERT_TRUE(other.ok());
            issuer = *other;
            issuerKey = &keys().otherRoot;
        }
        auto pubCert = certs::buildCertificate(publisher, keys().publisher, *issuerKey, &*issuer);
        ASSERT_TRUE(pubCert.ok()) << pubCert.error().message();
        writeText(dir / "fleet-root.cer", rootFile(derText(*rootCert)));
        writeText(dir / "trusted-publisher.cer", publisherFile(derText(*pubCert)));
        writeText(dir / "release-current-public.pem", currentKey);
        writeText(dir / "release-next-public.pem", nextKey);
        auto digest = [&](const char* name) {
            return codec::hexEncode(platform::crypto::sha256(codec::asBytes(testing::readText(dir / name))));
        };
        h.settings.fleetRootSha256 = digest("fleet-root.cer");
        h.settings.trustedPublisherSha256 = digest("trusted-publisher.cer");
        h.settings.releaseCurrentKeySha256 = digest("release-current-public.pem");
        h.settings.releaseNextKeySha256 = digest("release-next-public.pem");
        h.settings.authenticodeSignerFingerprint = h.settings.trustedPublisherSha256;
    }
};

struct TrustRun {
    Harness h;
    std::filesystem::path dir;
    TrustRun() : dir(h.dir.path() / "work") {}
    Status verify() { return verifyAndInstallTrust(h.setup(), dir); }
};

TEST(TrustFiles, AValidSetIsImportedRootFirst) {
    TrustRun r;
    TrustSet{}.write(r.h, r.dir);
    auto st = r.verify();
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(r.h.processes.calls.size(), 2u);
    const std::pair<std::string, std::string> expected[] = {{"Root", "fleet-root.cer"},
                                                           {"TrustedPublisher", "trusted-publisher.cer"}};
    for (std::size_t i = 0; i < 2; ++i) {
        const auto& spec = r.h.processes.calls[i].spec;
        EXPECT_EQ(spec.program, "certutil.exe");
        EXPECT_EQ(spec.args, (std::vector<std::string>{"-addstore", "-f", expected[i].first,
                                                       (r.dir / expected[i].second).string()}));
        EXPECT_TRUE(spec.hiddenWindow);
        EXPECT_EQ(spec.input, platform::ProcessSpec::Input::Null);
        EXPECT_EQ(spec.output, platform::ProcessSpec::Output::Capture);
        EXPECT_FALSE(spec.environment.has_value());
    }
}

// Imported, a certificate would vouch for anything; each is limited in its store right after
// its import: the root to the fleet server's TLS and the publisher's code, the publisher to
// code.
TEST(TrustFiles, EachImportIsLimitedToItsPurposes) {
    TrustRun r;
    TrustSet{}.write(r.h, r.dir);
    auto st = r.verify();
    ASSERT_TRUE(st.ok()) << st.error().message();
    const auto& limits = r.h.certificates.limits;
    ASSERT_EQ(limits.size(), 2u);
    auto der = [&](const char* name) {
        auto text = platform::readFile(r.dir / name);
        return std::vector<std::uint8_t>(text->begin(), text->end());
    };
    EXPECT_EQ(limits[0].store, "Root");
    EXPECT_EQ(limits[0].der, der("fleet-root.cer"));
    EXPECT_EQ(limits[0].purposes, (std::vector<std::string>{"1.3.6.1.5.5.7.3.1", "1.3.6.1.5.5.7.3.3"}));
    EXPECT_EQ(limits[0].processesBefore, 1u) << "the root is limited after its import, before the publisher's";
    EXPECT_EQ(limits[1].store, "TrustedPublisher");
    EXPECT_EQ(limits[1].der, der("trusted-publisher.cer"));
    EXPECT_EQ(limits[1].purposes, (std::vector<std::string>{"1.3.6.1.5.5.7.3.3"}));
    EXPECT_EQ(limits[1].processesBefore, 2u);
}

TEST(TrustFiles, AFailedLimitEndsTheStep) {
    for (std::string store : {"Root", "TrustedPublisher"}) {
        SCOPED_TRACE(store);
        TrustRun r;
        TrustSet{}.write(r.h, r.dir);
        r.h.certificates.failures.emplace(store, Error("limit certificate purposes in " + store + ": Access is denied."));
        auto st = r.verify();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "NB-SETUP-TRUST-003 " + store + " purposes could not be limited: limit certificate "
                                        "purposes in " + store + ": Access is denied.");
        // Nothing more is imported once a limit failed.
        EXPECT_EQ(r.h.processes.calls.size(), store == "Root" ? 1u : 2u);
    }
}

TEST(TrustFiles, KeyIdPattern) {
    const std::pair<std::string, bool> cases[] = {
        {"norbantis-release-2026-07-current", true},
        {std::string(128, 'k'), true},
        {std::string(129, 'k'), false},
        {"a", true},
        {"7", true},
        {"a._-Z9", true},
        {"", false},
        {".key", false},
        {"_key", false},
        {"-key", false},
        {"my key", false},
        {"schlüssel", false},
        {"key\n", false},
    };
    for (const auto& [id, ok] : cases) {
        EXPECT_EQ(isKeyId(id), ok) << id;
        TrustRun r;
        TrustSet{}.write(r.h, r.dir);
        r.h.settings.releaseCurrentKeyId = "current";
        r.h.settings.releaseNextKeyId = id;
        auto st = r.verify();
        EXPECT_EQ(st.ok(), ok) << id;
        if (!ok) {
            EXPECT_EQ(st.error().message(), "NB-SETUP-TRUST-001 release trust key IDs are invalid");
        }
    }
}

TEST(TrustFiles, EqualKeyIdsAreRefused) {
    TrustRun r;
    TrustSet{}.write(r.h, r.dir);
    r.h.settings.releaseNextKeyId = r.h.settings.releaseCurrentKeyId;
    auto st = r.verify();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "NB-SETUP-TRUST-001 release trust key IDs are invalid");
}

TEST(TrustFiles, IsSha256) {
    const std::pair<std::string, bool> cases[] = {
        {std::string(64, 'a'), true},  {std::string(64, '0'), true},   {std::string(64, 'A'), false},
        {std::string(63, 'a'), false}, {std::string(65, 'a'), false},  {std::string(62, 'a') + "g0", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(isSha256(text), ok) << text;
}

TEST(TrustFiles, DigestChecks) {
    using Mutate = std::function<void(TrustRun&)>;
    auto upper = [](std::string s) {
        for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    const std::pair<Mutate, std::string> cases[] = {
        {[&](TrustRun& r) { r.h.settings.fleetRootSha256 = upper(r.h.settings.fleetRootSha256); },
         "NB-SETUP-TRUST-001 invalid build hash for fleet-root.cer"},
        {[&](TrustRun& r) { r.h.settings.trustedPublisherSha256 = upper(r.h.settings.trustedPublisherSha256); },
         "NB-SETUP-TRUST-001 invalid build hash for trusted-publisher.cer"},
        {[&](TrustRun& r) { r.h.settings.releaseCurrentKeySha256 = ""; },
         "NB-SETUP-TRUST-001 invalid build hash for release-current-public.pem"},
        {[&](TrustRun& r) { r.h.settings.releaseNextKeySha256 += "0"; },
         "NB-SETUP-TRUST-001 invalid build hash for release-next-public.pem"},
        {[](TrustRun& r) {
             auto bytes = testing::readText(r.dir / "trusted-publisher.cer");
             bytes[bytes.size() / 2] ^= 1;
             writeText(r.dir / "trusted-publisher.cer", bytes);
         },
         "NB-SETUP-TRUST-001 trusted-publisher.cer: SHA-256 mismatch"},
        {[](TrustRun& r) { writeText(r.dir / "release-next-public.pem", publicPem(keys().next) + "\n"); },
         "NB-SETUP-TRUST-001 release-next-public.pem: SHA-256 mismatch"},
        {[&](TrustRun& r) { r.h.settings.authenticodeSignerFingerprint = upper(r.h.settings.trustedPublisherSha256); },
         "NB-SETUP-TRUST-001 Authenticode signer fingerprint is invalid"},
        {[](TrustRun& r) { r.h.settings.authenticodeSignerFingerprint = r.h.settings.fleetRootSha256; },
         "NB-SETUP-TRUST-001 Authenticode signer fingerprint is invalid"},
    };
    for (const auto& [mutate, message] : cases) {
        SCOPED_TRACE(message);
        TrustRun r;
        TrustSet{}.write(r.h, r.dir);
        mutate(r);
        auto st = r.verify();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), message);
        EXPECT_TRUE(r.h.processes.calls.empty());
    }
}

TEST(TrustFiles, AMissingFileIsReportedByTheDigestStep) {
    TrustRun r;
    TrustSet set;
    set.rootFile = [](std::string) { return std::string("not a certificate at all"); };
    set.write(r.h, r.dir);
    std::filesystem::remove(r.dir / "release-next-public.pem");
    auto st = r.verify();
    ASSERT_FALSE(st.ok());
    // Reported with the read failure, before the broken root is looked at.
    EXPECT_TRUE(st.error().message().starts_with("NB-SETUP-TRUST-001 release-next-public.pem: ")) << st.error().message();
    EXPECT_NE(st.error().message(), "NB-SETUP-TRUST-001 release-next-public.pem: SHA-256 mismatch");
    ASSERT_NE(st.error().cause(), nullptr);
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
}

TEST(TrustFiles, ContentChecksOnSetsWithMatchingDigests) {
    using Mutate = std::function<void(TrustSet&)>;
    const std::string rootInvalid = "NB-SETUP-TRUST-001 fleet root certificate is invalid";
    const std::string notSelfSigned = "NB-SETUP-TRUST-001 fleet root certificate is not self-signed";
    const std::string publisherInvalid = "NB-SETUP-TRUST-001 trusted publisher certificate is invalid";
    const std::string outsideChain = "NB-SETUP-TRUST-001 trusted publisher certificate is outside fleet chain";
    const std::string nextInvalid = "NB-SETUP-TRUST-001 next release key is invalid or not distinct";
    auto rsaPem = publicPem(keys().otherRoot);
    struct Case {
        std::string name;
        Mutate mutate;
        std::string message;  // empty: passes
    };
    const Case cases[] = {
        {"PEM-encoded root", [](TrustSet& s) { s.rootFile = [](std::string der) { return pem::encode("CERTIFICATE", {der.begin(), der.end()}); }; }, rootInvalid},
        {"bytes after the root", [](TrustSet& s) { s.rootFile = [](std::string der) { return der + "\n"; }; }, rootInvalid},
        {"root that is not a CA", [](TrustSet& s) { s.root.basicConstraints = x509::BasicConstraints{.isCa = false}; }, rootInvalid},
        {"root without basic constraints", [](TrustSet& s) { s.root.basicConstraints.reset(); }, rootInvalid},
        {"root signed with SHA-1", [](TrustSet& s) { s.root.digest = certs::SignatureDigest::Sha1; }, notSelfSigned},
        {"root without certificate signing", [](TrustSet& s) { s.root.keyUsage = x509::kCrlSign; }, notSelfSigned},
        {"root without key usage", [](TrustSet& s) { s.root.keyUsage.reset(); }, ""},
        {"publisher that is a CA", [](TrustSet& s) { s.publisher.basicConstraints = x509::BasicConstraints{.isCa = true}; }, publisherInvalid},
        {"publisher without key usage", [](TrustSet& s) { s.publisher.keyUsage.reset(); }, publisherInvalid},
        {"publisher without digital signature", [](TrustSet& s) { s.publisher.keyUsage = x509::kKeyEncipherment; }, publisherInvalid},
        {"publisher with only anyExtendedKeyUsage", [](TrustSet& s) { s.publisher.extendedKeyUsages = {std::string(x509::kAnyExtendedKeyUsageOid)}; }, publisherInvalid},
        {"publisher without extended key usage", [](TrustSet& s) { s.publisher.extendedKeyUsages.clear(); }, publisherInvalid},
        {"publisher with code signing among others", [](TrustSet& s) { s.publisher.extendedKeyUsages = {"1.3.6.1.5.5.7.3.1", std::string(x509::kCodeSigningOid)}; }, ""},
        {"publisher without basic constraints", [](TrustSet& s) { s.publisher.basicConstraints.reset(); }, ""},
        {"publisher in PEM", [](TrustSet& s) { s.publisherFile = [](std::string der) { return pem::encode("CERTIFICATE", {der.begin(), der.end()}); }; }, publisherInvalid},
        {"publisher from another CA with the same name", [](TrustSet& s) { s.publisherFromOtherRoot = true; }, outsideChain},
        {"publisher signed with SHA-1", [](TrustSet& s) { s.publisher.digest = certs::SignatureDigest::Sha1; }, outsideChain},
        {"publisher signed by itself", [](TrustSet& s) { s.publisherIssuerKey = &keys().publisher; }, outsideChain},
        {"certificates outside their validity", [](TrustSet& s) {
             auto past = std::chrono::system_clock::now() - std::chrono::hours(24 * 800);
             s.root.notBefore = s.publisher.notBefore = past;
             s.root.notAfter = s.publisher.notAfter = past + std::chrono::hours(24);
         }, ""},
        {"version-1 root", [](TrustSet& s) { s.root.version = 1; s.publisher.authorityKeyIdentifier = false; }, rootInvalid},
        {"second PEM block in the current key", [](TrustSet& s) { s.currentKey += publicPem(keys().next); }, "NB-SETUP-TRUST-001 current release key: public PEM is invalid"},
        {"text after the current key", [](TrustSet& s) { s.currentKey += "trailer\n"; }, "NB-SETUP-TRUST-001 current release key: public PEM is invalid"},
        {"trailing blank lines", [](TrustSet& s) { s.currentKey += "\n\n  \n"; s.nextKey += "\r\n\r\n"; }, ""},
        {"text before the BEGIN line", [](TrustSet& s) { s.currentKey = "release key 2026-07\n" + s.currentKey; }, ""},
        {"RSA current key", [=](TrustSet& s) { s.currentKey = rsaPem; }, "NB-SETUP-TRUST-001 current release key: public key is not Ed25519"},
        {"private-key PEM", [](TrustSet& s) { s.currentKey = pem::encode("PRIVATE KEY", keys().current.privateKeyPkcs8()); }, "NB-SETUP-TRUST-001 current release key: public PEM is invalid"},
        {"no PEM block", [](TrustSet& s) { s.currentKey = "MCowBQYDK2VwAyEA\n"; }, "NB-SETUP-TRUST-001 current release key: public PEM is invalid"},
        {"RSA next key", [=](TrustSet& s) { s.nextKey = rsaPem; }, nextInvalid},
        {"second PEM block in the next key", [](TrustSet& s) { s.nextKey += s.nextKey; }, nextInvalid},
        {"identical release keys", [](TrustSet& s) { s.nextKey = s.currentKey; }, nextInvalid},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustRun r;
        TrustSet set;
        c.mutate(set);
        set.write(r.h, r.dir);
        auto st = r.verify();
        if (c.message.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_TRUE(r.h.processes.calls.empty()) << "no import before every check has passed";
    }
}

TEST(TrustFiles, CertutilFailures) {
    std::string longOutput = "\r\n  CertUtil: -addstore command FAILED: 0x80070005 (WIN32: 5 ERROR_ACCESS_DENIED) " +
                             std::string(500, 'x') + "  \r\n";
    std::string trimmed(nb::str::trimSpace(longOutput));
    struct Case {
        std::string name;
        std::function<FakeBehaviour(const platform::ProcessSpec&)> behave;
        std::string message;
        std::size_t calls;
    };
    const Case cases[] = {
        {"root import fails with long output",
         [&](const platform::ProcessSpec&) { return FakeBehaviour{.exitCode = 5, .output = longOutput}; },
         "NB-SETUP-TRUST-002 Root import failed: " + trimmed.substr(0, 200), 1},
        {"certutil cannot be started",
         [](const platform::ProcessSpec&) { return FakeBehaviour{.startError = Error("exec: \"certutil.exe\": executable file not found in %PATH%")}; },
         "NB-SETUP-TRUST-002 Root import failed: ", 1},
        {"publisher import fails after the root",
         [](const platform::ProcessSpec& spec) {
             if (spec.args[2] == "TrustedPublisher") return FakeBehaviour{.exitCode = 1, .output = "CertUtil: bad store\n"};
             return FakeBehaviour{};
         },
         "NB-SETUP-TRUST-002 TrustedPublisher import failed: CertUtil: bad store", 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TrustRun r;
        TrustSet{}.write(r.h, r.dir);
        r.h.processes.behave = c.behave;
        auto st = r.verify();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(r.h.processes.calls.size(), c.calls);
    }
}

}  // namespace
}  // namespace nb::setup
