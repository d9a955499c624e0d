/*
 * Runs run() in process against a smaartsim::Simulator that sits behind a FakeDesktop, with the
 * configuration and profile loaders given as lambdas. A FakeClock stamps every log line with
 * kTime, and the sleeper caps each wait at 20 ms. Each test builds a station folder, sets up the
 * desktop's processes, main window and port listeners, and runs the helper once. It then checks
 * session-helper.log, the shortcuts sent, the simulator's logging switch and which programs were
 * started. Further tests cover a listener that is not the installed program, the -version output,
 * lines rerouted when the log folder cannot be written, logText, and the search order of
 * findSmaartExecutable.
 */
#include "cmd/norbantis-session/session.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "internal/base/strings.h"
#include "internal/platform/net.h"
#include "internal/source/recording_listener.h"
#include "internal/source/test_support.h"
#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/recording_console.h"
#include "internal/testsupport/temp_dir.h"
#include "tools/smaart-sim/smaart_sim.h"

namespace nb::session {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::Not;

// Both the simulator's accepted password and, unless a scenario overrides apiPassword, what the
// secret store hands the helper; every test checks it never shows up in a log line or an event.
const std::string kPassword = "pa55-word";
const std::string kTime = "2026-07-27T12:41:11Z";

class ShortSleeper : public platform::Sleeper {
public:
    // Each wait really sleeps but for at most 20 ms, so the helper's poll loops run through
    // quickly while the simulator's threads still get time to answer.
    void sleep(std::chrono::milliseconds d) override { std::this_thread::sleep_for(std::min(d, 20ms)); }
};

using testsupport::RecordingConsole;

// The console of the fake desktop: the session and account the helper runs in.
const platform::ConsoleSession kConsole{1, "S-1-5-21-7-1001"};

// A process of the console's user in the console's session.
platform::RunningProcess consoleProcess(long pid, const fs::path& exe) {
    // Name and path come from the executable; the session and user are set to the console's, which
    // is what the helper accepts as the station user's own process.
    platform::RunningProcess p{pid, exe.filename().string(), exe};
    p.sessionId = kConsole.sessionId;
    p.user = kConsole.user;
    return p;
}

// The desktop as the helper sees it, with the Smaart stand-in behind it: starting the
// Smaart executable starts the stand-in's API, and the shortcut reaches the stand-in's
// logging switch when Smaart has a main window and reacts to keys.
class FakeDesktop : public platform::Desktop {
public:
    explicit FakeDesktop(smaartsim::Simulator& sim) : sim_(sim) {}

    // Every lookup returns the same list, whatever the pattern; the expectation pins the pattern
    // the helper must ask for.
    Result<std::vector<platform::RunningProcess>> findProcesses(std::string_view pattern) override {
        EXPECT_EQ(pattern, "Smaart*.exe");
        return running;
    }
    // Every attempt is recorded, even a refused one, so the test can tell whether the helper tried
    // to start anything. A start brings up the simulator's API and adds process 5151 in the
    // console session; the main window moves to 5151 only when the scenario gives one.
    Result<long> startProgram(const fs::path& program) override {
        startedPrograms.push_back(program);
        if (startError) return Error(*startError);
        // A simulator that fails to start turns into a failed start for the helper.
        if (auto st = sim_.start(); !st.ok()) return st.error();
        running.push_back(consoleProcess(5151, program));
        if (hasWindow) windowPid = 5151;
        return 5151L;
    }
    // The window belongs to windowPid only: 4242 at first, which matches the pre-running process,
    // and 5151 after a start. Any other pid, or a scenario without a window, gives NotFound.
    Result<platform::DesktopWindow> findMainWindow(long pid, std::string_view title) override {
        EXPECT_EQ(title, "Smaart");
        if (!hasWindow || pid != windowPid) return Error("no window", ErrorKind::NotFound);
        return platform::DesktopWindow{"hwnd-1", pid, "Smaart Suite 9.1.6"};
    }
    // Records "handle chord" strings such as "hwnd-1 Alt+L" for the count check in the test. The
    // key reaches the simulator's logging switch only when the scenario lets Smaart react to keys.
    Status sendShortcut(const platform::DesktopWindow& w, const platform::KeyChord& chord) override {
        shortcuts.push_back(w.handle + " " + chord.text());
        if (reactsToKeys) sim_.pressKeys(chord.text());
        return {};
    }
    // The lookup count starts at 1 and is passed on, so a test can answer differently on a later
    // look at the same port; without a listener function the lookup fails.
    Result<std::vector<platform::RunningProcess>> findTcpListeners(std::uint16_t port) override {
        listenerLookups++;
        if (listeners) return listeners(port, listenerLookups);
        return Error("no listener lookup in this test");
    }
    // A Result, so a test could make the console lookup fail; every test here leaves it at
    // kConsole.
    Result<platform::ConsoleSession> consoleSession() override { return console; }

