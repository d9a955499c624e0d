#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// Opening a page for the person at the station's screen. An elevated program must not start
// the browser itself: the browser would inherit the administrator's token, and every file
// dialog in it would run programs elevated. The desktop shell of the console session opens
// the page instead, with its own token, the signed-in user's. On Windows the shell's
// automation object does it (ShellWindows, the desktop window's view, ShellExecute of its
// Shell.Application); the host build asks the station simulator's desktop shell
// (tests/station-sim/README.md, "Desktop shell").
namespace nb::platform {

// What decides whether the shell may open a page for an elevated caller.
struct DesktopShellFacts {
    // The account signed in at the console (its SID on Windows); empty when nobody is.
    std::string consoleUser;
    // The account the shell's process runs as; empty when it could not be told.
    std::string shellUser;
    bool shellElevated = true;
    bool shellInConsoleSession = false;
};

// Why the shell may not be asked; nothing when it may: someone is signed in at the console,
// and the shell runs in the console session as that account, not elevated.
std::optional<std::string> desktopShellRefusal(const DesktopShellFacts& facts);

// Asks the shell of the console user's desktop to open `url` in the user's default browser
// and does not wait for the browser. An error, with nothing started, when that shell is not
// there, is refused by desktopShellRefusal, or does not take the request. A shell that does
// not answer within 30 seconds counts as one that does not take it (should it answer later,
// the page still opens only as the user).
Status openUrlInDesktopShell(std::string_view url);

}  // namespace nb::platform
