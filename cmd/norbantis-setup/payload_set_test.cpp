// Checks the payload set that this build packed into the setup program: its files, the
// digests behind the trust settings, and the profile's binding to its fixture.
#include <gtest/gtest.h>

#include <regex>

#include "cmd/norbantis-setup/payload_archive.h"
#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {
namespace {

const std::map<std::string, std::string>& files() {
    static const std::map<std::string, std::string> f = [] {
        auto bytes = platform::readFile(NB_PAYLOAD_ARCHIVE);
        if (!bytes.ok()) {
            ADD_FAILURE() << bytes.error().message();
            return std::map<std::string, std::string>();
        }
        // Unpacking checks every file against the digest its index entry carries.
        auto unpacked = archive::unpack(codec::asBytes(*bytes));
        if (!unpacked.ok()) ADD_FAILURE() << unpacked.error().message();
        std::map<std::string, std::string> data;
        if (unpacked.ok()) {
            for (const auto& [path, f] : unpacked->files) data[path] = std::string(f.data);
        }
        return data;
    }();
    return f;
}

const std::string& file(const std::string& name) {
    static const std::string none;
    auto it = files().find("payload/" + name);
    if (it == files().end()) {
        ADD_FAILURE() << name << " is not in the payload set";
        return none;
    }
    return it->second;
}

std::string sha256Hex(const std::string& bytes) { return codec::hexEncode(platform::crypto::sha256(codec::asBytes(bytes))); }

TEST(PayloadSet, HoldsTheFourteenFiles) {
    const std::vector<std::string> expected = {
        "configure-windows-power.ps1", "fleet-root.cer", "install-windows-client.ps1", "norbantis-agent.exe",
        "norbantis-session.exe", "norbantis-smaart-capture.exe", "norbantis-support.exe", "norbantis-updater.exe",
        "placeholder.txt", "release-current-public.pem", "release-next-public.pem", "sanitized-wire-fixture.jsonl",
        "smaart-conformance-profile.json", "trusted-publisher.cer",
    };
    std::vector<std::string> names, missing;
    for (const auto& [path, bytes] : files()) names.push_back(path.substr(std::string("payload/").size()));
    for (const auto& name : expected) {
        if (std::find(names.begin(), names.end(), name) == names.end()) missing.push_back(name);
    }
#ifdef NB_PAYLOAD_ALLOW_MISSING
    if (!missing.empty()) GTEST_SKIP() << "configured to allow an incomplete payload; missing: " << str::join(missing, ", ");
#endif
    EXPECT_EQ(names, expected);
}

TEST(PayloadSet, TrustFilesMatchTheBuildSettings) {
    const Settings& s = buildSettings();
    EXPECT_EQ(s.setupVersion, "0.2.0");
    EXPECT_EQ(s.releaseCurrentKeyId, "norbantis-release-2026-07-current");
    EXPECT_EQ(s.releaseNextKeyId, "norbantis-release-2026-07-next");
    EXPECT_EQ(sha256Hex(file("fleet-root.cer")), s.fleetRootSha256);
    EXPECT_EQ(sha256Hex(file("trusted-publisher.cer")), s.trustedPublisherSha256);
    EXPECT_EQ(sha256Hex(file("release-current-public.pem")), s.releaseCurrentKeySha256);
    EXPECT_EQ(sha256Hex(file("release-next-public.pem")), s.releaseNextKeySha256);
    EXPECT_EQ(s.authenticodeSignerFingerprint, s.trustedPublisherSha256);
    EXPECT_EQ(s.deviceTokenPrefix.size(), 6u);
}

TEST(PayloadSet, TrustFilesPassTheTrustStep) {
    testing::Harness h;
    h.settings = buildSettings();
    auto dir = h.dir.path() / "work";
    for (const auto& name : kTrustFiles) testing::writeText(dir / std::string(name), file(std::string(name)));
    auto st = verifyAndInstallTrust(h.setup(), dir);
    EXPECT_TRUE(st.ok()) << st.error().message();

    auto root = platform::x509::Certificate::parseDer(codec::asBytes(file("fleet-root.cer")));
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->publicKeyAlgorithm(), platform::x509::KeyAlgorithm::Rsa);
    ASSERT_TRUE(root->basicConstraints().has_value());
    EXPECT_EQ(root->basicConstraints()->pathLength, 0);
    EXPECT_EQ(root->keyUsage(), platform::x509::kCertSign | platform::x509::kCrlSign);
    auto publisher = platform::x509::Certificate::parseDer(codec::asBytes(file("trusted-publisher.cer")));
    ASSERT_TRUE(publisher.ok());
    EXPECT_EQ(publisher->keyUsage(), platform::x509::kDigitalSignature);
    EXPECT_EQ(publisher->extendedKeyUsages(), (std::vector<std::string>{std::string(platform::x509::kCodeSigningOid)}));
}

