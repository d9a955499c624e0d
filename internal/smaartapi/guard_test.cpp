/*
 * Tests the guard's decisions without real processes: judgeListeners over a table of listeners and
 * consoles, the install-path matcher, endpoint resolution, and Guard with a fake desktop. The
 * decision cases use Windows-style session ids and account strings, or host-style numeric accounts
 * without sessions, and each names a verdict and a substring of the expected message. FixedDesktop
 * returns a settable listener result, a fixed console and counts of each lookup. These show that
 * check skips the console when nothing listens, and that runDialogue stops before connecting or
 * calling the caller's hook when the listener is refused.
 */
#include "internal/smaartapi/guard.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>

namespace nb::smaartapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

const fs::path kProgramFiles = "/station/Program Files";
const fs::path kSmaart = kProgramFiles / "Smaart Suite" / "Smaart.exe";
constexpr std::uint32_t kConsoleSession = 1;
const std::string kConsoleUser = "S-1-5-21-1000-1001";
const std::string kOtherUser = "S-1-5-21-1000-1002";

// imageName is filled for completeness, but judgeListeners only reads executablePath, pid,
// sessionId and user.
platform::RunningProcess process(long pid, fs::path exe, std::optional<std::uint32_t> session, std::string user) {
    platform::RunningProcess p;
    p.pid = pid;
    p.imageName = exe.filename().string();
    p.executablePath = std::move(exe);
    p.sessionId = session;
    p.user = std::move(user);
    return p;
}

enum class Verdict { Dialogue, Unreachable, Refused };

struct DecisionCase {
    std::string name;
    std::vector<platform::RunningProcess> listeners;
    // A case with no console is turned into a failed lookup with the message "nobody is signed in
    // at the console".
    std::optional<platform::ConsoleSession> console;  // none: the console cannot be told
    Verdict verdict;
    std::string message;  // part of the refusal
};

void PrintTo(const DecisionCase& c, std::ostream* os) { *os << c.name; }

class DecisionTest : public ::testing::TestWithParam<DecisionCase> {};

TEST_P(DecisionTest, OpensTheDialogueOnlyForTheConsoleUsersInstalledSmaart) {
    const auto& c = GetParam();
    Result<platform::ConsoleSession> console =
        c.console ? Result<platform::ConsoleSession>(*c.console) : Result<platform::ConsoleSession>(Error("nobody is signed in at the console"));
    // The port is fixed at 26000, which is why every expected message quotes it.
    auto st = judgeListeners(26000, c.listeners, console, kProgramFiles);
    switch (c.verdict) {
        // The Dialogue case returns early, so the substring check below applies only to failures.
        case Verdict::Dialogue:
            EXPECT_TRUE(st.ok()) << st.error().message();
            return;
        case Verdict::Unreachable:
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().find<source::DialogueUnreachable>(), nullptr);
            EXPECT_EQ(st.error().find<ListenerRefused>(), nullptr);
            break;
        case Verdict::Refused:
            ASSERT_FALSE(st.ok());
            EXPECT_NE(st.error().find<ListenerRefused>(), nullptr);
            EXPECT_EQ(st.error().find<source::DialogueUnreachable>(), nullptr);
            EXPECT_THAT(st.error().message(), HasSubstr("; the API password is not sent"));
            break;
    }
    EXPECT_THAT(st.error().message(), HasSubstr(c.message));
}

const platform::ConsoleSession kWindowsConsole{kConsoleSession, kConsoleUser};
// The host build has no sessions: only the account is compared.
const platform::ConsoleSession kHostConsole{std::nullopt, "1000"};

