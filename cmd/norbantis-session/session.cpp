#include "cmd/norbantis-session/session.h"

#include <algorithm>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/base/utctime.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/events.h"
#include "internal/platform/filesystem.h"
#include "internal/smaartapi/guard.h"
#include "internal/source/profile.h"

namespace nb::session {

namespace {

namespace fs = std::filesystem;
using SteadyClock = std::chrono::steady_clock;

constexpr std::string_view kFailureCode = "NB-SESSION-001 ";
constexpr std::size_t kMaxTextBytes = 500;
constexpr std::string_view kSmaartImagePattern = "Smaart*.exe";
constexpr std::string_view kSmaartFolderPattern = "Smaart*";
constexpr std::string_view kApiRefusedCode = "NB-SESSION-API-002 ";
constexpr std::string_view kMainWindowTitle = "Smaart";
const platform::KeyChord kLoggingShortcut{.alt = true, .key = 'L'};

// session-helper.log: one line per outcome, appended. A line that cannot be written goes to
// the error stream and, since a program without a console shows nobody that, to the
// application log with the reason; the event text is redacted, as the event log is open to
// every user of the station while the log folder is not.
class SessionLog {
public:
    SessionLog(Collaborators& c, fs::path file) : c_(c), file_(std::move(file)) {}

    void status(std::string_view text) { write(logText(text), platform::eventlog::Level::Information); }
    void failure(const Error& e) {
        write(std::string(kFailureCode) + logText(e.message()), platform::eventlog::Level::Error);
    }
    // The credentials of the loaded configuration, kept out of the application log.
    void hideSecrets(const config::BootstrapConfig& cfg) {
        redactor_->addSecret(cfg.deviceToken.str());
        redactor_->addSecret(cfg.hmacSecret.str());
        redactor_->addSecret(cfg.smaartApiPassword.str());
    }

private:
    void write(const std::string& text, platform::eventlog::Level level) {
        std::string line = nb::formatUtcSeconds(c_.clock.now()) + " " + text;
        auto st = platform::createFolders(file_.parent_path(), platform::Access::inherited);
        // The log folder's rules, not the user's own: the support tool of any administrator
        // reads this log.
        if (st.ok()) st = platform::appendFile(file_, line + "\n", platform::Access::inherited);
        if (st.ok()) return;
        std::string reason = std::string(kFailureCode) + logText("write session log: " + st.error().message());
        c_.console.err(line);
        c_.console.err(reason);
        if (c_.events == nullptr) return;
        logging::EventWriter events(*c_.events, nullptr, redactor_);
        std::string event = text + "\n" + reason;
        if (level == platform::eventlog::Level::Error) {
            (void)events.error(kSessionEventId, event);
        } else {
            (void)events.information(kSessionEventId, event);
        }
    }

    Collaborators& c_;
    fs::path file_;
    std::shared_ptr<logging::Redactor> redactor_ = std::make_shared<logging::Redactor>();
};

// Overwrites every text inside a JSON value (the dialogue messages carry the password).
void wipeStrings(json::Value& v) {
    if (v.is_string()) {
        wipe(v.get_ref<std::string&>());
    } else if (v.is_structured()) {
        for (auto& child : v) wipeStrings(child);
    }
}

struct Smaart {
    std::vector<long> pids;  // the running Smaart processes, or the one just started
    bool started = false;
};

class Session {
public:
    Session(Collaborators& c, SessionLog& log)
        : c_(c), log_(log), programFiles_(pathFromUtf8(c.environment.get("ProgramFiles").value_or(""))),
          guard_(c.desktop, programFiles_) {}
    ~Session() {
        for (auto& e : dialogue_.script.exchanges) wipeStrings(e.message);
        for (auto& s : options_.redact) wipe(s);
    }

