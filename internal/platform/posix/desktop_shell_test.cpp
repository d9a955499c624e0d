/*
 * Tests openUrlInDesktopShell against a simulated station that the new-station.sh script builds
 * under a fresh simulation root. The fixture runs that script and then reads the console user name
 * it recorded. One test checks that the browser is launched as that user. The other checks that
 * the call is refused, with a named reason, when no user is signed in or no simulation root is
 * set. The simulated browser reports each launch as one line in state/browser.log.
 */
#include "internal/platform/desktop_shell.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "internal/platform/process.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

// Reads a whole file as raw bytes. A missing file yields an empty string, which the polling loop
// treats as nothing written yet.
std::string readAll(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A station as new-station.sh lays it out: an operator is signed in at the console.
class SimulatedDesktopShell : public ::testing::Test {
protected:
    // Builds the station with the script, passing the simulation root as its only argument. Output
    // is captured so that a non-zero exit shows what the script printed.
    void SetUp() override {
        ProcessSpec spec;
        spec.program = std::string(NB_STATION_SIM_DIR) + "/new-station.sh";
        spec.args = {sim_.root().string()};
        spec.output = ProcessSpec::Output::Capture;
        auto made = runProcess(systemProcessRunner(), spec);
        ASSERT_TRUE(made.ok()) << made.error().message();
        ASSERT_EQ(made->exitCode, 0) << made->output;
        // The script records the signed-in user as one line. The emptiness check comes first, so
        // the trailing break is never popped from an empty string.
        consoleUser_ = readAll(sim_.root() / "state" / "console-user");
        ASSERT_FALSE(consoleUser_.empty());
        consoleUser_.pop_back();  // the line break
    }

    fs::path browserLog() const { return sim_.root() / "state" / "browser.log"; }

    testsupport::ScopedSimRoot sim_;
    std::string consoleUser_;
};

const std::string kUrl = "https://fleet.norbantis.example/activate?code=WXYZ-1234";

// The shell starts the browser and leaves it to itself, as the operator's account.
TEST_F(SimulatedDesktopShell, OpensThePageAsTheConsoleUser) {
    auto opened = openUrlInDesktopShell(kUrl);
    ASSERT_TRUE(opened.ok()) << opened.error().message();
    // The browser starts detached, so the log is polled: up to 200 checks 50 ms apart, about 10
    // seconds in all.
    for (int i = 0; i < 200 && readAll(browserLog()).empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // One launch must produce exactly one line: the user, a tab, then the URL.
    EXPECT_EQ(readAll(browserLog()), consoleUser_ + "\t" + kUrl + "\n");
}

TEST_F(SimulatedDesktopShell, RefusesWithoutASignedInConsoleUser) {
    struct Case {
        std::string name;
        std::function<void(testsupport::ScopedSimRoot&)> prepare;
        std::string message;
    };
    // Each case gets its own simulation root with an empty state folder, so the fixture's full
    // station stays untouched until the final check.
    const Case cases[] = {
        {"nobody signed in", [](auto& sim) { fs::remove(sim.root() / "state" / "console-user"); },
         "no desktop shell: nobody is signed in at the console"},
        {"a blank console user", [](auto& sim) { std::ofstream(sim.root() / "state" / "console-user") << " \n"; },
         "no desktop shell: nobody is signed in at the console"},
        {"no simulated station", [](auto& sim) { sim.unset(); },
         "no desktop shell: NORBANTIS_SIM_ROOT is not set, so there is no simulated desktop"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedSimRoot sim;
        fs::create_directories(sim.root() / "state");
        c.prepare(sim);
        auto opened = openUrlInDesktopShell(kUrl);
        ASSERT_FALSE(opened.ok());
        EXPECT_EQ(opened.error().message(), c.message);
    }
    // And on the full station: no console user, no browser.
    fs::remove(sim_.root() / "state" / "console-user");
    EXPECT_FALSE(openUrlInDesktopShell(kUrl).ok());
    // Waits half a second so that a browser launched despite the refusal would have had time to
    // write its log line.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(fs::exists(browserLog()));
}

}  // namespace
}  // namespace nb::platform
