/*
 * Decides whether a program listening on the Smaart API's local port may be sent a dialogue whose
 * first message carries the API password. endpointOf resolves the configured address and refuses
 * any host that is not loopback. judgeListeners first requires every listener to be a Smaart
 * program under the program-files folder, and only then checks each one against the console's
 * session and account. Guard::check gets the listeners and the console from the platform desktop
 * and passes them to judgeListeners. Guard::runDialogue checks before dialling and again just
 * before the first message, so a port that changed hands in between is still refused.
 */
#include "internal/smaartapi/guard.h"

#include <system_error>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/base/utf8_path.h"
#include "internal/source/websocket.h"

namespace nb::smaartapi {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSmaartImagePattern = "Smaart*.exe";
constexpr std::string_view kSmaartFolderPattern = "Smaart*";
constexpr std::string_view kNotSent = "; the API password is not sent";

// Every refusal gets the same suffix and the ListenerRefused detail, which lets callers tell a
// refusal apart from an unreachable port.
Error refused(std::string message) {
    return Error::withDetail(std::move(message) + std::string(kNotSent), ErrorKind::Generic, ListenerRefused{});
}

// A process whose session the system did not report prints as "unknown" in the refusal message.
std::string sessionText(const std::optional<std::uint32_t>& session) {
    return session ? std::to_string(*session) : std::string("unknown");
}

}  // namespace

Result<Endpoint> endpointOf(const config::BootstrapConfig& cfg, std::string_view websocketPath) {
    std::string base(str::trimSpace(cfg.smaartApiUrl));
    if (base.empty()) base = kDefaultApiUrl;
    auto url = source::dialogueUrl(base, websocketPath);
    if (!url.ok()) return url.error();
    auto parsed = source::parseWebSocketUrl(*url);
    if (!parsed.ok()) return parsed.error();
    if (!url::isLoopbackHost(parsed->host)) {
        return refused("the Smaart API at " + parsed->host +
                       " is not on this station, so the program behind it cannot be checked");
    }
    // The url keeps the WebSocket path for dialling, and the parsed port is the one whose listener
    // is checked.
    return Endpoint{*url, parsed->port};
}

bool isInstalledSmaart(const fs::path& programFiles, const fs::path& program) {
    if (programFiles.empty() || program.empty()) return false;
    std::error_code ec;
    // weakly_canonical folds ".." components, so "Program Files/../Users/Smaart Suite/Smaart.exe"
    // ends up outside base and fails the test below.
    auto base = fs::weakly_canonical(programFiles, ec);
    if (ec) return false;
    auto exe = fs::weakly_canonical(program, ec);
    if (ec) return false;
    // For /station/Program Files and /station/Program Files/Smaart Suite/Smaart.exe the parts are
    // ["Smaart Suite", "Smaart.exe"]. A path outside base starts with "..", and the base itself
    // gives ".".
    auto rel = exe.lexically_relative(base);
    std::vector<std::string> parts;
    for (const auto& part : rel) parts.push_back(pathToUtf8(part));
    // Only the first and last parts are matched, so subfolders may sit between them: "smaart
    // v9/bin/x64/SMAART.EXE" passes. The two-part minimum rejects Smaart.exe lying directly in
    // programFiles.
    if (parts.size() < 2 || parts.front() == ".." || parts.front() == ".") return false;
    return platform::fileNameMatches(kSmaartFolderPattern, parts.front()) &&
           platform::fileNameMatches(kSmaartImagePattern, parts.back());
}

// With no console session id (the host build), only the account is compared. An empty process
// account never matches, even against an empty console user.
bool runsAsConsoleUser(const platform::RunningProcess& process, const platform::ConsoleSession& console) {
    if (console.sessionId && process.sessionId != console.sessionId) return false;
    return !process.user.empty() && process.user == console.user;
}

Status judgeListeners(std::uint16_t port, const std::vector<platform::RunningProcess>& listeners,
                      const Result<platform::ConsoleSession>& console, const fs::path& programFiles) {
    const auto portNumber = static_cast<unsigned>(port);
    // No listener gives NotFound with DialogueUnreachable rather than ListenerRefused, so callers
    // can treat it as Smaart not running or still starting.
    if (listeners.empty()) {
        return Error::withDetail(str::format("nothing listens on the Smaart API port %u", portNumber),
                                 ErrorKind::NotFound, source::DialogueUnreachable{});
    }
    // Every listener is judged: with several on one port (other addresses, or a socket that
    // shares the port) the system picks the one that takes the connection.
    for (const auto& p : listeners) {
        // This pass over all listeners comes before the console is used, so a foreign program is
        // named even when the console lookup failed. One foreign listener among several Smaart
        // ones refuses the whole port.
        if (!isInstalledSmaart(programFiles, p.executablePath)) {
            std::string who = p.executablePath.empty() ? "a program that cannot be identified"
                                                       : pathToUtf8(p.executablePath);
            return refused(str::format("the Smaart API port %u is held by %s (process %ld), not by Smaart", portNumber,
                                       who.c_str(), p.pid));
        }
    }
    // Reached only when every listener is the installed Smaart; the console error text is appended
    // after the colon.
    if (!console.ok()) {
        return refused(str::format("the Smaart API port %u is held by Smaart, but the console's user cannot be told: ",
                                   portNumber) +
                       console.error().message());
    }
    for (const auto& p : listeners) {
        const std::string exe = pathToUtf8(p.executablePath);
        // These are the same rules as runsAsConsoleUser, written out here so the message says
        // whether the session or the account failed. The session is checked first, so a process in
        // session 2 under another account is reported by its session.
        if (console->sessionId && p.sessionId != console->sessionId) {
            return refused(str::format("the Smaart API port %u is held by %s (process %ld) in session %s, not in the "
                                       "console's session %u",
                                       portNumber, exe.c_str(), p.pid, sessionText(p.sessionId).c_str(),
                                       static_cast<unsigned>(*console->sessionId)));
        }
        if (p.user.empty() || p.user != console->user) {
            std::string as = p.user.empty() ? std::string("an account that cannot be told") : p.user;
            return refused(str::format("the Smaart API port %u is held by %s (process %ld) running as %s, not as the "
                                       "console's user %s",
                                       portNumber, exe.c_str(), p.pid, as.c_str(), console->user.c_str()));
        }
    }
    return {};
}

// A failed listener lookup is a refusal, not unreachable, because the listener cannot be judged.
Status Guard::check(std::uint16_t port) {
    auto listeners = desktop_.findTcpListeners(port);
    if (!listeners.ok()) {
        return refused("check the program behind the Smaart API port: " + listeners.error().message());
    }
    // The console is asked only when there is someone to judge.
    if (listeners->empty()) return judgeListeners(port, *listeners, Error("not asked"), programFiles_);
    return judgeListeners(port, *listeners, desktop_.consoleSession(), programFiles_);
}

Result<source::DialogueOutcome> Guard::runDialogue(const Context& ctx, const Endpoint& endpoint,
                                                   const source::DialogueScript& script, source::DialogueOptions options) {
    // A refusal here returns before anything is dialled, and the caller's beforeFirstMessage hook
    // does not run.
    NB_TRY(check(endpoint.port));
    auto before = std::move(options.beforeFirstMessage);
    // The caller's hook runs first, then the guard's own check, right before the first message.
    // endpoint is captured by reference, so the hook is valid only while this call is in progress.
    options.beforeFirstMessage = [this, &endpoint, before]() -> Status {
        if (before) NB_TRY(before());
        return check(endpoint.port);
    };
    return source::runDialogue(ctx, endpoint.url, script, options);
}

}  // namespace nb::smaartapi
