// The built session helper on a simulated station, against the built Smaart stand-in: real
// configuration loader and secret store, real conformance profile, real process lookup and
// start, the simulator's window registry and keyboard.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

#include "cmd/norbantis-session/session.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/desktop.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/secrets/secrets.h"
#include "internal/source/test_support.h"
#include "internal/testsupport/sim_root.h"

namespace nb::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kPassword = "e2e-Smaart-pw";

std::uint16_t freePort() {
    auto l = platform::tcpListen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    return (*l)->port();
}

struct Scenario {
    std::string name;
    bool installed = true;
    bool running = false;       // the test starts Smaart before the helper runs
    bool impostor = false;      // a copy outside the program-files folder runs instead
    bool loggingOn = false;
    std::string storedPassword = kPassword;
    std::vector<std::string> lines;  // log texts after the time; $PID, $EXE and $PF replaced
    std::string loggingAfter;        // content of state/smaart/logging ("" when none)
};

void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

class SessionE2eTest : public ::testing::TestWithParam<Scenario> {
protected:
    // The installation registered the event source before the session task could run.
    void SetUp() override {
        sim_.registerEventSource();
        sim_.signInConsoleUser();
    }

    fs::path root() const { return sim_.root(); }
    fs::path agent() const { return root() / "ProgramData" / "Norbantis" / "Agent"; }
    fs::path exe() const { return root() / "Program Files" / "Smaart Suite" / "Smaart.exe"; }
    fs::path impostor() const { return root() / "Users" / "Public" / "Smaart.exe"; }

    void writeStation(std::uint16_t port, const std::string& storedPassword) {
        fs::path config = agent() / "config";
        fs::create_directories(config);
        secrets::Bundle bundle;
        bundle.backupEncryptionKey = SecretString(codec::base64Encode(std::vector<std::uint8_t>(32, 7), false));
        bundle.deviceToken = SecretString("device-token");
        bundle.hmacSecret = SecretString("hmac-secret");
        bundle.updateRequestPrivateKey = SecretString(codec::base64Encode(std::vector<std::uint8_t>(64, 9), false));
        bundle.smaartApiPassword = SecretString(storedPassword);
        ASSERT_TRUE(secrets::saveBundle(config / "agent-secrets.json", "station-e2e", bundle).ok());

        json::Value boot{{"serverUrl", "https://fleet.norbantis.example"},
                         {"deviceId", "station-e2e"},
                         {"secretStorePath", (config / "agent-secrets.json").string()},
                         {"conformanceProfilePath", (config / "smaart-conformance-profile.json").string()},
                         {"smaartApiUrl", "ws://127.0.0.1:" + std::to_string(port)},
                         {"productionMode", false}};
        ASSERT_TRUE(platform::writeFile(config / "bootstrap.json", json::encode(boot, {.indent = 2}) + "\n", platform::Access::inherited).ok());
        ASSERT_TRUE(platform::writeFile(config / "sanitized-wire-fixture.jsonl", source::testing::kWireFixture, platform::Access::inherited).ok());
        auto profile = json::encode(source::testing::shippedProfile(), {.indent = 2}) + "\n";
        ASSERT_TRUE(platform::writeFile(config / "smaart-conformance-profile.json", profile, platform::Access::inherited).ok());
    }

    platform::ProcessOutcome runCommand(const std::string& program, std::vector<std::string> args) {
        platform::ProcessSpec spec;
        spec.program = program;
        spec.args = std::move(args);
        spec.output = platform::ProcessSpec::Output::Capture;
        auto env = platform::systemEnvironment().entries();
        env.push_back("ProgramData=" + (root() / "ProgramData").string());
        env.push_back("ProgramFiles=" + (root() / "Program Files").string());
        spec.environment = env;
        auto out = platform::runProcess(platform::systemProcessRunner(), spec);
        EXPECT_TRUE(out.ok()) << program << ": " << out.error().message();
        return out.ok() ? *out : platform::ProcessOutcome{-1, ""};
    }

    std::string stateFile(const std::string& name) {
        auto text = platform::readFile(root() / "state" / "smaart" / name);
        return text.ok() ? std::string(str::trimSpace(*text)) : "";
    }

    void TearDown() override {
        auto stop = runCommand(NB_SOURCE_DIR "/tests/station-sim/smaart/stop-smaart.sh", {root().string()});
        EXPECT_EQ(stop.exitCode, 0) << stop.output;
    }

    testsupport::ScopedSimRoot sim_;
};

