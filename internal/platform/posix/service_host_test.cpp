/*
 * Tests runServiceDispatcher against a scratch folder that NORBANTIS_SCM_CHANNEL names for each
 * fixture test. The tests play the manager: they write stop-request and read back the state,
 * exit-code and wait-hint files the host writes. ControlInbox carries the control the dispatcher
 * delivers on its own thread to the service body. The body can then wait for that control before
 * it reports stopping.
 */
#include "internal/platform/service_host.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/platform/system.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"
#include "internal/platform/filesystem.h"

namespace nb::platform::service {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// A missing file reads as "<missing>", so the lifecycle snapshot shows it instead of failing.
// Every trailing CR and LF is stripped, not just one.
std::string readTrimmed(const std::filesystem::path& p) {
    auto r = readFile(p);
    if (!r) return "<missing>";
    std::string s = *r;
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
}

class ServiceHostTest : public ::testing::Test {
protected:
    // These three are declared in this order because each one's initializer uses the one above it.
    testsupport::ScopedTempDir scratch_{"nb-svc"};
    std::filesystem::path channel_ = scratch_.path();
    testsupport::ScopedEnv channelEnv_{"NORBANTIS_SCM_CHANNEL", channel_.string()};

    // The temporary stream is flushed and closed at the end of this statement. Empty text still
    // creates the file, which the host delivers as Stop.
    void requestStop(const std::string& text) {
        std::ofstream(channel_ / "stop-request") << text;
    }
};

// The control the host delivered, handed from the dispatcher's thread to the body's.
class ControlInbox {
public:
    // The handler runs on the dispatcher's thread; it keeps the latest control and wakes any
    // waitForControl.
    std::function<void(Control)> handler() {
        return [this](Control c) {
            std::lock_guard lock(mu_);
            control_ = c;
            cv_.notify_all();
        };
    }
    bool waitForControl() {
        std::unique_lock lock(mu_);
        // Gives up after 10s and returns false, so a control that never comes fails the test
        // instead of hanging it.
        return cv_.wait_for(lock, 10s, [&] { return control_.has_value(); });
    }
    std::optional<Control> control() {
        std::lock_guard lock(mu_);
        return control_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::optional<Control> control_;
};

TEST(ServiceHost, OutsideTheManagerTheDispatcherFails) {
    testsupport::ScopedEnv channel("NORBANTIS_SCM_CHANNEL", std::nullopt);
    bool ran = false;
    auto st = runServiceDispatcher({"NorbantisAgent", [&](ServiceHandle&) { ran = true; }, nullptr});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("could not connect to the service controller"));
    // An unset variable is the console-start case, so the error carries the NotStartedByManager
    // detail.
    EXPECT_TRUE(notStartedByManager(st.error()));
    EXPECT_FALSE(ran);