// The cases cover duplicate identical listeners (allowed), listeners with no path or pid 0
// (refused as unidentified), Smaart sharing the port with another program (refused over the other
// one), and session or account mismatches or unknowns, checked session first. They also cover a
// console that cannot be told, which is refused only after the program check passed.
INSTANTIATE_TEST_SUITE_P(
    Listeners, DecisionTest,
    ::testing::Values(
        DecisionCase{"TheConsoleUsersSmaart", {process(40, kSmaart, kConsoleSession, kConsoleUser)}, kWindowsConsole,
                     Verdict::Dialogue, ""},
        DecisionCase{"TheConsoleUsersSmaartOnBothAddressFamilies",
                     {process(40, kSmaart, kConsoleSession, kConsoleUser), process(40, kSmaart, kConsoleSession, kConsoleUser)},
                     kWindowsConsole, Verdict::Dialogue, ""},
        DecisionCase{"TheConsoleUsersSmaartOnTheHostBuild", {process(40, kSmaart, std::nullopt, "1000")}, kHostConsole,
                     Verdict::Dialogue, ""},
        DecisionCase{"NobodyListening", {}, kWindowsConsole, Verdict::Unreachable,
                     "nothing listens on the Smaart API port 26000"},
        DecisionCase{"AnotherProgram", {process(41, "/Users/eve/listen.exe", kConsoleSession, kConsoleUser)},
                     kWindowsConsole, Verdict::Refused,
                     "the Smaart API port 26000 is held by /Users/eve/listen.exe (process 41), not by Smaart"},
        DecisionCase{"ASmaartCopiedOutsideProgramFiles",
                     {process(42, "/Users/eve/Smaart Suite/Smaart.exe", kConsoleSession, kConsoleUser)},
                     kWindowsConsole, Verdict::Refused, "(process 42), not by Smaart"},
        DecisionCase{"AProgramThatCannotBeIdentified", {process(43, "", std::nullopt, "")}, kWindowsConsole,
                     Verdict::Refused, "held by a program that cannot be identified (process 43)"},
        DecisionCase{"AListenerWhoseOwnerIsNotTold", {process(0, "", std::nullopt, "")}, kWindowsConsole,
                     Verdict::Refused, "a program that cannot be identified (process 0)"},
        DecisionCase{"SmaartAndAnotherProgramSharingThePort",
                     {process(40, kSmaart, kConsoleSession, kConsoleUser),
                      process(44, "/Users/eve/listen.exe", kConsoleSession, kConsoleUser)},
                     kWindowsConsole, Verdict::Refused, "held by /Users/eve/listen.exe (process 44)"},
        DecisionCase{"SmaartOfAnotherUserInTheirOwnSession", {process(45, kSmaart, 2, kOtherUser)}, kWindowsConsole,
                     Verdict::Refused, "(process 45) in session 2, not in the console's session 1"},
        DecisionCase{"SmaartOfAnotherUserInTheConsoleSession", {process(46, kSmaart, kConsoleSession, kOtherUser)},
                     kWindowsConsole, Verdict::Refused,
                     "(process 46) running as " + kOtherUser + ", not as the console's user " + kConsoleUser},
        DecisionCase{"SmaartOfTheConsoleUserInAnotherSession", {process(47, kSmaart, 2, kConsoleUser)},
                     kWindowsConsole, Verdict::Refused, "in session 2, not in the console's session 1"},
        DecisionCase{"SmaartWhoseSessionIsNotTold", {process(48, kSmaart, std::nullopt, kConsoleUser)},
                     kWindowsConsole, Verdict::Refused, "in session unknown, not in the console's session 1"},
        DecisionCase{"SmaartWhoseAccountIsNotTold", {process(49, kSmaart, kConsoleSession, "")}, kWindowsConsole,
                     Verdict::Refused, "running as an account that cannot be told"},
        DecisionCase{"SmaartOfAnotherAccountOnTheHostBuild", {process(50, kSmaart, std::nullopt, "65534")},
                     kHostConsole, Verdict::Refused, "running as 65534, not as the console's user 1000"},
        DecisionCase{"NobodySignedInAtTheConsole", {process(40, kSmaart, kConsoleSession, kConsoleUser)}, std::nullopt,
                     Verdict::Refused, "the console's user cannot be told: nobody is signed in at the console"}),
    [](const auto& info) { return info.param.name; });

// Names and folders are matched regardless of case (SMAART.EXE, "smaart v9"), and only the folder
// directly below program files must match Smaart*.
TEST(IsInstalledSmaartTest, OnlyASmaartProgramInASmaartFolderUnderProgramFiles) {
    const fs::path pf = kProgramFiles;
    struct Case {
        fs::path program;
        bool smaart;
    } cases[] = {
        {pf / "Smaart Suite/Smaart.exe", true},
        {pf / "smaart v9/bin/x64/SMAART.EXE", true},
        {pf / "Smaart Suite/Smaart Tool.exe", true},
        {pf / "Smaart Suite/evil.exe", false},                  // not a Smaart program name
        {pf / "Rational Acoustics/Smaart/Smaart.exe", false},   // not in a Smaart* folder directly below
        {pf / "Smaart.exe", false},                             // no Smaart folder at all
        {"/tmp/Smaart Suite/Smaart.exe", false},                // outside the program-files folder
        {pf / "../Users/Smaart Suite/Smaart.exe", false},       // climbs out of it
        {pf / "Smaart Suite/../../Smaart Suite/Smaart.exe", false},
        {"", false},                                            // a listener whose program is not told
    };
    // The path is streamed on failure so the failing case is named.
    for (const auto& c : cases) EXPECT_EQ(isInstalledSmaart(pf, c.program), c.smaart) << c.program;
    // An empty program-files folder never matches, whatever the program path.
    EXPECT_FALSE(isInstalledSmaart("", pf / "Smaart Suite/Smaart.exe"));
}

