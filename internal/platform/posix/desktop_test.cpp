/*
 * Tests the POSIX desktop layer: Windows-style file name matching, shortcut text, and starting
 * programs and finding them by image name. It also covers finding windows and typing shortcuts
 * through the simulated window registry, and naming the process that holds a TCP listener. Started
 * programs are copies of this very test binary; each finds a marker variable in its inherited
 * environment and idles as a child instead of running tests. Windows exist only as JSON files
 * under the simulation root's state/windows folder, and the tests write those files themselves.
 */
#include "internal/platform/desktop.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/sim_root.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::platform {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A copy of this test program started without arguments (as startProgram starts programs)
// finds this variable in its inherited environment, writes its current folder into the
// named file and idles until it is killed, instead of running the tests.
constexpr const char* kChildVar = "NB_DESKTOP_TEST_CHILD_REPORT";
// Runs during static initialisation, before the test runner starts, so a child copy never runs a
// test. With the variable unset or empty it does nothing. Otherwise it writes its working folder
// into the named file and sleeps 30 seconds, so a child nobody kills still ends. It then leaves
// through _Exit, which skips static destructors.
const bool kIsChild = [] {
    const char* report = std::getenv(kChildVar);
    if (report == nullptr || *report == '\0') return false;
    std::ofstream(report) << fs::current_path().string();
    std::this_thread::sleep_for(30s);
    std::_Exit(0);
}();

// One matching example: the pattern, the file name, and whether fileNameMatches must accept the
// name.
struct MatchCase {
    std::string pattern;
    std::string name;
    bool matches;
};

class FileNameMatchTest : public ::testing::TestWithParam<MatchCase> {};

TEST_P(FileNameMatchTest, MatchesLikeWindows) {
    EXPECT_EQ(fileNameMatches(GetParam().pattern, GetParam().name), GetParam().matches)
        << GetParam().pattern << " vs " << GetParam().name;
}

// The cases fix the rules. Letter case is ignored, and the whole name must match, so a trailing
// ".bak" or a leading "My" fails. A star matches any run, including none ("*.exe" accepts ".exe").
// A question mark takes exactly one character ("a?c" rejects "ac"). "*a*b" rejects "xxaxxbxxc"
// because nothing may remain after the final b.
INSTANTIATE_TEST_SUITE_P(Cases, FileNameMatchTest,
                         ::testing::Values(MatchCase{"Smaart*.exe", "Smaart.exe", true},
                                           MatchCase{"Smaart*.exe", "smaart v9.EXE", true},
                                           MatchCase{"Smaart*.exe", "SmaartUpdater.exe", true},
                                           MatchCase{"Smaart*.exe", "Smaart.exe.bak", false},
                                           MatchCase{"Smaart*.exe", "MySmaart.exe", false},
                                           MatchCase{"Smaart*", "Smaart Suite", true},
                                           MatchCase{"Smaart*", "Smaar", false},
                                           MatchCase{"a?c", "abc", true},
                                           MatchCase{"a?c", "ac", false},
                                           MatchCase{"*.exe", ".exe", true},
                                           MatchCase{"*a*b*", "xxaxxbxx", true},
                                           MatchCase{"*a*b", "xxaxxbxxc", false}));

// The three flags give Ctrl, Alt and Shift in that order, joined with "+" before the key. With no
// flag set, the text is the key alone.
TEST(KeyChordTest, Text) {
    EXPECT_EQ((KeyChord{false, true, false, 'L'}).text(), "Alt+L");
    EXPECT_EQ((KeyChord{true, false, true, 'S'}).text(), "Ctrl+Shift+S");
    EXPECT_EQ((KeyChord{false, false, false, '5'}).text(), "5");
}

// Reports whether pid appears among the processes matching pattern. A failed lookup is recorded as
// a test failure and counts as not listed.
bool listed(Desktop& d, const std::string& pattern, long pid) {
    auto found = d.findProcesses(pattern);
    EXPECT_TRUE(found.ok());
    if (!found.ok()) return false;
    for (const auto& p : *found) {
        if (p.pid == pid) return true;
    }
    return false;
}

