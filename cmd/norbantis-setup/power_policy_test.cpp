/*
 * Drives applyPowerPolicy against a test harness with a fake process runner. The tests check the
 * arguments, window, input, output and environment of the single PowerShell call. They check the
 * access modes of the installed copy and of its folder. They check that a link planted at the
 * target is replaced rather than written through. One table breaks each step in turn and checks
 * the error that comes back.
 */
#include <gtest/gtest.h>

#include "internal/platform/filesystem.h"
#include "cmd/norbantis-setup/test_support.h"

namespace nb::setup {
namespace {

using testing::FakeBehaviour;
using testing::Harness;
using testing::readText;
using testing::writeText;

// A working folder holding the payload's power script, and a payload index that names it.
struct PowerRun {
    Harness h;
    std::filesystem::path workDir;
    PowerRun() {
        workDir = h.programData / "Norbantis" / "Setup" / "sess-1";
        writeText(workDir / "configure-windows-power.ps1", kPowerScript);
        // The payload index holds the same bytes as the working copy, so verification passes
        // unless a case changes one side.
        h.payload = PayloadFS(std::map<std::string, std::string>{{"payload/configure-windows-power.ps1", kPowerScript}});
    }
    static constexpr const char* kPowerScript = "#Requires -Version 5.1\nparam($Mode)\n";
    Status run() { return applyPowerPolicy(h.setup(), workDir); }
};

TEST(PowerPolicy, AppliesTheInstalledCopyWithoutCredentialsInItsEnvironment) {
    PowerRun r;
    // The token variable must be absent from the child's environment, while the lower-case
    // variable and TEMP pass through in their original order.
    r.h.setStationEnvironment(
        {"norbantis_session_exe=C:\\old\\helper.exe", "NORBANTIS_DEVICE_TOKEN=leak", "TEMP=/tmp"});
    auto st = r.run();
    ASSERT_TRUE(st.ok()) << st.error().message();
    // Exactly one process: only the power script runs, with no other helper.
    ASSERT_EQ(r.h.processes.calls.size(), 1u);
    // The same filtered environment as the other runs, and nothing added.
    const auto& power = r.h.processes.calls[0].spec;
    auto target = r.h.programData / "Norbantis" / "Agent" / "config" / "configure-windows-power.ps1";
    EXPECT_EQ(power.program, "powershell.exe");
    EXPECT_EQ(power.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                    "-File", target.string(), "-Mode", "Apply"}));
    EXPECT_TRUE(power.hiddenWindow);
    EXPECT_EQ(power.input, platform::ProcessSpec::Input::Null);
    EXPECT_EQ(power.output, platform::ProcessSpec::Output::Capture);
    // The expected list begins with the harness's PATH, ProgramData and ProgramFiles and is
    // followed by the station's entries that survive filtering.
    EXPECT_EQ(*power.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                                        "ProgramFiles=" + r.h.programFiles.string(),
                                        "norbantis_session_exe=C:\\old\\helper.exe", "TEMP=/tmp"}));
}

TEST(PowerPolicy, InstallsTheScriptCopyOwnerOnly) {
    PowerRun r;
    ASSERT_TRUE(r.run().ok());
    auto target = r.h.programData / "Norbantis" / "Agent" / "config" / "configure-windows-power.ps1";
    EXPECT_EQ(readText(target), "#Requires -Version 5.1\nparam($Mode)\n");
    using std::filesystem::perms;
    // On the test platform, administratorsOnly shows as owner read/write on the file and as
    // owner-all plus others-execute on the folder.
    EXPECT_EQ(std::filesystem::status(target).permissions() & perms::all, perms::owner_read | perms::owner_write);
    EXPECT_EQ(std::filesystem::status(target.parent_path()).permissions() & perms::all, perms::owner_all | perms::others_exec);
}

TEST(PowerPolicy, ReplacesALinkInsteadOfWritingThroughIt) {
    PowerRun r;
    auto config = r.h.programData / "Norbantis" / "Agent" / "config";
    auto victim = r.h.dir.path() / "victim.txt";
    writeText(victim, "keep");
    // The folder is made with current-user access first, so the link can be planted before the run
    // creates it.
    ASSERT_TRUE(platform::createFolders(config, platform::Access::currentUserOnly).ok());
    // The target is a link to a file outside the folder; the write must leave that file as "keep".
    std::filesystem::create_symlink(victim, config / "configure-windows-power.ps1");
    ASSERT_TRUE(r.run().ok());
    EXPECT_EQ(readText(victim), "keep");
    EXPECT_FALSE(std::filesystem::is_symlink(config / "configure-windows-power.ps1"));
    EXPECT_EQ(readText(config / "configure-windows-power.ps1"), PowerRun::kPowerScript);
}

TEST(PowerPolicy, Failures) {
    using Prepare = std::function<void(PowerRun&)>;
    auto config = [](PowerRun& r) { return r.h.programData / "Norbantis" / "Agent" / "config"; };
    // The cases, in order: the working copy is missing; a file sits where the config folder
    // belongs; a folder sits at the target path; the working copy no longer matches the payload;
    // the payload index is empty; and the process exits with code 1 and prints text.
    const std::pair<Prepare, std::string> cases[] = {
        {[](PowerRun& r) { std::filesystem::remove(r.workDir / "configure-windows-power.ps1"); },
         "NB-SETUP-POWER-001 Power-Skript fehlt: "},
        {[&](PowerRun& r) { writeText(config(r), "a file where the folder belongs"); },
         "NB-SETUP-POWER-001 Power-Skript-Ziel fehlt: "},
        {[&](PowerRun& r) { ASSERT_TRUE(platform::createFolders(config(r) / "configure-windows-power.ps1", platform::Access::inherited).ok()); },
         "NB-SETUP-POWER-001 Power-Skript konnte nicht installiert werden: "},
        {[](PowerRun& r) { writeText(r.workDir / "configure-windows-power.ps1", "Set-ExecutionPolicy Unrestricted\n"); },
         "NB-SETUP-POWER-001 Power-Skript verändert: "},
        {[](PowerRun& r) { r.h.payload = PayloadFS(); }, "NB-SETUP-POWER-001 Power-Skript verändert: "},
        {[](PowerRun& r) {
             r.h.processes.behave = [](const platform::ProcessSpec&) {
                 return FakeBehaviour{.exitCode = 1, .output = "\r\nPower policy apply failed; original state restored: x\r\n"};
             };
         },
         "NB-SETUP-POWER-001 Power policy apply failed; original state restored: x"},
    };
    for (const auto& [prepare, message] : cases) {
        SCOPED_TRACE(message);
        PowerRun r;
        prepare(r);
        auto st = r.run();
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with(message)) << st.error().message();
        // Messages ending in ": " are wrapped errors. They must carry a cause and must fail before
        // any process starts. The final case must match exactly, which proves that the captured
        // output is trimmed.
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
