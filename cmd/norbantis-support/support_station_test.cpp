// The built support tool on a simulated station whose agent has stopped: the report is
// written as three readable files, the ZIP opens with the standard unzip, the text reaches
// the simulator's clipboard, and no secret of the store or of bootstrap.json is in any of it.
#include <httplib.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/environment.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/net.h"
#include "internal/platform/process.h"
#include "internal/platform/sqlite.h"
#include "internal/platform/system.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/sim_root.h"

namespace nb::support {
namespace {

namespace fs = std::filesystem;

std::string randomText(std::string_view prefix) {
    std::array<std::uint8_t, 12> b{};
    EXPECT_TRUE(platform::crypto::randomBytes(b).ok());
    return std::string(prefix) + codec::hexEncode(b);
}

std::string read(const fs::path& p) {
    auto r = platform::readFile(p);
    EXPECT_TRUE(r.ok()) << p;
    return r.ok() ? *r : std::string();
}

platform::ProcessOutcome runCommand(const std::string& program, const std::vector<std::string>& args,
                                    const std::optional<std::vector<std::string>>& env = std::nullopt) {
    platform::ProcessSpec spec;
    spec.program = program;
    spec.args = args;
    spec.environment = env;
    spec.output = platform::ProcessSpec::Output::Capture;
    auto outcome = platform::runProcess(platform::systemProcessRunner(), spec);
    EXPECT_TRUE(outcome.ok()) << program << ": " << (outcome.ok() ? "" : outcome.error().message());
    return outcome.ok() ? *outcome : platform::ProcessOutcome{-1, ""};
}

class SimulatedStation : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = runCommand(std::string(NB_STATION_SIM_DIR) + "/new-station.sh", {sim_.root().string()});
        ASSERT_EQ(made.exitCode, 0) << made.output;
        // An installed station: the installation registered the event source.
        sim_.registerEventSource();
        agent_ = sim_.root() / "ProgramData" / "Norbantis" / "Agent";
        for (const char* d : {"config", "data", "logs", "backups"}) fs::create_directories(agent_ / d);
        versionDir_ = sim_.root() / "Program Files" / "Norbantis" / "Agent" / "versions" / "0.2.0";
        fs::create_directories(versionDir_);
        ASSERT_TRUE(platform::writeFile(versionDir_ / "norbantis-agent.exe", "agent program", platform::Access::inherited).ok());
    }
    void TearDown() override {
        if (server_) server_->stop();
        if (serverThread_.joinable()) serverThread_.join();
    }

    // The fleet server's health endpoint on loopback.
    std::string startServer() {
        server_ = std::make_unique<httplib::Server>();
        server_->Get("/api/health", [](const httplib::Request&, httplib::Response& res) {
            res.set_content("{\"status\":\"ok\"}", "application/json");
        });
        int port = server_->bind_to_any_port("127.0.0.1");
        serverThread_ = std::thread([this] { server_->listen_after_bind(); });
        while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        return "http://127.0.0.1:" + std::to_string(port);
    }

    // The environment of a shell on the station (station.env).
    std::vector<std::string> stationEnvironment() const {
        std::vector<std::string> env;
        for (const auto& e : platform::systemEnvironment().entries()) {
            if (e.rfind("PATH=", 0) == 0 || e.rfind("ProgramData=", 0) == 0 || e.rfind("ProgramFiles=", 0) == 0) continue;
            env.push_back(e);
        }
        env.push_back("NORBANTIS_SIM_ROOT=" + sim_.root().string());
        env.push_back("ProgramData=" + (sim_.root() / "ProgramData").string());
        env.push_back("ProgramFiles=" + (sim_.root() / "Program Files").string());
        env.push_back("TEMP=" + (sim_.root() / "Temp").string());
        env.push_back("PATH=" + (sim_.root() / "bin").string() + ":" + platform::systemEnvironment().get("PATH").value_or("/usr/bin:/bin"));
        return env;
    }

    testsupport::ScopedSimRoot sim_;
    fs::path agent_, versionDir_;
    std::unique_ptr<httplib::Server> server_;
    std::thread serverThread_;
};