TEST(DesktopTest, StartsAProgramInItsFolderAndFindsItByImageName) {
    testsupport::ScopedTempDir tmp("nb-desktop");
    fs::path folder = tmp.path() / "Smaart Suite";
    fs::create_directories(folder);
    fs::path program = folder / "Smaart.exe";
    // The program is this test binary copied under an .exe image name, inside a folder whose name
    // contains a space, so the start must cope with both.
    fs::copy_file("/proc/self/exe", program);
    fs::path report = tmp.path() / "report";
    // The marker variable is set only around startProgram, so the child inherits it at start.
    auto pid = [&] {
        testsupport::ScopedEnv child(kChildVar, report.string());
        return systemDesktop().startProgram(program);
    }();
    ASSERT_TRUE(pid.ok()) << pid.error().message();

    std::string cwd;
    // The child reports asynchronously. Up to 200 tries 25 ms apart, about 5 seconds, wait for the
    // report file to hold text.
    for (int i = 0; i < 200 && cwd.empty(); ++i) {
        std::this_thread::sleep_for(25ms);
        if (auto text = readFile(report); text.ok()) cwd = *text;
    }
    EXPECT_EQ(fs::path(cwd), folder);

    // The pattern differs in letter case from the file on disk, yet imageName and executablePath
    // must come back exactly as they are on disk.
    auto found = systemDesktop().findProcesses("smaart*.EXE");
    ASSERT_TRUE(found.ok());
    auto it = std::find_if(found->begin(), found->end(), [&](const auto& p) { return p.pid == *pid; });
    ASSERT_NE(it, found->end());
    EXPECT_EQ(it->imageName, "Smaart.exe");
    EXPECT_EQ(it->executablePath, program);
    EXPECT_FALSE(listed(systemDesktop(), "Other*.exe", *pid));
    {
        // Another simulated station does not see this one's programs.
        testsupport::ScopedSimRoot otherStation;
        // While another simulation root is in effect, the started program is not listed. It is
        // listed again once that root's scope ends.
        EXPECT_FALSE(listed(systemDesktop(), "Smaart*.exe", *pid));
    }
    EXPECT_TRUE(listed(systemDesktop(), "Smaart*.exe", *pid));

    // An ended program is no longer running, even before anyone has reaped it.
    ::kill(static_cast<pid_t>(*pid), SIGKILL);
    // The killed child is never reaped here, so it lingers as a zombie, and findProcesses must
    // already leave it out. About 5 seconds are allowed for that.
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
        std::this_thread::sleep_for(25ms);
        gone = !listed(systemDesktop(), "Smaart*.exe", *pid);
    }
    EXPECT_TRUE(gone);
}

TEST(DesktopTest, StartProgramReportsWhyItCouldNot) {
    testsupport::ScopedTempDir tmp("nb-desktop");
    fs::path notExecutable = tmp.path() / "Smaart.exe";
    std::ofstream(notExecutable) << "MZ";
    // The file exists but has only owner read and write, so starting it fails with permission
    // denied rather than not found.
    fs::permissions(notExecutable, fs::perms::owner_read | fs::perms::owner_write);
    for (const auto& [program, reason] : std::vector<std::pair<fs::path, std::string>>{
             {tmp.path() / "missing" / "Smaart.exe", "No such file or directory"},
             {notExecutable, "Permission denied"}}) {
        // Each failure message must name the attempted start and include the system's reason text.
        auto pid = systemDesktop().startProgram(program);
        ASSERT_FALSE(pid.ok()) << program;
        EXPECT_THAT(pid.error().message(), HasSubstr("start " + program.string()));
        EXPECT_THAT(pid.error().message(), HasSubstr(reason));
    }
}

// A pid that belongs to no running process.
long deadPid() {
    // Forks a child that exits at once and reaps it, so the returned pid belongs to a process that
    // has ended.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status;
    ::waitpid(child, &status, 0);
    return child;
}

// Writes state/windows/<name>.json, the registry entry that findMainWindow reads; name becomes the
// window handle. The title is placed between quotes exactly as given.
void registerWindow(const fs::path& root, const std::string& name, long pid, const std::string& title, bool visible) {
    fs::create_directories(root / "state" / "windows");
    std::ofstream(root / "state" / "windows" / (name + ".json"))
        << "{\"pid\":" << pid << ",\"title\":\"" << title << "\",\"visible\":" << (visible ? "true" : "false") << "}\n";
}

// ownPid picks this live process or an ended one. found says whether findMainWindow must succeed.
struct WindowCase {
    std::string name;
    bool ownPid;
    std::string title;
    bool visible;
    bool found;
};

class FindWindowTest : public ::testing::TestWithParam<WindowCase> {};

TEST_P(FindWindowTest, FindsOnlyAVisibleTitledWindowOfALiveProcess) {
    const auto& c = GetParam();
    testsupport::ScopedSimRoot sim;
    long pid = c.ownPid ? currentProcessId() : deadPid();
    registerWindow(sim.root(), "w1", pid, c.title, c.visible);
    // The search text is lower case while the titles are capitalised, so a found case also shows
    // that title matching ignores case.
    auto w = systemDesktop().findMainWindow(pid, "smaart");
    ASSERT_EQ(w.ok(), c.found) << (w.ok() ? w->title : w.error().message());
    if (c.found) {
        EXPECT_EQ(w->handle, "w1");
        EXPECT_EQ(w->pid, pid);
        EXPECT_EQ(w->title, c.title);
    } else {
        // Every refusal, whether the window is hidden, mistitled or owned by an ended process,
        // must be reported as NotFound.
        EXPECT_TRUE(w.error().is(ErrorKind::NotFound));
    }
}

// The last argument names each instance after its case.
INSTANTIATE_TEST_SUITE_P(Cases, FindWindowTest,
                         ::testing::Values(WindowCase{"Visible", true, "Smaart Suite 9.1.6", true, true},
                                           WindowCase{"Hidden", true, "Smaart Suite 9.1.6", false, false},
                                           WindowCase{"OtherTitle", true, "Splash", true, false},
                                           WindowCase{"DeadProcess", false, "Smaart Suite 9.1.6", true, false}),
                         [](const auto& info) { return info.param.name; });

