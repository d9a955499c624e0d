// The updater as the service NorbantisUpdater. The service manager starts it without
// arguments; it reports start pending and running, does its one update and reports stopped
// with exit code 0 or 1, which the manager records as the service's own exit code. A
// service has no console, so its failure line goes to the updater's log and to the
// application log instead.
#include <memory>

#include "cmd/norbantis-updater/updater.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/config/config.h"
#include "internal/logging/events.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/platform/known_folder.h"
#include "internal/windowsupdate/failure.h"

namespace nb::updater {

namespace {

using namespace std::chrono_literals;
using platform::service::ServiceHandle;
using platform::service::State;
using platform::service::StatusReport;

constexpr std::string_view kServiceName = "NorbantisUpdater";
constexpr std::chrono::milliseconds kStartWaitHint{10000};

class ServiceRun {
public:
    explicit ServiceRun(ServiceEnvironment& env) : env_(env), redactor_(std::make_shared<logging::Redactor>()) {
        auto bootId = logging::newUuid();
        auto folder = config::agentProgramDataFolder(platform::knownFolderText(platform::KnownFolder::ProgramData, *env.environment)) / "logs";
        logger_ = std::make_unique<logging::Logger>(
            logging::LogOptions{.directory = folder, .fileName = std::string(kLogFileName)}, bootId ? *bootId : "",
            redactor_, *env.clock);
    }

    // The service's body, on the dispatcher's service thread. The update is not interrupted:
    // the service accepts no stop while it runs.
    void main(ServiceHandle& h) {
        report(h, {State::StartPending, 0, kStartWaitHint, false});
        report(h, {State::Running, 0, 0ms, false});
        (void)logger_->info("update run started", json::Value{{"version", buildinfo::current().version}});
        Status st = env_.update();
        if (!st.ok()) {
            reportFailure(st.error());
            exitCode_ = 1;
        } else {
            (void)logger_->info("update run completed");
            exitCode_ = 0;
        }
        report(h, {State::Stopped, static_cast<std::uint32_t>(exitCode_), 0ms, false});
    }

    // The coded failure line in the log and as an error event.
    void reportFailure(const Error& error) {
        std::string line = windowsupdate::failureLine(error.message());
        (void)logger_->error(line);
        if (env_.events != nullptr) {
            (void)logging::EventWriter(*env_.events, logger_.get(), redactor_)
                .error(failureEventId(windowsupdate::failureCode(error.message())), line);
        }
    }

    int exitCode() const { return exitCode_; }

private:
    void report(ServiceHandle& h, const StatusReport& status) {
        if (auto st = h.report(status); !st) (void)logger_->error("report service status: " + st.error().message());
    }

    ServiceEnvironment& env_;
    std::shared_ptr<logging::Redactor> redactor_;
    std::unique_ptr<logging::Logger> logger_;
    int exitCode_ = 1;
};

}  // namespace

std::uint32_t failureEventId(std::string_view code) {
    if (code == "NB-UPD-001") return 1301;
    if (code == "NB-UPD-002") return 1302;
    return 1303;
}

std::optional<int> runAsService(ServiceEnvironment& env) {
    ServiceRun run(env);
    platform::service::ServiceDefinition def;
    def.name = std::string(kServiceName);
    def.main = [&run](ServiceHandle& h) { run.main(h); };
    auto st = env.dispatcher(def);
    if (!st) {
        if (platform::service::notStartedByManager(st.error())) return std::nullopt;
        // A manager started the process but the process cannot talk to it: nothing ran.
        run.reportFailure(Error::wrap("connect to the service manager: %w", st.error()));
        return 1;
    }
    return run.exitCode();
}

ServiceEnvironment ServiceEnvironment::system() {
    ServiceEnvironment env;
    env.dispatcher = [](const platform::service::ServiceDefinition& d) { return platform::service::runServiceDispatcher(d); };
    env.environment = &platform::systemEnvironment();
    env.events = &platform::eventlog::applicationLog();
    env.clock = &platform::systemClock();
    env.update = [] { return performUpdate(platform::systemEnvironment()); };
    return env;
}

}  // namespace nb::updater
