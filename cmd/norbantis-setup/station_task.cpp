#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/filesystem.h"
#include "cmd/norbantis-setup/setup.h"

namespace nb::setup {

// Registers the session helper for the console user, without a trigger. The task runs inside
// that user's signed-in session: New-ScheduledTaskPrincipal calls this logon type
// "Interactive" (Task Scheduler's InteractiveToken); it accepts no other spelling of it.
const std::string_view kStationTaskScript =
    "$ErrorActionPreference='Stop'; $user=(Get-CimInstance Win32_ComputerSystem).UserName; if "
    "([string]::IsNullOrWhiteSpace($user)) { throw 'interactive console user unavailable' }; "
    "$action=New-ScheduledTaskAction -Execute $env:NORBANTIS_SESSION_EXE; $principal=New-ScheduledTaskPrincipal "
    "-UserId $user -LogonType Interactive -RunLevel Highest; $settings=New-ScheduledTaskSettingsSet "
    "-AllowStartIfOnBatteries -DontStopIfGoingOnBatteries; Register-ScheduledTask -TaskName "
    "'Norbantis\\SmaartSession' -Action $action -Principal $principal -Settings $settings -Force | Out-Null";

Status registerStationTask(const Setup& setup) {
    std::filesystem::path helper = sharedFolder(setup, platform::KnownFolder::ProgramFiles) / "Norbantis" / "Agent" /
                                   "versions" / normalizedVersion(setup.settings.setupVersion) / "norbantis-session.exe";
    auto present = platform::inspectPath(helper);
    if (!present.ok()) return Error::wrap("NB-SETUP-SESSION-002 installierte Session-Hilfe fehlt: %w", present.error());

    // The helper's path reaches the script only through the environment, so the script
    // text stays fixed whatever the path holds.
    std::vector<std::string> environment;
    for (auto& entry : childEnvironment(setup)) {
        auto eq = entry.find('=');
        if (eq != std::string::npos && str::equalFoldAscii(std::string_view(entry).substr(0, eq), "NORBANTIS_SESSION_EXE")) {
            continue;
        }
        environment.push_back(std::move(entry));
    }
    environment.push_back("NORBANTIS_SESSION_EXE=" + pathToUtf8(helper));

    auto spec = auxiliaryPowerShell(
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-Command", std::string(kStationTaskScript)},
        std::move(environment));
    if (auto output = auxiliaryFailureOutput(setup, spec)) return Error("NB-SETUP-SESSION-001 " + *output);
    return {};
}

}  // namespace nb::setup