TEST(DesktopTest, WithoutASimulatedStationThereAreNoWindows) {
    testsupport::ScopedSimRoot sim;
    // With the root variable removed, both findMainWindow and sendShortcut fail, and their
    // messages name NORBANTIS_SIM_ROOT.
    sim.unset();
    auto w = systemDesktop().findMainWindow(currentProcessId(), "Smaart");
    ASSERT_FALSE(w.ok());
    EXPECT_THAT(w.error().message(), HasSubstr("NORBANTIS_SIM_ROOT"));
    auto st = systemDesktop().sendShortcut(DesktopWindow{"w1", currentProcessId(), "Smaart"}, KeyChord{false, true, false, 'L'});
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("NORBANTIS_SIM_ROOT"));
}

TEST(DesktopTest, ShortcutIsTypedIntoTheWindowOnlyWhileItExists) {
    testsupport::ScopedSimRoot sim;
    registerWindow(sim.root(), "w1", currentProcessId(), "Smaart Suite", true);
    auto w = systemDesktop().findMainWindow(currentProcessId(), "Smaart");
    ASSERT_TRUE(w.ok());
    const KeyChord altL{false, true, false, 'L'};
    // Two sends must append two lines to <handle>.keys, each a JSON object holding the chord's
    // text.
    ASSERT_TRUE(systemDesktop().sendShortcut(*w, altL).ok());
    ASSERT_TRUE(systemDesktop().sendShortcut(*w, altL).ok());
    auto keys = readFile(sim.root() / "state" / "windows" / "w1.keys");
    ASSERT_TRUE(keys.ok());
    EXPECT_EQ(*keys, "{\"keys\":\"Alt+L\"}\n{\"keys\":\"Alt+L\"}\n");

    // Removing the registry entry makes a later send fail, even though the caller still holds the
    // window value.
    fs::remove(sim.root() / "state" / "windows" / "w1.json");
    auto st = systemDesktop().sendShortcut(*w, altL);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr("no longer exists"));

    // A handle is a name inside the registry folder, never a path elsewhere.
    auto escape = systemDesktop().sendShortcut(DesktopWindow{"../w1", currentProcessId(), ""}, altL);
    EXPECT_FALSE(escape.ok());
}

}  // namespace
}  // namespace nb::platform

namespace nb::platform {
namespace {

// A listening socket of our own on the loopback address of `family`, port chosen by the
// system; -1 when the family is not available here.
int listenOn(int family, std::uint16_t& port) {
    // Returns -1 on any failure, closing the socket first. Close-on-exec keeps the socket out of
    // programs that are started later.
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (family == AF_INET) {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof(sockaddr_in);
    } else {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof(sockaddr_in6);
    }
    // ss is zero-filled, so the port is 0 and bind lets the system pick one. getsockname then
    // overwrites ss with the bound address.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 4) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
        ::close(fd);
        return -1;
    }
    // The port comes back in network byte order, hence ntohs.
    port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                   : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
    return fd;
}

// For each address family, a listener held by this process must be reported exactly once, with
// this pid and the resolved path of the running binary.
TEST(TcpListenersTest, NamesThisProcessAsTheListenerOnEitherFamily) {
    const fs::path self = fs::read_symlink("/proc/self/exe");
    for (int family : {AF_INET, AF_INET6}) {
        std::uint16_t port = 0;
        int fd = listenOn(family, port);
        // Only an IPv6 socket that cannot be made is skipped; any IPv4 failure fails the test.
        if (fd < 0 && family == AF_INET6) continue;  // a host without IPv6
        ASSERT_GE(fd, 0);
        // Listeners are read while the socket is open. It is closed right after, so the second
        // lookup can confirm that a closed port shows no listener.
        auto found = systemDesktop().findTcpListeners(port);
        ::close(fd);
        ASSERT_TRUE(found.ok()) << found.error().message();
        ASSERT_EQ(found->size(), 1u) << family;
        EXPECT_EQ((*found)[0].pid, static_cast<long>(::getpid()));
        EXPECT_EQ((*found)[0].executablePath, self);
        // Once closed, nothing listens there.
        auto after = systemDesktop().findTcpListeners(port);
        ASSERT_TRUE(after.ok());
        EXPECT_TRUE(after->empty());
    }
}

TEST(TcpListenersTest, NamesTheProcessThatHoldsTheSocketNotTheOneThatMadeIt) {
    std::uint16_t port = 0;
    int fd = listenOn(AF_INET, port);
    ASSERT_GE(fd, 0);
    // After the fork the parent closes its copy, so only the child holds the listener. The lookup
    // must name the child, even though the parent created the socket.
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Holds the inherited listener until killed.
        while (true) ::pause();
    }
    ::close(fd);
    // The child is killed and reaped before the assertions, so a failing assertion cannot leave it
    // running.
    auto found = systemDesktop().findTcpListeners(port);
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(found.ok()) << found.error().message();
    ASSERT_EQ(found->size(), 1u);
    EXPECT_EQ((*found)[0].pid, static_cast<long>(child));
}

}  // namespace
}  // namespace nb::platform