    std::vector<platform::RunningProcess> running;
    std::optional<std::string> startError;
    bool hasWindow = true;
    bool reactsToKeys = true;
    long windowPid = 4242;
    std::vector<fs::path> startedPrograms;
    std::vector<std::string> shortcuts;
    // The processes on the API port, by port and the number of the lookup (from 1).
    std::function<Result<std::vector<platform::RunningProcess>>(std::uint16_t, int)> listeners;
    int listenerLookups = 0;
    Result<platform::ConsoleSession> console = kConsole;

private:
    smaartsim::Simulator& sim_;
};

// Listening on port 0 lets the system pick a free loopback port; only its number is kept, for the
// simulator and the configuration's API URL.
std::uint16_t freePort() {
    auto l = platform::tcpListen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok());
    return (*l)->port();
}


// One run of the helper: the station before it (running, installed, logging, window, keys,
// listener identity), injected failures, and what must be logged, sent and left behind.
struct Scenario {
    std::string name;
    bool running = true;          // Smaart runs when the helper starts
    bool installed = true;        // a Smaart executable is installed
    bool loggingOn = false;       // Smaart's logging switch at the start
    std::string apiPassword = kPassword;  // what the secret store holds
    bool hasWindow = true;
    bool reactsToKeys = true;
    std::optional<std::string> configError;
    std::optional<std::string> profileError;
    std::optional<std::string> startError;
    bool apiDown = false;         // Smaart runs but its API never answers
    bool othersSmaartRuns = false;   // another user's Smaart runs, in their own session
    std::string listenerUser;        // the account of the Smaart on the API port; empty: the console's
    std::optional<std::uint32_t> listenerSession = kConsole.sessionId;
    std::vector<std::string> lines;  // the log lines without their time
    int shortcuts = 0;
    bool loggingAfter = false;
};

// Names a parameterized case by its scenario name in test output.
void PrintTo(const Scenario& c, std::ostream* os) { *os << c.name; }

// The moment every session test runs at: 2026-07-27T12:41:11Z.
const auto kTestStart = std::chrono::system_clock::from_time_t(1785156071);

// A fresh folder that stands for the station's ProgramData and Program Files.
class StationFolderTest : public ::testing::Test {
protected:
    // The console user's environment, pointing at this station's folders.
    platform::FixedEnvironment stationEnvironment() const {
        // Only ProgramData and ProgramFiles are set; the helper derives the agent's configuration
        // and log paths from the first and the search root from the second.
        return platform::FixedEnvironment(std::map<std::string, std::string>{
            {"ProgramData", (root_ / "ProgramData").string()}, {"ProgramFiles", (root_ / "Program Files").string()}});
    }

    // Reads session-helper.log line by line without line feeds; a missing file gives an empty
    // list.
    std::vector<std::string> logLines() {
        std::vector<std::string> lines;
        std::ifstream in(root_ / "ProgramData" / "Norbantis" / "Agent" / "logs" / "session-helper.log");
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }

    testsupport::ScopedTempDir scratch_{"nb-session"};
    // Declared after scratch_, so the temporary folder exists before its path is copied;
    // reordering these members would read an unconstructed scratch_.
    fs::path root_ = scratch_.path();
};

class SessionTest : public StationFolderTest, public ::testing::WithParamInterface<Scenario> {};