TEST(PayloadSet, ReleaseKeysAreOneLinePem) {
    const std::regex form("-----BEGIN PUBLIC KEY-----\n[A-Za-z0-9+/]{59}=\n-----END PUBLIC KEY-----\n");
    for (const char* name : {"release-current-public.pem", "release-next-public.pem"}) {
        EXPECT_TRUE(std::regex_match(file(name), form)) << name << ":\n" << file(name);
    }
    EXPECT_NE(file("release-current-public.pem"), file("release-next-public.pem"));
}

TEST(PayloadSet, TextFilesArePlainAsciiWithLineFeeds) {
    for (const char* name : {"placeholder.txt", "smaart-conformance-profile.json", "sanitized-wire-fixture.jsonl",
                             "release-current-public.pem", "release-next-public.pem", "install-windows-client.ps1",
                             "configure-windows-power.ps1"}) {
        if (!files().contains("payload/" + std::string(name))) continue;  // reported by HoldsTheFourteenFiles
        const auto& text = file(name);
        SCOPED_TRACE(name);
        ASSERT_FALSE(text.empty());
        EXPECT_EQ(text.back(), '\n');
        EXPECT_EQ(text.find('\r'), std::string::npos);
        auto nonAscii = std::find_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) > 0x7F; });
        EXPECT_EQ(nonAscii, text.end()) << "at byte " << (nonAscii - text.begin());
    }
    EXPECT_EQ(file("placeholder.txt"), "Build tooling replaces this placeholder with the signed Windows payload.\n");
}

TEST(PayloadSet, InstallScriptDefaultsToTheProductionOrigin) {
    if (!files().contains("payload/install-windows-client.ps1")) return;  // reported by HoldsTheFourteenFiles
    const auto& text = file("install-windows-client.ps1");
    const std::string declaration = "\n    [string]$ServerUrl = '" + buildSettings().productionOrigin + "',\n";
    auto at = text.find(declaration);
    EXPECT_NE(at, std::string::npos) << "no ServerUrl default of " << buildSettings().productionOrigin;
    EXPECT_EQ(text.find("[string]$ServerUrl"), at + 5) << "ServerUrl declared more than once";
    EXPECT_EQ(text.rfind("[string]$ServerUrl"), at + 5) << "ServerUrl declared more than once";
}

TEST(PayloadSet, ProfileIsBoundToItsFixture) {
    auto profile = json::parseExact(file("smaart-conformance-profile.json"));
    ASSERT_TRUE(profile.ok());
    const auto& p = *profile;
    std::vector<std::string> members;
    for (const auto& [key, value] : p.items()) members.push_back(key);
    EXPECT_EQ(members, (std::vector<std::string>{"profileVersion", "profileId", "product", "builds", "websocketPath",
                                                 "connection", "evidence", "event"}));
    EXPECT_EQ(p["profileId"], "smaart-suite-9.1.6-commissioning-20260727");
    EXPECT_EQ(p["builds"], json::Value::array({"9.1.6"}));
    const auto& e = p["evidence"];
    EXPECT_EQ(e["fixtureSha256"], sha256Hex(file("sanitized-wire-fixture.jsonl")));
    EXPECT_EQ(e["fixtureFile"], "sanitized-wire-fixture.jsonl");
    EXPECT_EQ(e["approvedForProduction"], false);
    EXPECT_EQ(e["comparisonDurationMinutes"], 5);
    EXPECT_EQ(e["maxObservedDeltaDb"], 0.1);
    EXPECT_EQ(e["capturedAt"], "2026-07-27T12:41:11.15505Z");
    const auto& exchanges = p["connection"]["exchanges"];
    ASSERT_EQ(exchanges.size(), 3u);
    EXPECT_EQ(exchanges[1]["message"]["properties"][0]["password"], "${SMAART_API_PASSWORD}");
    EXPECT_EQ(p["event"]["metrics"][1]["sourceRawKey"], "SPL A Slow");
}

