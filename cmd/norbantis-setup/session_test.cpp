/*
 * Tests configureStationSession and applyPowerPolicy against a harness. They pin the fixed task
 * script, the exact PowerShell arguments and filtered environments, and the rule that the power
 * policy runs only after the task registration succeeds. They check failure messages built from
 * trimmed, cut output, and how the power script copy is written, permissioned and checked against
 * the payload. SessionRun prepares a present helper, the power script in the working folder and
 * the same script in the payload, so both functions succeed unless a case breaks one of these.
 */
#include <gtest/gtest.h>

#include "cmd/norbantis-setup/setup_test_support.h"
#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {
namespace {

using testing::FakeBehaviour;
using testing::Harness;
using testing::readText;
using testing::writeText;

struct SessionRun {
    Harness h;
    std::filesystem::path workDir;
    std::filesystem::path helper;
    SessionRun() {
        workDir = h.programData / "Norbantis" / "Setup" / "sess-1";
        // configureStationSession looks under ProgramFiles/.../versions/<normalized setup
        // version>, so the harness's version must normalize to 0.2.0.
        helper = h.programFiles / "Norbantis" / "Agent" / "versions" / "0.2.0" / "norbantis-session.exe";
        writeText(helper, "helper");
        // The working-folder copy and the payload entry hold the same text, so verifyPayloadFile
        // passes; the failure cases change one side to break it.
        writeText(workDir / "configure-windows-power.ps1", kPowerScript);
        h.payload = PayloadFS(std::map<std::string, std::string>{{"payload/configure-windows-power.ps1", kPowerScript}});
    }
    static constexpr const char* kPowerScript = "#Requires -Version 5.1\nparam($Mode)\n";
    Status session() { return configureStationSession(h.setup(), workDir); }
    Status power() { return applyPowerPolicy(h.setup(), workDir); }
};

TEST(SessionTask, ScriptIsTheFixedText) {
    // Pins the length and SHA-256 of the script, so any edit to its text fails here.
    EXPECT_EQ(kSessionTaskScript.size(), 567u);
    EXPECT_EQ(codec::hexEncode(platform::crypto::sha256(codec::asBytes(kSessionTaskScript))),
              "588d50fb3627a6786163c0d8fd288e936092e61f18b830019cf691a631f7d8b8");
}

TEST(SessionTask, RegistersThroughPowerShellThenAppliesThePowerPolicy) {
    SessionRun r;
    // Includes a lower-case spelling of the helper variable and a token entry, to show what each
    // PowerShell run's environment keeps.
    r.h.setEnvironment({"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                        "ProgramFiles=" + r.h.programFiles.string(), "norbantis_session_exe=C:\\old\\helper.exe",
                        "NORBANTIS_DEVICE_TOKEN=leak", "TEMP=/tmp"});
    auto st = r.session();
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Exactly two launches: the task registration, then the power policy.
    ASSERT_EQ(r.h.processes.calls.size(), 2u);
    const auto& spec = r.h.processes.calls[0].spec;
    EXPECT_EQ(spec.program, "powershell.exe");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                   "-Command", std::string(kSessionTaskScript)}));
    EXPECT_TRUE(spec.hiddenWindow);
    EXPECT_EQ(spec.input, platform::ProcessSpec::Input::Null);
    EXPECT_EQ(spec.output, platform::ProcessSpec::Output::Capture);
    // The token entry is gone, the old helper entry is dropped despite its different case, and the
    // new path is appended last.
    EXPECT_EQ(*spec.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                                        "ProgramFiles=" + r.h.programFiles.string(), "TEMP=/tmp",
                                        "NORBANTIS_SESSION_EXE=" + r.helper.string()}));
    // The power policy runs last, with the same filtered environment and nothing added.
    const auto& power = r.h.processes.calls[1].spec;
    auto target = r.h.programData / "Norbantis" / "Agent" / "config" / "configure-windows-power.ps1";
    EXPECT_EQ(power.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                    "-File", target.string(), "-Mode", "Apply"}));
    // The power run filters only secrets, so the lower-case helper entry stays here.
    EXPECT_EQ(*power.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                                        "ProgramFiles=" + r.h.programFiles.string(),
                                        "norbantis_session_exe=C:\\old\\helper.exe", "TEMP=/tmp"}));
}

TEST(SessionTask, MissingHelperStopsBeforeAnythingRuns) {
    SessionRun r;
    std::filesystem::remove(r.helper);
    auto st = r.session();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("NB-SETUP-SESSION-002 installierte Session-Hilfe fehlt: "));
    // The wrapped cause keeps its NotFound kind, and no PowerShell run starts.
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
    EXPECT_TRUE(r.h.processes.calls.empty());
}

