/*
 * Tests drive collect against a FakeStation, which lays out a station's folders and files,
 * supplies the options and fake probes collect needs, and records what each probe was asked. Each
 * test arranges the station, calls collect once and inspects the report's checks, excerpts, buffer
 * table counts or rendered text. The table-driven test breaks one thing per case and expects
 * exactly that check's status and detail, while the report still holds all ten checks.
 * readBootstrapParts is tested on its own against raw JSON texts, without a station.
 */
#include "internal/supportcollect/collector.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <random>

#include "internal/base/json.h"
#include "internal/platform/sqlite.h"
#include "internal/supportcollect/test_support.h"

namespace nb::supportcollect {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::FakeStation;

// Returns the first check with the given key, or null when the report lacks it, so callers assert
// on the pointer before reading through it.
const Check* findCheck(const SupportReport& report, std::string_view key) {
    for (const auto& c : report.checks) {
        if (c.key == key) return &c;
    }
    return nullptr;
}

// Each test starts from a freshly laid-out station and removes it afterwards, so files one test
// writes cannot reach the next.
class Collector : public ::testing::Test {
protected:
    void SetUp() override { station_.layOut(); }
    void TearDown() override { station_.remove(); }

    // collect sees the station's options and probes as they are at this call, so every arrangement
    // made through station_ must come before it.
    SupportReport collectNow() { return collect(station_.options(), station_.probes()); }

