// The updater as the service, on the station simulator's service host: the manager's channel
// folder, the event log stand-in and the updater's log.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "cmd/norbantis-updater/updater.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/filesystem.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/sim_root.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::updater {
namespace {

namespace fs = std::filesystem;
using platform::service::ServiceHandle;
using platform::service::State;
using platform::service::StatusReport;

// Passes the reports on to the stand-in's handle and keeps them, since the channel shows only
// the last one.
class RecordingHandle final : public ServiceHandle {
public:
    RecordingHandle(ServiceHandle& inner, std::vector<StatusReport>& reports) : inner_(inner), reports_(reports) {}
    Status report(const StatusReport& status) override {
        reports_.push_back(status);
        return inner_.report(status);
    }

private:
    ServiceHandle& inner_;
    std::vector<StatusReport>& reports_;
};

std::string trimmed(const fs::path& file) {
    auto text = platform::readFile(file);
    return text.ok() ? std::string(str::trimSpace(*text)) : "<missing>";
}

std::vector<json::Value> jsonLines(const fs::path& file) {
    std::vector<json::Value> out;
    auto text = platform::readFile(file);
    if (!text.ok()) return out;
    for (const auto& line : str::split(*text, '\n')) {
        if (str::isBlank(line)) continue;
        auto value = json::parseExact(line);
        if (value.ok()) out.push_back(*value);
    }
    return out;
}

class UpdaterService : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.registerEventSource();
        variables_["ProgramData"] = (sim_.root() / "ProgramData").string();
        variables_["ProgramFiles"] = (sim_.root() / "Program Files").string();
    }

    std::optional<int> runWith(std::function<Status()> update) {
        platform::FixedEnvironment environment(variables_);
        ServiceEnvironment env = ServiceEnvironment::system();
        env.environment = &environment;
        env.update = std::move(update);
        env.dispatcher = [this](const platform::service::ServiceDefinition& d) {
            auto recorded = d;
            recorded.main = [this, inner = d.main](ServiceHandle& h) {
                RecordingHandle handle(h, reports_);
                inner(handle);
            };
            return platform::service::runServiceDispatcher(recorded);
        };
        return runAsService(env);
    }

    fs::path logFile() const { return sim_.root() / "ProgramData" / "Norbantis" / "Agent" / "logs" / "updater.log"; }
    fs::path eventFile() const { return sim_.root() / "state" / "eventlog" / "Application.jsonl"; }

    testsupport::ScopedSimRoot sim_;
    testsupport::ScopedTempDir channel_{"nb-upd-channel"};
    testsupport::ScopedEnv channelEnv_{"NORBANTIS_SCM_CHANNEL", channel_.path().string()};
    std::map<std::string, std::string> variables_;
    std::vector<StatusReport> reports_;
};

TEST_F(UpdaterService, ReportsItsOneRunAndStopsWithItsExitCode) {
    struct Case {
        const char* name;
        std::optional<std::string> failure;  // the update's error; none: it succeeds
        int exitCode;
        std::string line;       // the failure line in the log and the event
        std::uint32_t eventId;  // 0: no event
    };
    const Case cases[] = {
        {"installed", std::nullopt, 0, "", 0},
        {"bad signature", "verify release: Signature does not match", 1, "NB-UPD-001 verify release: Signature does not match", 1301},
        {"no health", "new agent reported no health\r\nin time", 1, "NB-UPD-002 new agent reported no health  in time", 1302},
        {"other", "install update: disk full", 1, "NB-UPD-003 install update: disk full", 1303},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reports_.clear();
        fs::remove(logFile());
        fs::remove(eventFile());
        auto exitCode = runWith([&]() -> Status {
            if (c.failure) return Error(*c.failure);
            return {};
        });
        ASSERT_TRUE(exitCode.has_value());
        EXPECT_EQ(*exitCode, c.exitCode);

        // Start pending with a wait hint, running without accepting a stop, then stopped with
        // the exit code: the manager sees nothing else.
        ASSERT_EQ(reports_.size(), 3u);
        EXPECT_EQ(reports_[0].state, State::StartPending);
        EXPECT_GT(reports_[0].waitHint.count(), 0);
        EXPECT_EQ(reports_[1].state, State::Running);
        EXPECT_FALSE(reports_[1].acceptsStop);
        EXPECT_EQ(reports_[2].state, State::Stopped);
        EXPECT_EQ(reports_[2].exitCode, static_cast<std::uint32_t>(c.exitCode));
        EXPECT_EQ(trimmed(channel_.path() / "state"), "STOPPED");
        EXPECT_EQ(trimmed(channel_.path() / "exit-code"), std::to_string(c.exitCode));

        auto log = jsonLines(logFile());
        ASSERT_EQ(log.size(), 2u);
        EXPECT_EQ(log[0]["message"], "update run started");
        auto events = jsonLines(eventFile());
        if (c.failure) {
            EXPECT_EQ(log[1]["level"], "error");
            EXPECT_EQ(log[1]["message"], c.line);
            ASSERT_EQ(events.size(), 1u);
            EXPECT_EQ(events[0]["source"], "Norbantis");
            EXPECT_EQ(events[0]["level"], "error");
            EXPECT_EQ(events[0]["eventId"], c.eventId);
            EXPECT_EQ(events[0]["message"], c.line);
        } else {
            EXPECT_EQ(log[1]["level"], "info");
            EXPECT_EQ(log[1]["message"], "update run completed");
            EXPECT_TRUE(events.empty());
        }
    }
}

