#pragma once

#include <filesystem>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/process.h"

// Handing a text or a file to the interactive user: the clipboard and the default viewer.
// Windows does both with its own commands, started like any other child process with a
// fixed argument list and a hidden window: clip.exe (the text on its standard input) and
// rundll32.exe with url.dll's FileProtocolHandler. The host build starts the same commands,
// which the station simulator provides. What each platform feeds clip.exe differs (Windows
// wants UTF-16 with a byte-order mark to keep non-ASCII letters), which is why these live
// here and not in the callers.
namespace nb::platform {

// Puts `text` (UTF-8) on the clipboard of the user's session. Waits for clip.exe and fails
// when it cannot be started or ends with a code other than 0.
Status copyToClipboard(ProcessRunner& runner, std::string_view text);

// Opens a file in the program the user's session associates with it. The viewer is started
// and left to itself; only a failure to start it is reported.
Status openInDefaultViewer(ProcessRunner& runner, const std::filesystem::path& file);

}  // namespace nb::platform
