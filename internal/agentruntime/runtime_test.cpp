#include "internal/agentruntime/runtime.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <mutex>

#include "internal/buffer/buffer.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/sqlite.h"
#include "internal/platform/system.h"
#include "internal/runtimehealth/runtimehealth.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::agentruntime {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

deviceapi::DeviceConfig configFor(std::string device) {
    deviceapi::DeviceConfig c;
    c.schemaVersion = 1;
    c.device.id = std::move(device);
    c.source.expectedType = "smaart";
    c.upload.hmacRequired = true;
    return c;
}

class FakeSource final : public ConfigSource {
public:
    Result<deviceapi::FetchedConfig> fetch(const Context&) override {
        std::lock_guard lock(mu);
        ++calls;
        if (calls > 1 && later) return answer(*later);
        if (failWith) return *failWith;
        return answer(config);
    }
    static deviceapi::FetchedConfig answer(const deviceapi::DeviceConfig& c) {
        return {c, json::encode(deviceapi::deviceConfigToJson(c)), {"current", std::chrono::system_clock::now()}};
    }
    std::mutex mu;
    int calls = 0;
    deviceapi::DeviceConfig config = configFor("dev-1");
    std::optional<Error> failWith;
    std::optional<deviceapi::DeviceConfig> later;  // served from the second fetch on
};

class RecordingLog final : public Log {
public:
    void info(std::string_view m) override { add("info " + std::string(m)); }
    void warn(std::string_view m) override { add("warn " + std::string(m)); }
    void error(std::string_view m) override { add("error " + std::string(m)); }
    void add(std::string line) {
        std::lock_guard lock(mu);
        lines.push_back(std::move(line));
    }
    std::mutex mu;
    std::vector<std::string> lines;
};

class RuntimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        settings_.dataDirectory = root_ / "data";  // created by the runtime
        settings_.deviceId = "dev-1";
        settings_.bootId = "boot-1";
        settings_.build = {"0.2.0", "c0ffee", "hash", "2026-07-01T00:00:00Z", "development"};
        settings_.configRefreshInterval = 50ms;
    }

    std::string healthState() {
        auto r = runtimehealth::read(settings_.dataDirectory);
        return r ? r->state : "<" + r.error().message() + ">";
    }

    // Runs the runtime on a thread; returns its result once it ended.
    struct Running {
        std::future<Status> result;
        Context::CancelFn stop;
        std::promise<void> running;
        std::string stateAtRunning;
    };
    std::unique_ptr<Running> start() {
        auto r = std::make_unique<Running>();
        auto [ctx, cancel] = Context::withCancel(Context::background());
        r->stop = cancel;
        Running* raw = r.get();
        r->result = std::async(std::launch::async, [this, ctx = ctx, raw] {
            return run(ctx, settings_, Dependencies{source_, platform::systemClock(), log_}, [this, raw] {
                raw->stateAtRunning = healthState();
                raw->running.set_value();
            });
        });
        return r;
    }

    testsupport::ScopedTempDir scratch_{"nb-runtime"};
    std::filesystem::path root_ = scratch_.path();
    Settings settings_;
    FakeSource source_;
    RecordingLog log_;
};