// Runs one scenario and checks the log lines, the shortcuts, the final logging state, which
// programs were started, that nothing reached the console, and that each API dialogue was preceded
// by a port lookup.
TEST_P(SessionTest, LogsEachOutcomeAndEndsWithZero) {
    const auto& s = GetParam();
    smaartsim::Options o;
    o.port = freePort();
    o.password = "pa55-word";
    o.logging = s.loggingOn;
    smaartsim::Simulator sim(o);
    // With apiDown the simulator is never started, so the process is listed as running but its
    // port refuses connections, which gives the "Connection refused" line.
    if (s.running && !s.apiDown) {
        ASSERT_TRUE(sim.start().ok());
    }

    FakeDesktop desktop(sim);
    desktop.hasWindow = s.hasWindow;
    desktop.reactsToKeys = s.reactsToKeys;
    desktop.startError = s.startError;
    // Another user's copy in session 2 must not count as the station's own: the
    // AnotherUsersSmaartIsNotTheStations case still expects a start.
    if (s.othersSmaartRuns) {
        platform::RunningProcess other{3131, "Smaart.exe", "C:/Smaart/Smaart.exe", 2, "S-1-5-21-7-1002"};
        desktop.running.push_back(other);
    }
    // The pre-running process sits outside the program-files folder. The API port's listener is
    // reported separately, so the two can differ.
    if (s.running) desktop.running.push_back(consoleProcess(4242, "C:/Smaart/Smaart.exe"));
    const fs::path exe = root_ / "Program Files" / "Smaart Suite" / "Smaart.exe";
    // The port is always held by pid 4242 at the installed path. Only its user and session change
    // per scenario, so the helper's identity checks are tested in isolation.
    desktop.listeners = [&](std::uint16_t port, int) -> Result<std::vector<platform::RunningProcess>> {
        EXPECT_EQ(port, o.port);
        auto p = consoleProcess(4242, exe);
        if (!s.listenerUser.empty()) p.user = s.listenerUser;
        p.sessionId = s.listenerSession;
        return std::vector<platform::RunningProcess>{p};
    };
    if (s.installed) {
        fs::create_directories(exe.parent_path());
        std::ofstream(exe) << "MZ";
    }

    RecordingConsole console;
    testsupport::FakeClock clock{kTestStart};
    ShortSleeper sleeper;
    fs::path configPathSeen;
    platform::FixedEnvironment environment = stationEnvironment();
    // events stays null here, so a line that cannot be written would go to the error stream only.
    Collaborators c{
        .console = console,
        .clock = clock,
        .sleeper = sleeper,
        .desktop = desktop,
        .environment = environment,
        .loadConfig = [&](const fs::path& path) -> Result<config::BootstrapConfig> {
            // Keeps the path the helper asked for, to check where it looks for bootstrap.json.
            configPathSeen = path;
            if (s.configError) return Error(*s.configError);
            config::BootstrapConfig cfg;
            cfg.smaartApiUrl = "ws://127.0.0.1:" + std::to_string(o.port);
            cfg.smaartApiPassword = SecretString(s.apiPassword);
            return cfg;
        },
        .loadDialogue = [&](const config::BootstrapConfig& cfg) -> Result<SmaartDialogue> {
            if (s.profileError) return Error(*s.profileError);
            // The dialogue carries whatever password the configuration holds, so a wrong stored
            // password travels all the way to the simulator and is refused there.
            return SmaartDialogue{source::testing::commissioningScript(cfg.smaartApiPassword.str())};
        },
        .timing = {.apiWaitRunning = 300ms, .apiWaitStarted = 300ms, .windowWait = 100ms, .recheckWait = 300ms,
                   .pollInterval = 20ms, .answerTimeout = 2s},
    };

    // The arguments are not -version, and they change nothing in the run; the exit code is 0
    // whatever the outcome.
    EXPECT_EQ(run({"-unused", "argument"}, c), 0);
    sim.stop();

    // The configuration path is ProgramData/Norbantis/Agent/config/bootstrap.json under the
    // environment's ProgramData, not a fixed drive path.
    EXPECT_EQ(configPathSeen, root_ / "ProgramData" / "Norbantis" / "Agent" / "config" / "bootstrap.json");
    std::vector<std::string> want;
    for (const auto& line : s.lines) {
        std::string text = str::replaceAll(line, "$EXE", exe.string());
        text = str::replaceAll(text, "$PORT", std::to_string(o.port));
        // Each expected line is kTime, a blank and the text with $EXE, $PORT and $ROOT filled in,
        // since the fake clock gives every line the same time.
        want.push_back(kTime + " " + str::replaceAll(text, "$ROOT", (root_ / "Program Files").string()));
    }
    EXPECT_THAT(logLines(), ElementsAreArray(want));
    for (const auto& line : logLines()) EXPECT_THAT(line, Not(HasSubstr(kPassword)));
    // For example, shortcuts = 1 expects exactly {"hwnd-1 Alt+L"}, and 0 expects that no key was
    // sent at all.
    EXPECT_EQ(desktop.shortcuts, std::vector<std::string>(s.shortcuts, "hwnd-1 Alt+L"));
    EXPECT_EQ(sim.logging(), s.loggingAfter);
    // No start is expected when Smaart already runs or nothing is installed. SmaartStarted and
    // StartRefused both record one attempt, and StartRefused records it even though it fails.
    EXPECT_EQ(desktop.startedPrograms.empty(), s.running || !s.installed);
    EXPECT_TRUE(console.outLines.empty());
    EXPECT_TRUE(console.errLines.empty());
    // Every dialogue is preceded by a look at who holds the API port.
    const bool spokeToTheApi = !s.lines.empty() && (s.lines[0].starts_with("Smaart läuft bereits") ||
                                                     s.lines[0].starts_with("Smaart gestartet"));
    // A lookup must happen exactly when the first line says the program runs or was started;
    // failures before that point never look at the port.
    EXPECT_EQ(desktop.listenerLookups > 0, spokeToTheApi) << desktop.listenerLookups;
}

