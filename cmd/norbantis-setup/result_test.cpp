#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/platform/folders.h"
#include "cmd/norbantis-setup/setup_test_support.h"

namespace nb::setup {
namespace {

using testing::Harness;
using testing::readText;

struct StateCase {
    std::string_view state;
    std::string deviceId;
    std::optional<std::string> error;
    std::string expected;
};

TEST(WriteResult, WritesEachStateByteForByte) {
    const StateCase cases[] = {
        {kStateStarting, "", std::nullopt,
         "{\n  \"deviceId\": \"\",\n  \"schemaVersion\": 1,\n  \"state\": \"starting\",\n"
         "  \"updatedAt\": \"2026-07-27T12:41:11Z\",\n  \"version\": \"0.2.0\"\n}"},
        {kStateWaiting, "", std::nullopt,
         "{\n  \"deviceId\": \"\",\n  \"schemaVersion\": 1,\n  \"state\": \"waiting_for_assignment\",\n"
         "  \"updatedAt\": \"2026-07-27T12:41:11Z\",\n  \"version\": \"0.2.0\"\n}"},
        {kStateInstalling, "dev-7f3c", std::nullopt,
         "{\n  \"deviceId\": \"dev-7f3c\",\n  \"schemaVersion\": 1,\n  \"state\": \"installing\",\n"
         "  \"updatedAt\": \"2026-07-27T12:41:11Z\",\n  \"version\": \"0.2.0\"\n}"},
        {kStateReady, "dev-7f3c", std::nullopt,
         "{\n  \"deviceId\": \"dev-7f3c\",\n  \"schemaVersion\": 1,\n  \"state\": \"ready\",\n"
         "  \"updatedAt\": \"2026-07-27T12:41:11Z\",\n  \"version\": \"0.2.0\"\n}"},
        {kStateFailed, "", "NB-SETUP-PAYLOAD-002 fehlt: install-windows-client.ps1",
         "{\n  \"deviceId\": \"\",\n  \"error\": \"NB-SETUP-PAYLOAD-002 fehlt: install-windows-client.ps1\",\n"
         "  \"schemaVersion\": 1,\n  \"state\": \"failed\",\n  \"updatedAt\": \"2026-07-27T12:41:11Z\",\n"
         "  \"version\": \"0.2.0\"\n}"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.state));
        Harness h;
        std::optional<Error> err;
        if (c.error) err = Error(*c.error);
        auto st = writeResult(h.setup(), c.state, c.deviceId, err ? &*err : nullptr);
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_EQ(readText(h.programData / "Norbantis" / "Agent" / "setup-result.json"), c.expected);
    }
}

TEST(WriteResult, EscapesTheErrorAndShowsACutCharacterAsReplacement) {
    struct Case {
        std::string message;
        std::string expectedError;  // the JSON string literal in the file
    };
    const Case cases[] = {
        {"a<b>&c \"q\" \\ \x01 \t\n\r\b\f\xe2\x80\xa8\xe2\x80\xa9 ü",
         R"("a\u003cb\u003e\u0026c \"q\" \\ \u0001 \t\n\r\b\f\u2028\u2029 ü")"},
        // 799 ASCII bytes and an umlaut: the cut keeps its first byte only.
        {std::string(799, 'x') + "ä", "\"" + std::string(799, 'x') + "\\ufffd\""},
    };
    for (const auto& c : cases) {
        Harness h;
        Error err(c.message);
        ASSERT_TRUE(writeResult(h.setup(), kStateFailed, "", &err).ok());
        std::string file = readText(h.programData / "Norbantis" / "Agent" / "setup-result.json");
        EXPECT_NE(file.find("\n  \"error\": " + c.expectedError + ",\n"), std::string::npos) << file;
        auto parsed = json::parseExact(file);
        ASSERT_TRUE(parsed.ok());
        EXPECT_TRUE((*parsed)["error"].is_string());
    }
}

TEST(WriteResult, UpdatedAtIsWholeSecondsInUtc) {
    Harness h;
    h.clock.time = std::chrono::sys_days(std::chrono::year(2027) / 1 / 2) + std::chrono::hours(3) +
                   std::chrono::minutes(4) + std::chrono::microseconds(5999999);
    ASSERT_TRUE(writeResult(h.setup(), kStateStarting, "", nullptr).ok());
    auto parsed = json::parseExact(readText(h.programData / "Norbantis" / "Agent" / "setup-result.json"));
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["updatedAt"], "2027-01-02T03:04:05Z");
}

TEST(WriteResult, ReportsFileSystemFailures) {
    {
        // The folder cannot be made: nothing is written.
        Harness h;
        testing::writeText(h.programData / "Norbantis", "a file where the folder belongs");
        EXPECT_FALSE(writeResult(h.setup(), kStateStarting, "", nullptr).ok());
    }
    {
        // Only the file cannot be written: the folder stays.
        Harness h;
        ASSERT_TRUE(platform::createFolders(h.programData / "Norbantis" / "Agent" / "setup-result.json", false).ok());
        EXPECT_FALSE(writeResult(h.setup(), kStateStarting, "", nullptr).ok());
        EXPECT_TRUE(platform::statEntry(h.programData / "Norbantis" / "Agent").ok());
    }
}

TEST(SafeError, RedactsCredentialMarkersAndBoundsTheRest) {
    const std::string redacted = "NB-SETUP-SEC-999 redacted setup failure";
    struct Case {
        std::string name;
        std::optional<std::string> message;
        std::string expected;
    };
    const Case cases[] = {
        {"no error", std::nullopt, ""},
        {"member name in the middle", "install: {\"smaartApiPassword\":\"x\"} refused", redacted},
        {"member name at the start", "hmacSecret missing", redacted},
        {"member name at the end", "bad deviceToken", redacted},
        {"token prefix inside a word", "got xnbdtk_abc back", redacted},
        {"markers are case-sensitive", "SmaartApiPassword HMACSECRET devicetoken NBDTK_", "SmaartApiPassword HMACSECRET devicetoken NBDTK_"},
        {"marker found before trimming", "  deviceToken  ", redacted},
        {"trimmed", " \t\nNB-SETUP-X failed \r\n", "NB-SETUP-X failed"},
        {"only white space", " \n\t ", ""},
        {"1000 bytes cut to 800", std::string(1000, 'a'), std::string(800, 'a')},
        {"exactly 800 stays", std::string(800, 'b'), std::string(800, 'b')},
        {"trimmed before the length is judged", "   " + std::string(800, 'c') + "   ", std::string(800, 'c')},
        {"cut through an umlaut", std::string(799, 'd') + "ö tail", std::string(799, 'd') + "\xc3"},
    };
    auto settings = testing::testSettings();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<Error> err;
        if (c.message) err = Error(*c.message);
        EXPECT_EQ(safeError(err ? &*err : nullptr, settings), c.expected);
    }
}

TEST(SafeError, SeesWrappedCauses) {
    auto settings = testing::testSettings();
    Error err = Error::wrap("NB-SETUP-INSTALL-001 Installer fehlgeschlagen: %w", Error("leaked hmacSecret"));
    EXPECT_EQ(safeError(&err, settings), "NB-SETUP-SEC-999 redacted setup failure");
}

}  // namespace
}  // namespace nb::setup