TEST(PayloadSet, FixtureHasItsRecordsInOrder) {
    const auto& text = file("sanitized-wire-fixture.jsonl");
    auto lines = str::split(text, '\n');
    ASSERT_EQ(lines.size(), 1496u);  // 1,495 records and the empty text after the last line feed
    EXPECT_EQ(lines.back(), "");
    const std::regex captured(R"(2026-07-27T\d\d:\d\d:\d\d(\.\d{0,5}[1-9])?Z)");
    const std::regex measured(R"(2026-07-27T\d\d:\d\d:\d\d(\.\d{0,2}[1-9])?Z)");
    for (std::size_t i = 0; i + 1 < lines.size(); ++i) {
        SCOPED_TRACE(i + 1);
        auto record = json::parseExact(lines[i]);
        ASSERT_TRUE(record.ok());
        EXPECT_EQ(json::encode(*record), lines[i]) << "compact, members as written";
        std::vector<std::string> members;
        for (const auto& [key, value] : record->items()) members.push_back(key);
        ASSERT_EQ(members, (std::vector<std::string>{"capturedAt", "measuredAt", "sample", "values"}));
        EXPECT_TRUE(std::regex_match((*record)["capturedAt"].get<std::string>(), captured));
        EXPECT_TRUE(std::regex_match((*record)["measuredAt"].get<std::string>(), measured));
        EXPECT_EQ((*record)["sample"], static_cast<std::int64_t>(i + 1));
        std::vector<std::string> metrics;
        for (const auto& [key, value] : (*record)["values"].items()) {
            metrics.push_back(key);
            EXPECT_TRUE(value.is_number());
        }
        ASSERT_EQ(metrics, (std::vector<std::string>{"peakC", "splAFast", "splASlow", "splCFast", "splCSlow"}));
    }
    EXPECT_NE(lines[lines.size() - 2].find("\"capturedAt\":\"2026-07-27T12:41:11.15505Z\""), std::string::npos);
}

// The sections of an ELF64 little-endian program, by name (the host build's programs).
std::map<std::string, std::string> elfSections(const std::string& image) {
    auto read = [&](std::size_t at, std::size_t size) {
        std::uint64_t value = 0;
        if (at + size > image.size()) return value;
        for (std::size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(image[at + i]);
        return value;
    };
    std::map<std::string, std::string> sections;
    if (image.compare(0, 4, "\x7f" "ELF") != 0 || image.size() < 64 || image[4] != 2 || image[5] != 1) return sections;
    const std::uint64_t table = read(0x28, 8), entry = read(0x3A, 2), count = read(0x3C, 2), names = read(0x3E, 2);
    auto header = [&](std::uint64_t i) { return table + i * entry; };
    const std::uint64_t namesAt = read(header(names) + 0x18, 8);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t nameAt = namesAt + read(header(i), 4);
        if (nameAt >= image.size()) break;
        std::string name(image.c_str() + nameAt);
        const std::uint64_t offset = read(header(i) + 0x18, 8), size = read(header(i) + 0x20, 8);
        const bool noBits = read(header(i) + 4, 4) == 8;  // SHT_NOBITS: no bytes in the file
        sections[name] = noBits || offset + size > image.size() ? std::string() : image.substr(offset, size);
    }
    return sections;
}

// The programs travel without debug information and symbols; those stay in the build folder,
// in a debug file that each program links to and that carries the same build id. (The host
// build's programs, which are ELF files: this test program is built on the host only.)
TEST(PayloadSet, ProgramsCarryNoDebugInformation) {
    for (const char* program : {"norbantis-agent", "norbantis-support", "norbantis-smaart-capture", "norbantis-updater",
                                "norbantis-session"}) {
        SCOPED_TRACE(program);
        const std::string name = std::string(program) + ".exe";
        if (!files().contains("payload/" + name)) continue;  // reported by HoldsTheFourteenFiles
        auto sections = elfSections(file(name));
        ASSERT_FALSE(sections.empty()) << "not an ELF program";
        for (const auto& [section, bytes] : sections) {
            EXPECT_FALSE(section.starts_with(".debug") || section == ".symtab") << section;
        }
        ASSERT_TRUE(sections.contains(".gnu_debuglink"));
        const std::string debugName = std::string(program) + ".debug";
        EXPECT_EQ(std::string(sections[".gnu_debuglink"].c_str()), debugName);

        auto debugFile = platform::readFile(std::string(NB_BUILD_DIR) + "/cmd/" + program + "/" + debugName);
        ASSERT_TRUE(debugFile.ok()) << debugFile.error().message();
        auto debugSections = elfSections(*debugFile);
        EXPECT_TRUE(debugSections.contains(".debug_info"));
        EXPECT_TRUE(debugSections.contains(".symtab"));
        ASSERT_TRUE(sections.contains(".note.gnu.build-id"));
        EXPECT_EQ(debugSections[".note.gnu.build-id"], sections[".note.gnu.build-id"]);
    }
}

}  // namespace
}  // namespace nb::setup