    Status run(const fs::path& agentFolder) {
        auto cfg = c_.loadConfig(agentFolder / "config" / "bootstrap.json");
        if (!cfg.ok()) return Error::wrap("NB-SESSION-CONFIG-001 %w", cfg.error());
        log_.hideSecrets(*cfg);
        auto dialogue = c_.loadDialogue(*cfg);
        if (!dialogue.ok()) return Error::wrap("NB-SESSION-PROFILE-001 load conformance profile: %w", dialogue.error());
        dialogue_ = std::move(*dialogue);
        options_.answerTimeout = c_.timing.answerTimeout;
        if (!cfg->smaartApiPassword.empty()) options_.redact.push_back(cfg->smaartApiPassword.str());

        auto endpoint = smaartapi::endpointOf(*cfg, dialogue_.script.websocketPath);
        if (!endpoint.ok()) {
            if (endpoint.error().find<smaartapi::ListenerRefused>()) return refusal(endpoint.error());
            return Error::wrap("NB-SESSION-API-001 Smaart API address: %w", endpoint.error());
        }
        endpoint_ = *endpoint;

        auto smaart = findOrStartSmaart();
        if (!smaart.ok()) return smaart.error();

        auto wait = smaart->started ? c_.timing.apiWaitStarted : c_.timing.apiWaitRunning;
        auto on = loggingRuns(SteadyClock::now() + wait);
        if (!on.ok() && on.error().find<smaartapi::ListenerRefused>()) return refusal(on.error());
        if (!on.ok()) return Error::wrap("NB-SESSION-API-001 check Smaart logging: %w", on.error());
        if (*on) {
            log_.status("Smaart-Logging läuft");
            return {};
        }

        auto window = mainWindow(smaart->pids);
        if (!window.ok()) return Error::wrap("NB-SESSION-WINDOW-001 find Smaart main window: %w", window.error());
        if (auto st = c_.desktop.sendShortcut(*window, kLoggingShortcut); !st.ok()) {
            return Error::wrap("NB-SESSION-WINDOW-002 send Alt+L to the Smaart main window: %w", st.error());
        }
        log_.status("Smaart-Logging war aus, Alt+L an das Smaart-Hauptfenster gesendet");

        // Once only: the shortcut toggles, so a second press could switch logging off again.
        const auto deadline = SteadyClock::now() + c_.timing.recheckWait;
        while (true) {
            c_.sleeper.sleep(c_.timing.pollInterval);
            auto again = loggingRuns(deadline);
            if (!again.ok() && again.error().find<smaartapi::ListenerRefused>()) return refusal(again.error());
            if (!again.ok()) return Error::wrap("NB-SESSION-API-001 check Smaart logging after Alt+L: %w", again.error());
            if (*again) {
                log_.status("Smaart-Logging läuft nach Alt+L");
                return {};
            }
            if (SteadyClock::now() + c_.timing.pollInterval >= deadline) {
                return Error("NB-SESSION-LOG-001 Smaart logging is still off after Alt+L");
            }
        }
    }

private:
    static Error refusal(const Error& e) { return Error::wrap(std::string(kApiRefusedCode) + "%w", e); }

    // Only the console user's own Smaart counts as running: one that another user runs (in
    // their own session, or under their account in this one) is not the station's, and the
    // API will not be told the password while it holds the port.
    Result<Smaart> findOrStartSmaart() {
        auto running = c_.desktop.findProcesses(kSmaartImagePattern);
        if (!running.ok()) return Error::wrap("NB-SESSION-SMAART-003 find Smaart process: %w", running.error());
        auto console = c_.desktop.consoleSession();
        if (!console.ok()) return Error::wrap("NB-SESSION-SMAART-003 find the console's user: %w", console.error());
        Smaart s;
        for (const auto& p : *running) {
            if (smaartapi::runsAsConsoleUser(p, *console)) s.pids.push_back(p.pid);
        }
        if (!s.pids.empty()) {
            log_.status(str::format("Smaart läuft bereits (Prozess %ld)", s.pids.front()));
            return s;
        }
        const fs::path& programFiles = programFiles_;
        if (programFiles.empty()) {
            return Error("NB-SESSION-SMAART-001 Smaart is not running and ProgramFiles is not set");
        }
        auto exe = findSmaartExecutable(programFiles);
        if (!exe) {
            return Error("NB-SESSION-SMAART-001 Smaart is not running and no Smaart executable was found in the Smaart "
                         "folders under " + pathToUtf8(programFiles));
        }
        auto pid = c_.desktop.startProgram(*exe);
        if (!pid.ok()) return Error::wrap("NB-SESSION-SMAART-002 start Smaart: %w", pid.error());
        s.pids.push_back(*pid);
        s.started = true;
        log_.status(str::format("Smaart gestartet: %s (Prozess %ld)", exe->string().c_str(), *pid));
        return s;
    }

