#include "cmd/norbantis-support/support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "internal/buildinfo/buildinfo.h"
#include "internal/supportcollect/test_support.h"
#include "internal/testsupport/fake_process_runner.h"
#include "internal/testsupport/recording_console.h"

namespace nb::support {
namespace {

namespace fs = std::filesystem;

using testsupport::RecordingConsole;

// The tool's environment over fixed variables and a fixed temporary folder.
struct EnvironmentOf {
    explicit EnvironmentOf(const std::map<std::string, std::string>& vars) : variables(vars) {}
    EnvironmentOf(const EnvironmentOf&) = delete;
    EnvironmentOf& operator=(const EnvironmentOf&) = delete;
    platform::FixedEnvironment variables;
    Environment tool{variables, [] { return fs::path("/tmp/user-temp"); }};
};

TEST(SupportCommandLine, DefaultsAndOptions) {
    const fs::path pd = "/sim/ProgramData";
    const fs::path pf = "/sim/Program Files";
    struct Case {
        const char* name;
        std::map<std::string, std::string> env;
        std::vector<std::string> args;
        std::function<void(const Settings&)> expect;
    };
    const Case cases[] = {
        {"defaults below ProgramData",
         {{"ProgramData", pd.string()}, {"ProgramFiles", pf.string()}},
         {},
         [&](const Settings& s) {
             auto agent = pd / "Norbantis" / "Agent";
             EXPECT_EQ(s.collect.agentPath, pf / "Norbantis" / "Agent" / "norbantis-agent.exe");
             EXPECT_EQ(s.collect.configPath, agent / "config" / "bootstrap.json");
             EXPECT_EQ(s.collect.dataDirectory, agent / "data");
             EXPECT_EQ(s.collect.logDirectory, agent / "logs");
             EXPECT_EQ(s.collect.backupDirectory, agent / "backup");
             EXPECT_EQ(s.supportDirectory, agent / "support");
             EXPECT_EQ(s.collect.serverUrl, "");
             EXPECT_FALSE(s.version);
         }},
        {"empty ProgramData means the temporary folder",
         {{"ProgramData", ""}, {"ProgramFiles", pf.string()}},
         {},
         [&](const Settings& s) {
             EXPECT_EQ(s.collect.configPath, fs::path("/tmp/user-temp") / "Norbantis" / "Agent" / "config" / "bootstrap.json");
             EXPECT_EQ(s.supportDirectory, fs::path("/tmp/user-temp") / "Norbantis" / "Agent" / "support");
         }},
        {"missing ProgramData too", {}, {}, [&](const Settings& s) {
             EXPECT_EQ(s.collect.dataDirectory, fs::path("/tmp/user-temp") / "Norbantis" / "Agent" / "data");
         }},
        {"the shortcut's command line",
         {{"ProgramData", pd.string()}},
         {"-agent", "/v/0.2.0/norbantis-agent.exe", "-config", "/c/bootstrap.json", "-server", "https://fleet.example"},
         [&](const Settings& s) {
             EXPECT_EQ(s.collect.agentPath, fs::path("/v/0.2.0/norbantis-agent.exe"));
             EXPECT_EQ(s.collect.configPath, fs::path("/c/bootstrap.json"));
             EXPECT_EQ(s.collect.serverUrl, "https://fleet.example");
             EXPECT_EQ(s.collect.backupDirectory, pd / "Norbantis" / "Agent" / "backup");
         }},
        {"every folder option, both spellings",
         {{"ProgramData", pd.string()}},
         {"--data-dir=/d", "-log-dir", "/l", "-backup-dir=/b", "--support-dir", "/s", "-version=false"},
         [&](const Settings& s) {
             EXPECT_EQ(s.collect.dataDirectory, fs::path("/d"));
             EXPECT_EQ(s.collect.logDirectory, fs::path("/l"));
             EXPECT_EQ(s.collect.backupDirectory, fs::path("/b"));
             EXPECT_EQ(s.supportDirectory, fs::path("/s"));
             EXPECT_FALSE(s.version);
         }},
        {"version", {}, {"-version"}, [&](const Settings& s) { EXPECT_TRUE(s.version); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parsed = parseCommandLine(c.args, EnvironmentOf(c.env).tool);
        ASSERT_TRUE(parsed.settings.has_value());
        EXPECT_TRUE(parsed.messages.empty());
        c.expect(*parsed.settings);
    }
}

TEST(SupportCommandLine, RefusesWhatItDoesNotKnow) {
    struct Case {
        std::vector<std::string> args;
        int exitCode;
        std::string firstMessage;
    };
    const Case cases[] = {
        {{"-bogus"}, 2, "flag provided but not defined: -bogus"},
        {{"-config"}, 2, "flag needs an argument: -config"},
        {{"report.txt"}, 2, "unexpected argument: report.txt"},
        {{"-server", "https://x", "extra"}, 2, "unexpected argument: extra"},
        {{"-version=perhaps"}, 2, "invalid boolean value \"perhaps\" for -version"},
        {{"-help"}, 0, "Usage of norbantis-support:"},
        {{"-h", "-bogus"}, 0, "Usage of norbantis-support:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.front());
        auto parsed = parseCommandLine(c.args, EnvironmentOf({}).tool);
        EXPECT_FALSE(parsed.settings.has_value());
        EXPECT_EQ(parsed.exitCode, c.exitCode);
        ASSERT_FALSE(parsed.messages.empty());
        EXPECT_EQ(parsed.messages.front().rfind(c.firstMessage, 0), 0u) << parsed.messages.front();
        EXPECT_NE(std::find(parsed.messages.begin(), parsed.messages.end(), "  -support-dir string"), parsed.messages.end())
            << "usage follows";
    }
}

using testsupport::FakeBehaviour;
using testsupport::FakeProcessRunner;

class SupportRun : public ::testing::Test {
protected:
    void SetUp() override { station_.layOut(); }
    void TearDown() override { station_.remove(); }

    int runTool(const std::vector<std::string>& extra) {
        std::vector<std::string> args = {"-agent",    station_.agentPath().string(),
                                         "-config",   station_.configPath().string(),
                                         "-data-dir", (station_.root / "data").string(),
                                         "-log-dir",  (station_.root / "logs").string(),
                                         "-server",   "https://fleet.example"};
        args.insert(args.end(), extra.begin(), extra.end());
        Collaborators collaborators{station_.probes(), &runner_};
        return run(args, EnvironmentOf({{"ProgramData", (station_.root / "ProgramData").string()}}).tool, console_, collaborators);
    }

    supportcollect::testing::FakeStation station_;
    FakeProcessRunner runner_;
    RecordingConsole console_;
};

TEST_F(SupportRun, WritesTheReportAndPrintsItsThreePaths) {
    ASSERT_EQ(runTool({}), 0);
    auto folder = station_.root / "ProgramData" / "Norbantis" / "Agent" / "support";
    auto stem = (folder / "norbantis-support-20260701T083000Z-6f1c1a1e").string();
    EXPECT_EQ(console_.outLines, (std::vector<std::string>{"NB-INSTALL-001 Support-Bericht: " + stem + ".txt",
                                                           "JSON: " + stem + ".json", "Paket: " + stem + ".zip"}));
    EXPECT_TRUE(console_.errLines.empty());
    for (const char* ext : {".txt", ".json", ".zip"}) EXPECT_TRUE(fs::is_regular_file(stem + ext)) << ext;
    EXPECT_EQ(runner_.programs(), (std::vector<std::string>{"clip.exe", "rundll32.exe"}));
}

TEST_F(SupportRun, AReportThatCannotBeWrittenIsAFailure) {
    auto blocked = station_.root / "blocked";
    ASSERT_TRUE(platform::writeFile(blocked, "x", platform::Access::inherited).ok());
    EXPECT_EQ(runTool({"-support-dir", (blocked / "support").string()}), 1);
    EXPECT_TRUE(console_.outLines.empty());
    ASSERT_EQ(console_.errLines.size(), 1u);
    EXPECT_EQ(console_.errLines[0].rfind("NB-INSTALL-001 support report failed: ", 0), 0u) << console_.errLines[0];
    EXPECT_TRUE(runner_.programs().empty());
}

TEST_F(SupportRun, AClipboardFailureLeavesTheReportStanding) {
    runner_.behave = [](const platform::ProcessSpec& spec) {
        return FakeBehaviour{.exitCode = spec.program == "clip.exe" ? 1 : 0};
    };
    EXPECT_EQ(runTool({}), 0);
    EXPECT_EQ(console_.outLines.size(), 3u);
    ASSERT_EQ(console_.errLines.size(), 1u);
    EXPECT_EQ(console_.errLines[0].rfind("NB-INSTALL-001 support report written, but not shown: ", 0), 0u);
}

TEST_F(SupportRun, VersionPrintsTheBuildMetadataOnly) {
    EXPECT_EQ(runTool({"-version"}), 0);
    EXPECT_EQ(console_.outLines, std::vector<std::string>{buildinfo::versionJson()});
    EXPECT_TRUE(runner_.programs().empty());
    EXPECT_FALSE(fs::exists(station_.root / "ProgramData" / "Norbantis"));
}

}  // namespace
}  // namespace nb::support
