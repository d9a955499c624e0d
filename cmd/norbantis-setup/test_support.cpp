#include "cmd/norbantis-setup/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>

#include "internal/base/codec.h"
#include "internal/base/pem.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "tools/certs/certificate_builder.h"

namespace nb::setup::testing {

PendingEnrollment samplePending() {
    PendingEnrollment p;
    p.codeVerifier = SecretString("verifier-0123456789012345678901234567890123");
    p.deviceCode = "device-code-1";
    p.expiresAt = std::chrono::system_clock::now() + std::chrono::minutes(15);
    p.interval = std::chrono::seconds(5);
    p.sessionId = "sess-3f9a";
    p.userCode = "WXYZ-1234";
    p.verificationUriComplete = "https://fleet.norbantis.example/enroll?code=WXYZ-1234";
    return p;
}

Bootstrap sampleBundle() {
    Bootstrap b;
    b.schemaVersion = 1;
    b.agent.apiOrigin = "https://fleet.norbantis.example";
    b.agent.deviceId = "dev-7f3c";
    b.agent.deviceToken = SecretString("nbdtk_token-value");
    b.agent.hmacSecret = SecretString("hmac-secret-value");
    b.assignment.locationName = "Halle Süd";
    b.assignment.floorName = "Ebene 2";
    b.assignment.deviceName = "FOH Messplatz";
    b.smaart.apiOrigin = "http://127.0.0.1:26000";
    b.smaart.password = SecretString("smaart-pass");
    return b;
}

FakeEnrollment::FakeEnrollment() : startResult(samplePending()), waitResult(sampleBundle()) {}

Result<PendingEnrollment> FakeEnrollment::start(const Context& ctx, const Inventory& inventory) {
    calls.push_back("start");
    if (observe) observe("start");
    contexts.push_back(ctx);
    startedWith = inventory;
    return startResult;
}

Result<Bootstrap> FakeEnrollment::wait(const Context& ctx, const PendingEnrollment&) {
    calls.push_back("wait");
    if (observe) observe("wait");
    contexts.push_back(ctx);
    return waitResult;
}

Status FakeEnrollment::acknowledge(const Context& ctx, const PendingEnrollment&) {
    calls.push_back("acknowledge");
    if (observe) observe("acknowledge");
    contexts.push_back(ctx);
    if (ackResult) return *ackResult;
    if (auto err = ctx.err()) return Error::wrap("NB-SETUP-NET-001 enrollment request failed: %w", *err);
    return {};
}

Settings testSettings() {
    Settings s;
    s.setupVersion = "0.2.0";
    s.productionOrigin = "https://fleet.norbantis.example";
    s.releaseCurrentKeyId = "norbantis-release-2026-07-current";
    s.releaseNextKeyId = "norbantis-release-2026-07-next";
    s.deviceTokenPrefix = "nbdtk_";
    return s;
}

Harness::Harness() {
    programData = dir.path() / "ProgramData";
    certificates.processes = &processes;
    programFiles = dir.path() / "Program Files";
    (void)platform::createFolders(programData, platform::Access::inherited);
    (void)platform::createFolders(programFiles, platform::Access::inherited);
    setEnvironment({"PATH=/usr/bin:/bin", "ProgramData=" + programData.string(), "ProgramFiles=" + programFiles.string()});
}

void Harness::setEnvironment(std::vector<std::string> entries) { environment = platform::FixedEnvironment(std::move(entries)); }

void Harness::setStationEnvironment(std::vector<std::string> extra) {
    std::vector<std::string> entries{"PATH=/usr/bin", "ProgramData=" + programData.string(),
                                     "ProgramFiles=" + programFiles.string()};
    entries.insert(entries.end(), std::make_move_iterator(extra.begin()), std::make_move_iterator(extra.end()));
    setEnvironment(std::move(entries));
}

Setup Harness::setup() {
    return Setup{
        .console = console,
        .clock = clock,
        .sleeper = sleeper,
        .processes = processes,
        .station = station,
        .certificates = certificates,
        .environment = environment,
        .settings = settings,
        .payload = payload,
    };
}

std::map<std::string, std::string> validTrustFiles(Settings& settings) {
    namespace x509 = platform::x509;
    static const std::map<std::string, std::string> files = [] {
        auto rootKey = *certs::KeyPair::generateRsa(1024);
        auto publisherKey = *certs::KeyPair::generateRsa(1024);
        auto now = std::chrono::system_clock::now();
        certs::CertificateSpec root;
        root.organization = "Norbantis";
        root.commonName = "Norbantis Private Fleet Root";
        root.notBefore = now - std::chrono::hours(1);
        root.notAfter = now + std::chrono::hours(24 * 365);
        root.basicConstraints = x509::BasicConstraints{.isCa = true, .pathLength = 0};
        root.keyUsage = x509::kCertSign | x509::kCrlSign;
        auto rootCert = *certs::buildCertificate(root, rootKey, rootKey, nullptr);
        certs::CertificateSpec publisher = root;
        publisher.commonName = "Norbantis Private Fleet Publisher";
        publisher.serial = 2;
        publisher.basicConstraints = x509::BasicConstraints{.isCa = false};
        publisher.keyUsage = x509::kDigitalSignature;
        publisher.extendedKeyUsages = {std::string(x509::kCodeSigningOid)};
        auto publisherCert = *certs::buildCertificate(publisher, publisherKey, rootKey, &rootCert);
        auto der = [](const x509::Certificate& c) {
            auto b = c.der();
            return std::string(b.begin(), b.end());
        };
        return std::map<std::string, std::string>{
            {"fleet-root.cer", der(rootCert)},
            {"trusted-publisher.cer", der(publisherCert)},
            {"release-current-public.pem", pem::encode("PUBLIC KEY", certs::KeyPair::generateEd25519()->publicKeySpki())},
            {"release-next-public.pem", pem::encode("PUBLIC KEY", certs::KeyPair::generateEd25519()->publicKeySpki())},
        };
    }();
    auto digest = [](const std::string& bytes) {
        return codec::hexEncode(platform::crypto::sha256(codec::asBytes(bytes)));
    };
    settings.fleetRootSha256 = digest(files.at("fleet-root.cer"));
    settings.trustedPublisherSha256 = digest(files.at("trusted-publisher.cer"));
    settings.releaseCurrentKeySha256 = digest(files.at("release-current-public.pem"));
    settings.releaseNextKeySha256 = digest(files.at("release-next-public.pem"));
    settings.authenticodeSignerFingerprint = settings.trustedPublisherSha256;
    return files;
}

PayloadFS fullPayload(Settings& settings) {
    std::map<std::string, std::string> files;
    for (const auto& [name, bytes] : validTrustFiles(settings)) files["payload/" + name] = bytes;
    for (const char* name : {"norbantis-agent.exe", "norbantis-support.exe", "norbantis-smaart-capture.exe",
                             "norbantis-updater.exe", "norbantis-session.exe", "install-windows-client.ps1",
                             "configure-windows-power.ps1", "placeholder.txt", "smaart-conformance-profile.json",
                             "sanitized-wire-fixture.jsonl"}) {
        files["payload/" + std::string(name)] = "content of " + std::string(name) + "\n";
    }
    return PayloadFS(std::move(files));
}

void openProgramDataToUsers(const Harness& h) {
    using std::filesystem::perms;
    std::error_code ec;
    std::filesystem::permissions(h.dir.path(), perms::owner_all | perms::group_exec | perms::others_exec, ec);
    if (!ec) std::filesystem::permissions(h.programData, perms::all | perms::sticky_bit, ec);
    if (ec) ADD_FAILURE() << ec.message();
}

std::vector<std::string> treeOf(const std::filesystem::path& dir) {
    std::vector<std::string> out;
    // Linked folders are shown, not entered.
    std::vector<std::string> pending{""};
    while (!pending.empty()) {
        std::string prefix = std::move(pending.back());
        pending.pop_back();
        auto listed = platform::listFolder(prefix.empty() ? dir : dir / prefix);
        if (!listed.ok()) continue;
        for (const auto& e : *listed) {
            std::string name = prefix + e.name;
            if (e.kind == platform::EntryKind::folder && !e.isLink) pending.push_back(name + "/");
            out.push_back(e.isLink ? name + "@" : name);
        }
    }
    std::sort(out.begin(), out.end());
    return out;
}

std::string readText(const std::filesystem::path& path) {
    auto text = platform::readFile(path);
    if (!text.ok()) {
        ADD_FAILURE() << text.error().message();
        return {};
    }
    return *text;
}

void writeText(const std::filesystem::path& path, std::string_view text) {
    auto st = platform::createFolders(path.parent_path(), platform::Access::inherited);
    if (st.ok()) st = platform::writeFile(path, text, platform::Access::inherited);
    if (!st.ok()) ADD_FAILURE() << st.error().message();
}

}  // namespace nb::setup::testing