// ConfigUnreadable shows an error text's line break turned into a blank. WrongPassword fails on
// the second of three API messages. The two listener-identity cases stop before any password is
// sent.
INSTANTIATE_TEST_SUITE_P(
    Outcomes, SessionTest,
    ::testing::Values(
        Scenario{.name = "LoggingAlreadyOn",
                 .loggingOn = true,
                 .lines = {"Smaart läuft bereits (Prozess 4242)", "Smaart-Logging läuft"},
                 .loggingAfter = true},
        Scenario{.name = "LoggingSwitchedOnByTheShortcut",
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "Smaart-Logging läuft nach Alt+L"},
                 .shortcuts = 1,
                 .loggingAfter = true},
        Scenario{.name = "SmaartStarted",
                 .running = false,
                 .lines = {"Smaart gestartet: $EXE (Prozess 5151)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "Smaart-Logging läuft nach Alt+L"},
                 .shortcuts = 1,
                 .loggingAfter = true},
        Scenario{.name = "AnotherUsersSmaartIsNotTheStations",
                 .running = false,
                 .othersSmaartRuns = true,
                 .lines = {"Smaart gestartet: $EXE (Prozess 5151)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "Smaart-Logging läuft nach Alt+L"},
                 .shortcuts = 1,
                 .loggingAfter = true},
        Scenario{.name = "AnotherUsersSmaartOnTheApiPortInTheConsoleSession",
                 .listenerUser = "S-1-5-21-7-1002",
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "NB-SESSION-001 NB-SESSION-API-002 the Smaart API port $PORT is held by $EXE (process 4242) "
                           "running as S-1-5-21-7-1002, not as the console's user S-1-5-21-7-1001; the API password "
                           "is not sent"}},
        Scenario{.name = "SmaartOnTheApiPortInAnotherSession",
                 .listenerSession = 2,
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "NB-SESSION-001 NB-SESSION-API-002 the Smaart API port $PORT is held by $EXE (process 4242) "
                           "in session 2, not in the console's session 1; the API password is not sent"}},
        Scenario{.name = "WrongPassword",
                 .apiPassword = "not-the-password",
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "NB-SESSION-001 NB-SESSION-API-001 check Smaart logging: answer to Smaart API message 2 of 3: "
                           "\"response.status\" is \"invalid password\", expected \"good to go\""}},
        Scenario{.name = "ApiNeverAnswers",
                 .apiDown = true,
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "NB-SESSION-001 NB-SESSION-API-001 check Smaart logging: connect to the Smaart API at "
                           "ws://127.0.0.1:$PORT/api/v4/: connect to 127.0.0.1:$PORT: Connection refused"}},
        Scenario{.name = "NoSmaartAtAll",
                 .running = false,
                 .installed = false,
                 .lines = {"NB-SESSION-001 NB-SESSION-SMAART-001 Smaart is not running and no Smaart executable was "
                           "found in the Smaart folders under $ROOT"}},
        Scenario{.name = "ShortcutWithoutEffect",
                 .reactsToKeys = false,
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet",
                           "NB-SESSION-001 NB-SESSION-LOG-001 Smaart logging is still off after Alt+L"},
                 .shortcuts = 1},
        Scenario{.name = "NoMainWindow",
                 .hasWindow = false,
                 .lines = {"Smaart läuft bereits (Prozess 4242)",
                           "NB-SESSION-001 NB-SESSION-WINDOW-001 find Smaart main window: no window"}},
        Scenario{.name = "ConfigUnreadable",
                 .configError = "parse bootstrap config: unexpected end of input\nat line 1",
                 .lines = {"NB-SESSION-001 NB-SESSION-CONFIG-001 parse bootstrap config: unexpected end of input at "
                           "line 1"}},
        Scenario{.name = "ProfileRefused",
                 .profileError = "Smaart conformance fixture SHA-256 is invalid",
                 .lines = {"NB-SESSION-001 NB-SESSION-PROFILE-001 load conformance profile: Smaart conformance "
                           "fixture SHA-256 is invalid"}},
        Scenario{.name = "StartRefused",
                 .running = false,
                 .startError = "start /x/Smaart.exe: Permission denied",
                 .lines = {"NB-SESSION-001 NB-SESSION-SMAART-002 start Smaart: start /x/Smaart.exe: Permission denied"}}),
    [](const auto& info) { return info.param.name; });