    // Whether the API shows logging running: the dialogue names a stream endpoint. An API
    // that cannot be reached yet is asked again until `deadline`; any other failure ends
    // the check, since only an API that answered the whole dialogue can show logging off.
    // The guard tells the password to nobody but the console user's installed Smaart.
    Result<bool> loggingRuns(SteadyClock::time_point deadline) {
        while (true) {
            auto out = guard_.runDialogue(Context::background(), endpoint_, dialogue_.script, options_);
            if (out.ok()) return out->streamEndpoint.has_value();
            if (out.error().find<source::DialogueUnreachable>() == nullptr ||
                SteadyClock::now() + c_.timing.pollInterval >= deadline) {
                return out.error();
            }
            c_.sleeper.sleep(c_.timing.pollInterval);
        }
    }

    Result<platform::DesktopWindow> mainWindow(const std::vector<long>& pids) {
        const auto deadline = SteadyClock::now() + c_.timing.windowWait;
        while (true) {
            std::optional<Error> notFound;
            for (long pid : pids) {
                auto w = c_.desktop.findMainWindow(pid, kMainWindowTitle);
                if (w.ok()) return w;
                if (!w.error().is(ErrorKind::NotFound)) return w.error();
                notFound = w.error();
            }
            if (SteadyClock::now() + c_.timing.pollInterval >= deadline) {
                return notFound.value_or(Error("no Smaart process to look at"));
            }
            c_.sleeper.sleep(c_.timing.pollInterval);
        }
    }

    Collaborators& c_;
    SessionLog& log_;
    SmaartDialogue dialogue_;
    source::DialogueOptions options_;
    fs::path programFiles_;
    smaartapi::Guard guard_;
    smaartapi::Endpoint endpoint_;
};

std::vector<platform::FolderEntry> sortedEntries(const fs::path& folder) {
    auto listed = platform::listFolder(folder);
    if (!listed.ok()) return {};
    auto entries = std::move(*listed);
    // Windows lists a folder in the order of its names with letter case ignored.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        auto la = str::toLowerAscii(a.name);
        auto lb = str::toLowerAscii(b.name);
        return la != lb ? la < lb : a.name < b.name;
    });
    return entries;
}

std::optional<fs::path> searchFolder(const fs::path& folder, int depth) {
    // Deep enough for any installation; a link loop must not keep us here.
    if (depth > 16) return std::nullopt;
    auto entries = sortedEntries(folder);
    for (const auto& e : entries) {
        if (e.kind == platform::EntryKind::file && platform::fileNameMatches(std::string(kSmaartImagePattern), e.name)) {
            return folder / pathFromUtf8(e.name);
        }
    }
    for (const auto& e : entries) {
        if (e.kind == platform::EntryKind::folder) {
            if (auto found = searchFolder(folder / pathFromUtf8(e.name), depth + 1)) return found;
        }
    }
    return std::nullopt;
}

}  // namespace

std::string logText(std::string_view text) {
    std::string out = str::replaceAll(text, "\r\n", " ");
    std::replace(out.begin(), out.end(), '\r', ' ');
    std::replace(out.begin(), out.end(), '\n', ' ');
    return str::cutBytes(out, kMaxTextBytes);
}

std::optional<fs::path> findSmaartExecutable(const fs::path& programFiles) {
    for (const auto& e : sortedEntries(programFiles)) {
        if (e.kind != platform::EntryKind::folder || !platform::fileNameMatches(kSmaartFolderPattern, e.name)) continue;
        if (auto found = searchFolder(programFiles / pathFromUtf8(e.name), 0)) return found;
    }
    return std::nullopt;
}

Result<SmaartDialogue> loadProfileDialogue(const config::BootstrapConfig& cfg) {
    if (str::isBlank(cfg.conformanceProfilePath)) return Error("bootstrap config names no conformanceProfilePath");
    auto profile = source::loadConformanceProfile(pathFromUtf8(cfg.conformanceProfilePath), cfg.productionMode);
    if (!profile.ok()) return profile.error();
    profile->setSmaartApiPassword(cfg.smaartApiPassword);
    return SmaartDialogue{profile->dialogueScript()};
}

int run(const std::vector<std::string>& args, Collaborators& c) {
    if (args.size() == 1 && args[0] == "-version") {
        c.console.out(buildinfo::versionJson());
        return 0;
    }
    auto agentFolder = config::agentProgramDataFolder(c.environment.get("ProgramData"));
    SessionLog log(c, agentFolder / "logs" / "session-helper.log");
    Session session(c, log);
    if (auto st = session.run(agentFolder); !st.ok()) log.failure(st.error());
    return 0;
}

}  // namespace nb::session
