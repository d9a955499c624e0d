/*
 * Installs the power script carried in the payload into an administrators-only config folder below
 * the shared program-data folder, then runs that installed copy through PowerShell in Apply mode.
 * The steps run in a fixed order: read the working copy, create the folder, replace the target
 * file, check the target against the payload, then start the process with the filtered child
 * environment. Checking after the copy is in place means the file that is checked is the same file
 * that runs. Every failure returns an error under the same code prefix.
 */
#include "internal/base/utf8_path.h"
#include "internal/platform/filesystem.h"
#include "cmd/norbantis-setup/setup.h"

namespace nb::setup {

Status applyPowerPolicy(const Setup& setup, const std::filesystem::path& workDir) {
    constexpr std::string_view kScript = "configure-windows-power.ps1";
    auto script = platform::readFile(workDir / std::string(kScript));
    if (!script.ok()) return Error::wrap("NB-SETUP-POWER-001 Power-Skript fehlt: %w", script.error());
    // sharedFolder returns an empty path when the known folder cannot be resolved, so the config
    // folder would then be a relative path.
    std::filesystem::path configDir = sharedFolder(setup, platform::KnownFolder::ProgramData) / "Norbantis" / "Agent" / "config";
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

    // Bypass keeps the machine's execution policy from blocking the script. The path is passed as
    // UTF-8 so that non-ASCII folder names reach the argument intact.
    auto spec = auxiliaryPowerShell(
        {"-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-File", pathToUtf8(target), "-Mode", "Apply"},
        childEnvironment(setup));
    // Output is returned only when the run fails. The tests show that the surrounding CR/LF is
    // trimmed before it becomes the message.
    if (auto output = auxiliaryFailureOutput(setup, spec)) return Error("NB-SETUP-POWER-001 " + *output);
    return {};
}

}  // namespace nb::setup
