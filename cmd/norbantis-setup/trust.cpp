#include "cmd/norbantis-setup/setup.h"
#include "internal/base/codec.h"
#include "internal/base/pem.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/ed25519.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {

namespace x509 = platform::x509;

namespace {

constexpr std::size_t kCertutilOutputBytes = 200;

constexpr std::string_view kFleetRootPurposes[] = {platform::certstore::kServerAuthenticationOid,
                                                   platform::certstore::kCodeSigningOid};
constexpr std::string_view kTrustedPublisherPurposes[] = {platform::certstore::kCodeSigningOid};

bool isAsciiAlnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

Error trustError(std::string_view text) { return Error("NB-SETUP-TRUST-001 " + std::string(text)); }

// Whether `issuer` may have signed `subject` and did: the issuer is entitled to sign
// certificates, the subject's signature uses no broken hash, and it verifies. Names,
// validity and path length are deliberately not looked at.
bool issuerSigned(const x509::Certificate& subject, const x509::Certificate& issuer) {
    auto constraints = issuer.basicConstraints();
    if (issuer.version() == 3 && !constraints) return false;
    if (constraints && !constraints->isCa) return false;
    auto usage = issuer.keyUsage();
    if (usage && (*usage & x509::kCertSign) == 0) return false;
    if (issuer.publicKeyAlgorithm() == x509::KeyAlgorithm::Unknown) return false;
    if (subject.signatureUsesWeakHash()) return false;
    return subject.signatureVerifiesWith(issuer);
}

bool isCodeSigningPublisher(const x509::Certificate& cert) {
    auto constraints = cert.basicConstraints();
    if (constraints && constraints->isCa) return false;
    auto usage = cert.keyUsage();
    if (!usage || (*usage & x509::kDigitalSignature) == 0) return false;
    // Only the code-signing usage itself counts: anyExtendedKeyUsage does not stand in for it.
    for (const auto& oid : cert.extendedKeyUsages()) {
        if (oid == x509::kCodeSigningOid) return true;
    }
    return false;
}

}  // namespace

bool isSha256(std::string_view text) { return codec::isLowerHex(text, 64); }

