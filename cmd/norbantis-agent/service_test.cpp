// -service: the service host on the station simulator's manager channel, the runtime
// against the development fleet server, and the whole program through sc.exe.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "cmd/norbantis-agent/test_support.h"
#include "internal/base/strings.h"
#include "internal/platform/process.h"
#include "internal/runtimehealth/runtimehealth.h"

namespace nb::agent {
namespace {

using namespace std::chrono_literals;
using namespace nb::agent::testing;
using platform::service::State;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string stateWord(State s) {
    switch (s) {
        case State::Stopped: return "STOPPED";
        case State::StartPending: return "START_PENDING";
        case State::StopPending: return "STOP_PENDING";
        case State::Running: return "RUNNING";
    }
    return "?";
}

std::string readTrimmed(const std::filesystem::path& p) {
    auto r = platform::readFile(p);
    if (!r) return "<missing>";
    return std::string(str::trimSpace(*r));
}

// Keeps every status report on its way to the real channel.
class RecordingHandle final : public platform::service::ServiceHandle {
public:
    RecordingHandle(platform::service::ServiceHandle& inner, std::mutex& mu, std::vector<std::string>& log)
        : inner_(inner), mu_(mu), log_(log) {}
    Status report(const platform::service::StatusReport& s) override {
        {
            std::lock_guard lock(mu_);
            std::string entry = stateWord(s.state);
            if (s.state == State::Stopped) entry += " exit=" + std::to_string(s.exitCode);
            if (s.waitHint.count() > 0) entry += " hint=" + std::to_string(s.waitHint.count());
            if (s.acceptsStop) entry += " accepts-stop";
            log_.push_back(entry);
        }
        return inner_.report(s);
    }

private:
    platform::service::ServiceHandle& inner_;
    std::mutex& mu_;
    std::vector<std::string>& log_;
};

class ServiceHost {
public:
    explicit ServiceHost(LinkStation& station) : station_(station), channel_(station.root / "scm") {
        EXPECT_TRUE(platform::createFolders(channel_, platform::Access::inherited).ok());
        channelEnv_.emplace("NORBANTIS_SCM_CHANNEL", channel_.string());
        env = ServiceEnvironment::system();
        env.console = &console;
        env.defaultLogDirectory = station.root / "default-logs";
        env.dispatcher = [this](const platform::service::ServiceDefinition& d) {
            platform::service::ServiceDefinition wrapped = d;
            wrapped.main = [this, inner = d.main](platform::service::ServiceHandle& h) {
                RecordingHandle rh(h, mu_, reports_);
                inner(rh);
            };
            return platform::service::runServiceDispatcher(wrapped);
        };
    }

    void start() {
        result_ = std::async(std::launch::async, [this] { return runServiceWith(station_.args(), env); });
    }

