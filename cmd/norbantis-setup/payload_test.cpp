#include <gtest/gtest.h>

#include <set>

#include "internal/base/codec.h"
#include "internal/platform/folders.h"
#include "cmd/norbantis-setup/payload_archive.h"
#include "cmd/norbantis-setup/setup_test_support.h"

namespace nb::setup {
namespace {

using testing::Harness;
using testing::readText;
using testing::writeText;

const std::vector<std::string> kFullSet = {
    "configure-windows-power.ps1",  "fleet-root.cer",
    "install-windows-client.ps1",   "norbantis-agent.exe",
    "norbantis-session.exe",        "norbantis-smaart-capture.exe",
    "norbantis-support.exe",        "norbantis-updater.exe",
    "placeholder.txt",              "release-current-public.pem",
    "release-next-public.pem",      "sanitized-wire-fixture.jsonl",
    "smaart-conformance-profile.json", "trusted-publisher.cer",
};

PayloadFS payloadWithout(const std::set<std::string>& left) {
    std::map<std::string, std::string> files;
    for (const auto& name : kFullSet) {
        if (!left.contains(name)) files["payload/" + name] = "content of " + name + "\n";
    }
    return PayloadFS(std::move(files));
}

// The names in a folder (one level), or the test fails.
std::set<std::string> namesIn(const std::filesystem::path& dir) {
    std::set<std::string> names;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
    return names;
}

TEST(PayloadFS, ListsFoldersAndFilesInByteOrder) {
    PayloadFS fs({{"payload/b.txt", "b"}, {"payload/A.txt", "A"}, {"payload/sub/x", "x"}, {"payload/a.txt", "a"}});
    auto entries = fs.list("payload");
    ASSERT_TRUE(entries.ok());
    std::vector<std::string> names;
    for (const auto& e : *entries) names.push_back(e.name + (e.isFolder ? "/" : ""));
    EXPECT_EQ(names, (std::vector<std::string>{"A.txt", "a.txt", "b.txt", "sub/"}));
    EXPECT_EQ(*fs.read("payload/sub/x"), "x");
    EXPECT_FALSE(fs.read("payload/missing").ok());
    EXPECT_FALSE(fs.list("payload/missing").ok());
}

TEST(PayloadArchive, RoundTripsAndRefusesDamage) {
    std::map<std::string, std::string> files = {{"payload/a.bin", std::string("\0\x01\xff", 3)}, {"payload/b/c.txt", "c\n"}};
    std::string packed = archive::pack(files);
    auto back = archive::unpack(codec::asBytes(packed));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, files);

    const std::pair<std::string, std::string> damaged[] = {
        {"trailing bytes", packed + "x"},
        {"truncated", packed.substr(0, packed.size() - 1)},
        {"other magic", "NBPAYLD2" + packed.substr(8)},
        {"path leaving the root", archive::pack({{"payload/../evil", "x"}})},
        {"path outside payload", archive::pack({{"other/x", "x"}})},
        {"empty path part", archive::pack({{"payload//x", "x"}})},
        {"backslash in a name", archive::pack({{"payload/..\\evil", "x"}})},
    };
    for (const auto& [name, bytes] : damaged) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(archive::unpack(codec::asBytes(bytes)).ok());
    }
}

TEST(ExtractPayload, RefusesSessionIdsBeforeTouchingAnything) {
    const std::string ids[] = {"", ".", "..", "a/b", "a\\b", "C:evil", "..\\..\\x", std::string("a\0b", 3)};
    for (const auto& id : ids) {
        SCOPED_TRACE(id);
        Harness h;
        h.payload = payloadWithout({});
        auto setupDir = h.programData / "Norbantis" / "Setup";
        writeText(setupDir / "keep.txt", "earlier run");
        auto dir = extractPayload(h.setup(), id);
        ASSERT_FALSE(dir.ok());
        EXPECT_TRUE(dir.error().message().starts_with("NB-SETUP-PAYLOAD-001: ")) << dir.error().message();
        EXPECT_EQ(namesIn(setupDir), (std::set<std::string>{"keep.txt"}));
        EXPECT_EQ(namesIn(h.programData / "Norbantis"), (std::set<std::string>{"Setup"}));
    }
}

