// The Smaart stand-in program of the station simulator. Installed as a station's
// "Program Files/Smaart Suite/Smaart.exe", it plays Smaart for the programs under test: it
// serves the API (tools/smaart-sim/smaart_sim.h), shows a "main window" through the
// simulator's window registry and acts on the key presses typed into that window.
// Everything it is told and everything it does lives under $NORBANTIS_SIM_ROOT/state
// (tests/station-sim/README.md, "Smaart").
#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/desktop.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "tools/smaart-sim/smaart_sim.h"

namespace fs = std::filesystem;
using namespace nb;

namespace {

// Read from state/smaart/config.json. The delays are counted from process start, and
// lifetimeSeconds bounds the main loop unless a stop file appears first.
struct Settings {
    smaartsim::Options api;
    std::int64_t apiDelayMs = 0;     // Smaart takes a while before its API answers
    std::int64_t windowDelayMs = 0;  // ... and before its main window shows
    std::int64_t lifetimeSeconds = 600;
    std::string windowTitle;
};

// Strict read: the file must be exact JSON, and rejectUnknown makes any key not listed here an
// error.
Result<Settings> readSettings(const fs::path& file) {
    auto text = platform::readFile(file);
    if (!text.ok()) return text.error();
    auto value = json::parseExact(*text);
    if (!value.ok()) return Error::wrap("parse " + file.string() + ": %w", value.error());
    Settings s;
    // The port is read into a 64-bit value so that out-of-range input such as 70000 or -1 is
    // rejected below instead of wrapping when cast to 16 bits.
    std::int64_t port = 26000;
    json::ObjectReader reader(*value);
    reader.integer("port", port)
        .text("password", s.api.password)
        .boolean("logging", s.api.logging)
        .text("product", s.api.product)
        .text("build", s.api.build)
        .integer("apiDelayMs", s.apiDelayMs)
        .integer("windowDelayMs", s.windowDelayMs)
        .integer("lifetimeSeconds", s.lifetimeSeconds)
        .text("windowTitle", s.windowTitle)
        .rejectUnknown();
    if (!reader.ok()) return Error::wrap("read " + file.string() + ": %w", reader.status().error());
    if (port < 0 || port > 65535) return Error("read " + file.string() + ": port out of range");
    s.api.port = static_cast<std::uint16_t>(port);
    // With no title configured, the window is titled after product and build; for example, product
    // "P" and build "1.0" give "P 1.0".
    if (s.windowTitle.empty()) s.windowTitle = s.api.product + " " + s.api.build;
    return s;
}

// Any successful inspection counts as present; any error from inspectPath counts as absent.
bool present(const fs::path& p) { return platform::inspectPath(p).ok(); }

// Returns 1 so a caller can write "return fail(...)" as its exit code.
int fail(const std::string& message) {
    platform::systemConsole().err("Smaart stand-in: " + message);
    return 1;
}

}  // namespace

// Runs until the lifetime ends or a stop file appears, bringing up the API and the window
// registration each after its own delay, and acting on typed keys once the window is registered.
int main() {
    auto root = platform::systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) return fail("NORBANTIS_SIM_ROOT is not set");
    const fs::path state = fs::path(*root) / "state" / "smaart";
    const fs::path windows = fs::path(*root) / "state" / "windows";
    auto settings = readSettings(state / "config.json");
    if (!settings.ok()) return fail(settings.error().message());

    auto& sleeper = platform::systemSleeper();
    const long pid = platform::currentProcessId();
    // Removed right below before the loop checks it, so a stop file left from an earlier run does
    // not end this one at once.
    const fs::path stopFile = state / "stop";
    // Both files are named by process id, so several instances can share the windows folder.
    const fs::path windowFile = windows / (std::to_string(pid) + ".json");
    const fs::path keysFile = windows / (std::to_string(pid) + ".keys");
    (void)platform::removeFile(stopFile);
    // The folder must exist before the window file is written. starts.log then gets one line per
    // launch, while pid holds only the latest.
    if (auto st = platform::createFolders(windows, platform::Access::inherited); !st.ok()) return fail(st.error().message());
    (void)platform::appendFile(state / "starts.log", std::to_string(pid) + "\n", platform::Access::inherited);
    (void)platform::replaceFile(state / "pid", std::to_string(pid) + "\n", platform::Access::inherited);

    smaartsim::Simulator sim(settings->api);
    // Keeps state/smaart/logging in step with the switch, as "on" or "off".
    auto mirror = [&](bool on) { (void)platform::replaceFile(state / "logging", on ? "on\n" : "off\n", platform::Access::inherited); };
    // Written once before registering the callback, so the file shows the starting state even if
    // no toggle ever happens.
    mirror(sim.logging());
    sim.onLoggingChange(mirror);

    const auto startedAt = std::chrono::steady_clock::now();
    // Each step fires on the first loop pass at or after its deadline; with apiDelayMs 1500, the
    // API starts about 1.5 s after launch, up to roughly one 25 ms poll later.
    const auto apiAt = startedAt + std::chrono::milliseconds(settings->apiDelayMs);
    const auto windowAt = startedAt + std::chrono::milliseconds(settings->windowDelayMs);
    const auto endAt = startedAt + std::chrono::seconds(settings->lifetimeSeconds);
    bool apiUp = false;
    bool windowUp = false;
    std::size_t keysRead = 0;
    int exitCode = 0;

    while (std::chrono::steady_clock::now() < endAt && !present(stopFile)) {
        auto now = std::chrono::steady_clock::now();
        if (!apiUp && now >= apiAt) {
            // A failed start, such as the port already being taken, ends the loop with exit code
            // 1, and the cleanup below still runs.
            if (auto st = sim.start(); !st.ok()) {
                exitCode = fail(st.error().message());
                break;
            }
            apiUp = true;
        }
        if (!windowUp && now >= windowAt) {
            // Registering the window means writing this JSON file; visible is always true here.
            json::Value reg{{"pid", pid}, {"title", settings->windowTitle}, {"visible", true}};
            if (auto st = platform::replaceFile(windowFile, json::encode(reg) + "\n", platform::Access::inherited); !st.ok()) {
                exitCode = fail(st.error().message());
                break;
            }
            windowUp = true;
        }
        // Key presses arrive as appended lines; act on the complete ones not seen yet.
        if (windowUp) {
            // keysRead is the byte length of the prefix already handled, so only new bytes are
            // looked at.
            if (auto keys = platform::readFile(keysFile); keys.ok() && keys->size() > keysRead) {
                // Only complete lines are consumed. For example, with keysRead 0 and "a\nb\nc",
                // end is 3, so "a\nb\n" is handled and keysRead becomes 4, while "c" waits for its
                // newline.
                auto end = keys->rfind('\n');
                if (end != std::string::npos && end + 1 > keysRead) {
                    for (const auto& line : str::split(keys->substr(keysRead, end + 1 - keysRead), '\n')) {
                        // Lines that are not a JSON object with a string "keys" field are skipped.
                        if (auto event = json::parseExact(line); event.ok() && event->is_object() &&
                                                                 event->contains("keys") && (*event)["keys"].is_string()) {
                            sim.pressKeys((*event)["keys"].get<std::string>());
                        }
                    }
                    keysRead = end + 1;
                }
            }
        }
        // Polling interval for deadlines, the stop file and new keys.
        sleeper.sleep(std::chrono::milliseconds(25));
    }

    (void)platform::removeFile(windowFile);
    (void)platform::removeFile(keysFile);
    (void)platform::removeFile(stopFile);
    // Stopping joins the API threads, so the program exits only after they have ended.
    sim.stop();
    return exitCode;
}
