#include "internal/platform/process.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include "internal/base/codec.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;

ProcessSpec shell(std::string script) {
    ProcessSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", std::move(script)};
    spec.output = ProcessSpec::Output::Capture;
    return spec;
}

TEST(Process, CapturesBothStreamsAndTheExitCode) {
    auto out = runProcess(systemProcessRunner(), shell("echo out; echo err >&2; exit 7"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->exitCode, 7);
    EXPECT_NE(out->output.find("out\n"), std::string::npos);
    EXPECT_NE(out->output.find("err\n"), std::string::npos);
}

TEST(Process, CaptureStdoutLeavesStandardErrorOut) {
    auto spec = shell("echo out; echo err >&2");
    spec.output = ProcessSpec::Output::CaptureStdout;
    auto out = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->output, "out\n");
}

TEST(Process, FeedsStandardInputAndSeesItsEnd) {
    auto spec = shell("cat; echo end");
    spec.input = ProcessSpec::Input::Pipe;
    std::string input = "{\"a\":1}\n";
    auto out = runProcess(systemProcessRunner(), spec, codec::asBytes(input));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->output, input + "end\n");
}

TEST(Process, NullInputReadsNothing) {
    auto out = runProcess(systemProcessRunner(), shell("wc -c"));
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(std::atoi(out->output.c_str()), 0);
}

TEST(Process, EnvironmentIsReplacedWhole) {
    auto spec = shell("echo \"[$ONLY][$HOME]\"");
    spec.environment = std::vector<std::string>{"ONLY=1", "PATH=/usr/bin:/bin"};
    auto out = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(out.ok());
    EXPECT_EQ(out->output, "[1][]\n");
}

TEST(Process, ProgramIsFoundOnTheSearchPathByItsWholeName) {
    testsupport::ScopedTempDir scratch("nb-proc");
    const auto& dir = scratch.path();
    auto tool = dir / "tool.exe";
    {
        std::ofstream f(tool);
        f << "#!/bin/sh\necho found \"$@\"\n";
    }
    fs::permissions(tool, fs::perms::owner_all);
    testsupport::ScopedEnv path("PATH", dir.string() + ":" + systemEnvironment().get("PATH").value_or(""));

    ProcessSpec spec;
    spec.program = "tool.exe";
    spec.args = {"a b", ""};
    spec.output = ProcessSpec::Output::Capture;
    auto out = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(out.ok()) << out.error().message();
    // Arguments arrive as given, one each, without a shell splitting them.
    EXPECT_EQ(out->output, "found a b \n");

    spec.program = "tool";
    auto missing = systemProcessRunner().start(spec);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(Process, TerminateEndsAChildThatWaitsForInput) {
    // exec: dash forks for a command with a redirection, and a cat left behind by a killed
    // shell would hold both pipes open, so the test would wait for it instead of the child.
    auto spec = shell("exec cat >/dev/null");
    spec.input = ProcessSpec::Input::Pipe;
    auto child = systemProcessRunner().start(spec);
    ASSERT_TRUE(child.ok());
    (*child)->terminate();
    auto code = (*child)->wait();
    ASSERT_TRUE(code.ok());
    EXPECT_NE(*code, 0);
}

TEST(Process, WritingToAChildThatEndedFailsInsteadOfKillingUs) {
    auto spec = shell("exit 0");
    spec.input = ProcessSpec::Input::Pipe;
    auto child = systemProcessRunner().start(spec);
    ASSERT_TRUE(child.ok());
    ASSERT_TRUE((*child)->wait().ok());
    std::string big(1 << 20, 'x');
    EXPECT_FALSE((*child)->writeInput(codec::asBytes(big)).ok());
    EXPECT_TRUE((*child)->closeInput().ok());
}

// The spec of a child of elevated code: the system folder, and the system's search path in
// place of whatever PATH the caller had, under the caller's own spelling of the name.
TEST(SystemChild, StartsInTheSystemFolderWithTheSystemSearchPath) {
    const SystemChildPlaces places{.workingDirectory = "C:\\Windows\\System32", .searchPath = "C:\\Windows\\System32;C:\\Windows"};
    using Env = std::vector<std::string>;
    struct Case {
        const char* name;
        std::optional<Env> given;
        Env caller;
        std::string folder;
        Env want;
    };
    const Case cases[] = {
        {"the caller's environment, its PATH replaced", std::nullopt, {"A=1", "Path=C:\\Users\\u\\Downloads;C:\\Windows", "B=2"}, "",
         {"A=1", "Path=C:\\Windows\\System32;C:\\Windows", "B=2"}},
        {"the spec's own environment", Env{"PATH=/home/u/bin", "X=y"}, {"CALLER=1"}, "", {"PATH=C:\\Windows\\System32;C:\\Windows", "X=y"}},
        {"every spelling of PATH gives way to one", Env{"path=a", "X=y", "PATH=b", "PaTh=c"}, {}, "", {"path=C:\\Windows\\System32;C:\\Windows", "X=y"}},
        {"no PATH at all", Env{"X=y"}, {}, "", {"X=y", "PATH=C:\\Windows\\System32;C:\\Windows"}},
        {"a name that only starts with PATH stays", Env{"PATHEXT=.COM;.EXE", "PATH_X=1"}, {}, "",
         {"PATHEXT=.COM;.EXE", "PATH_X=1", "PATH=C:\\Windows\\System32;C:\\Windows"}},
        {"a working folder the spec names stays", Env{}, {}, "D:\\chosen", {"PATH=C:\\Windows\\System32;C:\\Windows"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ProcessSpec spec;
        spec.program = "powershell.exe";
        spec.args = {"-NoProfile"};
        spec.environment = c.given;
        spec.workingDirectory = c.folder;
        auto out = asSystemChild(spec, places, c.caller);
        EXPECT_EQ(out.program, "powershell.exe");
        EXPECT_EQ(out.args, spec.args);
        EXPECT_EQ(out.workingDirectory, c.folder.empty() ? places.workingDirectory : c.folder);
        ASSERT_TRUE(out.environment.has_value());
        EXPECT_EQ(*out.environment, c.want);
    }
}

// On a simulated station the system folder is the station's folder of stand-in commands; a
// child started from a download folder with the user's PATH starts there, with the system's.
TEST(SystemChild, OnAStationTheChildStartsInItsSystemFolder) {
    testsupport::ScopedTempDir scratch("nb-syschild");
    auto root = scratch.path() / "station";
    auto downloads = scratch.path() / "Downloads";
    fs::create_directories(root / "bin");
    fs::create_directories(downloads);
    testsupport::ScopedEnv station("NORBANTIS_SIM_ROOT", root.string());
    testsupport::ScopedEnv path("PATH", downloads.string() + ":/usr/bin:/bin");
    auto here = fs::current_path();
    fs::current_path(downloads);
    auto out = runProcess(systemChildRunner(), shell("pwd; echo \"$PATH\""));
    fs::current_path(here);
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->output, (root / "bin").string() + "\n" + (root / "bin").string() + ":/usr/local/bin:/usr/bin:/bin\n");
}

TEST(SystemChild, WithoutAStationNothingStarts) {
    testsupport::ScopedEnv station("NORBANTIS_SIM_ROOT", std::nullopt);
    auto out = runProcess(systemChildRunner(), shell("echo started"));
    ASSERT_FALSE(out.ok());
    EXPECT_NE(out.error().message().find("find the system folder"), std::string::npos) << out.error().message();
}

}  // namespace
}  // namespace nb::platform
