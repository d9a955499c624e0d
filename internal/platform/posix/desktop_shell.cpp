// The station simulator's desktop shell: the console user, who state/console-user names, is
// signed in and runs it, unelevated. It opens a page the way the shell of Windows does, with
// the station's default browser (the rundll32.exe stand-in, which records the page) running
// as that account: NORBANTIS_SIM_ACCOUNT tells a stand-in the account it runs as.
#include "internal/platform/desktop_shell.h"

#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/process.h"

namespace nb::platform {

namespace {

constexpr std::string_view kAccountVariable = "NORBANTIS_SIM_ACCOUNT";

// The account signed in at the simulated console; empty when nobody is.
Result<std::string> consoleUser(const std::filesystem::path& root) {
    auto text = readFileLimited(root / "state" / "console-user", 4096);
    if (!text.ok()) {
        if (text.error().is(ErrorKind::NotFound)) return std::string();
        return Error::wrap("the console user cannot be read: %w", text.error());
    }
    std::string_view line = *text;
    line = line.substr(0, line.find('\n'));
    return std::string(str::trimSpace(line));
}

}  // namespace

Status openUrlInDesktopShell(std::string_view url) {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) return Error("no desktop shell: NORBANTIS_SIM_ROOT is not set, so there is no simulated desktop");
    auto user = consoleUser(*root);
    if (!user.ok()) return Error::wrap("no desktop shell: %w", user.error());
    DesktopShellFacts facts{.consoleUser = *user, .shellUser = *user, .shellElevated = false, .shellInConsoleSession = true};
    if (auto refusal = desktopShellRefusal(facts)) return Error("no desktop shell: " + *refusal);

    ProcessSpec spec;
    spec.program = (std::filesystem::path(*root) / "bin" / "rundll32.exe").string();
    spec.args = {"url.dll,FileProtocolHandler", std::string(url)};
    std::vector<std::string> environment;
    for (auto& entry : systemEnvironment().entries()) {
        if (!entry.starts_with(std::string(kAccountVariable) + "=")) environment.push_back(std::move(entry));
    }
    environment.push_back(std::string(kAccountVariable) + "=" + *user);
    spec.environment = std::move(environment);
    spec.input = ProcessSpec::Input::Null;
    spec.output = ProcessSpec::Output::Null;
    spec.hiddenWindow = true;
    if (auto st = systemProcessRunner().startDetached(spec); !st.ok()) {
        return Error::wrap("the desktop shell could not start the browser: %w", st.error());
    }
    return {};
}

}  // namespace nb::platform