TEST(ExtractPayload, WritesTheWholeSetOwnerOnly) {
    Harness h;
    h.payload = payloadWithout({});
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(*dir, h.programData / "Norbantis" / "Setup" / "sess-1");
    auto names = namesIn(*dir);
    EXPECT_EQ(names, std::set<std::string>(kFullSet.begin(), kFullSet.end()));
    EXPECT_EQ(readText(*dir / "placeholder.txt"), "content of placeholder.txt\n");
    using std::filesystem::perms;
    EXPECT_EQ(std::filesystem::status(*dir).permissions() & perms::all, perms::owner_all);
    EXPECT_EQ(std::filesystem::status(*dir / "fleet-root.cer").permissions() & perms::all,
              perms::owner_read | perms::owner_write);
    // Programs stay runnable for their owner.
    EXPECT_EQ(std::filesystem::status(*dir / "norbantis-agent.exe").permissions() & perms::all, perms::owner_all);
}

TEST(ExtractPayload, ReplacesAStaleFolderWhole) {
    Harness h;
    h.payload = payloadWithout({});
    auto stale = h.programData / "Norbantis" / "Setup" / "sess-1";
    writeText(stale / "leftover.txt", "old");
    writeText(stale / "old-sub" / "deep.txt", "old");
    writeText(stale / "placeholder.txt", "an older placeholder that is longer than the new one");
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_TRUE(dir.ok());
    EXPECT_EQ(namesIn(*dir), std::set<std::string>(kFullSet.begin(), kFullSet.end()));
    EXPECT_EQ(readText(*dir / "placeholder.txt"), "content of placeholder.txt\n");
}

TEST(ExtractPayload, NamesTheFirstMissingRequiredFile) {
    struct Case {
        std::set<std::string> left;
        std::string named;
    };
    const Case cases[] = {
        {{"install-windows-client.ps1"}, "install-windows-client.ps1"},
        {{"norbantis-agent.exe", "install-windows-client.ps1"}, "norbantis-agent.exe"},
        {{"norbantis-session.exe", "fleet-root.cer"}, "norbantis-session.exe"},
        {{"release-next-public.pem", "configure-windows-power.ps1"}, "release-next-public.pem"},
        {{"configure-windows-power.ps1"}, "configure-windows-power.ps1"},
    };
    for (const auto& c : cases) {
        Harness h;
        h.payload = payloadWithout(c.left);
        auto dir = extractPayload(h.setup(), "sess-1");
        ASSERT_FALSE(dir.ok());
        EXPECT_EQ(dir.error().message(), "NB-SETUP-PAYLOAD-002 fehlt: " + c.named);
        // The extracted tree stays for the run to leave in place.
        EXPECT_TRUE(platform::statEntry(h.programData / "Norbantis" / "Setup" / "sess-1" / "placeholder.txt").ok());
    }
}

TEST(ExtractPayload, ProfileAndFixtureAreNotRequired) {
    Harness h;
    h.payload = payloadWithout({"smaart-conformance-profile.json", "sanitized-wire-fixture.jsonl", "placeholder.txt"});
    EXPECT_TRUE(extractPayload(h.setup(), "sess-1").ok());
}

TEST(ExtractPayload, WrapsWriteFailures) {
    Harness h;
    // A file and a folder of the same name: the folder cannot be made after the file.
    h.payload = PayloadFS(std::map<std::string, std::string>{{"payload/a", "file"}, {"payload/a/b", "x"}});
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_FALSE(dir.ok());
    EXPECT_TRUE(dir.error().message().starts_with("NB-SETUP-PAYLOAD-001: ")) << dir.error().message();
    // What was written stays.
    EXPECT_EQ(readText(h.programData / "Norbantis" / "Setup" / "sess-1" / "a"), "file");
}

TEST(ExtractPayload, RemovalFailurePassesUnchanged) {
    Harness h;
    h.payload = payloadWithout({});
    writeText(h.programData / "Norbantis" / "Setup", "a file where the folder belongs");
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_FALSE(dir.ok());
    EXPECT_TRUE(dir.error().message().starts_with("remove ")) << dir.error().message();
}

TEST(ExtractPayload, RefusesAnEmptyProgramData) {
    Harness h;
    h.payload = payloadWithout({});
    h.setEnvironment({"PATH=/usr/bin"});
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(), "NB-SETUP-PAYLOAD-001: ProgramData is not set");
}

}  // namespace
}  // namespace nb::setup