// A listener that is not the installed program; the cases differ in whether the port first looks
// right and only changes before the password would go out.
struct ImpostorCase {
    std::string name;
    bool smaartAtFirstLook;  // the port shows Smaart at the first look, the impostor later
    bool connects;           // the helper gets as far as the connection
};

void PrintTo(const ImpostorCase& c, std::ostream* os) { *os << c.name; }

class ImpostorCaseTest : public StationFolderTest, public ::testing::WithParamInterface<ImpostorCase> {};

// The helper tells the API password to no program but Smaart: the listener is found by the
// host's real lookup, and it is this test program, not an installed Smaart.
TEST_P(ImpostorCaseTest, GetsNoPasswordAndTheRefusalIsLogged) {
    const auto& ic = GetParam();
    // A real listener in this test process that records each connection and message it receives.
    source::testing::RecordingListener impostor;
    // Never started: the helper talks only to the recording listener.
    smaartsim::Simulator sim({});
    FakeDesktop desktop(sim);
    desktop.running.push_back(consoleProcess(4242, "C:/Smaart/Smaart.exe"));
    const fs::path exe = root_ / "Program Files" / "Smaart Suite" / "Smaart.exe";
    fs::create_directories(exe.parent_path());
    std::ofstream(exe) << "MZ";
    // With smaartAtFirstLook the first lookup reports the installed program, and every later
    // lookup asks the host, which names this test binary. So the helper connects once and must
    // still refuse before sending the password.
    desktop.listeners = [&](std::uint16_t port, int lookup) -> Result<std::vector<platform::RunningProcess>> {
        if (ic.smaartAtFirstLook && lookup == 1) return std::vector<platform::RunningProcess>{consoleProcess(4242, exe)};
        return platform::systemDesktop().findTcpListeners(port);
    };
    RecordingConsole console;
    testsupport::FakeClock clock{kTestStart};
    ShortSleeper sleeper;
    platform::FixedEnvironment environment = stationEnvironment();
    Collaborators c{
        .console = console,
        .clock = clock,
        .sleeper = sleeper,
        .desktop = desktop,
        .environment = environment,
        .loadConfig = [&](const fs::path&) -> Result<config::BootstrapConfig> {
            config::BootstrapConfig cfg;
            cfg.smaartApiUrl = "ws://127.0.0.1:" + std::to_string(impostor.port());
            cfg.smaartApiPassword = SecretString(kPassword);
            return cfg;
        },
        .loadDialogue = [&](const config::BootstrapConfig& cfg) -> Result<SmaartDialogue> {
            return SmaartDialogue{source::testing::commissioningScript(cfg.smaartApiPassword.str())};
        },
        .timing = {.apiWaitRunning = 300ms, .apiWaitStarted = 300ms, .windowWait = 100ms, .recheckWait = 300ms,
                   .pollInterval = 20ms, .answerTimeout = 2s},
    };
    EXPECT_EQ(run({}, c), 0);

    // The host lookup reports the listener by this test binary's path and process id, so the
    // expected line is built from /proc/self/exe and getpid().
    auto self = fs::read_symlink("/proc/self/exe");
    EXPECT_THAT(logLines(), ElementsAreArray({
        kTime + " Smaart läuft bereits (Prozess 4242)",
        kTime + " NB-SESSION-001 NB-SESSION-API-002 the Smaart API port " + std::to_string(impostor.port()) +
            " is held by " + self.string() + " (process " + std::to_string(::getpid()) +
            "), not by Smaart; the API password is not sent",
    }));
    // No message arrived, so neither the password nor any other part of the dialogue reached the
    // listener.
    EXPECT_TRUE(impostor.messages().empty()) << impostor.messages().front();
    // HoldsThePortFromTheStart must refuse before connecting; TakesThePortAfterTheFirstLook
    // connects once and then refuses.
    EXPECT_EQ(impostor.connections(), ic.connects ? 1 : 0);
    EXPECT_TRUE(desktop.shortcuts.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Listeners, ImpostorCaseTest,
    ::testing::Values(ImpostorCase{.name = "HoldsThePortFromTheStart", .smaartAtFirstLook = false, .connects = false},
                      ImpostorCase{.name = "TakesThePortAfterTheFirstLook", .smaartAtFirstLook = true, .connects = true}),
    [](const auto& info) { return info.param.name; });

// -version prints one JSON line with exactly these keys in this order and returns before any
// configuration is loaded.
TEST(SessionVersionTest, PrintsBuildMetadataAndNothingElse) {
    RecordingConsole console;
    testsupport::FakeClock clock{kTestStart};
    ShortSleeper sleeper;
    smaartsim::Simulator sim({});
    FakeDesktop desktop(sim);
    bool loaded = false;
    platform::FixedEnvironment environment;
    Collaborators c{console, clock, sleeper, desktop, environment,
                    [&](const fs::path&) -> Result<config::BootstrapConfig> {
                        loaded = true;
                        return Error("x");
                    },
                    [](const config::BootstrapConfig&) -> Result<SmaartDialogue> { return Error("x"); }};
    EXPECT_EQ(run({"-version"}, c), 0);
    ASSERT_EQ(console.outLines.size(), 1u);
    auto v = json::parseExact(console.outLines[0]);
    ASSERT_TRUE(v.ok());
    std::vector<std::string> keys;
    for (const auto& [k, _] : v->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "repositoryCommit", "buildHash", "buildTime", "updateChannel"}));
    EXPECT_FALSE(loaded);
}

