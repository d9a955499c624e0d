// -diagnose against the development fleet server over TLS, on a throw-away station.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/norbantis-agent/test_support.h"
#include "internal/buffer/buffer.h"
#include "internal/buildinfo/buildinfo.h"

namespace nb::agent {
namespace {

using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace nb::agent::testing;

const std::vector<std::string> kKeys = {
    "build_metadata_authenticode", "bootstrap_schema",       "acl_service_sid",
    "dpapi",                       "dns_tcp_tls",            "device_api_authentication",
    "signed_server_response",      "clock_offset",           "smaart_process_loopback_websocket",
    "exact_profile_build_match",   "logging_required_meters_metrics", "sqlite_wal",
    "outbox_retry_state",          "disk_pressure",          "backup_restore",
    "updater_installation_state"};

class NoServices final : public platform::services::Manager {
public:
    Result<platform::services::Status> queryStatus(std::string_view name) override {
        return Error("service " + std::string(name) + " does not exist", ErrorKind::NotFound);
    }
};

struct Diagnosis {
    Status status;
    RecordingConsole console;
    json::Value doc;
    std::map<std::string, std::pair<std::string, std::string>> checks;  // key -> status, detail

    std::string status_of(const std::string& key) const { return checks.at(key).first; }
    std::string detail_of(const std::string& key) const { return checks.at(key).second; }
};

std::unique_ptr<Diagnosis> diagnose(LinkStation& station, std::string format = "json") {
    auto d = std::make_unique<Diagnosis>();
    NoServices services;
    DiagnoseEnvironment env = DiagnoseEnvironment::system();
    env.services = &services;
    d->status = runDiagnoseWith(station.args(format), d->console, env);
    if (format == "json" && d->console.outLines.size() == 1) {
        auto doc = json::parseExact(d->console.outLines[0]);
        if (doc) {
            d->doc = *doc;
            for (const auto& c : d->doc["checks"]) {
                d->checks[c["key"].get<std::string>()] = {c["status"].get<std::string>(), c["detail"].get<std::string>()};
            }
        }
    }
    return d;
}

std::vector<std::string> failedKeys(const Diagnosis& d) {
    std::vector<std::string> out;
    for (const auto& c : d.doc["checks"]) {
        if (c["status"] == "fail") out.push_back(c["key"].get<std::string>());
    }
    return out;
}

TEST(Diagnose, AHealthyStationPassesAsOneJsonLine) {
    LinkStation station("diag-ok");
    auto d = diagnose(station);
    EXPECT_TRUE(d->status.ok()) << d->status.error().message() << "\n" << d->console.outLines.at(0);
    ASSERT_EQ(d->console.outLines.size(), 1u);
    EXPECT_TRUE(d->console.errLines.empty());

    std::vector<std::string> members, agentMembers, keys;
    for (auto it = d->doc.begin(); it != d->doc.end(); ++it) members.push_back(it.key());
    for (auto it = d->doc["agent"].begin(); it != d->doc["agent"].end(); ++it) agentMembers.push_back(it.key());
    for (const auto& c : d->doc["checks"]) {
        keys.push_back(c["key"].get<std::string>());
        std::vector<std::string> cm;
        for (auto it = c.begin(); it != c.end(); ++it) cm.push_back(it.key());
        EXPECT_EQ(cm, (std::vector<std::string>{"key", "status", "detail"}));
        EXPECT_THAT((std::vector<std::string>{"pass", "warn", "fail", "skip"}),
                    ::testing::Contains(c["status"].get<std::string>()));
        EXPECT_LE(c["detail"].get<std::string>().size(), 500u);
        EXPECT_THAT(c["detail"].get<std::string>(), Not(HasSubstr("\n")));
    }
    EXPECT_EQ(members,
              (std::vector<std::string>{"schemaVersion", "bootId", "operationId", "generatedAt", "agent", "checks"}));
    EXPECT_EQ(agentMembers,
              (std::vector<std::string>{"buildHash", "buildTime", "repositoryCommit", "updateChannel", "version"}));
    EXPECT_THAT(keys, ElementsAreArray(kKeys));
    EXPECT_EQ(d->doc["schemaVersion"], 1);
    EXPECT_EQ(d->doc["bootId"], station.args().bootId);
    EXPECT_EQ(d->doc["agent"]["version"], buildinfo::current().version);
    EXPECT_EQ(d->doc["operationId"].get<std::string>().size(), 36u);
    EXPECT_EQ(d->doc["generatedAt"].get<std::string>().size(), 20u);

    EXPECT_TRUE(failedKeys(*d).empty());
    EXPECT_EQ(d->status_of("device_api_authentication"), "pass");
    EXPECT_EQ(d->detail_of("device_api_authentication"), "Device API authentication accepted");
    EXPECT_EQ(d->status_of("signed_server_response"), "pass");
    EXPECT_EQ(d->status_of("bootstrap_schema"), "pass");
    EXPECT_EQ(d->status_of("dpapi"), "pass");
    EXPECT_EQ(d->status_of("dns_tcp_tls"), "pass");
    EXPECT_EQ(d->status_of("clock_offset"), "pass");
    EXPECT_EQ(d->status_of("sqlite_wal"), "pass");
    // Smaart not running is a warning, not a failure.
    EXPECT_EQ(d->status_of("smaart_process_loopback_websocket"), "warn");
    // The credentials appear nowhere in the output.
    EXPECT_THAT(d->console.outLines[0], Not(HasSubstr(kDeviceToken)));
    EXPECT_THAT(d->console.outLines[0], Not(HasSubstr(kHmacSecret)));
}

TEST(Diagnose, AnIncompleteServerConfigurationFailsOnlyTheAuthenticationCheck) {
    LinkStation station("diag-incomplete");
    ASSERT_EQ(station.control({{"configComplete", false}}), 200);
    auto d = diagnose(station);
    ASSERT_FALSE(d->status.ok());
    EXPECT_EQ(d->status.error().message(), "one or more diagnostic checks failed");
    EXPECT_EQ(failedKeys(*d), (std::vector<std::string>{"device_api_authentication"}));
    EXPECT_EQ(d->detail_of("device_api_authentication"), "category=rejected code=device_config_incomplete");
}

struct DiagnoseCase {
    std::string name;
    json::Value control;
    std::function<void(LinkStation&)> arrange = nullptr;
    std::map<std::string, std::pair<std::string, std::string>> expect;  // key -> status, part of detail
};

void PrintTo(const DiagnoseCase& c, std::ostream* os) { *os << c.name; }

class DiagnoseCases : public ::testing::TestWithParam<DiagnoseCase> {};

TEST_P(DiagnoseCases, ReportTheirChecks) {
    const auto& c = GetParam();
    LinkStation station("diag-" + c.name);
    if (!c.control.is_null()) {
        ASSERT_EQ(station.control(c.control), 200);
    }
    if (c.arrange) c.arrange(station);
    auto d = diagnose(station);
    ASSERT_EQ(d->checks.size(), 16u) << (d->console.outLines.empty() ? "" : d->console.outLines[0]);
    bool anyFail = false;
    for (const auto& [key, want] : c.expect) {
        EXPECT_EQ(d->status_of(key), want.first) << key << ": " << d->detail_of(key);
        EXPECT_THAT(d->detail_of(key), HasSubstr(want.second)) << key;
        anyFail = anyFail || want.first == "fail";
    }
    EXPECT_EQ(d->status.ok(), failedKeys(*d).empty());
    if (anyFail) {
        EXPECT_FALSE(d->status.ok());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DiagnoseCases,
    ::testing::Values(
        DiagnoseCase{"TamperedAnswer",
                     {{"misbehave", "tamper-body"}},
                     nullptr,
                     {{"device_api_authentication", {"pass", "Device API authentication accepted"}},
                      {"signed_server_response", {"fail", "response signature does not match"}}}},
        DiagnoseCase{"UnsignedAnswer",
                     {{"misbehave", "unsigned"}},
                     nullptr,
                     {{"signed_server_response", {"fail", "response is not signed"}},
                      {"clock_offset", {"skip", "no signed server time"}}}},
        DiagnoseCase{"ReplayedAnswer",
                     nullptr,
                     [](LinkStation& s) {
                         // One normal exchange first: its answer is what the server replays.
                         RecordingConsole console;
                         LinkEnvironment env = LinkEnvironment::system();
                         ASSERT_TRUE(runFetchConfigWith(s.args(), console, env).ok());
                         ASSERT_EQ(s.control({{"misbehave", "replay"}}), 200);
                     },
                     {{"signed_server_response", {"fail", "nonce mismatch"}}}},
        DiagnoseCase{"BrokenBootstrap",
                     nullptr,
                     [](LinkStation& s) { ASSERT_TRUE(platform::writeFile(s.bootstrapPath(), "{\"deviceId\": 7}", platform::Access::inherited).ok()); },
                     {{"bootstrap_schema", {"fail", "parse bootstrap config"}},
                      {"dpapi", {"skip", "bootstrap.json could not be read"}},
                      {"device_api_authentication", {"skip", "bootstrap identity is unavailable"}},
                      {"signed_server_response", {"skip", "bootstrap identity is unavailable"}}}},
        DiagnoseCase{"MissingSecretStore",
                     nullptr,
                     [](LinkStation& s) {
                         ASSERT_TRUE(platform::removeTree(s.root / "config" / "agent-secrets.json").ok());
                     },
                     {{"bootstrap_schema", {"pass", "bootstrap.json is valid"}},
                      {"dpapi", {"fail", "inspect private file"}},
                      {"device_api_authentication", {"skip", "bootstrap identity is unavailable"}}}},
        DiagnoseCase{"InvalidConfiguration",
                     nullptr,
                     [](LinkStation& s) {
                         s.writeBootstrap([](json::Value& b) { b["serverUrl"] = "http://fleet.example"; });
                     },
                     {{"bootstrap_schema", {"fail", "must use https outside loopback development"}},
                      {"dpapi", {"pass", ""}}}},
        DiagnoseCase{"ServerUnreachable",
                     nullptr,
                     [](LinkStation& s) { s.server->stop(); },
                     {{"dns_tcp_tls", {"fail", "unreachable"}},
                      {"device_api_authentication", {"fail", "Device API authentication probe failed"}},
                      {"signed_server_response", {"skip", "not accepted"}}}},
        DiagnoseCase{"UnknownDevice",
                     nullptr,
                     [](LinkStation& s) {
                         // The station presents credentials the server never issued.
                         secrets::InitInput in;
                         in.deviceId = kDeviceId;
                         in.deviceToken = SecretString("nbdtk_unknown");
                         in.hmacSecret = SecretString("unknown-secret");
                         in.secretStorePath = (s.root / "config" / "agent-secrets.json").string();
                         ASSERT_TRUE(secrets::initializeStore(in).ok());
                     },
                     {{"device_api_authentication", {"fail", "category=auth code=unauthorized"}}}},
        DiagnoseCase{"BufferInDeleteJournal",
                     nullptr,
                     [](LinkStation& s) {
                         auto db = platform::sqlite::Connection::open(s.dataDirectory() / "agent-buffer.sqlite");
                         ASSERT_TRUE(db.ok());
                         ASSERT_TRUE((*db)->exec("CREATE TABLE outbox(x)").ok());
                     },
                     {{"sqlite_wal", {"fail", "journal mode delete, not WAL"}}}},
        DiagnoseCase{"RetryingOutbox",
                     nullptr,
                     [](LinkStation& s) {
                         auto c = buffer::openConnection(s.dataDirectory());
                         ASSERT_TRUE(c.ok());
                         ASSERT_TRUE((*c)->lock()->exec("INSERT INTO outbox(payload_type, attempts, due_at_ms, "
                                                        "created_at_ms, payload) VALUES('measurements', 4, 0, 0, x'')")
                                         .ok());
                     },
                     {{"sqlite_wal", {"pass", "WAL journal, quick_check ok"}},
                      {"outbox_retry_state", {"warn", "1 retrying (max attempts 4)"}}}},
        DiagnoseCase{"FailedUpdateRestore",
                     nullptr,
                     [](LinkStation& s) {
                         ASSERT_TRUE(platform::createFolders(s.dataDirectory() / "update", platform::Access::inherited).ok());
                         ASSERT_TRUE(platform::writeFile(s.dataDirectory() / "update" / "update-state.json",
                                                         R"({"phase":"failed_restore"})", platform::Access::inherited)
                                         .ok());
                     },
                     {{"updater_installation_state", {"fail", "last update phase failed_restore"}}}},
        DiagnoseCase{"BackupFolderNamed",
                     nullptr,
                     [](LinkStation& s) {
                         ASSERT_TRUE(platform::createFolders(s.root / "backups", platform::Access::inherited).ok());
                         json::Value cfg = {{"schemaVersion", 1},
                                            {"device", {{"id", kDeviceId}}},
                                            {"source", {{"expectedType", "smaart"}}},
                                            {"backup", {{"directory", (s.root / "backups").string()},
                                                        {"periodMinutes", 60},
                                                        {"retentionCount", 7}}}};
                         ASSERT_EQ(s.control({{"config", cfg}}), 200);
                     },
                     {{"backup_restore", {"pass", "is writable (period 60 min, keeps 7)"}}}},
        // The mode runs elevated: a folder the server names outside the station's folder is
        // refused before it is looked at, let alone written to.
        DiagnoseCase{"BackupFolderOutsideTheStation",
                     nullptr,
                     [](LinkStation& s) {
                         json::Value cfg = {{"schemaVersion", 1},
                                            {"device", {{"id", kDeviceId}}},
                                            {"source", {{"expectedType", "smaart"}}},
                                            {"backup", {{"directory", s.root.parent_path().string()}}}};
                         ASSERT_EQ(s.control({{"config", cfg}}), 200);
                     },
                     {{"backup_restore", {"fail", "device config refused: backup.directory must be a local folder below the agent's folder: it is not below"}}}},
        DiagnoseCase{"BackupFolderOnANetworkShare",
                     nullptr,
                     [](LinkStation& s) {
                         json::Value cfg = {{"schemaVersion", 1},
                                            {"device", {{"id", kDeviceId}}},
                                            {"source", {{"expectedType", "smaart"}}},
                                            {"backup", {{"directory", "//evil.example/share"}}}};
                         ASSERT_EQ(s.control({{"config", cfg}}), 200);
                     },
                     {{"backup_restore", {"fail", "device config refused: backup.directory"}}}}),
    [](const auto& info) { return info.param.name; });

TEST(Diagnose, HumanAndSupportReportFormsListEveryCheck) {
    LinkStation station("diag-human");
    for (std::string format : {"human", "support-report"}) {
        auto d = diagnose(station, format);
        EXPECT_TRUE(d->status.ok()) << format;
        std::size_t checkLines = 0;
        for (const auto& key : kKeys) {
            for (const auto& line : d->console.outLines) {
                if (line.find(" " + key + ": ") != std::string::npos) ++checkLines;
            }
        }
        EXPECT_EQ(checkLines, kKeys.size()) << format;
        EXPECT_THAT(d->console.outLines.back(), HasSubstr("0 fail")) << format;
        if (format == "support-report") {
            EXPECT_THAT(d->console.outLines.front(), HasSubstr("support report"));
        }
    }
}

TEST(Diagnose, RefusesAnUnknownFormatBeforeAnyOutput) {
    LinkStation station("diag-format");
    auto d = diagnose(station, "xml");
    ASSERT_FALSE(d->status.ok());
    EXPECT_EQ(d->status.error().message(), "diagnostic format must be human, json, or support-report");
    EXPECT_TRUE(d->console.outLines.empty());
}

TEST(Diagnose, WithoutAConfigPathEveryIdentityCheckSkips) {
    LinkStation station("diag-nopath");
    RecordingConsole console;
    NoServices services;
    DiagnoseEnvironment env = DiagnoseEnvironment::system();
    env.services = &services;
    ModeArgs args = station.args("json");
    args.configPath.clear();
    auto st = runDiagnoseWith(args, console, env);
    ASSERT_FALSE(st.ok());
    ASSERT_EQ(console.outLines.size(), 1u);
    auto doc = json::parseExact(console.outLines[0]);
    ASSERT_TRUE(doc.ok());
    EXPECT_EQ((*doc)["checks"][1]["status"], "fail");
    EXPECT_THAT((*doc)["checks"][1]["detail"].get<std::string>(), HasSubstr("config path is required"));
    EXPECT_EQ((*doc)["checks"][5]["detail"], "bootstrap identity is unavailable");
}

}  // namespace
}  // namespace nb::agent
