#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/base/utf8_path.h"
#include "cmd/norbantis-setup/setup.h"
#include "internal/base/strings.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {

namespace {

constexpr auto kClosingPause = std::chrono::seconds(4);
constexpr auto kFailurePause = std::chrono::seconds(15);

// Whether `url` is an absolute https URL with a host: only such a URL may reach the
// system's handler, which would otherwise open files or start programs it names.
bool isOpenableUrl(std::string_view url) {
    for (unsigned char c : url) {
        if (c <= 0x20 || c == 0x7F) return false;
    }
    auto parsed = url::parse(url);
    return parsed.ok() && parsed->scheme == "https" && parsed->hasAuthority && !parsed->host.empty();
}

// Removes the working folder when the run ends, whichever way; a failed removal is ignored.
class WorkDirRemoval {
public:
    void arm(std::filesystem::path dir) { dir_ = std::move(dir); }
    ~WorkDirRemoval() {
        if (!dir_.empty()) (void)platform::removeTree(dir_);
    }

private:
    std::filesystem::path dir_;
};

// Cancels the enrollment deadline when the run ends. Declared before the folder removal,
// so that the folder goes first and the deadline after it.
class DeadlineCancel {
public:
    explicit DeadlineCancel(Context::CancelFn cancel) : cancel_(std::move(cancel)) {}
    ~DeadlineCancel() {
        if (cancel_) cancel_();
    }

private:
    Context::CancelFn cancel_;
};

}  // namespace

std::filesystem::path sharedFolder(const Setup& setup, platform::KnownFolder folder) {
    auto path = platform::knownFolderPath(folder, setup.environment);
    return path.ok() ? *path : std::filesystem::path();
}

Status elevate(const Setup& setup) {
    auto program = setup.station.programPath();
    if (!program.ok()) return program.error();
    auto launched = setup.station.launchElevatedCopy(*program);
    if (!launched.ok()) return Error::wrap("NB-SETUP-UAC-001: %w", launched.error());
    return {};
}

Status openBrowser(const Setup& setup, std::string_view url) {
    if (!isOpenableUrl(url)) return Error("verification URL is not an absolute https URL with a host");
    // This run is elevated: a browser it started would carry the administrator's token, and
    // with it every file dialog of the browser. The desktop shell opens the page as the user
    // signed in at the console. When it cannot, nothing opens and the run goes on: the
    // operator completes the assignment with the setup code on the console.
    (void)setup.station.openInDesktopShell(url);
    return {};
}

Bootstrap handOverToInstaller(Bootstrap& bundle) {
    Bootstrap copy = bundle;
    copy.agent.deviceToken = std::move(bundle.agent.deviceToken);
    copy.agent.hmacSecret = std::move(bundle.agent.hmacSecret);
    copy.smaart.password = std::move(bundle.smaart.password);
    bundle.agent.deviceToken.clear();
    bundle.agent.hmacSecret.clear();
    bundle.smaart.password.clear();
    return copy;
}

RunOutcome run(const Setup& setup, Enrollment& enrollment, const RunOptions& options) {
    if (!setup.station.isElevated()) {
        auto st = elevate(setup);
        if (!st.ok()) return {st, false};
        return {{}, true};
    }

    setup.console.out("Norbantis Setup " + setup.settings.setupVersion);
    // A failed write is no reason to stop, but a result folder that someone else owns is:
    // the installation would put the station's configuration and secrets below it.
    if (auto st = writeResult(setup, kStateStarting, "", nullptr);
        !st.ok() && st.error().find<platform::UntrustedFolder>() != nullptr) {
        return {st};
    }

    auto inventory = collectInventory(setup);
    if (!inventory.ok()) return {inventory.error()};

    // The deadline opens after the inventory, so a slow inventory does not shorten it, and
    // it bounds the acknowledgement after the installation too.
    auto [deadline, cancel] = Context::withTimeout(Context::background(), options.enrollmentTimeout);
    DeadlineCancel cancelDeadline(cancel);
    WorkDirRemoval removeWorkDir;

    auto pending = enrollment.start(deadline, *inventory);
    if (!pending.ok()) return {pending.error()};
    (void)writeResult(setup, kStateWaiting, "", nullptr);

    setup.console.out("Browser-Anmeldung wird geöffnet.");
    // What the server sends is printed as text only: no control character reaches the console.
    setup.console.out("Einrichtungscode: " + str::withoutControls(pending->userCode));
    auto browser = openBrowser(setup, pending->verificationUriComplete);
    if (!browser.ok()) return {Error::wrap("NB-SETUP-BROWSER-001 Browser konnte nicht geöffnet werden: %w", browser.error())};

    auto bundle = enrollment.wait(deadline, *pending);
    if (!bundle.ok()) return {bundle.error()};
    const auto& assignment = bundle->assignment;
    setup.console.out("Zuordnung empfangen: " + str::withoutControls(assignment.locationName) + " / " +
                      str::withoutControls(assignment.floorName) + " / " + str::withoutControls(assignment.deviceName));
    const std::string deviceId = bundle->agent.deviceId;
    (void)writeResult(setup, kStateInstalling, deviceId, nullptr);

    auto workDir = extractPayload(setup, pending->sessionId);
    if (!workDir.ok()) return {workDir.error()};
    removeWorkDir.arm(*workDir);

    if (auto st = verifyAndInstallTrust(setup, *workDir); !st.ok()) return {st};
    {
        // The installer's copy is the only one: the run keeps the identity and the
        // assignment, and no credential stays behind in it for the rest of the run.
        Bootstrap installerCopy = handOverToInstaller(*bundle);
        if (auto st = install(setup, *workDir, installerCopy, *inventory); !st.ok()) return {st};
    }
    // The task starts a program the script installed, so it waits for the script's success.
    if (auto st = registerStationTask(setup); !st.ok()) return {st};
    if (auto st = applyPowerPolicy(setup, *workDir); !st.ok()) return {st};
    if (auto st = enrollment.acknowledge(deadline, *pending); !st.ok()) {
        return {Error::wrap("NB-SETUP-ACK-001 Installation fertig, Bestätigung fehlgeschlagen: %w", st.error())};
    }
    return {writeResult(setup, kStateReady, deviceId, nullptr)};
}

int setupMain(const Setup& setup, Enrollment& enrollment, const RunOptions& options) {
    auto outcome = run(setup, enrollment, options);
    if (outcome.handedToElevatedCopy) return 0;
    if (outcome.status.ok()) {
        setup.console.out("Norbantis ist eingerichtet. Dieses Fenster schließt automatisch.");
        setup.sleeper.sleep(kClosingPause);
        return 0;
    }
    const Error& error = outcome.status.error();
    // A failure text can carry a server's refusal reason.
    setup.console.err("NB-SETUP-001: " + str::withoutControls(safeError(&error, setup.settings)));
    setup.console.err("Dieser Fehler kann vollständig in Codex kopiert werden.");
    // Never a device id here, even after the assignment: the record shows only the failure.
    (void)writeResult(setup, kStateFailed, "", &error);
    setup.sleeper.sleep(kFailurePause);
    return 1;
}

}  // namespace nb::setup
