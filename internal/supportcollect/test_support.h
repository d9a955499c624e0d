#pragma once

// A station for the collector's tests: real files in a temporary folder, and fakes for what
// the collector asks of the operating system and the network.

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/sqlite.h"
#include "internal/supportcollect/collector.h"
#include "internal/testsupport/fake_clock.h"

namespace nb::supportcollect::testing {

namespace fs = std::filesystem;

class FakeStation {
public:
    FakeStation() = default;
    FakeStation(const FakeStation&) = delete;
    FakeStation& operator=(const FakeStation&) = delete;
    FakeStation& operator=(FakeStation&& other) noexcept = default;
    FakeStation(FakeStation&&) noexcept = default;

    // The folders and files of an installed station whose agent runs.
    void layOut() {
        root = fs::temp_directory_path() / ("nb-support-" + std::to_string(std::random_device{}()));
        for (const char* d : {"config", "data", "logs", "backup", "Program Files"}) fs::create_directories(root / d);
        writeBootstrap({});
        write(root / "logs" / "agent.log", "{\"level\":\"info\",\"msg\":\"runtime started\"}\n");
        write(agentPath(), "MZ agent program");
        addEvent(platform::eventlog::Level::Information, 1000, "Norbantis agent started");
    }
    void remove() {
        if (!root.empty()) fs::remove_all(root);
    }

    fs::path configPath() const { return root / "config" / "bootstrap.json"; }
    fs::path storePath() const { return root / "config" / "agent-secrets.json"; }
    fs::path agentPath() const { return root / "Program Files" / "norbantis-agent.exe"; }

    static void write(const fs::path& file, const std::string& text) {
        auto st = platform::writeFile(file, text, platform::Access::inherited);
        if (!st.ok()) throw std::runtime_error(st.error().message());
    }

    // bootstrap.json as the installer writes it, with members replaced or added.
    void writeBootstrap(const std::map<std::string, json::Value>& changes) {
        json::Value doc = json::Value::object();
        doc["serverUrl"] = "https://fleet.example";
        doc["deviceId"] = "dev-001";
        doc["secretStorePath"] = storePath().string();
        doc["smaartApiUrl"] = "ws://127.0.0.1:26000";
        doc["autoUpdateEnabled"] = true;
        for (const auto& [k, v] : changes) doc[k] = v;
        write(configPath(), json::encode(doc, {.indent = 2}));
    }

    void writeBuffer() {
        auto db = platform::sqlite::Connection::open(root / "data" / "agent-buffer.sqlite");
        if (!db.ok()) throw std::runtime_error(db.error().message());
        auto st = (*db)->exec(
            "CREATE TABLE outbox(id INTEGER PRIMARY KEY, payload TEXT);"
            "INSERT INTO outbox(payload) VALUES ('a'), ('b'), ('c');"
            "CREATE TABLE receipts(id TEXT);"
            "CREATE TABLE \"weird \"\"name\"\"\"(x);"
            "INSERT INTO \"weird \"\"name\"\"\" VALUES (1);");
        if (!st.ok()) throw std::runtime_error(st.error().message());
    }

    void addEvent(platform::eventlog::Level level, std::uint32_t id, const std::string& message) {
        if (events.ok()) events->push_back({"2026-07-01T08:00:00Z", "Norbantis", level, id, message});
    }

    Options options() const {
        Options o;
        o.agentPath = agentPath();
        o.configPath = configPath();
        o.dataDirectory = root / "data";
        o.logDirectory = root / "logs";
        o.backupDirectory = root / "backup";
        o.serverUrl = serverUrl;
        return o;
    }

    Probes probes() {
        services_ = std::make_unique<Services>(this);
        eventLog_ = std::make_unique<EventLog>(this);
        Probes p;
        p.services = services_.get();
        p.eventLog = eventLog_.get();
        p.http = std::make_shared<Http>(this);
        p.connect = [this](const Context&, std::string_view host, std::uint16_t port) -> Status {
            connects.push_back(std::string(host) + ":" + std::to_string(port));
            if (connectError) return *connectError;
            return {};
        };
        p.openSecretStore = [this](const fs::path& store, std::string_view deviceId) -> Result<std::vector<SecretString>> {
            storeOpens.push_back(store.string() + " " + std::string(deviceId));
            if (storeError) return *storeError;
            std::vector<SecretString> out;
            for (const auto& s : storeSecrets) out.emplace_back(s);
            return out;
        };
        p.makeRedactor = [this](const std::vector<SecretString>& secrets) -> Redactor {
            std::vector<std::string> values;
            for (const auto& s : secrets) values.push_back(s.str());
            redactorSecrets.push_back(values);
            return [values](std::string_view text) {
                std::string out(text);
                for (const auto& v : values) {
                    if (!v.empty()) out = str::replaceAll(out, v, "[redacted]");
                }
                return out;
            };
        };
        p.clock = &clock_;
        p.newBootId = [] { return std::string("6f1c1a1e-4b1d-4c3a-9f0e-2d8e7b5a1c00"); };
        return p;
    }

    fs::path root;
    std::string serverUrl = "https://fleet.example";
    std::vector<std::string> storeSecrets = {"store-device-token-9f8e7d", "store-hmac-secret-1a2b3c"};
    std::optional<Error> storeError;
    Result<platform::services::Status> service = platform::services::Status{platform::services::State::Running, 0, 0, 1234};
    Result<std::vector<platform::eventlog::Record>> events = std::vector<platform::eventlog::Record>{};
    long httpStatus = 200;
    std::string httpBody = "{\"status\":\"ok\"}";
    std::optional<Error> httpError;
    std::optional<Error> connectError;

    std::vector<std::string> serviceQueries, httpUrls, connects, storeOpens;
    std::vector<std::vector<std::string>> redactorSecrets;

private:
    struct Services final : platform::services::Manager {
        explicit Services(FakeStation* s) : station(s) {}
        Result<platform::services::Status> queryStatus(std::string_view name) override {
            station->serviceQueries.emplace_back(name);
            return station->service;
        }
        FakeStation* station;
    };
    struct EventLog final : platform::eventlog::EventLog {
        explicit EventLog(FakeStation* s) : station(s) {}
        Status write(platform::eventlog::Level, std::uint32_t, std::string_view) override {
            return Error("the collector must not write events");
        }
        Result<std::vector<platform::eventlog::Record>> readRecent(std::size_t) override { return station->events; }
        FakeStation* station;
    };
    struct Http final : platform::HttpClient {
        explicit Http(FakeStation* s) : station(s) {}
        Result<platform::HttpResponse> send(const Context&, const platform::HttpRequest& request, std::size_t) override {
            station->httpUrls.push_back(request.url);
            if (request.method != "GET") return Error("unexpected method " + request.method);
            if (station->httpError) return *station->httpError;
            platform::HttpResponse r;
            r.status = station->httpStatus;
            r.body = station->httpBody;
            return r;
        }
        FakeStation* station;
    };

    std::unique_ptr<Services> services_;
    std::unique_ptr<EventLog> eventLog_;
    // 2026-07-01T08:30:00Z
    testsupport::FakeClock clock_{std::chrono::sys_days{std::chrono::year{2026} / 7 / 1} + std::chrono::hours{8} + std::chrono::minutes{30}};
};

}  // namespace nb::supportcollect::testing