bool isKeyId(std::string_view text) {
    if (text.empty() || text.size() > 128 || !isAsciiAlnum(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!isAsciiAlnum(c) && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

Status verifyFileSha256(const std::filesystem::path& path, std::string_view expected) {
    auto bytes = platform::readFile(path);
    if (!bytes.ok()) return bytes.error();
    auto actual = codec::hexEncode(platform::crypto::sha256(codec::asBytes(*bytes)));
    if (actual != expected) return Error("SHA-256 mismatch");
    return {};
}

Result<x509::Certificate> parseCertificate(const std::filesystem::path& path) {
    auto bytes = platform::readFile(path);
    if (!bytes.ok()) return bytes.error();
    return x509::Certificate::parseDer(codec::asBytes(*bytes));
}

Result<std::vector<std::uint8_t>> parseEd25519PublicKey(const std::filesystem::path& path) {
    auto text = platform::readFile(path);
    if (!text.ok()) return text.error();
    std::string_view rest;
    auto block = pem::decode(*text, &rest);
    if (!block || block->type != "PUBLIC KEY" || !str::isBlank(rest)) return Error("public PEM is invalid");
    auto key = platform::ed25519::publicKeyFromSpki(block->bytes);
    if (!key.ok()) return key.error();
    if (key->size() != 32) return Error("public key is not Ed25519");
    return std::move(*key);
}

Status importCertificate(const Setup& setup, std::string_view store, const std::filesystem::path& path) {
    platform::ProcessSpec spec;
    spec.program = "certutil.exe";
    spec.args = {"-addstore", "-f", std::string(store), pathToUtf8(path)};
    spec.hiddenWindow = true;
    spec.input = platform::ProcessSpec::Input::Null;
    spec.output = platform::ProcessSpec::Output::Capture;
    auto outcome = platform::runProcess(setup.processes, spec);
    if (outcome.ok() && outcome->exitCode == 0) return {};
    // Neither the exit code nor a start failure's own text goes into the message: only what
    // certutil said, as raw bytes.
    std::string output = outcome.ok() ? outcome->output : std::string();
    return Error("NB-SETUP-TRUST-002 " + std::string(store) + " import failed: " +
                 str::cutBytes(str::trimSpace(output), kCertutilOutputBytes));
}

Status limitPurposes(const Setup& setup, std::string_view store, const platform::x509::Certificate& certificate,
                     std::span<const std::string_view> purposes) {
    auto der = certificate.der();
    auto st = setup.certificates.limitPurposes(store, der, purposes);
    if (!st.ok()) return Error::wrap("NB-SETUP-TRUST-003 " + std::string(store) + " purposes could not be limited: %w", st.error());
    return {};
}

Status verifyAndInstallTrust(const Setup& setup, const std::filesystem::path& workDir) {
    const Settings& s = setup.settings;
    if (!isKeyId(s.releaseCurrentKeyId) || !isKeyId(s.releaseNextKeyId) || s.releaseCurrentKeyId == s.releaseNextKeyId) {
        return trustError("release trust key IDs are invalid");
    }

    const std::pair<std::string_view, const std::string*> digests[] = {
        {kTrustFiles[0], &s.fleetRootSha256},
        {kTrustFiles[1], &s.trustedPublisherSha256},
        {kTrustFiles[2], &s.releaseCurrentKeySha256},
        {kTrustFiles[3], &s.releaseNextKeySha256},
    };
    for (const auto& [name, expected] : digests) {
        if (!isSha256(*expected)) return trustError("invalid build hash for " + std::string(name));
        auto st = verifyFileSha256(workDir / std::string(name), *expected);
        if (!st.ok()) return Error::wrap("NB-SETUP-TRUST-001 " + std::string(name) + ": %w", st.error());
    }

    if (!isSha256(s.authenticodeSignerFingerprint) || s.authenticodeSignerFingerprint != s.trustedPublisherSha256) {
        return trustError("Authenticode signer fingerprint is invalid");
    }

    auto root = parseCertificate(workDir / "fleet-root.cer");
    if (!root.ok()) return trustError("fleet root certificate is invalid");
    auto rootConstraints = root->basicConstraints();
    if (!rootConstraints || !rootConstraints->isCa) return trustError("fleet root certificate is invalid");
    if (!issuerSigned(*root, *root)) return trustError("fleet root certificate is not self-signed");

    auto publisher = parseCertificate(workDir / "trusted-publisher.cer");
    if (!publisher.ok() || !isCodeSigningPublisher(*publisher)) {
        return trustError("trusted publisher certificate is invalid");
    }
    if (!issuerSigned(*publisher, *root)) return trustError("trusted publisher certificate is outside fleet chain");

    auto current = parseEd25519PublicKey(workDir / "release-current-public.pem");
    if (!current.ok()) return Error::wrap("NB-SETUP-TRUST-001 current release key: %w", current.error());
    auto next = parseEd25519PublicKey(workDir / "release-next-public.pem");
    if (!next.ok() || *next == *current) return trustError("next release key is invalid or not distinct");

    // Imported, a certificate would vouch for anything on this computer. The fleet root
    // vouches for the fleet server's TLS certificate and, as the issuer of the trusted
    // publisher, for the programs' signatures (Windows intersects the purposes along a chain,
    // so code signing has to stay); the publisher vouches for code only.
    NB_TRY(importCertificate(setup, "Root", workDir / "fleet-root.cer"));
    NB_TRY(limitPurposes(setup, "Root", *root, kFleetRootPurposes));
    NB_TRY(importCertificate(setup, "TrustedPublisher", workDir / "trusted-publisher.cer"));
    return limitPurposes(setup, "TrustedPublisher", *publisher, kTrustedPublisherPurposes);
}

}  // namespace nb::setup
