#include "cmd/norbantis-setup/setup.h"
#include "internal/base/strings.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {

namespace {

constexpr std::size_t kOutputBytes = 200;

// An auxiliary PowerShell run: hidden, no input, output collected for the failure message,
// credentials kept out of its environment.
platform::ProcessSpec powershellSpec(std::vector<std::string> args, std::vector<std::string> environment) {
    platform::ProcessSpec spec;
    spec.program = "powershell.exe";
    spec.args = std::move(args);
    spec.environment = std::move(environment);
    spec.hiddenWindow = true;
    spec.input = platform::ProcessSpec::Input::Null;
    spec.output = platform::ProcessSpec::Output::Capture;
    return spec;
}

// Runs the command; on a start failure or a non-zero exit code, the trimmed output cut to
// 200 bytes (empty when it never started), else nothing.
std::optional<std::string> failureOutput(const Setup& setup, const platform::ProcessSpec& spec) {
    auto outcome = platform::runProcess(setup.processes, spec);
    if (outcome.ok() && outcome->exitCode == 0) return std::nullopt;
    std::string output = outcome.ok() ? outcome->output : std::string();
    return str::cutBytes(str::trimSpace(output), kOutputBytes);
}

}  // namespace

// Registers the session helper for the console user, without a trigger. The task runs inside
// that user's signed-in session: New-ScheduledTaskPrincipal calls this logon type
// "Interactive" (Task Scheduler's InteractiveToken); it accepts no other spelling of it.
const std::string_view kSessionTaskScript =
    "$ErrorActionPreference='Stop'; $user=(Get-CimInstance Win32_ComputerSystem).UserName; if "
    "([string]::IsNullOrWhiteSpace($user)) { throw 'interactive console user unavailable' }; "
    "$action=New-ScheduledTaskAction -Execute $env:NORBANTIS_SESSION_EXE; $principal=New-ScheduledTaskPrincipal "
    "-UserId $user -LogonType Interactive -RunLevel Highest; $settings=New-ScheduledTaskSettingsSet "
    "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries; Register-ScheduledTask -TaskName "
    "'Norbantis\\SmaartSession' -Action $action -Principal $principal -Settings $settings -Force | Out-Null";

Status configureStationSession(const Setup& setup, const std::filesystem::path& workDir) {
    std::filesystem::path helper = std::filesystem::path(setup.environment.get("ProgramFiles")) / "Norbantis" / "Agent" /
                                   "versions" / normalizedVersion(setup.settings.setupVersion) / "norbantis-session.exe";
    auto present = platform::inspectPath(helper);
    if (!present.ok()) return Error::wrap("NB-SETUP-SESSION-002 installierte Session-Hilfe fehlt: %w", present.error());

    // The helper's path reaches the script only through the environment, so the script
    // text stays fixed whatever the path holds.
    std::vector<std::string> environment;
    for (auto& entry : withoutSecretEnvironment(setup.environment.entries())) {
        auto eq = entry.find('=');
        if (eq != std::string::npos && str::equalFoldAscii(std::string_view(entry).substr(0, eq), "NORBANTIS_SESSION_EXE")) {
            continue;
        }
        environment.push_back(std::move(entry));
    }
    environment.push_back("NORBANTIS_SESSION_EXE=" + helper.string());

    auto spec = powershellSpec(
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(kSessionTaskScript)},
        std::move(environment));
    if (auto output = failureOutput(setup, spec)) return Error("NB-SETUP-SESSION-001 " + *output);
    return applyPowerPolicy(setup, workDir);
}

Status applyPowerPolicy(const Setup& setup, const std::filesystem::path& workDir) {
    constexpr std::string_view kScript = "configure-windows-power.ps1";
    auto script = platform::readFile(workDir / std::string(kScript));
    if (!script.ok()) return Error::wrap("NB-SETUP-POWER-001 Power-Skript fehlt: %w", script.error());
    std::filesystem::path configDir = std::filesystem::path(setup.environment.get("ProgramData")) / "Norbantis" / "Agent" / "config";
    auto madeDir = platform::createFolders(configDir, platform::Access::administratorsOnly);
    if (!madeDir.ok()) return Error::wrap("NB-SETUP-POWER-001 Power-Skript-Ziel fehlt: %w", madeDir.error());
    std::filesystem::path target = configDir / std::string(kScript);
    // A new file moved into place: nothing is written through a link standing there.
    auto written = platform::replaceFile(target, *script, platform::Access::administratorsOnly);
    if (!written.ok()) {
        return Error::wrap("NB-SETUP-POWER-001 Power-Skript konnte nicht installiert werden: %w", written.error());
    }
    // The copy runs elevated: it must be the script this program carries.
    if (auto st = verifyPayloadFile(setup, kScript, target); !st.ok()) {
        return Error::wrap("NB-SETUP-POWER-001 Power-Skript verändert: %w", st.error());
    }

    auto spec = powershellSpec(
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", target.string(), "-Mode", "Apply"},
        withoutSecretEnvironment(setup.environment.entries()));
    if (auto output = failureOutput(setup, spec)) return Error("NB-SETUP-POWER-001 " + *output);
    return {};
}

}  // namespace nb::setup