TEST_F(RuntimeTest, StartsRunsAndStops) {
    auto r = start();
    auto runningFuture = r->running.get_future();
    ASSERT_EQ(runningFuture.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(r->stateAtRunning, "running");
    auto health = runtimehealth::read(settings_.dataDirectory);
    ASSERT_TRUE(health.ok());
    EXPECT_EQ(health->bootId, "boot-1");
    EXPECT_EQ(health->agent.version, "0.2.0");
    // The configuration is cached as fetched and the buffer is open in WAL mode.
    EXPECT_EQ(platform::readFile(settings_.dataDirectory / "device-config.json").value(),
              json::encode(deviceapi::deviceConfigToJson(source_.config)));
    auto db = platform::sqlite::Connection::open(settings_.dataDirectory / "agent-buffer.sqlite",
                                                 {platform::sqlite::OpenMode::ReadOnly});
    ASSERT_TRUE(db.ok());
    EXPECT_EQ((*db)->queryText("PRAGMA journal_mode")->value_or(""), "wal");

    r->stop();
    ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
    auto st = r->result.get();
    EXPECT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(healthState(), "stopped");
}

TEST_F(RuntimeTest, FallsBackToTheCachedConfiguration) {
    ASSERT_TRUE(platform::createFolders(settings_.dataDirectory, platform::Access::currentUserOnly).ok());
    ASSERT_TRUE(deviceapi::saveCachedDeviceConfig(settings_.dataDirectory,
                                                  json::encode(deviceapi::deviceConfigToJson(configFor("dev-1"))))
                    .ok());
    source_.failWith = Error("device API request GET /api/device/config failed: connection refused");
    auto r = start();
    auto runningFuture = r->running.get_future();
    ASSERT_EQ(runningFuture.wait_for(10s), std::future_status::ready);
    r->stop();
    EXPECT_TRUE(r->result.get().ok());
    std::lock_guard lock(log_.mu);
    EXPECT_THAT(log_.lines, ::testing::Contains(HasSubstr("using the cached copy: device API request")));
}

struct StartFailure {
    std::string name;
    std::function<void(RuntimeTest&, FakeSource&, Settings&)> arrange;
    std::string error;
};

void PrintTo(const StartFailure& c, std::ostream* os) { *os << c.name; }

class RuntimeStartFailures : public RuntimeTest, public ::testing::WithParamInterface<StartFailure> {};

TEST_P(RuntimeStartFailures, EndTheRunWithAnError) {
    GetParam().arrange(*this, source_, settings_);
    auto r = start();
    ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
    auto st = r->result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(GetParam().error));
    auto dataDir = platform::inspectPath(settings_.dataDirectory);
    if (dataDir.ok() && dataDir->isDirectory) {
        EXPECT_EQ(healthState(), "stopped");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RuntimeStartFailures,
    ::testing::Values(
        StartFailure{"NoConfigurationAnywhere",
                     [](RuntimeTest&, FakeSource& s, Settings&) {
                         s.failWith = Error("device API refused GET /api/device/config: HTTP 409 device_config_incomplete");
                     },
                     "obtain device config: device API refused GET /api/device/config: HTTP 409 "
                     "device_config_incomplete; read cached device config"},
        StartFailure{"AnotherStationsConfiguration",
                     [](RuntimeTest&, FakeSource& s, Settings&) { s.config = configFor("dev-2"); },
                     "server device configuration names device \"dev-2\", not this station's \"dev-1\""},
        StartFailure{"DataFolderIsAFile",
                     [](RuntimeTest&, FakeSource&, Settings& st) {
                         ASSERT_TRUE(platform::createFolders(st.dataDirectory.parent_path(), platform::Access::currentUserOnly).ok());
                         ASSERT_TRUE(platform::writeFile(st.dataDirectory, "x", platform::Access::inherited).ok());
                     },
                     "prepare data folder"},
        StartFailure{"BufferOfANewerAgent",
                     [](RuntimeTest&, FakeSource&, Settings& st) {
                         ASSERT_TRUE(platform::createFolders(st.dataDirectory, platform::Access::currentUserOnly).ok());
                         auto db = platform::sqlite::Connection::open(st.dataDirectory / "agent-buffer.sqlite");
                         ASSERT_TRUE(db.ok());
                         ASSERT_TRUE((*db)->exec("PRAGMA user_version = 9").ok());
                     },
                     "buffer schema version 9 is newer"}),
    [](const auto& info) { return info.param.name; });

// A server that names a backup folder outside the station's folder (a network share, a
// folder of its choosing) gets nothing: the run ends with a configuration error and the
// configuration is not cached.
TEST_F(RuntimeTest, RefusesAServerConfigurationThatNamesAFolderOutsideTheStation) {
    for (std::string dir : {std::string("//evil.example/share"), root_.parent_path().string(), std::string("backups")}) {
        SCOPED_TRACE(dir);
        source_.config = configFor("dev-1");
        source_.config.backup.directory = dir;
        auto r = start();
        ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
        auto st = r->result.get();
        ASSERT_FALSE(st.ok());
        EXPECT_THAT(st.error().message(), HasSubstr("device config refused: backup.directory"));
        EXPECT_FALSE(platform::inspectPath(settings_.dataDirectory / "device-config.json").ok());
    }
    // One below the agent's folder is the station's own.
    source_.config.backup.directory = (root_ / "backups").string();
    auto r = start();
    auto runningFuture = r->running.get_future();
    ASSERT_EQ(runningFuture.wait_for(10s), std::future_status::ready);
    r->stop();
    EXPECT_TRUE(r->result.get().ok());
}

TEST_F(RuntimeTest, RefusesACachedConfigurationThatNamesAFolderOutsideTheStation) {
    auto cachedConfig = configFor("dev-1");
    cachedConfig.backup.directory = root_.parent_path().string();
    ASSERT_TRUE(platform::createFolders(settings_.dataDirectory, platform::Access::currentUserOnly).ok());
    ASSERT_TRUE(deviceapi::saveCachedDeviceConfig(settings_.dataDirectory,
                                                  json::encode(deviceapi::deviceConfigToJson(cachedConfig)))
                    .ok());
    source_.failWith = Error("device API request GET /api/device/config failed: connection refused");
    auto r = start();
    ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
    auto st = r->result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("device config refused: backup.directory"));
}

TEST_F(RuntimeTest, ARefreshThatNamesAFolderOutsideTheStationEndsTheRunUncached) {
    auto changed = configFor("dev-1");
    changed.backup.directory = "//evil.example/share";
    source_.later = changed;
    auto r = start();
    ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
    auto st = r->result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("device config refused: backup.directory"));
    auto cached = deviceapi::loadCachedDeviceConfig(settings_.dataDirectory);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->backup.directory, "");
}

TEST_F(RuntimeTest, AChangedServerConfigurationEndsTheRun) {
    auto changed = configFor("dev-1");
    changed.upload.batchSize = 500;
    source_.later = changed;
    auto r = start();
    ASSERT_EQ(r->result.wait_for(10s), std::future_status::ready);
    auto st = r->result.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "server device configuration changed; controlled restart required");
    EXPECT_EQ(healthState(), "stopped");
    // The new configuration is what a restart without the server would start with.
    auto cached = deviceapi::loadCachedDeviceConfig(settings_.dataDirectory);
    ASSERT_TRUE(cached.ok());
    EXPECT_EQ(cached->upload.batchSize, 500);
}

TEST_F(RuntimeTest, AFailedRefreshKeepsTheRuntimeRunning) {
    auto r = start();
    auto runningFuture = r->running.get_future();
    ASSERT_EQ(runningFuture.wait_for(10s), std::future_status::ready);
    {
        std::lock_guard lock(source_.mu);
        source_.failWith = Error("connection refused");
    }
    // Several refresh periods pass with failures and without an end of the run.
    EXPECT_EQ(r->result.wait_for(300ms), std::future_status::timeout);
    r->stop();
    EXPECT_TRUE(r->result.get().ok());
    std::lock_guard lock(log_.mu);
    EXPECT_THAT(log_.lines, ::testing::Contains(HasSubstr("device config refresh failed: connection refused")));
}

}  // namespace
}  // namespace nb::agentruntime
