/*
 * Tests the simulated manager's queryStatus against service folders built under a random temporary
 * station root. A table of file sets covers each way the state, pid, pid-start, exit-code and died
 * files combine. Other tests cover case-blind name lookup, missing or delete-pending services, and
 * refused names.
 */
#include "internal/platform/posix/service_manager_sim.h"

#include "internal/platform/filesystem.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <random>
#include <sstream>
#include <string>


namespace nb::platform::services {
namespace {

namespace fs = std::filesystem;

class SimulatedServices : public ::testing::Test {
protected:
    void SetUp() override {
        // A random suffix keeps concurrent runs apart; TearDown removes the whole tree.
        root_ = fs::temp_directory_path() / ("nb-services-test-" + std::to_string(std::random_device{}()));
        fs::create_directories(root_ / "state" / "services");
    }
    void TearDown() override { fs::remove_all(root_); }

    void writeService(const std::string& folder, const std::map<std::string, std::string>& files) {
        auto dir = root_ / "state" / "services" / folder;
        fs::create_directories(dir);
        ASSERT_TRUE(writeFile(dir / "config.json", "{\"name\":\"" + folder + "\"}", Access::inherited).ok());
        for (const auto& [name, content] : files) ASSERT_TRUE(writeFile(dir / name, content, Access::inherited).ok());
    }

    // Field 22 of /proc/self/stat: this process's start time, as sc.exe records it.
    static std::string ownStartTime() {
        auto stat = readFile("/proc/self/stat");
        // rfind skips a command name that holds ") " or blanks. The 20th field after it is stat
        // field 22, the start time.
        auto rest = stat->substr(stat->rfind(") ") + 2);
        std::istringstream in(rest);
        std::string field;
        for (int i = 0; i < 20; ++i) in >> field;
        return field;
    }

    fs::path root_;
};

struct StateCase {
    const char* name;
    std::map<std::string, std::string> files;  // "$PID" and "$START" are replaced
    State state;
    std::uint32_t win32ExitCode;
    std::uint32_t serviceExitCode;
    bool hasProcess;
};

TEST_F(SimulatedServices, ReportsStateAsTheServiceManagerWould) {
    // A pid expected to have no /proc entry, so the process counts as gone.
    const std::string deadPid = "999999999";
    const StateCase cases[] = {
        {"registered, never started", {}, State::Stopped, 1077, 0, false},
        {"running and alive", {{"state", "RUNNING\n"}, {"pid", "$PID"}, {"pid-start", "$START"}}, State::Running, 0, 0, true},
        {"start pending and alive", {{"state", "START_PENDING"}, {"pid", "$PID"}}, State::StartPending, 0, 0, true},
        {"running but its process is gone", {{"state", "RUNNING"}, {"pid", deadPid}}, State::Stopped, 1067, 0, false},
        {"running but the pid was reused", {{"state", "RUNNING"}, {"pid", "$PID"}, {"pid-start", "1"}}, State::Stopped, 1067, 0, false},
        {"running without pid file", {{"state", "RUNNING"}}, State::Stopped, 1067, 0, false},
        {"gone after reporting its exit code", {{"state", "RUNNING"}, {"pid", deadPid}, {"exit-code", "0"}}, State::Stopped, 0, 0, false},
        {"stopped with exit code 1", {{"state", "STOPPED"}, {"exit-code", "1\n"}}, State::Stopped, 1066, 1, false},
        {"stopped cleanly", {{"state", "STOPPED"}, {"exit-code", "0"}}, State::Stopped, 0, 0, false},
        {"stopped after dying", {{"state", "STOPPED"}, {"died", ""}}, State::Stopped, 1067, 0, false},
        {"unreadable exit code", {{"state", "STOPPED"}, {"exit-code", "x"}}, State::Stopped, 1066, 1, false},
    };
    auto manager = newSimulatedManager(root_);
    int i = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, Svc0, Svc1 and so on, so files from one case never leak
        // into another.
        std::string folder = "Svc" + std::to_string(i++);
        std::map<std::string, std::string> files;
        // The pair is bound by value, so placeholder replacement leaves the table untouched.
        for (auto [name, content] : c.files) {
            if (content == "$PID") content = std::to_string(::getpid());
            if (content == "$START") content = ownStartTime();
            files[name] = content;
        }
        writeService(folder, files);
        auto status = manager->queryStatus(folder);
        ASSERT_TRUE(status.ok()) << status.error().message();
        EXPECT_EQ(stateName(status->state), stateName(c.state));
        EXPECT_EQ(status->win32ExitCode, c.win32ExitCode);
        EXPECT_EQ(status->serviceExitCode, c.serviceExitCode);
        // processId is set only on the alive path.
        EXPECT_EQ(status->processId != 0, c.hasProcess);
    }
}

TEST_F(SimulatedServices, NamesCompareWithoutLetterCase) {
    writeService("NorbantisAgent", {{"state", "STOPPED"}, {"exit-code", "0"}});
    auto status = newSimulatedManager(root_)->queryStatus("norbantisagent");
    ASSERT_TRUE(status.ok()) << status.error().message();
    EXPECT_EQ(status->state, State::Stopped);
}

TEST_F(SimulatedServices, MissingOrDeletedServiceIsNotFound) {
    // A folder with delete-pending counts as not installed, just like a name with no folder.
    writeService("Leaving", {{"state", "STOPPED"}, {"delete-pending", ""}});
    auto manager = newSimulatedManager(root_);
    for (const char* name : {"NorbantisAgent", "Leaving"}) {
        SCOPED_TRACE(name);
        auto status = manager->queryStatus(name);
        ASSERT_FALSE(status.ok());
        EXPECT_TRUE(status.error().is(ErrorKind::NotFound)) << status.error().message();
    }
}

TEST_F(SimulatedServices, RefusesNamesThatAreNotPlainNames) {
    writeService("Agent", {{"state", "RUNNING"}, {"pid", std::to_string(::getpid())}});
    auto manager = newSimulatedManager(root_);
    // These names are refused before any folder lookup, so the error is not NotFound even though
    // Agent exists.
    for (const char* name : {"", "..", "../Agent", "a\\b"}) {
        SCOPED_TRACE(name);
        auto status = manager->queryStatus(name);
        ASSERT_FALSE(status.ok());
        EXPECT_FALSE(status.error().is(ErrorKind::NotFound));
    }
}

}  // namespace
}  // namespace nb::platform::services