    // A manager started the process but its channel is broken: a failure of the service, not
    // a start from a console.
    channel.set("/nonexistent/nb-channel");
    st = runServiceDispatcher({"NorbantisAgent", [&](ServiceHandle&) { ran = true; }, nullptr});
    ASSERT_FALSE(st.ok());
    // A set variable naming no folder fails without that detail.
    EXPECT_FALSE(notStartedByManager(st.error()));
    EXPECT_FALSE(ran);
}

struct ControlCase {
    std::string name;
    std::string requestText;
    Control expected;
};

class ServiceHostControl : public ServiceHostTest, public ::testing::WithParamInterface<ControlCase> {};

TEST_P(ServiceHostControl, ReportsTheLifecycleThroughTheChannel) {
    std::vector<std::string> seen;  // state, exit code and wait hint after each report
    ControlInbox inbox;

    auto snapshot = [&] {
        seen.push_back(readTrimmed(channel_ / "state") + "/" + readTrimmed(channel_ / "exit-code") + "/" +
                       readTrimmed(channel_ / "wait-hint"));
    };
    ServiceDefinition def;
    def.name = "NorbantisAgent";
    def.main = [&](ServiceHandle& h) {
        // acceptsStop is false here, so accepting() stays false and the host leaves stop-request
        // alone.
        ASSERT_TRUE(h.report({State::StartPending, 0, 10000ms, false}).ok());
        snapshot();
        // A request that arrives before the service accepts controls waits for it.
        requestStop(GetParam().requestText);
        // The pause is longer than the host's 250 ms fallback poll, so a host ignoring accepting()
        // would already have consumed the file.
        std::this_thread::sleep_for(300ms);
        EXPECT_TRUE(std::filesystem::exists(channel_ / "stop-request"));
        // Reporting Running with acceptsStop sets accepting and wakes the host, which now delivers
        // the waiting request.
        ASSERT_TRUE(h.report({State::Running, 0, 0ms, true}).ok());
        snapshot();
        ASSERT_TRUE(inbox.waitForControl());
        ASSERT_TRUE(h.report({State::StopPending, 0, 15000ms, false}).ok());
        snapshot();
        ASSERT_TRUE(h.report({State::Stopped, 0, 0ms, false}).ok());
        snapshot();
        // Once Stopped is reported, every later report is refused.
        EXPECT_FALSE(h.report({State::Running, 0, 0ms, true}).ok());
    };
    def.onControl = inbox.handler();
    auto st = runServiceDispatcher(def);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(inbox.control(), GetParam().expected);
    EXPECT_FALSE(std::filesystem::exists(channel_ / "stop-request"));
    // Non-stopped reports write exit code 0 whatever they pass, and the wait hint is in
    // milliseconds, e.g. 10000ms gives "10000".
    EXPECT_THAT(seen, ElementsAre("START_PENDING/0/10000", "RUNNING/0/0", "STOP_PENDING/0/15000", "STOPPED/0/0"));
}

INSTANTIATE_TEST_SUITE_P(Controls, ServiceHostControl,
                         ::testing::Values(ControlCase{"Stop", "", Control::Stop},
                                           ControlCase{"Shutdown", "shutdown\n", Control::Shutdown}),
                         [](const auto& info) { return info.param.name; });

// The host sleeps until the manager writes into the channel; a request written while the
// service runs must wake it.
TEST_F(ServiceHostTest, ARequestWhileRunningIsDeliveredPromptly) {
    ControlInbox inbox;
    ServiceDefinition def;
    def.name = "NorbantisAgent";
    def.main = [&](ServiceHandle& h) {
        ASSERT_TRUE(h.report({State::Running, 0, 0ms, true}).ok());
        // The pause lets the host fall asleep in poll before the request arrives, so only the
        // folder watch or timer can wake it.
        std::this_thread::sleep_for(200ms);
        requestStop("");
        EXPECT_TRUE(inbox.waitForControl());
        (void)h.report({State::Stopped, 0, 0ms, false});
    };
    def.onControl = inbox.handler();
    auto st = runServiceDispatcher(def);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(inbox.control(), Control::Stop);
    EXPECT_EQ(readTrimmed(channel_ / "state"), "STOPPED");
}

TEST_F(ServiceHostTest, StoppedWithExitCode) {
    // The exit code passed with Stopped, here 1, reaches the exit-code file.
    auto st = runServiceDispatcher({"NorbantisAgent",
                                    [](ServiceHandle& h) {
                                        (void)h.report({State::StartPending, 0, 10000ms, false});
                                        (void)h.report({State::Stopped, 1, 0ms, false});
                                    },
                                    nullptr});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(readTrimmed(channel_ / "state"), "STOPPED");
    EXPECT_EQ(readTrimmed(channel_ / "exit-code"), "1");
}

TEST_F(ServiceHostTest, ABodyThatForgetsToStopIsReportedStoppedWithAnError) {
    // The body returns while Running, so the dispatcher itself reports Stopped with exit code 1.
    auto st = runServiceDispatcher({"NorbantisAgent",
                                    [](ServiceHandle& h) { (void)h.report({State::Running, 0, 0ms, true}); },
                                    nullptr});
    ASSERT_TRUE(st.ok());
    EXPECT_EQ(readTrimmed(channel_ / "state"), "STOPPED");
    EXPECT_EQ(readTrimmed(channel_ / "exit-code"), "1");
}

}  // namespace
}  // namespace nb::platform::service
