/*
 * Runs setupMain end to end against a test harness and a fake enrollment service, checking exit
 * codes, console lines, the result file, pauses, enrollment calls and launched processes. Each
 * test builds a fresh Station, changes one fake result or the per-process behaviour hook, then
 * calls main once. Station routes every enrollment call, desktop shell open and process launch
 * through note, which records the state the result file held at that moment. Comparing that trail
 * shows both the order of the stages and which state had been written before each one began.
 */
#include <gtest/gtest.h>

#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/json.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/unprivileged_test_util.h"

namespace nb::setup {
namespace {

using namespace std::chrono_literals;
using testing::ConsoleLine;
using testing::FakeBehaviour;
using testing::FakeEnrollment;
using testing::Harness;
using testing::writeText;

// Expected as the last stderr line after each failure line in these tests.
const std::string kHint = "Dieser Fehler kann vollständig in Codex kopiert werden.";

// A whole station: the payload set with valid trust files, an installation script that
// installs the session helper, and a log of which result state the file showed whenever a
// stage was entered.
struct Station {
    Harness h;
    // Records each call name in calls, the context each call got in contexts, and the inventory
    // passed to start in startedWith; startResult, waitResult and ackResult set what each call
    // returns.
    FakeEnrollment enrollment;
    // Passed unchanged to setupMain; the deadline test sets enrollmentTimeout here.
    RunOptions options;
    std::vector<std::string> trail;  // "<step>:<state in the result file>"
    // The default returns a default FakeBehaviour. Tests replace it to give chosen steps an exit
    // code or output. The constructor's hook adds the installer's file-writing effect only when
    // the returned behaviour has no effect of its own.
    std::function<FakeBehaviour(const platform::ProcessSpec&)> behaviour = [](const platform::ProcessSpec&) {
        return FakeBehaviour{};
    };

    Station() {
        h.payload = testing::fullPayload(h.settings);
        // Logs every enrollment call by name, e.g. "wait:waiting_for_assignment", before the fake
        // answers.
        enrollment.observe = [this](const std::string& call) { note(call); };
        h.station.onOpen = [this] { note("desktop-shell"); };
        // note runs before the behaviour, so the trail shows the state written before the process
        // ran, not after.
        h.processes.behave = [this](const platform::ProcessSpec& spec) {
            note(step(spec));
            FakeBehaviour b = behaviour(spec);
            // A test that returns an explicit empty effect for the installer suppresses this, so
            // the session helper is missing afterwards.
            if (!b.effect && step(spec) == "installer") {
                b.effect = [this] {
                    // configureStationSession checks for this file before it registers the task;
                    // without it the run fails with NB-SETUP-SESSION-002.
                    writeText(h.programFiles / "Norbantis" / "Agent" / "versions" / "0.2.0" / "norbantis-session.exe", "x");
                };
            }
            return b;
        };
    }

    // Names a launch by argument position. Programs other than PowerShell keep their own name,
    // e.g. certutil.exe. The session task has "-Command" at index 4. The power policy has "-File"
    // at index 4 and the config script path at index 5, so it ends up at the last line. The order
    // of the checks matters: index 2 is tested first, index 5 before index 4.
    static std::string step(const platform::ProcessSpec& spec) {
        if (spec.program != "powershell.exe") return spec.program;
        if (spec.args[2] == "-Command") return "smaart-probe";
        if (spec.args[5].ends_with("install-windows-client.ps1")) return "installer";
        if (spec.args[4] == "-Command") return "session-task";
        return "power-policy";
    }

    std::filesystem::path resultFile() const { return h.programData / "Norbantis" / "Agent" / "setup-result.json"; }
    std::filesystem::path workDir() const { return h.programData / "Norbantis" / "Setup" / "sess-3f9a"; }

    // An empty Value stands for a missing or unparsable file; note checks is_object before it
    // reads "state".
    json::Value result() const {
        auto text = platform::readFile(resultFile());
        if (!text.ok()) return json::Value();
        auto v = json::parseExact(*text);
        return v.ok() ? *v : json::Value();
    }

