#include <gtest/gtest.h>

#include <set>

#include "cmd/norbantis-setup/payload_archive.h"
#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/unprivileged_test_util.h"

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
    auto listed = platform::listFolder(dir);
    if (listed.ok()) {
        for (const auto& e : *listed) names.insert(e.name);
    }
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
    ASSERT_EQ(back->files.size(), files.size());
    for (const auto& [path, data] : files) {
        SCOPED_TRACE(path);
        EXPECT_EQ(back->files.at(path).data, data);
        EXPECT_EQ(back->files.at(path).sha256, platform::crypto::sha256(codec::asBytes(data)));
    }
    // The last bytes are the frame's checksum of the files' data.
    std::string changed = packed;
    changed.back() = static_cast<char>(changed.back() ^ 0x01);
    // An archive whose frame is intact but whose index holds another digest: the data no
    // longer matches it.
    std::string otherDigest = packed;
    otherDigest[8 + 4 + 4 + std::string("payload/a.bin").size() + 8] ^= 0x01;

    const std::pair<std::string, std::string> damaged[] = {
        {"trailing bytes", packed + "x"},
        {"truncated", packed.substr(0, packed.size() - 1)},
        {"data that does not match the frame's checksum", changed},
        {"data that does not match its digest", otherDigest},
        {"the format without compression", "NBPAYLD2" + packed.substr(8)},
        {"the format without digests", "NBPAYLD1" + packed.substr(8)},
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

TEST(PayloadFS, CarriesEachFilesDigest) {
    std::map<std::string, std::string> files = {{"payload/a.txt", "a\n"}, {"payload/sub/b.bin", std::string("\0\xff", 2)}};
    auto fromArchive = PayloadFS::fromArchive(codec::asBytes(archive::pack(files)));
    ASSERT_TRUE(fromArchive.ok());
    PayloadFS fromMap(files);
    for (const auto& [path, data] : files) {
        SCOPED_TRACE(path);
        std::string expected = codec::hexEncode(platform::crypto::sha256(codec::asBytes(data)));
        EXPECT_EQ(*fromArchive->sha256(path), expected);
        EXPECT_EQ(*fromMap.sha256(path), expected);
    }
    EXPECT_FALSE(fromMap.sha256("payload/missing").ok());
}

// A damaged program file carries a damaged payload: whatever the damage, the extraction
// refuses it before it removes or writes anything, and names no missing file.
TEST(ExtractPayload, RefusesADamagedPayloadWritingNothing) {
    std::map<std::string, std::string> files;
    for (const auto& name : kFullSet) files["payload/" + name] = "content of " + name + "\n";
    // Programs large enough that the frame has several blocks.
    files["payload/norbantis-agent.exe"] = std::string(300000, 'A') + "agent";
    const std::string packed = archive::pack(files);
    auto flip = [&](std::size_t at) {
        std::string b = packed;
        b[at] = static_cast<char>(b[at] ^ 0x04);
        return b;
    };
    const std::pair<std::string, std::string> cases[] = {
        {"truncated to nothing", ""},
        {"truncated in the index", packed.substr(0, 40)},
        {"truncated in the frame", packed.substr(0, packed.size() / 2)},
        {"truncated by one byte", packed.substr(0, packed.size() - 1)},
        {"bit flipped in the magic", flip(3)},
        {"bit flipped in a size of the index", flip(8 + 4 + 4 + std::string("payload/configure-windows-power.ps1").size())},
        {"bit flipped in the frame's data", flip(packed.size() * 3 / 4)},
        {"bit flipped in the frame's checksum", flip(packed.size() - 1)},
    };
    for (const auto& [name, bytes] : cases) {
        SCOPED_TRACE(name);
        Harness h;
        h.payload = PayloadFS::fromArchiveOrDamaged(codec::asBytes(bytes));
        auto stale = h.programData / "Norbantis" / "Setup" / "sess-1";
        writeText(stale / "leftover.txt", "earlier attempt");
        auto before = testing::treeOf(h.dir.path());
        auto dir = extractPayload(h.setup(), "sess-1");
        ASSERT_FALSE(dir.ok());
        EXPECT_TRUE(dir.error().message().starts_with("NB-SETUP-PAYLOAD-001: payload archive is damaged"))
            << dir.error().message();
        EXPECT_EQ(testing::treeOf(h.dir.path()), before);
        EXPECT_EQ(readText(stale / "leftover.txt"), "earlier attempt");
    }
    // The same archive undamaged extracts.
    Harness h;
    h.payload = PayloadFS::fromArchiveOrDamaged(codec::asBytes(packed));
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    EXPECT_EQ(readText(*dir / "norbantis-agent.exe"), files["payload/norbantis-agent.exe"]);
}

TEST(ExtractPayload, RefusesSessionIdsBeforeTouchingAnything) {
    const std::string ids[] = {
        "", ".", "..", "...", "a/b", "a\\b", "C:evil", "..\\..\\x", std::string("a\0b", 3),
        // Names Windows would change: trailing dots and blanks are dropped.
        "sess.", "sess ", "sess. .",
        // Device names, in any letter case, with or without an extension.
        "CON", "con", "NUL", "nul.txt", "NUL1", "PRN", "AUX .log", "Com1", "COM9.tar.gz", "LPT9", "lpt1.log",
        "COM\u00b9", "CONIN$", "conout$.x",
        // Characters Windows refuses in a name or reads as wildcards, and control characters.
        "a*b", "a?b", "a<b", "a>b", "a|b", "a\"b", "tab\tid", "esc\x1b[2J", "del\x7f"};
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
    EXPECT_EQ(std::filesystem::status(*dir).permissions() & perms::all, perms::owner_all | perms::others_exec);
    EXPECT_EQ(std::filesystem::status(h.programData / "Norbantis").permissions() & perms::all, perms::owner_all | perms::others_exec);
    EXPECT_EQ(std::filesystem::status(h.programData / "Norbantis" / "Setup").permissions() & perms::all, perms::owner_all | perms::others_exec);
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
        EXPECT_TRUE(platform::inspectPath(h.programData / "Norbantis" / "Setup" / "sess-1" / "placeholder.txt").ok());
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

TEST(ExtractPayload, TakesBackFoldersTheAdministratorsOwn) {
    Harness h;
    h.payload = payloadWithout({});
    using std::filesystem::perms;
    auto stale = h.programData / "Norbantis" / "Setup" / "sess-1";
    writeText(stale / "leftover.txt", "old");
    for (const auto& dir : {h.programData / "Norbantis", h.programData / "Norbantis" / "Setup", stale}) {
        std::filesystem::permissions(dir, perms::all);
    }
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_TRUE(dir.ok()) << dir.error().message();
    for (const auto& d : {h.programData / "Norbantis", h.programData / "Norbantis" / "Setup", stale}) {
        SCOPED_TRACE(d.string());
        EXPECT_EQ(std::filesystem::status(d).permissions() & perms::all, perms::owner_all | perms::others_exec);
    }
    EXPECT_FALSE(namesIn(stale).contains("leftover.txt"));
}

// What a local user without rights may have put on the way to the working folder before the
// elevated run: each stops the extraction with the payload stage's code before anything is
// written, so nothing of the payload set ever lies where that user can swap it.
TEST(ExtractPayload, RefusesPlantedFoldersAndLinksTouchingNothing) {
    using std::filesystem::perms;
    struct Case {
        std::string name;
        // Runs as root first: the state an administrator's earlier work left.
        std::function<void(const Harness&)> before;
        // Runs as the user without rights.
        std::function<bool(const Harness&)> plant;
        std::string why;
    };
    auto openFolder = [](const std::filesystem::path& dir) {
        ASSERT_TRUE(platform::createFolders(dir, platform::Access::inherited).ok());
        std::filesystem::permissions(dir, perms::all);
    };
    auto mkdirs = [](const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return !ec;
    };
    auto link = [](const std::filesystem::path& target, const std::filesystem::path& at) {
        std::error_code ec;
        std::filesystem::create_directory_symlink(target, at, ec);
        return !ec;
    };
    const Case cases[] = {
        {"the user made Norbantis\\Setup", nullptr,
         [&](const Harness& h) { return mkdirs(h.programData / "Norbantis" / "Setup"); }, "is owned by user id"},
        {"the user made Norbantis", nullptr, [&](const Harness& h) { return mkdirs(h.programData / "Norbantis"); },
         "is owned by user id"},
        {"the user made the working folder in an open Setup folder",
         [&](const Harness& h) { openFolder(h.programData / "Norbantis" / "Setup"); },
         [&](const Harness& h) { return mkdirs(h.programData / "Norbantis" / "Setup" / "sess-1"); }, "is owned by user id"},
        {"Setup is the user's link to a folder of the administrators",
         [&](const Harness& h) {
             openFolder(h.programData / "Norbantis");
             ASSERT_TRUE(platform::createFolders(h.dir.path() / "admins", platform::Access::currentUserOnly).ok());
         },
         [&](const Harness& h) { return link(h.dir.path() / "admins", h.programData / "Norbantis" / "Setup"); },
         "is a symbolic link"},
        {"the working folder is the user's link to a folder of the user's",
         [&](const Harness& h) { openFolder(h.programData / "Norbantis" / "Setup"); },
         [&](const Harness& h) {
             return mkdirs(h.programData / "mine") &&
                    link(h.programData / "mine", h.programData / "Norbantis" / "Setup" / "sess-1");
         },
         "is a symbolic link"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        h.payload = payloadWithout({});
        testing::openProgramDataToUsers(h);
        if (c.before) c.before(h);
        auto planted = runWithoutRights([&] { return c.plant(h); });
        if (!planted) GTEST_SKIP() << "needs root and the account nobody";
        ASSERT_TRUE(*planted);
        auto before = testing::treeOf(h.dir.path());

        auto dir = extractPayload(h.setup(), "sess-1");
        ASSERT_FALSE(dir.ok());
        EXPECT_TRUE(dir.error().message().starts_with("NB-SETUP-PAYLOAD-001: folder ")) << dir.error().message();
        EXPECT_NE(dir.error().message().find(c.why), std::string::npos) << dir.error().message();
        EXPECT_EQ(testing::treeOf(h.dir.path()), before);
    }
}

TEST(ExtractPayload, RefusesAFileWhereAFolderBelongs) {
    Harness h;
    h.payload = payloadWithout({});
    writeText(h.programData / "Norbantis" / "Setup", "a file where the folder belongs");
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_FALSE(dir.ok());
    EXPECT_EQ(dir.error().message(),
              "NB-SETUP-PAYLOAD-001: folder " + (h.programData / "Norbantis" / "Setup").string() + " is not a folder");
    EXPECT_EQ(readText(h.programData / "Norbantis" / "Setup"), "a file where the folder belongs");
}

TEST(VerifyWorkingFolder, NamesTheFirstFileThatChangedSinceExtraction) {
    Harness h;
    h.payload = payloadWithout({});
    auto dir = extractPayload(h.setup(), "sess-1");
    ASSERT_TRUE(dir.ok());
    EXPECT_TRUE(verifyWorkingFolder(h.setup(), *dir).ok());
    writeText(*dir / "norbantis-updater.exe", "another program");
    writeText(*dir / "install-windows-client.ps1", "another script");
    auto st = verifyWorkingFolder(h.setup(), *dir);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "install-windows-client.ps1: SHA-256 does not match the payload index");
    std::filesystem::remove(*dir / "install-windows-client.ps1");
    EXPECT_FALSE(verifyWorkingFolder(h.setup(), *dir).ok());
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
