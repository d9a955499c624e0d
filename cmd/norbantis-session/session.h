#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/desktop.h"
#include "internal/platform/environment.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/system.h"
#include "internal/source/dialogue.h"

// The session helper: run by the scheduled task in the console user's session, it gets
// Smaart running with sound-level logging on. It finds or starts Smaart, asks Smaart's API
// whether logging runs and, only when the API shows it off, types Smaart's logging shortcut
// (Alt+L, a toggle) once into Smaart's main window and asks again. Every outcome becomes
// one line of session-helper.log; the program always ends with exit code 0.
//
// The helper runs as the console user, and only an administrator may write the protected
// log folder (or read bootstrap.json and the secret store). A line that cannot be written to
// session-helper.log therefore goes to the Windows application log as well, where an
// administrator finds it.
namespace nb::session {

// The event id of the helper's lines in the application log (source "Norbantis"): an error
// event for a failure, an information event for any other outcome.
inline constexpr std::uint32_t kSessionEventId = 1201;

// How long the helper waits for Smaart at each step. Smaart needs a while after its start
// before its API answers and its main window shows, and a moment after the shortcut before
// the API reports logging.
struct Timing {
    std::chrono::milliseconds apiWaitRunning{15'000};   // Smaart was already running
    std::chrono::milliseconds apiWaitStarted{120'000};  // Smaart was just started
    std::chrono::milliseconds windowWait{30'000};
    std::chrono::milliseconds recheckWait{10'000};
    std::chrono::milliseconds pollInterval{1'000};
    std::chrono::milliseconds answerTimeout{10'000};    // one API answer
};

// What the helper takes from the conformance profile, with the API password already put
// into the dialogue's messages.
struct SmaartDialogue {
    source::DialogueScript script;
};

struct Collaborators {
    platform::Console& console;
    platform::Clock& clock;
    platform::Sleeper& sleeper;
    platform::Desktop& desktop;
    const platform::Environment& environment;
    // The agent's configuration loader (with the secret store).
    std::function<Result<config::BootstrapConfig>(const std::filesystem::path&)> loadConfig;
    // Loads the conformance profile that the configuration names (the loader that fits its
    // production mode) and puts the Smaart API password into it.
    std::function<Result<SmaartDialogue>(const config::BootstrapConfig&)> loadDialogue;
    Timing timing;
    // Where a line goes when session-helper.log cannot be written; none: the error stream only.
    platform::eventlog::EventLog* events = nullptr;
};

// The dialogue of the conformance profile that the configuration names, loaded with the
// loader its production mode selects, with the Smaart API password put in.
Result<SmaartDialogue> loadProfileDialogue(const config::BootstrapConfig& cfg);

// The program: `args` without the program name. Returns the exit code (always 0).
int run(const std::vector<std::string>& args, Collaborators& c);

// The first Smaart executable in the Smaart folders under the program-files folder, in the
// order Windows lists them: the folders named Smaart* directly under `programFiles`, each
// searched through its sub-folders for a file named Smaart*.exe, a folder's own files
// before those of its sub-folders. Nothing when there is none.
std::optional<std::filesystem::path> findSmaartExecutable(const std::filesystem::path& programFiles);

// The text of a log line: line breaks replaced by blanks, cut to 500 bytes.
std::string logText(std::string_view text);

}  // namespace nb::session