TEST_F(SimulatedStation, ReportOnAStoppedAgentHoldsNoSecret) {
    const std::string deviceId = "dev-7f3a";
    const auto store = agent_ / "config" / "agent-secrets.json";
    secrets::Bundle bundle;
    bundle.deviceToken = SecretString(randomText("devtok-"));
    bundle.hmacSecret = SecretString(randomText("hmac-"));
    bundle.smaartApiPassword = SecretString(randomText("smaartpw-"));
    std::array<std::uint8_t, 32> backupKey{};
    std::array<std::uint8_t, 64> signingKey{};
    ASSERT_TRUE(platform::crypto::randomBytes(backupKey).ok());
    ASSERT_TRUE(platform::crypto::randomBytes(signingKey).ok());
    bundle.backupEncryptionKey = SecretString(codec::base64Encode(backupKey, false));
    bundle.updateRequestPrivateKey = SecretString(codec::base64Encode(signingKey, false));
    ASSERT_TRUE(secrets::saveBundle(store, deviceId, bundle).ok());

    // A misconfigured bootstrap.json that still carries a raw credential.
    const std::string rawToken = randomText("rawtok-");
    auto smaart = platform::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(smaart.ok());
    json::Value bootstrap = json::Value::object();
    bootstrap["serverUrl"] = "https://fleet.example";
    bootstrap["deviceId"] = deviceId;
    bootstrap["secretStorePath"] = store.string();
    bootstrap["smaartApiUrl"] = "ws://127.0.0.1:" + std::to_string((*smaart)->port());
    bootstrap["deviceToken"] = rawToken;
    ASSERT_TRUE(platform::writeFile(agent_ / "config" / "bootstrap.json", json::encode(bootstrap, {.indent = 2}), platform::Access::inherited).ok());

    const std::vector<std::string> secretValues = {bundle.deviceToken.str(), bundle.hmacSecret.str(),
                                                   bundle.smaartApiPassword.str(), bundle.backupEncryptionKey.str(),
                                                   bundle.updateRequestPrivateKey.str(), rawToken};
    std::string leak;
    for (const auto& s : secretValues) leak += " secret=" + s;
    // Token-like values that no configuration names.
    leak += " GET https://admin:url-pass-5511@fleet.example/api?access_token=query-token-7788";

    // The agent ran, logged and raised an event with every secret in it, and stopped with an error.
    ASSERT_TRUE(platform::writeFile(agent_ / "logs" / "agent.log", "{\"msg\":\"start\"}\n{\"msg\":\"" + leak + "\"}\n", platform::Access::inherited).ok());
    ASSERT_TRUE(platform::eventlog::applicationLog().write(platform::eventlog::Level::Error, 1001, "NB-AGT-RUNTIME-001" + leak).ok());
    {
        auto db = platform::sqlite::Connection::open(agent_ / "data" / "agent-buffer.sqlite");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec("CREATE TABLE outbox(id INTEGER PRIMARY KEY); INSERT INTO outbox DEFAULT VALUES;").ok());
    }
    auto service = sim_.root() / "state" / "services" / "NorbantisAgent";
    fs::create_directories(service);
    ASSERT_TRUE(platform::writeFile(service / "config.json", "{\"name\":\"NorbantisAgent\"}", platform::Access::inherited).ok());
    ASSERT_TRUE(platform::writeFile(service / "state", "STOPPED\n", platform::Access::inherited).ok());
    ASSERT_TRUE(platform::writeFile(service / "exit-code", "1\n", platform::Access::inherited).ok());

    // As the Start-menu shortcut starts it, in the version folder.
    std::string server = startServer();
    platform::ProcessSpec spec;
    spec.program = NB_SUPPORT_BINARY;
    spec.args = {"-agent", (versionDir_ / "norbantis-agent.exe").string(), "-config",
                 (agent_ / "config" / "bootstrap.json").string(), "-server", server};
    spec.environment = stationEnvironment();
    spec.workingDirectory = versionDir_.string();
    spec.output = platform::ProcessSpec::Output::Capture;
    auto outcome = platform::runProcess(platform::systemProcessRunner(), spec);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    ASSERT_EQ(outcome->exitCode, 0) << outcome->output;

    auto lines = str::split(outcome->output, '\n');
    ASSERT_GE(lines.size(), 3u) << outcome->output;
    const std::string prefix = "NB-INSTALL-001 Support-Bericht: ";
    ASSERT_EQ(lines[0].rfind(prefix, 0), 0u) << outcome->output;
    fs::path textFile = lines[0].substr(prefix.size());
    ASSERT_EQ(lines[1].rfind("JSON: ", 0), 0u);
    ASSERT_EQ(lines[2].rfind("Paket: ", 0), 0u);
    fs::path jsonFile = lines[1].substr(6);
    fs::path zipFile = lines[2].substr(7);
    EXPECT_EQ(textFile.parent_path(), agent_ / "support");
    EXPECT_EQ(jsonFile.parent_path(), agent_ / "support");
    EXPECT_EQ(zipFile.parent_path(), agent_ / "support");

    std::string text = read(textFile);
    std::string jsonText = read(jsonFile);
    auto doc = json::parseExact(jsonText);
    ASSERT_TRUE(doc.ok()) << doc.error().message();

    auto test = runCommand("unzip", {"-t", zipFile.string()});
    EXPECT_EQ(test.exitCode, 0) << test.output;
    std::string zippedText = runCommand("unzip", {"-p", zipFile.string(), "support-report.txt"}).output;
    std::string zippedJson = runCommand("unzip", {"-p", zipFile.string(), "support-report.json"}).output;
    EXPECT_EQ(zippedText, text);
    EXPECT_EQ(zippedJson, jsonText);

    // The station as it is: agent stopped, store readable, server healthy, Smaart listening.
    std::map<std::string, std::string> statuses;
    for (const auto& c : (*doc)["checks"]) statuses[c["key"].get<std::string>()] = c["status"].get<std::string>();
    EXPECT_EQ(statuses["agent_service"], "fail");
    EXPECT_EQ(statuses["secret_store"], "pass");
    EXPECT_EQ(statuses["bootstrap_config"], "fail");  // the raw credential
    EXPECT_EQ(statuses["server_health"], "pass");
    EXPECT_EQ(statuses["smaart_port"], "pass");
    EXPECT_EQ(statuses["sqlite_buffer"], "pass");
    EXPECT_EQ(statuses["agent_program"], "pass");
    EXPECT_EQ(statuses["event_log"], "warn");
    EXPECT_NE(text.find("NorbantisAgent is STOPPED: service exit code 1"), std::string::npos);
    EXPECT_NE(text.find("NB-AGT-RUNTIME-001"), std::string::npos) << "the event is in the report";

    auto forbidden = secretValues;
    forbidden.insert(forbidden.end(), {"url-pass-5511", "query-token-7788"});
    for (const auto& s : forbidden) {
        SCOPED_TRACE(s);
        for (const std::string* content : {&text, &jsonText, &zippedText, &zippedJson}) {
            EXPECT_EQ(content->find(s), std::string::npos);
        }
        EXPECT_EQ(read(zipFile).find(s), std::string::npos);
    }

    // The text went to the simulator's clipboard through clip.exe.
    EXPECT_EQ(read(sim_.root() / "state" / "clipboard.txt"), text);
    EXPECT_NE(read(sim_.root() / "state" / "exec.log").find("\"cmd\":\"clip.exe\""), std::string::npos);
    if (fs::exists(sim_.root() / "bin" / "rundll32.exe")) {
        // The viewer is started and left to itself, so its record may come a moment later.
        auto browserLog = sim_.root() / "state" / "browser.log";
        auto recorded = [&] {
            auto text = platform::readFile(browserLog);
            return text.ok() && text->find(textFile.string() + "\n") != std::string::npos;
        };
        for (int i = 0; i < 200 && !recorded(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_TRUE(recorded()) << read(browserLog);
    }
}

}  // namespace
}  // namespace nb::support
