#include "internal/platform/desktop_shell.h"

namespace nb::platform {

std::optional<std::string> desktopShellRefusal(const DesktopShellFacts& facts) {
    if (facts.consoleUser.empty()) return "nobody is signed in at the console";
    if (!facts.shellInConsoleSession) return "the desktop shell does not run in the console session";
    if (facts.shellUser.empty()) return "the desktop shell's account cannot be told";
    if (facts.shellUser != facts.consoleUser) return "the desktop shell runs as another account than the console user";
    // An elevated shell would hand its administrator token to the browser as well.
    if (facts.shellElevated) return "the desktop shell runs elevated";
    return std::nullopt;
}

}  // namespace nb::platform
