// The guard against real listeners on a simulated station: processes of this host that hold
// a listening socket, under the program path and the account the test gives them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "internal/smaartapi/guard.h"
#include "internal/testsupport/sim_root.h"

namespace nb::smaartapi {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A program holding a listening socket on 127.0.0.1: the test makes the socket, a child
// process takes it over and becomes `program` (a copy of sleep), as the test's own account
// or as "nobody"; the test's process keeps no copy of the socket.
class ChildListener {
public:
    // Binding to port 0 on loopback lets the kernel choose a free port, which getsockname then
    // reports.
    ChildListener(const fs::path& program, std::optional<uid_t> asUser, std::optional<gid_t> asGroup) {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        EXPECT_GE(fd, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(fd, 4), 0);
        socklen_t len = sizeof addr;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        // The child inherits the listening socket across execl, so the system reports the child,
        // running the copied program, as the port's listener.
        pid_ = ::fork();
        if (pid_ == 0) {
            // Groups and gid are changed before uid, because once the uid is unprivileged they
            // could no longer be changed. Exit codes 3 and 4 separate a failed account switch from
            // a failed exec. The exec'd sleep gets argv[0] "Smaart.exe" and runs for 60 seconds.
            if (asUser && (::setgroups(0, nullptr) != 0 || ::setresgid(*asGroup, *asGroup, *asGroup) != 0 ||
                           ::setresuid(*asUser, *asUser, *asUser) != 0)) {
                ::_exit(3);
            }
            ::execl(program.c_str(), "Smaart.exe", "60", static_cast<char*>(nullptr));
            ::_exit(4);
        }
        ::close(fd);
        // Ready once the child runs the program.
        for (int i = 0; i < 200; ++i) {
            // Polls up to 200 times at 10 ms (about 2 seconds) until /proc/<pid>/exe names the
            // program; before the exec it still names the test binary. If the wait runs out, the
            // constructor continues anyway.
            std::error_code ec;
            if (fs::read_symlink("/proc/" + std::to_string(pid_) + "/exe", ec) == program) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    // Killing and reaping the child frees the port, which NobodyListeningIsUnreachable relies on
    // once its listener goes out of scope.
    ~ChildListener() {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    std::uint16_t port() const { return port_; }
    long pid() const { return pid_; }

private:
    std::uint16_t port_ = 0;
    pid_t pid_ = -1;
};

class GuardStationTest : public ::testing::Test {
protected:
    void SetUp() override {
        sim_.signInConsoleUser();
        // Programs of another account must reach the station's program files.
        for (const fs::path& dir : {sim_.root(), programFiles(), programFiles() / "Smaart Suite"}) {
            fs::create_directories(dir);
            ::chmod(dir.c_str(), 0755);
        }
        fs::create_directories(sim_.root() / "Users" / "Public");
        ::chmod((sim_.root() / "Users").c_str(), 0755);
        ::chmod((sim_.root() / "Users" / "Public").c_str(), 0755);
        // Two copies of sleep: one at the installed Smaart path and one outside the program-files
        // folder.
        fs::copy_file(sleepProgram(), installedSmaart());
        fs::copy_file(sleepProgram(), otherProgram());
    }

    static fs::path sleepProgram() { return fs::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep"; }
    fs::path programFiles() const { return sim_.root() / "Program Files"; }
    fs::path installedSmaart() const { return programFiles() / "Smaart Suite" / "Smaart.exe"; }
    fs::path otherProgram() const { return sim_.root() / "Users" / "Public" / "listen.exe"; }

    Status check(std::uint16_t port) {
        // A real platform desktop, so listeners and the console are read from the system, judged
        // against the simulated root's program files.
        Guard guard(platform::systemDesktop(), programFiles());
        return guard.check(port);
    }

    testsupport::ScopedSimRoot sim_;
};

// Here the console user's own process runs the installed copy, so every rule passes.
TEST_F(GuardStationTest, TheConsoleUsersInstalledSmaartGetsTheDialogue) {
    ChildListener smaart(installedSmaart(), std::nullopt, std::nullopt);
    auto st = check(smaart.port());
    EXPECT_TRUE(st.ok()) << st.error().message();
}

// Same account as the console, but the program lies outside program files, so it is refused in the
// first pass with its full path and pid.
TEST_F(GuardStationTest, AnotherProgramOfTheConsoleUserIsRefused) {
    ChildListener other(otherProgram(), std::nullopt, std::nullopt);
    auto st = check(other.port());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find<ListenerRefused>(), nullptr);
    EXPECT_EQ(st.error().message(), "the Smaart API port " + std::to_string(other.port()) + " is held by " +
                                        otherProgram().string() + " (process " + std::to_string(other.pid()) +
                                        "), not by Smaart; the API password is not sent");
}

// Needs root to switch accounts. The message then shows the accounts as numeric uids, with the
// console's user as 0, the test's own account.
TEST_F(GuardStationTest, TheInstalledSmaartRunByAnotherAccountIsRefused) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a program as another account";
    const struct passwd* nobody = ::getpwnam("nobody");
    if (nobody == nullptr || nobody->pw_uid == 0) GTEST_SKIP() << "no account nobody";
    ChildListener smaart(installedSmaart(), nobody->pw_uid, nobody->pw_gid);
    auto st = check(smaart.port());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find<ListenerRefused>(), nullptr);
    EXPECT_EQ(st.error().message(), "the Smaart API port " + std::to_string(smaart.port()) + " is held by " +
                                        installedSmaart().string() + " (process " + std::to_string(smaart.pid()) +
                                        ") running as " + std::to_string(nobody->pw_uid) +
                                        ", not as the console's user 0; the API password is not sent");
}

TEST_F(GuardStationTest, NobodySignedInAtTheConsoleRefusesEvenSmaart) {
    // With this file gone, the console lookup fails, and even a passing Smaart listener is refused
    // with that error appended.
    fs::remove(sim_.root() / "state" / "console-user");
    ChildListener smaart(installedSmaart(), std::nullopt, std::nullopt);
    auto st = check(smaart.port());
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().find<ListenerRefused>(), nullptr);
    EXPECT_THAT(st.error().message(), HasSubstr("the console's user cannot be told: nobody is signed in at the console"));
}

// After the block, the child is killed and its port is free, so the lookup finds no listener.
TEST_F(GuardStationTest, NobodyListeningIsUnreachable) {
    std::uint16_t port = 0;
    {
        ChildListener gone(otherProgram(), std::nullopt, std::nullopt);
        port = gone.port();
    }
    auto st = check(port);
    ASSERT_FALSE(st.ok());
    // Unreachable and refused are separate details; this case must carry only the first.
    EXPECT_NE(st.error().find<source::DialogueUnreachable>(), nullptr);
    EXPECT_EQ(st.error().find<ListenerRefused>(), nullptr);
}

}  // namespace
}  // namespace nb::smaartapi
