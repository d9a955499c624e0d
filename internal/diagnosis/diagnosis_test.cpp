#include "internal/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/diagnosis/checks.h"
#include "internal/platform/filesystem.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::diagnosis {
namespace {

namespace fs = std::filesystem;

TEST(Diagnosis, CleanDetailFlattensAndCutsWithoutSplittingACharacter) {
    const std::string umlaut = "\xc3\xbc";
    const struct {
        std::string name;
        std::string in;
        std::string out;
    } cases[] = {
        {"line breaks become blanks", "open:\r\nAccess denied\n", "open:  Access denied "},
        {"at the limit", std::string(kDetailLimit, 'x'), std::string(kDetailLimit, 'x')},
        {"over the limit", std::string(kDetailLimit + 7, 'x'), std::string(kDetailLimit, 'x')},
        {"a character across the limit is left out",
         std::string(kDetailLimit - 1, 'x') + umlaut + "y", std::string(kDetailLimit - 1, 'x')},
        {"a character ending at the limit stays",
         std::string(kDetailLimit - 2, 'x') + umlaut + "y", std::string(kDetailLimit - 2, 'x') + umlaut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanDetail(c.in), c.out);
    }
}

TEST(Diagnosis, ChecksRenderWithTheirStatusNames) {
    const std::vector<Check> checks = {
        {"dpapi", CheckStatus::Pass, "secret store opens"},
        {"clock_offset", CheckStatus::Warn, "90 s"},
        {"sqlite_wal", CheckStatus::Fail, "quick_check: \"x\""},
        {"dns_tcp_tls", CheckStatus::Skip, ""},
        {"disk_pressure", CheckStatus::Fail, "low"},
    };
    EXPECT_EQ(json::encode(checksJson(checks)),
              R"([{"key":"dpapi","status":"pass","detail":"secret store opens"},)"
              R"({"key":"clock_offset","status":"warn","detail":"90 s"},)"
              R"({"key":"sqlite_wal","status":"fail","detail":"quick_check: \"x\""},)"
              R"({"key":"dns_tcp_tls","status":"skip","detail":""},)"
              R"({"key":"disk_pressure","status":"fail","detail":"low"}])");
    EXPECT_EQ(countByStatus(checks), (std::array<int, 4>{1, 1, 2, 1}));
    EXPECT_EQ(statusLabel(CheckStatus::Warn), "WARN");
}

void writeText(const fs::path& file, const std::string& text) {
    ASSERT_TRUE(platform::writeFile(file, text, platform::Access::inherited).ok()) << file;
}

// A decoder that refuses one text, so that the parse step shows.
Result<std::string> decodeUnlessBad(std::string_view text) {
    if (text == "bad") return Error("unexpected token");
    return std::string(text);
}

