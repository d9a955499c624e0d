#include <gtest/gtest.h>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "cmd/norbantis-setup/test_support.h"

namespace nb::setup {
namespace {

using testing::FakeBehaviour;
using testing::Harness;
using testing::writeText;

// A station whose installation script has installed the session helper.
struct TaskRun {
    Harness h;
    std::filesystem::path helper;
    TaskRun() {
        helper = h.programFiles / "Norbantis" / "Agent" / "versions" / "0.2.0" / "norbantis-session.exe";
        writeText(helper, "helper");
    }
    Status run() { return registerStationTask(h.setup()); }
};

TEST(StationTask, ScriptIsTheFixedText) {
    EXPECT_EQ(kStationTaskScript.size(), 567u);
    EXPECT_EQ(codec::hexEncode(platform::crypto::sha256(codec::asBytes(kStationTaskScript))),
              "588d50fb3627a6786163c0d8fd288e936092e61f18b830019cf691a631f7d8b8");
}

TEST(StationTask, RegistersThroughPowerShellWithTheHelperInTheEnvironment) {
    TaskRun r;
    r.h.setStationEnvironment(
        {"norbantis_session_exe=C:\\old\\helper.exe", "NORBANTIS_DEVICE_TOKEN=leak", "TEMP=/tmp"});
    auto st = r.run();
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(r.h.processes.calls.size(), 1u);
    const auto& spec = r.h.processes.calls[0].spec;
    EXPECT_EQ(spec.program, "powershell.exe");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                                   "-Command", std::string(kStationTaskScript)}));
    EXPECT_TRUE(spec.hiddenWindow);
    EXPECT_EQ(spec.input, platform::ProcessSpec::Input::Null);
    EXPECT_EQ(spec.output, platform::ProcessSpec::Output::Capture);
    EXPECT_EQ(*spec.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                                        "ProgramFiles=" + r.h.programFiles.string(), "TEMP=/tmp",
                                        "NORBANTIS_SESSION_EXE=" + r.helper.string()}));
}

TEST(StationTask, MissingHelperStopsBeforeAnythingRuns) {
    TaskRun r;
    std::filesystem::remove(r.helper);
    auto st = r.run();
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with("NB-SETUP-SESSION-002 installierte Session-Hilfe fehlt: "));
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound));
    EXPECT_TRUE(r.h.processes.calls.empty());
}

TEST(StationTask, FailureCarriesTheTrimmedOutput) {
    std::string big = "  Register-ScheduledTask: " + std::string(300, 'e') + "\n";
    struct Case {
        FakeBehaviour behaviour;
        std::string message;
    };
    const Case cases[] = {
        {{.exitCode = 1, .output = "\ninteractive console user unavailable\r\n"},
         "NB-SETUP-SESSION-001 interactive console user unavailable"},
        {{.exitCode = 1, .output = big}, "NB-SETUP-SESSION-001 " + big.substr(2, 200)},
        {{.exitCode = 1}, "NB-SETUP-SESSION-001 "},
        {{.startError = Error("exec: \"powershell.exe\": executable file not found in %PATH%")}, "NB-SETUP-SESSION-001 "},
    };
    for (const auto& c : cases) {
        TaskRun r;
        r.h.processes.behave = [&](const platform::ProcessSpec&) { return c.behaviour; };
        auto st = r.run();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.message);
    }
}

}  // namespace
}  // namespace nb::setup