// The application log as the helper writes it.
class RecordingEventLog final : public platform::eventlog::EventLog {
public:
    Status write(platform::eventlog::Level level, std::uint32_t eventId, std::string_view message) override {
        records.push_back({kTime, std::string(platform::eventlog::kSource), level, eventId, std::string(message)});
        return {};
    }
    Result<std::vector<platform::eventlog::Record>> readRecent(std::size_t) override { return records; }

    std::vector<platform::eventlog::Record> records;
};

// One run with an unwritable log folder. events holds the expected events in order; the first case
// fails on the configuration, the others later in the run.
struct UnwritableLogCase {
    std::string name;
    bool configLoads = false;
    std::optional<std::string> profileError;
    // Each event: "information" or "error", a blank, the first line of its text.
    std::vector<std::string> events;
};

void PrintTo(const UnwritableLogCase& c, std::ostream* os) { *os << c.name; }

class UnwritableLogTest : public ::testing::TestWithParam<UnwritableLogCase> {};

// A console user without administrator rights can write neither the log folder nor read the
// configuration: the lines are not lost but go to the error stream and, with the reason, to
// the application log, where an administrator sees them; the program still ends with 0.
TEST_P(UnwritableLogTest, LinesGoToTheErrorStreamAndTheApplicationLog) {
    const auto& tc = GetParam();
    testsupport::ScopedTempDir scratch("nb-session");
    const fs::path& root = scratch.path();
    // A file named ProgramData blocks every path below it, so the log folder cannot be created.
    std::ofstream(root / "ProgramData") << "a file where the folder should be";
    RecordingConsole console;
    testsupport::FakeClock clock{kTestStart};
    ShortSleeper sleeper;
    smaartsim::Simulator sim({});
    FakeDesktop desktop(sim);
    desktop.running.push_back(consoleProcess(4242, "C:/Smaart/Smaart.exe"));
    RecordingEventLog events;
    // Nothing is bound to this port, and the listener lookup below reports no process on it.
    const auto port = freePort();  // nothing listens there: the API check fails
    // An empty listener list makes the helper stop with "nothing listens on the Smaart API port"
    // instead of connecting.
    desktop.listeners = [](std::uint16_t, int) -> Result<std::vector<platform::RunningProcess>> {
        return std::vector<platform::RunningProcess>{};
    };
    // ProgramFiles is left unset; every case here ends before a program search would need it.
    platform::FixedEnvironment environment(std::map<std::string, std::string>{{"ProgramData", (root / "ProgramData").string()}});
    Collaborators c{
        .console = console,
        .clock = clock,
        .sleeper = sleeper,
        .desktop = desktop,
        .environment = environment,
        .loadConfig = [&](const fs::path&) -> Result<config::BootstrapConfig> {
            if (!tc.configLoads) return Error("load bootstrap config: gone");
            config::BootstrapConfig cfg;
            cfg.deviceToken = SecretString("device-token-0001");
            cfg.smaartApiUrl = "ws://127.0.0.1:" + std::to_string(port);
            cfg.smaartApiPassword = SecretString(kPassword);
            return cfg;
        },
        .loadDialogue = [&](const config::BootstrapConfig& cfg) -> Result<SmaartDialogue> {
            if (tc.profileError) return Error(*tc.profileError);
            return SmaartDialogue{source::testing::commissioningScript(cfg.smaartApiPassword.str())};
        },
        .timing = {.apiWaitRunning = 100ms, .pollInterval = 20ms, .answerTimeout = 1s},
        .events = &events,
    };
    EXPECT_EQ(run({}, c), 0);

    // Each unwritten line gives two error-stream lines, the stamped line and the write failure.
    // For example, StatusLinesAsInformation has 2 events and so 4 error lines.
    ASSERT_EQ(console.errLines.size(), 2 * tc.events.size());
    ASSERT_EQ(events.records.size(), tc.events.size());
    for (std::size_t i = 0; i < tc.events.size(); ++i) {
        SCOPED_TRACE(i);
        const auto& r = events.records[i];
        EXPECT_EQ(r.eventId, kSessionEventId);
        auto lines = str::split(r.message, '\n');
        // An event's message is the line without its time, then a line break and the reason the
        // log file could not take it.
        ASSERT_EQ(lines.size(), 2u) << r.message;
        EXPECT_EQ(std::string(platform::eventlog::levelName(r.level)) + " " + lines[0],
                  str::replaceAll(tc.events[i], "$PORT", std::to_string(port)));
        EXPECT_THAT(lines[1], ::testing::StartsWith("NB-SESSION-001 write session log: "));
        // The odd error-stream lines hold exactly the write-failure text that ends the matching
        // event.
        EXPECT_EQ(console.errLines[2 * i + 1], lines[1]);
        // SecretsKeptOutOfTheEvent puts the password and the device token into a profile error;
        // both must show up as [redacted], never as themselves.
        EXPECT_THAT(r.message, Not(HasSubstr(kPassword)));
        EXPECT_THAT(r.message, Not(HasSubstr("device-token-0001")));
    }
    if (!tc.configLoads) {
        // On the error stream the line keeps its time, unlike the event's copy.
        EXPECT_EQ(console.errLines[0], kTime + " NB-SESSION-001 NB-SESSION-CONFIG-001 load bootstrap config: gone");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, UnwritableLogTest,
    ::testing::Values(
        UnwritableLogCase{.name = "ConfigurationUnreadable",
                          .events = {"error NB-SESSION-001 NB-SESSION-CONFIG-001 load bootstrap config: gone"}},
        UnwritableLogCase{.name = "SecretsKeptOutOfTheEvent",
                          .configLoads = true,
                          .profileError = "profile names " + kPassword + " and device-token-0001",
                          .events = {"error NB-SESSION-001 NB-SESSION-PROFILE-001 load conformance profile: profile names "
                                     "[redacted] and [redacted]"}},
        UnwritableLogCase{.name = "StatusLinesAsInformation",
                          .configLoads = true,
                          .events = {"information Smaart läuft bereits (Prozess 4242)",
                                     "error NB-SESSION-001 NB-SESSION-API-001 check Smaart logging: nothing listens on "
                                     "the Smaart API port $PORT"}}),
    [](const auto& info) { return info.param.name; });

// "\r\n" becomes one blank, while a lone "\n" or "\r" each becomes one. 499 x's plus "\n\n" become
// 499 x's and two blanks, 501 bytes, and the cut to 500 leaves one blank.
TEST(LogTextTest, ReplacesLineBreaksAndCutsAt500Bytes) {
    EXPECT_EQ(logText("a\r\nb\nc\rd"), "a b c d");
    EXPECT_EQ(logText(std::string(600, 'x')), std::string(500, 'x'));
    EXPECT_EQ(logText(std::string(499, 'x') + "\n\n"), std::string(499, 'x') + " ");
}

// The first program file matching Smaart*.exe under a Smaart* folder, with name matching that
// ignores letter case, as the cases below build up step by step.
TEST(FindSmaartExecutableTest, TakesTheFirstAsWindowsListsThem) {
    testsupport::ScopedTempDir scratch("nb-pf");
    const fs::path& pf = scratch.path();
    auto touch = [&](const fs::path& rel) {
        fs::create_directories((pf / rel).parent_path());
        std::ofstream(pf / rel) << "MZ";
    };
    // An empty or missing program-files folder gives nothing rather than an error.
    EXPECT_EQ(findSmaartExecutable(pf), std::nullopt);
    EXPECT_EQ(findSmaartExecutable(pf / "missing"), std::nullopt);

    // An executable outside any Smaart* top folder, a text file and a file that only begins with
    // Smaart.exe all fail to match.
    touch("Rational Acoustics/Smaart/Smaart.exe");  // not in a Smaart* folder
    touch("Smaart Suite/readme.txt");
    touch("Smaart Suite/bin/Smaart.exe.config");
    EXPECT_EQ(findSmaartExecutable(pf), std::nullopt);

    touch("smaart v9/bin/x64/Smaart.exe");
    EXPECT_EQ(findSmaartExecutable(pf), pf / "smaart v9/bin/x64/Smaart.exe");
    // A folder's own files come before its sub-folders', and folders in name order with
    // letter case ignored.
    touch("smaart v9/SMAART Tool.EXE");
    // The folder's own "SMAART Tool.EXE" wins over bin/x64, and the uppercase ".EXE" still
    // matches.
    EXPECT_EQ(findSmaartExecutable(pf), pf / "smaart v9/SMAART Tool.EXE");
    touch("Smaart Suite/bin/Smaart.exe");
    // "Smaart Suite" sorts before "smaart v9" once case is ignored, since "s" comes before "v"
    // after "smaart ", so its bin/Smaart.exe now comes first.
    EXPECT_EQ(findSmaartExecutable(pf), pf / "Smaart Suite/bin/Smaart.exe");
}

}  // namespace
}  // namespace nb::session