TEST(StationChecks, ReadBootstrapBoundsAndWrapsEachStep) {
    const struct {
        std::string name;
        std::optional<std::string> file;  // nullopt: no file at all
        std::string value;                // when it reads
        std::string error;                // prefix of the error text otherwise
    } cases[] = {
        {"a file that decodes", "{\"deviceId\":\"d1\"}", "{\"deviceId\":\"d1\"}", ""},
        {"exactly 1 MiB", std::string(kBootstrapMaxBytes, ' '), std::string(kBootstrapMaxBytes, ' '), ""},
        {"one byte over 1 MiB", std::string(kBootstrapMaxBytes + 1, ' '), "", "read bootstrap config: file is larger than 1 MiB"},
        {"no file", std::nullopt, "", "read bootstrap config: "},
        {"the decoder refuses", "bad", "", "parse bootstrap config: unexpected token"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedTempDir dir("nb-diagnosis");
        const fs::path file = dir.path() / "bootstrap.json";
        if (c.file) writeText(file, *c.file);
        auto read = readBootstrap(file, decodeUnlessBad);
        if (c.error.empty()) {
            ASSERT_TRUE(read.ok()) << read.error().message();
            EXPECT_EQ(*read, c.value);
        } else {
            ASSERT_FALSE(read.ok());
            EXPECT_EQ(read.error().message().rfind(c.error, 0), 0u) << read.error().message();
        }
    }
}

TEST(StationChecks, SecretStoreOpensOnlyWhatBootstrapNames) {
    const struct {
        std::string name;
        std::string store, deviceId;
        std::optional<Error> openError;
        bool opened;  // whether the opener was asked at all
        CheckStatus status;
        std::string detail;
    } cases[] = {
        {"it opens", "C:\\s.json", "dev-1", std::nullopt, true, CheckStatus::Pass, "secret store opens for device dev-1"},
        {"it does not open", "C:\\s.json", "dev-1", Error("DPAPI secret bundle is invalid"), true, CheckStatus::Fail,
         "open secret store: DPAPI secret bundle is invalid"},
        {"no store named", " ", "dev-1", std::nullopt, false, CheckStatus::Skip, "bootstrap.json names no secret store or device id"},
        {"no device named", "C:\\s.json", "", std::nullopt, false, CheckStatus::Skip,
         "bootstrap.json names no secret store or device id"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> asked;
        auto outcome = checkSecretStore(c.store, c.deviceId, [&](const fs::path& store, std::string_view deviceId) -> Status {
            asked.push_back(store.string() + " " + std::string(deviceId));
            if (c.openError) return *c.openError;
            return {};
        });
        EXPECT_EQ(outcome.status, c.status);
        EXPECT_EQ(outcome.detail, c.detail);
        EXPECT_EQ(asked, c.opened ? std::vector<std::string>{c.store + " " + c.deviceId} : std::vector<std::string>{});
    }
}

TEST(StationChecks, BufferCheckJudgesWhatStandsInTheDataFolder) {
    using platform::sqlite::OpenMode;
    const BufferCheck agentWay{.mode = OpenMode::ReadWrite, .requireWal = true, .scan = Scan::Quick};
    const BufferCheck readOnly{.mode = OpenMode::ReadOnly, .requireWal = false, .scan = Scan::Full};
    auto database = [](const char* journal) {
        return [journal](const fs::path& file) {
            auto db = platform::sqlite::Connection::open(file);
            ASSERT_TRUE(db.ok()) << db.error().message();
            ASSERT_TRUE((*db)->exec(std::string("PRAGMA journal_mode=") + journal + "; CREATE TABLE outbox(x);").ok());
        };
    };
    const struct {
        std::string name;
        std::function<void(const fs::path&)> arrange;  // given the buffer's path
        BufferCheck how;
        CheckStatus status;
        std::string detail;  // exact, or the start of it when `prefixOnly`
        bool prefixOnly;
        bool open;  // whether a connection comes back
    } cases[] = {
        {"no buffer yet", [](const fs::path&) {}, readOnly, CheckStatus::Skip, "no agent-buffer.sqlite in the data folder", false, false},
        {"a WAL buffer, the agent's way", database("WAL"), agentWay, CheckStatus::Pass,
         "agent-buffer.sqlite: WAL journal, quick_check ok", false, true},
        {"a buffer, read only", database("DELETE"), readOnly, CheckStatus::Pass, "integrity check ok", false, true},
        {"a buffer out of WAL mode", database("DELETE"), agentWay, CheckStatus::Fail,
         "agent-buffer.sqlite uses journal mode delete, not WAL", false, true},
        {"not a database", [](const fs::path& f) { writeText(f, std::string(4096, 'x')); }, readOnly, CheckStatus::Fail,
         "integrity check of agent-buffer.sqlite: ", true, true},
        {"not a database, the agent's way", [](const fs::path& f) { writeText(f, std::string(4096, 'x')); }, agentWay,
         CheckStatus::Fail, "read the journal mode of agent-buffer.sqlite: ", true, true},
        // The agent could not create its buffer there either: not the same as no buffer.
        {"a folder in its place",
         [](const fs::path& f) { ASSERT_TRUE(platform::createFolders(f, platform::Access::inherited).ok()); }, agentWay,
         CheckStatus::Fail, "open agent-buffer.sqlite: ", true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedTempDir dir("nb-diagnosis");
        c.arrange(bufferPath(dir.path()));
        auto [outcome, db] = checkBuffer(dir.path(), c.how);
        EXPECT_EQ(outcome.status, c.status);
        if (c.prefixOnly) {
            EXPECT_EQ(outcome.detail.rfind(c.detail, 0), 0u) << outcome.detail;
        } else {
            EXPECT_EQ(outcome.detail, c.detail);
        }
        EXPECT_EQ(db != nullptr, c.open);
    }
}

}  // namespace
}  // namespace nb::diagnosis