// A bare address gets the profile path appended, while an address that already has a path keeps
// its own.
TEST(EndpointTest, TheStationsOwnAddressWithTheProfilesPath) {
    struct Case {
        std::string configured;
        std::string url;  // empty: refused
        std::uint16_t port;
    } cases[] = {
        {"", "ws://127.0.0.1:26000/api/v4/", 26000},
        {"  ", "ws://127.0.0.1:26000/api/v4/", 26000},
        {"ws://127.0.0.1:26001", "ws://127.0.0.1:26001/api/v4/", 26001},
        {"ws://localhost:26002/own/path", "ws://localhost:26002/own/path", 26002},
        {"ws://[::1]:26003", "ws://[::1]:26003/api/v4/", 26003},
        {"ws://192.0.2.7:26000", "", 0},     // another host: its listener cannot be checked
        {"ws://smaart.lab:26000", "", 0},
    };
    for (const auto& c : cases) {
        config::BootstrapConfig cfg;
        cfg.smaartApiUrl = c.configured;
        auto ep = endpointOf(cfg, "/api/v4/");
        if (c.url.empty()) {
            ASSERT_FALSE(ep.ok()) << c.configured;
            EXPECT_NE(ep.error().find<ListenerRefused>(), nullptr) << c.configured;
            EXPECT_THAT(ep.error().message(), HasSubstr("is not on this station")) << c.configured;
            continue;
        }
        ASSERT_TRUE(ep.ok()) << c.configured << ": " << ep.error().message();
        EXPECT_EQ(ep->url, c.url);
        EXPECT_EQ(ep->port, c.port);
    }
}

// A desktop that tells a fixed answer and counts the looks; no listener is real here, so a
// dialogue that got past the guard would fail to connect (port 1) rather than pass.
class FixedDesktop : public platform::Desktop {
public:
    // The guard uses only findTcpListeners and consoleSession; the other overrides fail if called.
    Result<std::vector<platform::RunningProcess>> findProcesses(std::string_view) override { return Error("unused"); }
    Result<long> startProgram(const fs::path&) override { return Error("unused"); }
    Result<platform::DesktopWindow> findMainWindow(long, std::string_view) override { return Error("unused"); }
    Status sendShortcut(const platform::DesktopWindow&, const platform::KeyChord&) override { return Error("unused"); }
    Result<std::vector<platform::RunningProcess>> findTcpListeners(std::uint16_t) override {
        ++lookups;
        return listeners;
    }
    Result<platform::ConsoleSession> consoleSession() override {
        ++consoleLookups;
        return kWindowsConsole;
    }
    // The default empty list makes check report unreachable; tests replace it with an error or
    // processes.
    Result<std::vector<platform::RunningProcess>> listeners = std::vector<platform::RunningProcess>{};
    int lookups = 0;
    int consoleLookups = 0;
};

// With nobody listening, consoleLookups stays 0, because check never asks for the console.
TEST(GuardTest, ALookupThatFailsRefusesAndNobodyListeningAsksNotTheConsole) {
    FixedDesktop desktop;
    Guard guard(desktop, kProgramFiles);
    auto none = guard.check(1);
    ASSERT_FALSE(none.ok());
    EXPECT_NE(none.error().find<source::DialogueUnreachable>(), nullptr);
    EXPECT_EQ(desktop.consoleLookups, 0);

    // A failed lookup becomes a refusal that carries the underlying error text.
    desktop.listeners = Error("GetExtendedTcpTable: access denied");
    auto failed = guard.check(1);
    ASSERT_FALSE(failed.ok());
    EXPECT_NE(failed.error().find<ListenerRefused>(), nullptr);
    EXPECT_THAT(failed.error().message(), HasSubstr("GetExtendedTcpTable: access denied"));
}

TEST(GuardTest, TheDialogueIsNotDialledWhenTheListenerIsRefused) {
    FixedDesktop desktop;
    // The session and account match the console, so only the program path causes the refusal.
    desktop.listeners = std::vector<platform::RunningProcess>{process(41, "/Users/eve/listen.exe", 1, kConsoleUser)};
    Guard guard(desktop, kProgramFiles);
    source::DialogueScript script;
    script.exchanges.push_back({json::Value::object(), {}});
    bool callerHookRan = false;
    source::DialogueOptions options;
    options.beforeFirstMessage = [&]() -> Status {
        callerHookRan = true;
        return {};
    };
    // Port 1 ensures that a connection attempt would fail as unreachable, which the assertions
    // below rule out.
    auto out = guard.runDialogue(Context::background(), Endpoint{"ws://127.0.0.1:1/", 1}, script, options);
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().find<ListenerRefused>(), nullptr);
    EXPECT_EQ(out.error().find<source::DialogueUnreachable>(), nullptr) << "no connection was tried";
    EXPECT_FALSE(callerHookRan);
    // One lookup means only the first check ran, and the check inside the hook was never reached.
    EXPECT_EQ(desktop.lookups, 1);
}

}  // namespace
}  // namespace nb::smaartapi