    // Waits until the channel says `state` (or the run ended).
    bool waitForState(const std::string& state, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            if (readTrimmed(channel_ / "state") == state) return true;
            if (result_.valid() && result_.wait_for(0s) == std::future_status::ready && state != "STOPPED") return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    void requestStop() { EXPECT_TRUE(platform::writeFile(channel_ / "stop-request", "", platform::Access::inherited).ok()); }

    int exitCode() {
        if (result_.wait_for(30s) != std::future_status::ready) return -1;
        return result_.get();
    }

    std::vector<std::string> reports() {
        std::lock_guard lock(mu_);
        return reports_;
    }
    std::string channelFile(const char* name) const { return readTrimmed(channel_ / name); }

    ServiceEnvironment env;
    RecordingConsole console;

private:
    LinkStation& station_;
    std::filesystem::path channel_;
    std::optional<ScopedEnv> channelEnv_;
    std::future<int> result_;
    std::mutex mu_;
    std::vector<std::string> reports_;
};

TEST(Service, StartsPendingThenRunsThenStops) {
    LinkStation station("svc-lifecycle");
    ServiceHost host(station);
    host.start();
    ASSERT_TRUE(host.waitForState("RUNNING")) << host.channelFile("state");

    // Running is reported only once the runtime's health record says so.
    auto health = runtimehealth::read(station.dataDirectory());
    ASSERT_TRUE(health.ok()) << health.error().message();
    EXPECT_EQ(health->state, "running");
    EXPECT_EQ(health->bootId, station.args().bootId);
    EXPECT_TRUE(platform::inspectPath(station.dataDirectory() / "device-config.json").ok());
    EXPECT_TRUE(platform::inspectPath(station.dataDirectory() / "agent-buffer.sqlite").ok());

    host.requestStop();
    EXPECT_EQ(host.exitCode(), 0);
    EXPECT_THAT(host.reports(), ElementsAre("START_PENDING hint=10000", "RUNNING accepts-stop", "STOP_PENDING hint=15000",
                                            "STOPPED exit=0"));
    EXPECT_EQ(host.channelFile("state"), "STOPPED");
    EXPECT_EQ(host.channelFile("exit-code"), "0");
    EXPECT_EQ(runtimehealth::read(station.dataDirectory())->state, "stopped");
    EXPECT_TRUE(host.console.errLines.empty());
}

struct StartFailure {
    std::string name;
    std::function<void(LinkStation&)> arrange;
    std::string event;  // part of the error event's text
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class ServiceStartFailures : public ::testing::TestWithParam<StartFailure> {};

TEST_P(ServiceStartFailures, StopWithExitCodeOneAndAnErrorEvent) {
    LinkStation station("svc-" + GetParam().name);
    GetParam().arrange(station);
    ServiceHost host(station);
    host.start();
    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_THAT(host.reports(), ElementsAre("START_PENDING hint=10000", "STOPPED exit=1"));
    EXPECT_EQ(host.channelFile("state"), "STOPPED");
    EXPECT_EQ(host.channelFile("exit-code"), "1");
    EXPECT_THAT(station.events(), HasSubstr(GetParam().event));
    EXPECT_THAT(station.events(), HasSubstr("\"level\":\"error\""));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServiceStartFailures,
    ::testing::Values(
        StartFailure{"BrokenBootstrap",
                     [](LinkStation& s) { ASSERT_TRUE(platform::writeFile(s.bootstrapPath(), "{\"serverUrl\": [", platform::Access::inherited).ok()); },
                     "norbantis-agent: NB-AGT-CFG-001 parse bootstrap config"},
        StartFailure{"UnreadableSecretStore",
                     [](LinkStation& s) {
                         ASSERT_TRUE(platform::writeFile(s.root / "config" / "agent-secrets.json",
                                                         R"({"ciphertext":"!!","format":"windows-dpapi-v1"})", platform::Access::inherited)
                                         .ok());
                     },
                     "NB-AGT-SECRET-001"},
        StartFailure{"NoDeviceConfigurationAnywhere",
                     [](LinkStation& s) { ASSERT_EQ(s.control({{"configComplete", false}}), 200); },
                     "NB-AGT-CFG-001 obtain device config: device API refused GET /api/device/config: HTTP 409 "
                     "device_config_incomplete"},
        StartFailure{"ConfigurationOfAnotherStation",
                     [](LinkStation& s) {
                         ASSERT_EQ(s.control({{"config", {{"schemaVersion", 1}, {"device", {{"id", "dev-other"}}}}}}), 200);
                     },
                     "server device configuration names device \\\"dev-other\\\""},
        // The code follows the words of the failure as it happened: redaction hides the user
        // information of the URL (and its word "dpapi") in the text only.
        StartFailure{"CodeFromTheUnredactedText",
                     [](LinkStation& s) {
                         ASSERT_EQ(s.control({{"config",
                                               {{"schemaVersion", 1}, {"device", {{"id", "https://dpapi@fleet.example"}}}}}}),
                                   200);
                     },
                     "\"eventId\":1101,\"message\":\"norbantis-agent: NB-AGT-SECRET-001 server device configuration names "
                     "device \\\"https://[redacted]@fleet.example\\\""}),
    [](const auto& info) { return info.param.name; });

TEST(Service, StartsFromTheCachedConfigurationWhenTheServerRefuses) {
    LinkStation station("svc-cache");
    {
        // A first run leaves the configuration in the cache.
        ServiceHost host(station);
        host.start();
        ASSERT_TRUE(host.waitForState("RUNNING"));
        host.requestStop();
        ASSERT_EQ(host.exitCode(), 0);
    }
    ASSERT_EQ(station.control({{"misbehave", "tamper-body"}}), 200);
    ServiceHost host(station);
    host.start();
    ASSERT_TRUE(host.waitForState("RUNNING")) << station.events();
    host.requestStop();
    EXPECT_EQ(host.exitCode(), 0);
}

TEST(Service, AChangedServerConfigurationEndsTheRunForARestart) {
    LinkStation station("svc-changed");
    ServiceHost host(station);
    host.env.configRefreshInterval = 200ms;
    host.start();
    ASSERT_TRUE(host.waitForState("RUNNING"));
    json::Value changed = {{"schemaVersion", 1},
                           {"device", {{"id", kDeviceId}}},
                           {"source", {{"expectedType", "smaart"}}},
                           {"upload", {{"hmacRequired", true}, {"batchSize", 7}}}};
    ASSERT_EQ(station.control({{"config", changed}}), 200);
    EXPECT_EQ(host.exitCode(), 1);
    EXPECT_EQ(host.reports().back(), "STOPPED exit=1");
    EXPECT_THAT(station.events(), HasSubstr("server device configuration changed; controlled restart required"));
}

TEST(Service, OutsideTheServiceManagerItEndsWithTheDispatcherFailure) {
    LinkStation station("svc-console");
    ServiceEnvironment env = ServiceEnvironment::system();
    RecordingConsole console;
    env.console = &console;
    env.defaultLogDirectory = station.root / "default-logs";
    ScopedEnv noChannel("NORBANTIS_SCM_CHANNEL", std::nullopt);
    EXPECT_EQ(runServiceWith(station.args(), env), 1);
    ASSERT_EQ(console.errLines.size(), 1u);
    EXPECT_THAT(console.errLines[0], ::testing::StartsWith("norbantis-agent: NB-AGT-RUNTIME-001 StartServiceCtrlDispatcherW failed: "));
    EXPECT_THAT(station.events(), HasSubstr("StartServiceCtrlDispatcherW failed: "));
    // Nothing of the runtime ran.
    EXPECT_FALSE(platform::inspectPath(station.dataDirectory() / "runtime-health.json").ok());
}

// The built program as the station simulator's service manager starts it.
class ScExe {
public:
    explicit ScExe(LinkStation& station) : station_(station) {}
    platform::ProcessOutcome run(const std::string& command) {
        auto r = platform::runProcess(
            platform::systemProcessRunner(),
            {.program = "bash",
             .args = {"-c", ". \"$1/station.env\" && sc.exe " + command + " NorbantisAgent", "sc",
                      (station_.root / "sim").string()},
             .output = platform::ProcessSpec::Output::Capture});
        EXPECT_TRUE(r.ok());
        return r.ok() ? *r : platform::ProcessOutcome{-1, r.error().message()};
    }
    bool waitFor(const std::string& state, std::chrono::seconds limit = 30s) {
        auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            last = run("query").output;
            if (last.find(state) != std::string::npos) return true;
            std::this_thread::sleep_for(200ms);
        }
        return false;
    }
    std::string last;

private:
    LinkStation& station_;
};

TEST(Service, ThroughTheSimulatorsScExe) {
    auto agent = platform::executablePath();
    ASSERT_TRUE(agent.ok());
    auto program = agent->parent_path() / "norbantis-agent";
    ASSERT_TRUE(platform::inspectPath(program).ok()) << program;

    LinkStation station("svc-sc", /*simulatedStation=*/true);
    const auto sim = station.root / "sim";
    // The service gets the station's environment only: it must know the development CA too.
    auto env = platform::readFile(sim / "station.env");
    ASSERT_TRUE(env.ok());
    ASSERT_TRUE(platform::writeFile(sim / "station.env",
                                    *env + "export SSL_CERT_FILE='" + station.server->caFile().string() + "'\n", platform::Access::inherited)
                    .ok());
    json::Value config = {{"name", "NorbantisAgent"},
                          {"displayName", "Norbantis Smaart Agent"},
                          {"binPath", "\"" + program.string() + "\" -service -config \"" + station.bootstrapPath().string() + "\""},
                          {"startType", "auto"},
                          {"account", "NT AUTHORITY\\LocalService"}};
    ASSERT_TRUE(platform::createFolders(sim / "state" / "services" / "NorbantisAgent", platform::Access::inherited).ok());
    ASSERT_TRUE(platform::writeFile(sim / "state" / "services" / "NorbantisAgent" / "config.json", json::encode(config), platform::Access::inherited).ok());

    ScExe sc(station);
    // Whatever happens below, no service process outlives the test.
    struct StopAtEnd {
        ScExe& sc;
        ~StopAtEnd() {
            sc.run("stop");
            sc.waitFor("STOPPED", 15s);
        }
    } stopAtEnd{sc};
    auto started = sc.run("start");
    ASSERT_EQ(started.exitCode, 0) << started.output;
    EXPECT_THAT(started.output, HasSubstr("START_PENDING"));
    ASSERT_TRUE(sc.waitFor("RUNNING")) << sc.last << readTrimmed(sim / "state/services/NorbantisAgent/console.log");
    EXPECT_EQ(runtimehealth::read(station.dataDirectory())->state, "running");

    auto stopped = sc.run("stop");
    ASSERT_EQ(stopped.exitCode, 0) << stopped.output;
    ASSERT_TRUE(sc.waitFor("STOPPED")) << sc.last;
    EXPECT_THAT(sc.last, HasSubstr("WIN32_EXIT_CODE    : 0"));
    EXPECT_THAT(sc.last, HasSubstr("SERVICE_EXIT_CODE  : 0"));

    // A broken configuration: the service stops during its start with exit code 1.
    ASSERT_TRUE(platform::writeFile(station.bootstrapPath(), "not json", platform::Access::inherited).ok());
    ASSERT_EQ(sc.run("start").exitCode, 0);
    ASSERT_TRUE(sc.waitFor("STOPPED")) << sc.last;
    EXPECT_THAT(sc.last, HasSubstr("SERVICE_EXIT_CODE  : 1"));
    EXPECT_THAT(station.events(), HasSubstr("NB-AGT-CFG-001 parse bootstrap config"));
}

}  // namespace
}  // namespace nb::agent