    // Records "-" as the state while no result object exists yet, e.g. "smaart-probe:-".
    void note(const std::string& what) {
        auto r = result();
        trail.push_back(what + ":" + (r.is_object() ? r["state"].get<std::string>() : "-"));
    }

    int main() { return setupMain(h.setup(), enrollment, options); }

    // Keeps only the stderr lines, in order; failure tests expect the failure line followed by
    // kHint.
    std::vector<std::string> errLines() const {
        std::vector<std::string> out;
        for (const auto& l : h.console.lines) {
            if (l.err) out.push_back(l.text);
        }
        return out;
    }
};

TEST(Run, SuccessRunsEveryStageInOrder) {
    Station s;
    EXPECT_EQ(s.main(), 0);
    // "starting" is already written before the probe runs. The shell opens the page only after
    // "waiting_for_assignment" is on disk. certutil runs twice during installation, and the
    // acknowledgement still sees "installing", so "ready" is written only after it.
    EXPECT_EQ(s.trail, (std::vector<std::string>{
                           "smaart-probe:starting",
                           "start:starting",
                           "desktop-shell:waiting_for_assignment",
                           "wait:waiting_for_assignment",
                           "certutil.exe:installing",
                           "certutil.exe:installing",
                           "installer:installing",
                           "session-task:installing",
                           "power-policy:installing",
                           "acknowledge:installing",
                       }));
    // Only stdout lines: banner, browser notice, setup code, assignment and the closing line; no
    // error lines.
    EXPECT_EQ(s.h.console.lines, (std::vector<ConsoleLine>{
                                     {false, "Norbantis Setup 0.2.0"},
                                     {false, "Browser-Anmeldung wird geöffnet."},
                                     {false, "Einrichtungscode: WXYZ-1234"},
                                     {false, "Zuordnung empfangen: Halle Süd / Ebene 2 / FOH Messplatz"},
                                     {false, "Norbantis ist eingerichtet. Dieses Fenster schließt automatisch."},
                                 }));
    auto r = s.result();
    EXPECT_EQ(r["state"], "ready");
    EXPECT_EQ(r["deviceId"], "dev-7f3c");
    // A success ends with one 4 s pause; the failure tests expect 15 s instead.
    EXPECT_EQ(s.h.sleeper.pauses, (std::vector<std::chrono::milliseconds>{4s}));
    EXPECT_FALSE(platform::inspectPath(s.workDir()).ok()) << "the working folder is removed";
    // The inventory went to the enrollment start; the desktop shell, not this elevated
    // process, opened the page.
    ASSERT_TRUE(s.enrollment.startedWith.has_value());
    EXPECT_EQ(s.enrollment.startedWith->hostname, "STATION-07");
    EXPECT_EQ(s.h.station.opened, (std::vector<std::string>{"https://fleet.norbantis.example/enroll?code=WXYZ-1234"}));
    // The page is never opened by launching rundll32.exe.
    for (const auto& call : s.h.processes.calls) EXPECT_NE(call.spec.program, "rundll32.exe");
}

TEST(Run, TheThreeEnrollmentCallsShareOneDeadlineThatEndsWithTheRun) {
    Station s;
    // Taken before the run, so a deadline between before+900s and now+900s shows that it was fixed
    // once at the start, 900 s ahead.
    auto before = Context::Clock::now();
    ASSERT_EQ(s.main(), 0);
    ASSERT_EQ(s.enrollment.contexts.size(), 3u);
    auto deadline = s.enrollment.contexts[0].deadline();
    ASSERT_TRUE(deadline.has_value());
    EXPECT_GE(*deadline, before + 900s);
    EXPECT_LE(*deadline, Context::Clock::now() + 900s);
    // All three calls (start, wait, acknowledge) get the same deadline, and every context reports
    // Canceled once main has returned.
    for (const auto& ctx : s.enrollment.contexts) {
        EXPECT_EQ(ctx.deadline(), deadline);
        ASSERT_TRUE(ctx.err().has_value()) << "cancelled when the run returned";
        EXPECT_TRUE(ctx.err()->is(ErrorKind::Canceled));
    }
}

TEST(Run, UnelevatedStartHandsOverSilently) {
    Station s;
    // Without elevation, setupMain relaunches the program and returns 0. It prints nothing, pauses
    // for nothing, makes no enrollment call, launches no process and leaves no result file.
    s.h.station.elevated = false;
    EXPECT_EQ(s.main(), 0);
    EXPECT_EQ(s.h.station.launched, (std::vector<std::filesystem::path>{"/opt/norbantis/norbantis-setup.exe"}));
    EXPECT_TRUE(s.h.console.lines.empty());
    EXPECT_TRUE(s.h.sleeper.pauses.empty());
    EXPECT_TRUE(s.enrollment.calls.empty());
    EXPECT_TRUE(s.h.processes.calls.empty());
    EXPECT_FALSE(platform::inspectPath(s.resultFile()).ok());
}

// Relaunch failures still write a failed result with an empty deviceId, then pause 15 s and print
// the failure and hint lines without the banner.
TEST(Run, FailedElevation) {
    struct Case {
        std::string name;
        std::function<void(testing::FakeStation&)> prepare;
        std::string line;
    };
    // A declined relaunch is wrapped in NB-SETUP-UAC-001; an unknown program path keeps its own
    // message after the common NB-SETUP-001 prefix.
    const Case cases[] = {
        {"relaunch declined",
         [](testing::FakeStation& st) { st.launchResult = Error("The operation was canceled by the user."); },
         "NB-SETUP-001: NB-SETUP-UAC-001: The operation was canceled by the user."},
        {"program path unknown",
         [](testing::FakeStation& st) { st.program = Error("locate program file: No such file or directory"); },
         "NB-SETUP-001: locate program file: No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.h.station.elevated = false;
        c.prepare(s.h.station);
        EXPECT_EQ(s.main(), 1);
        // No banner: only the failure and hint lines.
        EXPECT_EQ(s.h.console.lines, (std::vector<ConsoleLine>{{true, c.line}, {true, kHint}}));
        auto r = s.result();
        EXPECT_EQ(r["state"], "failed");
        EXPECT_EQ(r["deviceId"], "");
        EXPECT_EQ(s.h.sleeper.pauses, (std::vector<std::chrono::milliseconds>{15s}));
        EXPECT_TRUE(s.enrollment.calls.empty());
    }
}

TEST(Run, VerificationUrlIsCheckedAndNeverPrinted) {
    // Accepted: an upper-case scheme, user info, a bracketed IPv6 host and an empty port.
    // Rejected: an unclosed bracket, any scheme other than https, an empty host, a space, a
    // missing scheme and the empty string.
    const std::pair<std::string, bool> urls[] = {
        {"https://fleet.norbantis.example/enroll?code=1", true},
        {"HTTPS://fleet.norbantis.example/e", true},
        {"https://user@[::1]:8443/e", true},
        {"https://@fleet.norbantis.example:/e", true},
        {"https://[::1]/e", true},
        {"https://[::1/e", false},
        {"http://fleet.norbantis.example/enroll", false},
        {"ftp://fleet.norbantis.example/enroll", false},
        {"https:///enroll", false},
        {"https://", false},
        {"https://:443/enroll", false},
        {"file:///C:/Windows/System32/calc.exe", false},
        {"fleet.norbantis.example/enroll", false},
        {"https://fleet.norbantis.example/a b", false},
        {"", false},
    };
    for (const auto& [url, ok] : urls) {
        SCOPED_TRACE(url);
        Station s;
        // Only the full verification URL changes; the rest of the start answer stays as the fake
        // gives it.
        s.enrollment.startResult->verificationUriComplete = url;
        int code = s.main();
        EXPECT_EQ(code, ok ? 0 : 1);
        // A rejected URL is never handed to the desktop shell.
        EXPECT_EQ(s.h.station.opened.size(), ok ? 1u : 0u);
        for (const auto& line : s.h.console.lines) {
            // The empty URL is skipped because find("") matches at position 0 in every line.
            if (!url.empty()) {
                EXPECT_EQ(line.text.find(url), std::string::npos) << line.text;
            }
        }
        if (ok) continue;
        // On rejection there are exactly two error lines. The setup code was already printed, and
        // the trail ends at "start:starting": neither the shell nor wait is reached, and the
        // result goes straight to "failed".
        auto err = s.errLines();
        ASSERT_EQ(err.size(), 2u);
        EXPECT_TRUE(err[0].starts_with("NB-SETUP-001: NB-SETUP-BROWSER-001 Browser konnte nicht geöffnet werden: ")) << err[0];
        EXPECT_EQ(s.h.console.lines[1].text, "Browser-Anmeldung wird geöffnet.");
        EXPECT_EQ(s.h.console.lines[2].text, "Einrichtungscode: WXYZ-1234");
        EXPECT_EQ(s.trail.back(), "start:starting");
        EXPECT_EQ(s.result()["state"], "failed");
    }
}

// When the desktop shell cannot open the page, the elevated run opens nothing itself and
// goes on: the operator completes the assignment with the setup code on the console.
TEST(Run, ADesktopShellThatCannotOpenThePageLeavesTheRunGoingOn) {
    // Each refusal is given to the station as the desktop shell's error.
    const std::string refusals[] = {
        "no desktop shell: nobody is signed in at the console",
        "no desktop shell: the desktop shell runs elevated",
        "no desktop shell: the desktop shell runs as another account than the console user",
        "the desktop shell did not take the page: CoCreateInstance(ShellWindows): 0x80070005",
    };
    // A clean run whose console lines every refusal case must match exactly.
    Station reference;
    ASSERT_EQ(reference.main(), 0);
    for (const auto& refusal : refusals) {
        SCOPED_TRACE(refusal);
        Station s;
        s.h.station.shellResult = Error(refusal);
        EXPECT_EQ(s.main(), 0);
        // opened still holds one entry although shellResult is an error, and the run goes on
        // through wait and acknowledge to "ready".
        EXPECT_EQ(s.h.station.opened.size(), 1u);
        EXPECT_EQ(s.enrollment.calls, (std::vector<std::string>{"start", "wait", "acknowledge"}));
        // The console shows what it shows when the page opens: nothing about the refusal.
        EXPECT_EQ(s.h.console.lines, reference.h.console.lines);
        EXPECT_EQ(s.result()["state"], "ready");
        for (const auto& call : s.h.processes.calls) EXPECT_NE(call.spec.program, "rundll32.exe");
    }
}

// Each case breaks one stage. The table gives the expected failure line, the enrollment calls made
// before the run stopped, and whether the working folder is left behind.
TEST(Run, StageFailuresEndTheRun) {
    struct Case {
        std::string name;
        std::function<void(Station&)> prepare;
        std::string line;
        std::vector<std::string> enrollmentCalls;
        bool workDirRemains;
    };
    // Only the extraction case keeps the working folder; every other failure removes it.
    const Case cases[] = {
        {"inventory", [](Station& s) { s.h.station.guid = Error("no registry"); },
         "NB-SETUP-001: NB-SETUP-INV-002 MachineGuid nicht lesbar", {}, false},
        {"enrollment start", [](Station& s) { s.enrollment.startResult = Error("NB-SETUP-INV-001 invalid station inventory"); },
         "NB-SETUP-001: NB-SETUP-INV-001 invalid station inventory", {"start"}, false},
        {"polling", [](Station& s) { s.enrollment.waitResult = Error("NB-SETUP-ENR-005 setup code expired"); },
         "NB-SETUP-001: NB-SETUP-ENR-005 setup code expired", {"start", "wait"}, false},
        {"extraction", [](Station& s) { s.h.payload = PayloadFS(std::map<std::string, std::string>{{"payload/placeholder.txt", "x\n"}}); },
         "NB-SETUP-001: NB-SETUP-PAYLOAD-002 fehlt: norbantis-agent.exe", {"start", "wait"}, true},
        {"trust files", [](Station& s) { s.h.settings.releaseNextKeyId = s.h.settings.releaseCurrentKeyId; },
         "NB-SETUP-001: NB-SETUP-TRUST-001 release trust key IDs are invalid", {"start", "wait"}, false},
        {"installation script",
         [](Station& s) {
             // The installer exits 1, and the empty effect keeps the helper from being written.
             s.behaviour = [](const platform::ProcessSpec& spec) {
                 return FakeBehaviour{.exitCode = Station::step(spec) == "installer" ? 1 : 0, .effect = [] {}};
             };
         },
         "NB-SETUP-001: NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1", {"start", "wait"}, false},
        {"power policy",
         [](Station& s) {
             s.behaviour = [](const platform::ProcessSpec& spec) {
                 if (Station::step(spec) == "power-policy") return FakeBehaviour{.exitCode = 1, .output = "Power policy snapshot is invalid.\r\n"};
                 return FakeBehaviour{};
             };
         },
         "NB-SETUP-001: NB-SETUP-POWER-001 Power policy snapshot is invalid.", {"start", "wait"}, false},
        {"acknowledgement refused", [](Station& s) { s.enrollment.ackResult = Error("NB-SETUP-ENR-007 enrollment acknowledgment failed"); },
         "NB-SETUP-001: NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-SETUP-ENR-007 enrollment "
         "acknowledgment failed",
         {"start", "wait", "acknowledge"}, false},
        {"credential in the message", [](Station& s) { s.enrollment.waitResult = Error("server echoed hmacSecret=abc"); },
         "NB-SETUP-001: NB-SETUP-SEC-999 redacted setup failure", {"start", "wait"}, false},
        {"only white space", [](Station& s) { s.enrollment.waitResult = Error(" \n "); }, "NB-SETUP-001: ", {"start", "wait"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        c.prepare(s);
        EXPECT_EQ(s.main(), 1);
        EXPECT_EQ(s.errLines(), (std::vector<std::string>{c.line, kHint}));
        for (const auto& line : s.h.console.lines) {
            EXPECT_NE(line.text, "Norbantis ist eingerichtet. Dieses Fenster schließt automatisch.");
        }
        EXPECT_EQ(s.enrollment.calls, c.enrollmentCalls);
        auto r = s.result();
        EXPECT_EQ(r["state"], "failed");
        EXPECT_EQ(r["deviceId"], "") << "a failed record never carries the device id";
        // The stored error is the line without its prefix, e.g. "NB-SETUP-ENR-005 setup code
        // expired"; in the white space case it is "".
        EXPECT_EQ(r["error"], c.line.substr(std::string("NB-SETUP-001: ").size()));
        EXPECT_EQ(s.h.sleeper.pauses, (std::vector<std::chrono::milliseconds>{15s}));
        EXPECT_EQ(platform::inspectPath(s.workDir()).ok(), c.workDirRemains);
    }
}

// The session task only after the script succeeded, the power policy after the task, and
// nothing after the first failure.
TEST(Run, StationStagesFollowTheScript) {
    // Each case fails one step. The trail's last entry must be that step, proving that no later
    // stage started.
    struct Case {
        std::string name;
        std::function<FakeBehaviour(const platform::ProcessSpec&)> behaviour;
        std::string line;  // the failure line's beginning
        std::string lastStep;
    };
    const Case cases[] = {
        {"script fails",
         [](const platform::ProcessSpec& spec) {
             return FakeBehaviour{.exitCode = Station::step(spec) == "installer" ? 1 : 0, .effect = [] {}};
         },
         "NB-SETUP-001: NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 1", "installer:installing"},
        {"script leaves no session helper",
         [](const platform::ProcessSpec&) { return FakeBehaviour{.effect = [] {}}; },
         "NB-SETUP-001: NB-SETUP-SESSION-002 installierte Session-Hilfe fehlt: ", "installer:installing"},
        {"session task fails",
         [](const platform::ProcessSpec& spec) {
             if (Station::step(spec) == "session-task") return FakeBehaviour{.exitCode = 1, .output = "access denied\r\n"};
             return FakeBehaviour{};
         },
         "NB-SETUP-001: NB-SETUP-SESSION-001 access denied", "session-task:installing"},
        {"power policy fails",
         [](const platform::ProcessSpec& spec) {
             if (Station::step(spec) == "power-policy") return FakeBehaviour{.exitCode = 1, .output = "no snapshot"};
             return FakeBehaviour{};
         },
         "NB-SETUP-001: NB-SETUP-POWER-001 no snapshot", "power-policy:installing"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Station s;
        s.behaviour = c.behaviour;
        EXPECT_EQ(s.main(), 1);
        ASSERT_FALSE(s.errLines().empty());
        EXPECT_TRUE(s.errLines()[0].starts_with(c.line)) << s.errLines()[0];
        // note runs before each launch, so the last trail entry is the last process started.
        EXPECT_EQ(s.trail.back(), c.lastStep);
        EXPECT_EQ(s.enrollment.calls, (std::vector<std::string>{"start", "wait"})) << "no acknowledgement";
    }
}

TEST(Run, DeadlinePassedDuringInstallationFailsTheAcknowledgement) {
    Station s;
    // A zero timeout makes the shared deadline already past when the run starts. The expected line
    // shows it surfacing only at the acknowledgement.
    s.options.enrollmentTimeout = 0s;
    EXPECT_EQ(s.main(), 1);
    // The station is installed: every stage before the acknowledgement ran.
    EXPECT_EQ(s.trail[s.trail.size() - 2], "power-policy:installing");
    EXPECT_EQ(s.errLines()[0],
              "NB-SETUP-001: NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: NB-SETUP-NET-001 "
              "enrollment request failed: context deadline exceeded");
    EXPECT_EQ(s.result()["state"], "failed");
}

TEST(Run, AFailedReadyWriteFailsTheRun) {
    Station s;
    // Replacing observe turns off note for enrollment calls; only the file swap happens here.
    s.enrollment.observe = [&](const std::string& call) {
        // Right before the last write, the result file's place is taken by a folder.
        if (call == "acknowledge") {
            // A folder at the file's path makes the final "ready" replace fail, after the
            // acknowledgement succeeded.
            std::filesystem::remove(s.resultFile());
            ASSERT_TRUE(platform::createFolders(s.resultFile(), platform::Access::inherited).ok());
        }
    };
    EXPECT_EQ(s.main(), 1);
    auto err = s.errLines();
    ASSERT_EQ(err.size(), 2u);
    EXPECT_TRUE(err[0].starts_with("NB-SETUP-001: replace ")) << err[0];
    EXPECT_TRUE(err[0].find("setup-result.json") != std::string::npos) << err[0];
    // The failed write still ends in the 15 s failure pause, and the working folder is still
    // removed.
    EXPECT_EQ(s.h.sleeper.pauses, (std::vector<std::chrono::milliseconds>{15s}));
    EXPECT_FALSE(platform::inspectPath(s.workDir()).ok());
}

TEST(Run, IgnoresFailedIntermediateWrites) {
    Station s;
    // The result file cannot be written at all: the run goes on; only "ready" counts.
    ASSERT_TRUE(platform::createFolders(s.resultFile(), platform::Access::inherited).ok());
    EXPECT_EQ(s.main(), 1);
    EXPECT_EQ(s.enrollment.calls, (std::vector<std::string>{"start", "wait", "acknowledge"}));
    EXPECT_TRUE(s.errLines()[0].starts_with("NB-SETUP-001: replace ")) << s.errLines()[0];
}

// A result folder that a local user without rights made before the setup started: the run
// stops at its first write, before the enrollment and before anything is installed.
TEST(Run, StopsWhenTheResultFolderBelongsToSomeoneElse) {
    Station s;
    // Opens the folder tree so that the account without rights can create folders in it.
    testing::openProgramDataToUsers(s.h);
    // Empty when the test host cannot run code without rights; the test is then skipped.
    auto planted = runWithoutRights([&] {
        std::error_code ec;
        std::filesystem::create_directories(s.h.programData / "Norbantis" / "Agent" / "config", ec);
        return !ec;
    });
    if (!planted) GTEST_SKIP() << "needs root and the account nobody";
    ASSERT_TRUE(*planted);
    EXPECT_EQ(s.main(), 1);
    EXPECT_TRUE(s.enrollment.calls.empty());
    EXPECT_TRUE(s.h.processes.calls.empty());
    auto err = s.errLines();
    ASSERT_EQ(err.size(), 2u);
    // The owner check reports the unprivileged account's numeric user id against the top folder.
    EXPECT_EQ(err[0], "NB-SETUP-001: folder " + (s.h.programData / "Norbantis").string() +
                          " is owned by user id " + std::to_string(unprivilegedUserId().value_or(-1)) +
                          ", not by the administrators or the system");
    // The tree is exactly what was made beforehand: the run created no working folder and no
    // result file.
    EXPECT_EQ(testing::treeOf(s.h.programData), (std::vector<std::string>{"Norbantis", "Norbantis/Agent",
                                                                           "Norbantis/Agent/config"}));
}

// Texts the fleet server chose reach the console as text: a control character can neither
// clear the screen, retitle the window nor start a line that looks like the setup's own.
TEST(Run, ServerTextsReachTheConsoleWithoutControlCharacters) {
    Station s;
    // Every control byte, here ESC, is replaced by the same three-byte sequence r, and the rest of
    // the text stays.
    s.enrollment.startResult->userCode = "WXYZ-1234\x1b[2J";
    auto bundle = testing::sampleBundle();
    // "\r\n" turns into two r's, so the fake line cannot start on its own console line.
    bundle.assignment.locationName = "Halle\r\nNorbantis ist eingerichtet.";
    bundle.assignment.floorName = "Ebene\x07 2";
    bundle.assignment.deviceName = "FOH\xc2\x9b""31m";  // U+009B, the one-character CSI
    s.enrollment.waitResult = bundle;
    // ESC, BEL and the newline each become one r, giving "refused: r]0;ownedrrNB-SETUP-001: fake".
    s.enrollment.ackResult = Status(Error("refused: \x1b]0;owned\x07\nNB-SETUP-001: fake"));
    EXPECT_EQ(s.main(), 1);
    const std::string r = "\xEF\xBF\xBD";
    EXPECT_EQ(s.h.console.lines, (std::vector<ConsoleLine>{
                                     {false, "Norbantis Setup 0.2.0"},
                                     {false, "Browser-Anmeldung wird geöffnet."},
                                     {false, "Einrichtungscode: WXYZ-1234" + r + "[2J"},
                                     {false, "Zuordnung empfangen: Halle" + r + r + "Norbantis ist eingerichtet. / Ebene" +
                                                 r + " 2 / FOH" + r + "31m"},
                                     {true, "NB-SETUP-001: NB-SETUP-ACK-001 Installation fertig, Bestätigung "
                                            "fehlgeschlagen: refused: " + r + "]0;owned" + r + r + "NB-SETUP-001: fake"},
                                     {true, kHint},
                                 }));
    // The result file keeps the text; JSON escapes what it must.
    EXPECT_EQ(s.result()["error"], "NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: refused: "
                                   "\x1b]0;owned\x07\nNB-SETUP-001: fake");
}

}  // namespace
}  // namespace nb::setup