TEST(SessionTask, FailureCarriesTheTrimmedOutput) {
    // Worked example: after trimming, the text is "Register-ScheduledTask: " (24 bytes) plus 300
    // e's. Cutting to 200 bytes keeps the prefix and 176 e's, which equals big.substr(2, 200).
    std::string big = "  Register-ScheduledTask: " + std::string(300, 'e') + "\n";
    struct Case {
        FakeBehaviour behaviour;
        std::string message;
    };
    const Case cases[] = {
        {{.exitCode = 1, .output = "\ninteractive console user unavailable\r\n"},
         "NB-SETUP-SESSION-001 interactive console user unavailable"},
        {{.exitCode = 1, .output = big}, "NB-SETUP-SESSION-001 " + big.substr(2, 200)},
        {{.exitCode = 1}, "NB-SETUP-SESSION-001 "},
        {{.startError = Error("exec: \"powershell.exe\": executable file not found in %PATH%")}, "NB-SETUP-SESSION-001 "},
    };
    for (const auto& c : cases) {
        SessionRun r;
        r.h.processes.behave = [&](const platform::ProcessSpec&) { return c.behaviour; };
        auto st = r.session();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.message);
        EXPECT_EQ(r.h.processes.calls.size(), 1u) << "the power policy is not applied";
    }
}

TEST(PowerPolicy, InstallsTheScriptCopyOwnerOnly) {
    SessionRun r;
    ASSERT_TRUE(r.power().ok());
    auto target = r.h.programData / "Norbantis" / "Agent" / "config" / "configure-windows-power.ps1";
    EXPECT_EQ(readText(target), "#Requires -Version 5.1\nparam($Mode)\n");
    using std::filesystem::perms;
    // On this test host administratorsOnly gives the file owner read/write only and the folder
    // owner-only access.
    EXPECT_EQ(std::filesystem::status(target).permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(target.parent_path()).permissions() & perms::all, perms::owner_all);
}

TEST(PowerPolicy, ReplacesALinkInsteadOfWritingThroughIt) {
    SessionRun r;
    auto config = r.h.programData / "Norbantis" / "Agent" / "config";
    auto victim = r.h.dir.path() / "victim.txt";
    writeText(victim, "keep");
    // The config folder exists beforehand with a link at the script's place, pointing outside it.
    ASSERT_TRUE(platform::createFolders(config, platform::Access::currentUserOnly).ok());
    std::filesystem::create_symlink(victim, config / "configure-windows-power.ps1");
    ASSERT_TRUE(r.power().ok());
    // The link's target keeps its text, because the new file is moved into place rather than
    // written through the link.
    EXPECT_EQ(readText(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(config / "configure-windows-power.ps1"));
    EXPECT_EQ(readText(config / "configure-windows-power.ps1"), SessionRun::kPowerScript);
}

TEST(PowerPolicy, Failures) {
    using Prepare = std::function<void(SessionRun&)>;
    auto config = [](SessionRun& r) { return r.h.programData / "Norbantis" / "Agent" / "config"; };
    // In order: the working copy is missing, a file stands where the config folder belongs, a
    // folder stands at the target, the working copy differs from the payload, the payload is
    // empty, and PowerShell exits 1.
    const std::pair<Prepare, std::string> cases[] = {
        {[](SessionRun& r) { std::filesystem::remove(r.workDir / "configure-windows-power.ps1"); },
         "NB-SETUP-POWER-001 Power-Skript fehlt: "},
        {[&](SessionRun& r) { writeText(config(r), "a file where the folder belongs"); },
         "NB-SETUP-POWER-001 Power-Skript-Ziel fehlt: "},
        {[&](SessionRun& r) { ASSERT_TRUE(platform::createFolders(config(r) / "configure-windows-power.ps1", platform::Access::inherited).ok()); },
         "NB-SETUP-POWER-001 Power-Skript konnte nicht installiert werden: "},
        {[](SessionRun& r) { writeText(r.workDir / "configure-windows-power.ps1", "Set-ExecutionPolicy Unrestricted\n"); },
         "NB-SETUP-POWER-001 Power-Skript verändert: "},
        {[](SessionRun& r) { r.h.payload = PayloadFS(); }, "NB-SETUP-POWER-001 Power-Skript verändert: "},
        {[](SessionRun& r) {
             r.h.processes.behave = [](const platform::ProcessSpec&) {
                 return FakeBehaviour{.exitCode = 1, .output = "\r\nPower policy apply failed; original state restored: x\r\n"};
             };
         },
         "NB-SETUP-POWER-001 Power policy apply failed; original state restored: x"},
    };
    for (const auto& [prepare, message] : cases) {
        SCOPED_TRACE(message);
        SessionRun r;
        prepare(r);
        auto st = r.power();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with(message)) << st.error().message();
        // A message ending in ": " is a wrapped error that carries a cause and stops before any
        // launch; the PowerShell failure must match exactly after trimming.
        if (!message.ends_with(": ")) {
            EXPECT_EQ(st.error().message(), message);
        } else {
            EXPECT_NE(st.error().cause(), nullptr);
            EXPECT_TRUE(r.h.processes.calls.empty());
        }
    }
}

}  // namespace
}  // namespace nb::setup
