/*
 * Tests the result record and its error redaction. The state cases fix the exact JSON bytes, and
 * the escape cases check the error text after escaping and the 800-byte cut. Further tests check
 * whole-second UTC timestamps and file-system failures, and check that folders or links planted by
 * an unprivileged user never redirect the elevated write. Tests that need a user without rights
 * plant through runWithoutRights and are skipped when that cannot run. The safeError table fixes
 * the order of steps: marker search on the raw text, then trimming, then the byte cut.
 */
#include <gtest/gtest.h>

#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/json.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/unprivileged_test_util.h"

namespace nb::setup {
namespace {

using testing::Harness;
using testing::readText;

// An empty error means no Error is passed, so the record gets no "error" member.
struct StateCase {
    std::string_view state;
    std::string deviceId;
    std::optional<std::string> error;
    std::string expected;
};

// The expected text fixes the member order, the two-space indent and the lack of a trailing
// newline. Only the failed case has an "error" member, placed between deviceId and schemaVersion.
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
        // The optional lets one loop pass either a null pointer or a real Error.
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
    // The file is also parsed, so a cut character still leaves valid JSON whose error is a string.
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
    // 5,999,999 microseconds is just under six seconds, yet the record shows second 05: the time
    // is cut to whole seconds, not rounded.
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
        // A file named Norbantis blocks creation of the folder, so the call fails before anything
        // is encoded or written.
        testing::writeText(h.programData / "Norbantis", "a file where the folder belongs");
        EXPECT_FALSE(writeResult(h.setup(), kStateStarting, "", nullptr).ok());
    }
    {
        // Only the file cannot be written: the folder stays.
        Harness h;
        // A folder at the file's path makes the replace fail after the folders have been made; the
        // next check shows that Agent stays.
        ASSERT_TRUE(platform::createFolders(h.programData / "Norbantis" / "Agent" / "setup-result.json", platform::Access::inherited).ok());
        EXPECT_FALSE(writeResult(h.setup(), kStateStarting, "", nullptr).ok());
        EXPECT_TRUE(platform::inspectPath(h.programData / "Norbantis" / "Agent").ok());
    }
}

// A local user without rights prepares the result file's place before the elevated run
// writes there: the write either refuses the folder or replaces a planted link, and never
// writes through one.
TEST(WriteResult, PlantedFoldersAndLinksNeverRedirectTheWrite) {
    using std::filesystem::perms;
    // plant returns whether the unprivileged steps succeeded. refused marks cases where
    // writeResult must fail with an UntrustedFolder error.
    struct Case {
        std::string name;
        bool openNorbantis = false;  // an earlier run left Norbantis open to everyone (as root)
        bool openAgent = false;      // ... and Agent too
        std::function<bool(const Harness&, const std::filesystem::path& victim)> plant;
        bool refused = false;
    };
    // Errors come back as false instead of exceptions, so a failed plant is caught by the
    // assertion after runWithoutRights.
    auto link = [](const std::filesystem::path& target, const std::filesystem::path& at) {
        std::error_code ec;
        std::filesystem::create_symlink(target, at, ec);
        return !ec;
    };
    auto mkdirs = [](const std::filesystem::path& dir) {
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        return !ec;
    };
    auto agent = [](const Harness& h) { return h.programData / "Norbantis" / "Agent"; };
    // A user-made Agent folder is refused. An open Agent folder made by root is accepted: the
    // planted link is replaced and both folders are tightened. An Agent folder that is itself a
    // link is refused.
    const Case cases[] = {
        {"the user made Norbantis\\Agent with a link for the file", false, false,
         [&](const Harness& h, const std::filesystem::path& victim) {
             return mkdirs(agent(h)) && link(victim, agent(h) / "setup-result.json");
         },
         true},
        {"the user's link for the file in an open Agent folder", true, true,
         [&](const Harness& h, const std::filesystem::path& victim) { return link(victim, agent(h) / "setup-result.json"); },
         false},
        {"Agent is the user's link to a folder of the administrators", true, false,
         [&](const Harness& h, const std::filesystem::path& victim) { return link(victim.parent_path(), agent(h)); },
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Harness h;
        // Program data is opened to users so the step without rights can create folders and links
        // in it.
        testing::openProgramDataToUsers(h);
        // The victim sits in its own folder; afterwards that folder must hold only victim.txt,
        // which shows that nothing was written beside it either.
        auto victim = h.dir.path() / "admins" / "victim.txt";
        testing::writeText(victim, "an administrator's file");
        if (c.openNorbantis) {
            ASSERT_TRUE(platform::createFolders(h.programData / "Norbantis", platform::Access::inherited).ok());
            std::filesystem::permissions(h.programData / "Norbantis", perms::all);
        }
        if (c.openAgent) {
            ASSERT_TRUE(platform::createFolders(agent(h), platform::Access::inherited).ok());
            std::filesystem::permissions(agent(h), perms::all);
        }
        // An empty result means the step could not run without rights, so the case is skipped
        // instead of failing.
        auto planted = runWithoutRights([&] { return c.plant(h, victim); });
        if (!planted) GTEST_SKIP() << "needs root and the account nobody";
        ASSERT_TRUE(*planted);

        auto st = writeResult(h.setup(), kStateStarting, "", nullptr);
        EXPECT_EQ(readText(victim), "an administrator's file");
        EXPECT_EQ(testing::treeOf(victim.parent_path()), (std::vector<std::string>{"victim.txt"}));
        if (c.refused) {
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().find<platform::UntrustedFolder>(), nullptr) << st.error().message();
            continue;
        }
        ASSERT_TRUE(st.ok()) << st.error().message();
        EXPECT_FALSE(std::filesystem::is_symlink(agent(h) / "setup-result.json"));
        EXPECT_NE(readText(agent(h) / "setup-result.json").find("\"starting\""), std::string::npos);
        // Folders left open by an earlier run end up as owner-all plus others-execute.
        EXPECT_EQ(std::filesystem::status(agent(h)).permissions() & perms::all, perms::owner_all | perms::others_exec);
        EXPECT_EQ(std::filesystem::status(h.programData / "Norbantis").permissions() & perms::all, perms::owner_all | perms::others_exec);
    }
}

// Without rights (the unelevated start that failed to elevate) the folders cannot become
// the administrators': nothing is created that a later elevated run would have to refuse.
TEST(WriteResult, AProcessWithoutRightsCreatesNothing) {
    Harness h;
    testing::openProgramDataToUsers(h);
    auto refused = runWithoutRights([&] { return !writeResult(h.setup(), kStateFailed, "", nullptr).ok(); });
    if (!refused) GTEST_SKIP() << "needs root and the account nobody";
    EXPECT_TRUE(*refused);
    // Nothing at all may remain under program data: no folder is left behind for a later elevated
    // run to refuse.
    EXPECT_TRUE(testing::treeOf(h.programData).empty());
}

// Markers are searched case-sensitively in the untrimmed message. Only then is the text trimmed
// and cut to 800 bytes, so 799 ASCII bytes plus a two-byte letter keep just that letter's lead
// byte.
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
    // The test settings supply the device-token prefix that the "inside a word" case depends on.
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
    // Redaction applies because the wrapped message contains the cause's text where %w stands, and
    // safeError only searches the message.
    Error err = Error::wrap("NB-SETUP-INSTALL-001 Installer fehlgeschlagen: %w", Error("leaked hmacSecret"));
    EXPECT_EQ(safeError(&err, settings), "NB-SETUP-SEC-999 redacted setup failure");
}

}  // namespace
}  // namespace nb::setup