    FakeStation station_;
};

// The buffer is written first because a station without agent-buffer.sqlite makes sqlite_buffer
// skip rather than pass.
TEST_F(Collector, AHealthyStationPassesEveryCheck) {
    station_.writeBuffer();
    auto report = collectNow();
    const std::vector<std::string> keys = {"bootstrap_config", "secret_store", "agent_program", "agent_service",
                                           "agent_files",      "sqlite_buffer", "newest_log",   "event_log",
                                           "server_health",    "smaart_port"};
    // Checks are compared by position, so changing the order in which collect adds them fails this
    // test even when every check passes.
    ASSERT_EQ(report.checks.size(), keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        SCOPED_TRACE(keys[i]);
        EXPECT_EQ(report.checks[i].key, keys[i]);
        EXPECT_EQ(statusName(report.checks[i].status), "pass") << report.checks[i].detail;
    }
    // The boot id and timestamp come from the fake's newBootId and clock, which is what makes
    // exact values testable here.
    EXPECT_EQ(report.bootId, "6f1c1a1e-4b1d-4c3a-9f0e-2d8e7b5a1c00");
    EXPECT_EQ(report.generatedAt, "2026-07-01T08:30:00Z");
    EXPECT_EQ(report.station.deviceId, "dev-001");
    // The probes were asked about the right things.
    EXPECT_EQ(station_.serviceQueries, std::vector<std::string>{"NorbantisAgent"});
    // Each probe is asked exactly once: the health request goes to the server URL plus
    // /api/health, the connect goes to the host and port from the bootstrap's URL, and the store
    // opens with its path and the device id.
    EXPECT_EQ(station_.httpUrls, std::vector<std::string>{"https://fleet.example/api/health"});
    EXPECT_EQ(station_.connects, std::vector<std::string>{"127.0.0.1:26000"});
    EXPECT_EQ(station_.storeOpens, std::vector<std::string>{station_.storePath().string() + " dev-001"});
}

// Each case breaks one thing and names the single check it should change; detailPart is matched as
// a substring, so wording around it may change without breaking the case.
TEST_F(Collector, JudgesWhatIsWrongWithoutFailingItself) {
    struct Case {
        const char* name;
        std::function<void(FakeStation&)> arrange;
        const char* key;
        const char* status;
        std::string detailPart;
    };
    // A missing config fails its own check but only makes secret_store skip; a starting service or
    // an unreachable service manager only warns; a missing backup folder still passes while a
    // missing data folder fails. In the event-log case the added error joins an event the station
    // already holds, giving 2 events with 1 error.
    const Case cases[] = {
        {"no bootstrap.json", [](FakeStation& s) { fs::remove(s.configPath()); }, "bootstrap_config", "fail", "read bootstrap config: "},
        {"no bootstrap.json, so no store", [](FakeStation& s) { fs::remove(s.configPath()); }, "secret_store", "skip", "unreadable"},
        {"bootstrap.json not JSON", [](FakeStation& s) { s.write(s.configPath(), "{\"deviceId\":"); }, "bootstrap_config", "fail", "parse bootstrap config: "},
        {"raw secret in bootstrap.json", [](FakeStation& s) { s.writeBootstrap({{"deviceToken", "raw-token-123"}}); }, "bootstrap_config", "fail", "raw secrets instead of the protected secret store (deviceToken)"},
        {"device id of the wrong type", [](FakeStation& s) { s.writeBootstrap({{"deviceId", 5}}); }, "bootstrap_config", "fail", "member deviceId is not a text; lacks deviceId"},
        {"no device id, so no store", [](FakeStation& s) { s.writeBootstrap({{"deviceId", ""}}); }, "secret_store", "skip", "names no secret store"},
        {"store does not open", [](FakeStation& s) { s.storeError = Error("DPAPI secret bundle is invalid"); }, "secret_store", "fail", "open secret store: DPAPI secret bundle is invalid"},
        {"agent program missing", [](FakeStation& s) { fs::remove(s.agentPath()); }, "agent_program", "fail", "agent program not found: "},
        {"agent stopped with an error", [](FakeStation& s) { s.service = platform::services::Status{platform::services::State::Stopped, 1066, 1, 0}; }, "agent_service", "fail", "NorbantisAgent is STOPPED: service exit code 1"},
        {"agent died", [](FakeStation& s) { s.service = platform::services::Status{platform::services::State::Stopped, 1067, 0, 0}; }, "agent_service", "fail", "ended without reporting"},
        {"agent starting", [](FakeStation& s) { s.service = platform::services::Status{platform::services::State::StartPending, 0, 0, 9}; }, "agent_service", "warn", "NorbantisAgent is START_PENDING"},
        {"agent not installed", [](FakeStation& s) { s.service = Error("gone", ErrorKind::NotFound); }, "agent_service", "fail", "NorbantisAgent is not installed"},
        {"service manager unreachable", [](FakeStation& s) { s.service = Error("query service NorbantisAgent: access denied"); }, "agent_service", "warn", "access denied"},
        {"no data folder", [](FakeStation& s) { fs::remove_all(s.root / "data"); }, "agent_files", "fail", "data: folder does not exist"},
        {"no backup folder", [](FakeStation& s) { fs::remove_all(s.root / "backup"); }, "agent_files", "pass", "backup: folder does not exist"},
        {"no buffer", [](FakeStation&) {}, "sqlite_buffer", "skip", "no agent-buffer.sqlite"},
        {"buffer is not a database", [](FakeStation& s) { s.write(s.root / "data" / "agent-buffer.sqlite", std::string(4096, 'x')); }, "sqlite_buffer", "fail", "agent-buffer.sqlite"},
        {"no log file", [](FakeStation& s) { fs::remove_all(s.root / "logs"); fs::create_directories(s.root / "logs"); }, "newest_log", "warn", "no log file in "},
        {"event log unreadable", [](FakeStation& s) { s.events = Error("application event log is unavailable"); }, "event_log", "warn", "read the application event log: application event log is unavailable"},
        {"errors in the event log", [](FakeStation& s) { s.addEvent(platform::eventlog::Level::Error, 1001, "NB-AGT-RUNTIME-001 failed"); }, "event_log", "warn", "2 recent events of source Norbantis, 1 errors"},
        {"no server given", [](FakeStation& s) { s.serverUrl = ""; }, "server_health", "skip", "no server URL given"},
        {"server not a URL", [](FakeStation& s) { s.serverUrl = "fleet.example"; }, "server_health", "fail", "absolute http or https URL"},
        {"server unhealthy", [](FakeStation& s) { s.httpStatus = 503; s.httpBody = "maintenance\n"; }, "server_health", "fail", "GET /api/health answered HTTP 503: maintenance"},
        {"server unreachable", [](FakeStation& s) { s.httpError = Error("connect: connection refused"); }, "server_health", "fail", "server health check failed: connect: connection refused"},
        {"Smaart not listening", [](FakeStation& s) { s.connectError = Error("connection refused"); }, "smaart_port", "fail", "127.0.0.1:26000 does not accept connections: connection refused"},
        {"Smaart elsewhere", [](FakeStation& s) { s.writeBootstrap({{"smaartApiUrl", "ws://10.0.0.5:26000"}}); }, "smaart_port", "skip", "no address of this station"},
        {"Smaart URL with own port", [](FakeStation& s) { s.writeBootstrap({{"smaartApiUrl", "ws://localhost:27001/api"}}); }, "smaart_port", "pass", "localhost:27001 accepts"},
        {"Smaart URL not ws", [](FakeStation& s) { s.writeBootstrap({{"smaartApiUrl", "http://127.0.0.1:26000"}}); }, "smaart_port", "fail", "not a ws:// URL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture is rebuilt by hand per case: TearDown removes the last case's files, a new
        // FakeStation drops its recorded probe calls and injected errors, and SetUp lays the
        // folders out again.
        TearDown();
        station_ = FakeStation();
        SetUp();
        c.arrange(station_);
        auto report = collectNow();
        const Check* check = findCheck(report, c.key);
        ASSERT_NE(check, nullptr);
        EXPECT_EQ(statusName(check->status), c.status) << check->detail;
        EXPECT_NE(check->detail.find(c.detailPart), std::string::npos) << check->detail;
        // Whatever breaks, collect still reports all ten checks.
        EXPECT_EQ(report.checks.size(), 10u);
    }
}

TEST_F(Collector, NoSecretReachesTheReport) {
    // The store's secrets and a raw secret left in bootstrap.json turn up in every place
    // the collector copies text from.
    const std::string rawToken = "bootstrap-raw-token-4711";
    station_.writeBootstrap({{"hmacSecret", rawToken}});
    // The two store secrets and the raw token left in bootstrap.json are what the report must
    // hide.
    std::vector<std::string> secrets = {station_.storeSecrets[0], station_.storeSecrets[1], rawToken};
    std::string leak = "token " + secrets[0] + " hmac " + secrets[1] + " raw " + rawToken;
    station_.write(station_.root / "logs" / "agent.log", "first line\n" + leak + "\nlast line\n");
    station_.write(station_.root / "data" / "runtime-health.json", "{\"note\":\"" + leak + "\"}");
    station_.addEvent(platform::eventlog::Level::Warning, 2001, leak);
    station_.httpStatus = 500;
    station_.httpBody = leak;
    // A secret inside a file name checks that folder listings pass through the redactor as well as
    // file contents.
    station_.write(station_.root / "data" / (secrets[0] + ".tmp"), "x");

    auto report = collectNow();
    // Both renderings are searched, since each turns the report into text of its own.
    std::string text = renderText(report);
    std::string jsonText = renderJson(report);
    for (const auto& s : secrets) {
        SCOPED_TRACE(s);
        EXPECT_EQ(text.find(s), std::string::npos);
        EXPECT_EQ(jsonText.find(s), std::string::npos);
    }
    // The secrets are replaced in place by [redacted], with the text around them kept, rather than
    // the whole line being dropped.
    EXPECT_NE(text.find("token [redacted] hmac [redacted] raw [redacted]"), std::string::npos) << text;
    // The redactor was made with every secret the collector found.
    ASSERT_EQ(station_.redactorSecrets.size(), 1u);
    std::vector<std::string> given = station_.redactorSecrets[0];
    std::sort(given.begin(), given.end());
    std::sort(secrets.begin(), secrets.end());
    EXPECT_EQ(given, (std::vector<std::string>{secrets.begin(), secrets.end()}));
}

TEST_F(Collector, CountsTheBufferTablesAndChecksIntegrity) {
    station_.writeBuffer();
    auto report = collectNow();
    // The counts are rows per table: outbox holds 3, receipts 0, and the table whose name holds
    // quotes 1, which only comes out right if the name is quoted when queried.
    EXPECT_EQ(report.bufferTables,
              (std::vector<std::pair<std::string, std::int64_t>>{{"outbox", 3}, {"receipts", 0}, {"weird \"name\"", 1}}));
    // The detail counts tables, not rows: three tables give "3 tables".
    EXPECT_EQ(findCheck(report, "sqlite_buffer")->detail, "integrity check ok; 3 tables");
}

TEST_F(Collector, TakesTheLastLinesOfTheNewestLog) {
    std::string older, newer;
    for (int i = 1; i <= 300; ++i) newer += "line " + std::to_string(i) + "\r\n";
    older = "old log\n";
    station_.write(station_.root / "logs" / "agent.log", newer);
    station_.write(station_.root / "logs" / "agent-1.log", older);
    // Write times are set explicitly so the newest log is chosen by modification time, not by name
    // or by the order of the writes.
    fs::last_write_time(station_.root / "logs" / "agent-1.log", fs::file_time_type::clock::now() - 1h);
    fs::last_write_time(station_.root / "logs" / "agent.log", fs::file_time_type::clock::now());

    auto report = collectNow();
    const Excerpt* log = nullptr;
    for (const auto& x : report.excerpts) {
        if (x.source.ends_with("agent.log")) log = &x;
    }
    ASSERT_NE(log, nullptr);
    EXPECT_EQ(log->text.rfind("line 101\r\n", 0), 0u) << log->text.substr(0, 40);
    EXPECT_TRUE(log->text.ends_with("line 300")) << log->text.substr(log->text.size() - 20);
    EXPECT_NE(findCheck(report, "newest_log")->detail.find("agent.log"), std::string::npos);
}

// Member names match without regard to case, trailing text after the object is accepted, null
// leaves a member empty without a problem, and wrong-typed members count as problems while the
// result stays ok. Raw secret members are named even when empty, in the order deviceToken,
// hmacSecret, smaartApiPassword rather than the file's order. Only text that is not JSON or not an
// object fails.
TEST(BootstrapParts, ReadsOnlyWhatTheSupportToolNeeds) {
    struct Case {
        const char* name;
        std::string text;
        std::string deviceId, store, smaart;
        std::vector<std::string> rawMembers;
        std::size_t problems;
        bool ok;
    };
    const Case cases[] = {
        {"the installer's file", R"({"serverUrl":"https://x","deviceId":"d1","secretStorePath":"C:\\s.json","smaartApiUrl":"ws://127.0.0.1:26000","autoUpdateEnabled":true})",
         "d1", "C:\\s.json", "ws://127.0.0.1:26000", {}, 0, true},
        {"unknown members and trailing text are no concern", R"({"DEVICEID":"d2","extra":[1]} trailing)", "d2", "", "", {}, 0, true},
        {"null leaves empty", R"({"deviceId":null,"deviceToken":null})", "", "", "", {}, 0, true},
        {"wrong types are problems", R"({"deviceId":1,"secretStorePath":{},"smaartApiUrl":"ws://h"})", "", "", "ws://h", {}, 2, true},
        {"raw secrets are named", R"({"deviceToken":"t","smaartApiPassword":"","hmacSecret":"h"})", "", "", "", {"deviceToken", "hmacSecret", "smaartApiPassword"}, 0, true},
        {"not an object", R"(["deviceId"])", "", "", "", {}, 0, false},
        {"not JSON", "deviceId=1", "", "", "", {}, 0, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto parts = readBootstrapParts(c.text);
        ASSERT_EQ(parts.ok(), c.ok);
        // A failed read yields no parts to compare.
        if (!c.ok) continue;
        EXPECT_EQ(parts->deviceId, c.deviceId);
        EXPECT_EQ(parts->secretStorePath, c.store);
        EXPECT_EQ(parts->smaartApiUrl, c.smaart);
        EXPECT_EQ(parts->rawSecretMembers, c.rawMembers);
        EXPECT_EQ(parts->problems.size(), c.problems);
    }
}

}  // namespace
}  // namespace nb::supportcollect
