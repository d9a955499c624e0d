#include "internal/platform/posix/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/testsupport/temp_dir.h"

namespace nb::platform::posix {
namespace {

namespace fs = std::filesystem;

SpawnSpec shell(const std::string& script) {
    SpawnSpec spec;
    spec.path = "/bin/sh";
    spec.argv = {"sh", "-c", script};
    return spec;
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

int waitForExit(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

struct FailureCase {
    const char* name;
    bool detached;
    bool missingFolder;  // else: a file that is no program
    const char* reason;
};

class SpawnFailureTest : public ::testing::TestWithParam<FailureCase> {};

// The child's reason reaches the caller whichever process made the last fork.
TEST_P(SpawnFailureTest, ReportsWhyTheChildCouldNotBecomeTheProgram) {
    const auto& c = GetParam();
    testsupport::ScopedTempDir dir;
    fs::path notAProgram = dir.path() / "not-a-program";
    std::ofstream(notAProgram) << "\x01\x02 neither a script nor an executable";
    fs::permissions(notAProgram, fs::perms::owner_all);

    SpawnSpec spec;
    spec.path = c.missingFolder ? "/bin/true" : notAProgram.string();
    spec.argv = {spec.path};
    if (c.missingFolder) spec.workingDirectory = (dir.path() / "gone").string();
    spec.detached = c.detached;
    auto pid = spawn(spec, "start it");
    ASSERT_FALSE(pid.ok());
    EXPECT_EQ(pid.error().message(), std::string("start it: ") + c.reason);
}

INSTANTIATE_TEST_SUITE_P(Cases, SpawnFailureTest,
                         ::testing::Values(FailureCase{"MissingFolder", false, true, "No such file or directory"},
                                           FailureCase{"MissingFolderDetached", true, true, "No such file or directory"},
                                           FailureCase{"NoProgram", false, false, "Exec format error"},
                                           FailureCase{"NoProgramDetached", true, false, "Exec format error"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Spawn, StandardStreamsGoWhereTheyAreSent) {
    testsupport::ScopedTempDir dir;
    auto in = makePipe("input");
    auto out = makePipe("output");
    ASSERT_TRUE(in.ok() && out.ok());
    ASSERT_EQ(::write(in->write.get(), "abc", 3), 3);
    in->write.reset();

    auto spec = shell("cat; echo to-error >&2; pwd");
    spec.standardInput = in->read.get();
    spec.standardOutput = out->write.get();
    spec.workingDirectory = dir.path().string();
    auto pid = spawn(spec, "start cat");
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    out->write.reset();
    std::string got;
    char buf[256];
    for (ssize_t n; (n = ::read(out->read.get(), buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    EXPECT_EQ(waitForExit(*pid), 0);
    // Standard error went to the null device, not to the output pipe.
    EXPECT_EQ(got, "abc" + fs::canonical(dir.path()).string() + "\n");
}

// A caller whose own standard input is the descriptor it hands on: dup2 onto the same
// number is a no-op that would keep the close-on-exec flag, and the program would start
// with no standard input at all.
TEST(Spawn, ADescriptorAlreadyInPlaceSurvivesTheExec) {
    testsupport::ScopedTempDir dir;
    auto in = makePipe("input");
    ASSERT_TRUE(in.ok());
    ASSERT_EQ(::write(in->write.get(), "kept", 4), 4);
    in->write.reset();

    UniqueFd savedInput(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3));
    ASSERT_TRUE(savedInput);
    ASSERT_EQ(::dup3(in->read.get(), STDIN_FILENO, O_CLOEXEC), STDIN_FILENO);
    auto spec = shell("cat > received");
    spec.standardInput = STDIN_FILENO;
    spec.workingDirectory = dir.path().string();
    auto pid = spawn(spec, "start cat");
    ASSERT_EQ(::dup2(savedInput.get(), STDIN_FILENO), STDIN_FILENO);
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    EXPECT_EQ(waitForExit(*pid), 0);
    EXPECT_EQ(readText(dir.path() / "received"), "kept");
}

TEST(Spawn, ADetachedProgramRunsButIsNotOurChild) {
    testsupport::ScopedTempDir dir;
    auto spec = shell("echo ran > ran.partial && mv ran.partial ran");
    spec.workingDirectory = dir.path().string();
    spec.detached = true;
    auto pid = spawn(spec, "start it");
    ASSERT_TRUE(pid.ok()) << pid.error().message();
    EXPECT_GT(*pid, 0);
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
    for (int i = 0; i < 1000 && !fs::exists(dir.path() / "ran"); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_EQ(readText(dir.path() / "ran"), "ran\n");
}

}  // namespace
}  // namespace nb::platform::posix