// The program's own update on a station without a staged release: its failure line.
TEST_F(UpdaterService, TheUpdateOfTheStationEndsWithItsFailureLine) {
    platform::FixedEnvironment environment(variables_);
    auto exitCode = runWith([&] { return performUpdate(environment); });
    ASSERT_EQ(exitCode, std::optional<int>(1));
    auto log = jsonLines(logFile());
    ASSERT_EQ(log.size(), 2u);
    EXPECT_TRUE(std::string(log[1]["message"]).starts_with("NB-UPD-003 read update request: ")) << log[1]["message"];
    EXPECT_EQ(trimmed(channel_.path() / "exit-code"), "1");
}

// Started from a console: no manager, so the service does nothing and leaves the run to the
// command line, which writes no log and raises no event.
TEST_F(UpdaterService, WithoutAManagerItLeavesTheRunToTheConsole) {
    channelEnv_.set(std::nullopt);
    bool updated = false;
    auto exitCode = runWith([&] {
        updated = true;
        return Status{};
    });
    EXPECT_FALSE(exitCode.has_value());
    EXPECT_FALSE(updated);
    EXPECT_TRUE(reports_.empty());
    EXPECT_FALSE(fs::exists(logFile()));
    EXPECT_FALSE(fs::exists(eventFile()));
}

// A manager started the process, but the process cannot reach it: nothing is updated, and the
// failure is where an administrator looks for a service's failures.
TEST_F(UpdaterService, AManagerItCannotReachEndsTheRunWithAFailure) {
    channelEnv_.set((channel_.path() / "missing").string());
    bool updated = false;
    auto exitCode = runWith([&] {
        updated = true;
        return Status{};
    });
    ASSERT_EQ(exitCode, std::optional<int>(1));
    EXPECT_FALSE(updated);
    auto log = jsonLines(logFile());
    ASSERT_EQ(log.size(), 1u);
    EXPECT_TRUE(std::string(log[0]["message"]).starts_with("NB-UPD-003 connect to the service manager: ")) << log[0]["message"];
    auto events = jsonLines(eventFile());
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["eventId"], 1303);
}

// Without the installation's registration of the source the event is refused; the log still
// holds the failure line, and notes the event that could not be written.
TEST_F(UpdaterService, AnUnregisteredEventSourceLeavesTheLogLine) {
    fs::remove_all(sim_.root() / "state" / "eventlog" / "sources");
    auto exitCode = runWith([] { return Status(Error("install update: disk full")); });
    ASSERT_EQ(exitCode, std::optional<int>(1));
    auto log = jsonLines(logFile());
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[1]["message"], "NB-UPD-003 install update: disk full");
    EXPECT_EQ(log[2]["message"], "Windows event could not be written");
    EXPECT_FALSE(fs::exists(eventFile()));
}

}  // namespace
}  // namespace nb::updater
