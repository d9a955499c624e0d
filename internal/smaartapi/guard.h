#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/platform/desktop.h"
#include "internal/source/dialogue.h"

// The one way to Smaart's API. The API takes the station's Smaart API password in its first
// message, and any local program can listen on the API's port: Smaart's own port while it is
// closed or starting, or the port taken first. So the dialogue opens only when every listener
// on the port is the installed Smaart, running in the console's session as the console's
// user: a standard user's own Smaart (started in their session through fast user switching,
// or under their account in the console session) gets nothing either. The address is the
// station's own, from bootstrap.json; the server's device configuration cannot move it.
namespace nb::smaartapi {

// Where Smaart's API listens when bootstrap.json names no address.
inline constexpr std::string_view kDefaultApiUrl = "ws://127.0.0.1:26000";

// The detail of a refusal: a listener that is not the console user's installed Smaart, or a
// station where that cannot be told. Nothing was sent.
struct ListenerRefused {};

// The API's WebSocket address and the TCP port whose listener is checked.
struct Endpoint {
    std::string url;
    std::uint16_t port = 0;
};

// The endpoint of bootstrap.json's `smaartApiUrl` (the default address when it is blank) with
// the conformance profile's WebSocket path. Only a loopback host can be checked, so any
// other host is refused with ListenerRefused.
Result<Endpoint> endpointOf(const config::BootstrapConfig& cfg, std::string_view websocketPath);

// Whether `program` is the installed Smaart: a file named Smaart*.exe inside a Smaart*
// folder directly under `programFiles`.
bool isInstalledSmaart(const std::filesystem::path& programFiles, const std::filesystem::path& program);

// Whether a process runs in the console's session (where the system has sessions) under the
// console's account.
bool runsAsConsoleUser(const platform::RunningProcess& process, const platform::ConsoleSession& console);

// The decision on what the system tells about the listeners on `port` and the console: ok
// only when there is at least one listener and every one is the installed Smaart in the
// console's session (where the system has sessions) under the console's account. No listener
// at all is an error with source::DialogueUnreachable (Smaart not running, or starting); any
// other refusal carries ListenerRefused.
Status judgeListeners(std::uint16_t port, const std::vector<platform::RunningProcess>& listeners,
                      const Result<platform::ConsoleSession>& console, const std::filesystem::path& programFiles);

class Guard {
public:
    // `programFiles`: the program-files folder under which Smaart is installed.
    Guard(platform::Desktop& desktop, std::filesystem::path programFiles)
        : desktop_(desktop), programFiles_(std::move(programFiles)) {}

    // Asks the system now and judges (judgeListeners).
    Status check(std::uint16_t port);

    // Runs the dialogue only after check() passed, and checks again on the open connection
    // before the first message leaves (after the caller's own beforeFirstMessage): the port
    // may change hands between the first look and the connection.
    Result<source::DialogueOutcome> runDialogue(const Context& ctx, const Endpoint& endpoint,
                                                const source::DialogueScript& script,
                                                source::DialogueOptions options = {});

private:
    platform::Desktop& desktop_;
    std::filesystem::path programFiles_;
};

}  // namespace nb::smaartapi