TEST_P(SessionE2eTest, GetsSmaartLoggingAndLogsEachOutcome) {
    const auto& s = GetParam();
    const auto port = freePort();
    writeStation(port, s.storedPassword);
    std::vector<std::string> install = {root().string(), NB_SMAART_SIM, "--port", std::to_string(port), "--password",
                                        kPassword, "--logging", s.loggingOn ? "on" : "off", "--api-delay-ms", "400",
                                        "--window-delay-ms", "700", "--lifetime-seconds", "120"};
    if (!s.installed) install.push_back("--no-program");
    auto installed = runCommand(NB_SOURCE_DIR "/tests/station-sim/smaart/install-smaart.sh", install);
    ASSERT_EQ(installed.exitCode, 0) << installed.output;

    if (s.running) {
        fs::path program = exe();
        if (s.impostor) {
            program = impostor();
            fs::create_directories(program.parent_path());
            fs::copy_file(exe(), program);
        }
        auto pid = platform::systemDesktop().startProgram(program);
        ASSERT_TRUE(pid.ok()) << pid.error().message();
        // Until its window shows, Smaart is still starting.
        for (int i = 0; i < 200 && !fs::exists(root() / "state" / "windows" / (std::to_string(*pid) + ".json")); ++i) {
            std::this_thread::sleep_for(25ms);
        }
    }

    auto helper = runCommand(NB_SESSION_HELPER, {});
    EXPECT_EQ(helper.exitCode, 0);
    EXPECT_EQ(helper.output, "");

    auto log = platform::readFile(agent() / "logs" / "session-helper.log");
    ASSERT_TRUE(log.ok()) << log.error().message();
    EXPECT_THAT(*log, Not(HasSubstr(kPassword)));
    auto lines = str::split(*log, '\n');
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), "");  // every line ends with a line feed
    lines.pop_back();
    const std::regex timePrefix(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}Z )");
    std::vector<std::string> texts;
    for (const auto& line : lines) {
        EXPECT_TRUE(std::regex_search(line, timePrefix)) << line;
        texts.push_back(line.size() > 21 ? line.substr(21) : line);
    }
    std::vector<std::string> want;
    for (auto text : s.lines) {
        text = str::replaceAll(text, "$PID", stateFile("pid"));
        text = str::replaceAll(text, "$EXE", exe().string());
        text = str::replaceAll(text, "$IMPOSTOR", impostor().string());
        text = str::replaceAll(text, "$PORT", std::to_string(port));
        want.push_back(str::replaceAll(text, "$PF", (root() / "Program Files").string()));
    }
    EXPECT_EQ(texts, want);
    EXPECT_EQ(stateFile("logging"), s.loggingAfter);
    // Smaart is started once at most, and only when it was not running.
    auto starts = str::split(stateFile("starts.log"), '\n');
    EXPECT_EQ(stateFile("starts.log").empty() ? 0u : starts.size(), s.installed ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Station, SessionE2eTest,
    ::testing::Values(
        Scenario{.name = "LoggingAlreadyOn",
                 .running = true,
                 .loggingOn = true,
                 .lines = {"Smaart läuft bereits (Prozess $PID)", "Smaart-Logging läuft"},
                 .loggingAfter = "on"},
        Scenario{.name = "LoggingSwitchedOnByTheShortcut",
                 .running = true,
                 .lines = {"Smaart läuft bereits (Prozess $PID)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "Smaart-Logging läuft nach Alt+L"},
                 .loggingAfter = "on"},
        Scenario{.name = "SmaartStarted",
                 .lines = {"Smaart gestartet: $EXE (Prozess $PID)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "Smaart-Logging läuft nach Alt+L"},
                 .loggingAfter = "on"},
        Scenario{.name = "WrongPassword",
                 .running = true,
                 .storedPassword = "not-" + kPassword,
                 .lines = {"Smaart läuft bereits (Prozess $PID)",
                           "NB-SESSION-001 NB-SESSION-API-001 check Smaart logging: answer to Smaart API message 2 of 3: "
                           "\"response.status\" is \"invalid password\", expected \"good to go\""},
                 .loggingAfter = "off"},
        // Another program named like Smaart holds the API port: it is not told the password.
        Scenario{.name = "ImpostorOnTheApiPort",
                 .running = true,
                 .impostor = true,
                 .lines = {"Smaart läuft bereits (Prozess $PID)",
                           "NB-SESSION-001 NB-SESSION-API-002 the Smaart API port $PORT is held by $IMPOSTOR (process "
                           "$PID), not by Smaart; the API password is not sent"},
                 .loggingAfter = "off"},
        Scenario{.name = "NoSmaartAtAll",
                 .installed = false,
                 .lines = {"NB-SESSION-001 NB-SESSION-SMAART-001 Smaart is not running and no Smaart executable was "
                           "found in the Smaart folders under $PF"}}),
    [](const auto& info) { return info.param.name; });

// A console user without administrator rights: the protected configuration cannot be read
// and the log folder cannot be written (here: a file stands where the folder belongs). The
// helper's line reaches the station's application log instead, as an error event.
TEST_F(SessionE2eTest, WithoutItsLogTheLineReachesTheApplicationLog) {
    fs::create_directories(agent());
    ASSERT_TRUE(platform::writeFile(agent() / "logs", "not a folder", platform::Access::inherited).ok());

    auto helper = runCommand(NB_SESSION_HELPER, {});
    EXPECT_EQ(helper.exitCode, 0);

    auto text = platform::readFile(root() / "state" / "eventlog" / "Application.jsonl");
    ASSERT_TRUE(text.ok()) << text.error().message();
    auto lines = str::split(*text, '\n');
    ASSERT_EQ(lines.size(), 2u) << *text;  // one event and the end of its line
    auto event = json::parseExact(lines[0]);
    ASSERT_TRUE(event.ok()) << lines[0];
    EXPECT_EQ((*event)["source"], "Norbantis");
    EXPECT_EQ((*event)["level"], "error");
    EXPECT_EQ((*event)["eventId"], kSessionEventId);
    const auto message = (*event)["message"].get<std::string>();
    EXPECT_THAT(message, ::testing::StartsWith("NB-SESSION-001 NB-SESSION-CONFIG-001 validate bootstrap config permissions: "));
    EXPECT_THAT(message, HasSubstr("\nNB-SESSION-001 write session log: "));
}

TEST(SessionE2eVersionTest, PrintsOneJsonLine) {
    platform::ProcessSpec spec;
    spec.program = NB_SESSION_HELPER;
    spec.args = {"-version"};
    spec.output = platform::ProcessSpec::Output::Capture;
    auto out = platform::runProcess(platform::systemProcessRunner(), spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->exitCode, 0);
    ASSERT_TRUE(out->output.ends_with("}\n"));
    auto v = json::parseExact(out->output);
    ASSERT_TRUE(v.ok()) << out->output;
    EXPECT_TRUE(v->contains("version") && v->contains("updateChannel"));
}

}  // namespace
}  // namespace nb::session
