// -service: the agent as the Windows service NorbantisAgent. Reports start pending at once,
// loads its configuration, starts the runtime and reports running only once the runtime's
// tasks have started and its health record says so; a stop or shutdown control ends the run.
// A failed run is reported stopped with exit code 1 (and an error event), so the service's
// recovery actions start it again.
#include <atomic>
#include <memory>

#include "cmd/norbantis-agent/modes.h"
#include "cmd/norbantis-agent/server_link.h"
#include "internal/agentruntime/runtime.h"
#include "internal/base/utf8_path.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/logging/events.h"
#include "internal/logging/failure.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/platform/environment.h"
#include "internal/platform/known_folder.h"
#include "internal/platform/system.h"

namespace nb::agent {

namespace {

using namespace std::chrono_literals;
using platform::service::Control;
using platform::service::ServiceHandle;
using platform::service::State;
using platform::service::StatusReport;

constexpr std::string_view kServiceName = "NorbantisAgent";
constexpr std::chrono::milliseconds kStartWaitHint{10000};
constexpr std::chrono::milliseconds kStopWaitHint{15000};

class RuntimeLog final : public agentruntime::Log {
public:
    explicit RuntimeLog(logging::Logger& logger) : logger_(logger) {}
    void info(std::string_view m) override { (void)logger_.info(m); }
    void warn(std::string_view m) override { (void)logger_.warn(m); }
    void error(std::string_view m) override { (void)logger_.error(m); }

private:
    logging::Logger& logger_;
};

class ServiceRun {
public:
    ServiceRun(const ModeArgs& args, ServiceEnvironment& env)
        : args_(args), env_(env), redactor_(std::make_shared<logging::Redactor>()) {
        logger_ = std::make_unique<logging::Logger>(logging::LogOptions{env.defaultLogDirectory}, args.bootId, redactor_,
                                                    *env.link.clock);
        auto [ctx, cancel] = Context::withCancel(Context::background());
        runCtx_ = std::make_unique<Context>(ctx);
        cancel_ = cancel;
    }

    // The failure of a run or of the start: one coded line in the log and as an error event
    // (and on the console where there is one).
    void reportFailure(const Error& error, bool toConsole) {
        // Classified before redaction, as the agent's other modes do: one failure has one
        // code and event id, whatever a secret or a redacted value happened to hide.
        auto cls = logging::classifyFailure(error.message());
        std::string text = redactor_->redact(error.message());
        std::string line = "norbantis-agent: " + std::string(cls.code) + " " + text;
        (void)logger_->error(line);
        if (env_.events != nullptr) {
            (void)logging::EventWriter(*env_.events, logger_.get(), redactor_).error(cls.eventId, line);
        }
        if (toConsole && env_.console != nullptr) env_.console->err(line);
    }

    void report(ServiceHandle& h, const StatusReport& status) {
        if (auto st = h.report(status); !st) (void)logger_->error("report service status: " + st.error().message());
    }

    // The service's body, on the dispatcher's service thread.
    void main(ServiceHandle& h) {
        handle_.store(&h);
        report(h, {State::StartPending, 0, kStartWaitHint, false});
        auto cfg = env_.link.loadConfig(pathFromUtf8(args_.configPath));
        if (!cfg) {
            reportFailure(cfg.error(), false);
            exitCode_ = 1;
            report(h, {State::Stopped, 1, 0ms, false});
            return;
        }
        redactor_->addSecret(cfg->deviceToken.str());
        redactor_->addSecret(cfg->hmacSecret.str());
        redactor_->addSecret(cfg->smaartApiPassword.str());
        // From here on the configured log folder holds the runtime's log.
        logger_ = std::make_unique<logging::Logger>(logging::LogOptions{pathFromUtf8(cfg->logDirectory)}, args_.bootId, redactor_,
                                                    *env_.link.clock);
        (void)logger_->info("service starting", json::Value{{"version", buildinfo::current().version}});

        deviceapi::Client client(clientSettings(*cfg), env_.link.newHttpClient(20s), *env_.link.clock);
        agentruntime::ClientConfigSource source(client);
        RuntimeLog log(*logger_);
        agentruntime::Settings settings;
        settings.dataDirectory = pathFromUtf8(cfg->dataDirectory);
        settings.deviceId = cfg->deviceId;
        settings.bootId = args_.bootId;
        settings.build = buildinfo::current();
        settings.configRefreshInterval = env_.configRefreshInterval;

        Status result = agentruntime::run(*runCtx_, settings, {source, *env_.link.clock, log}, [&] {
            report(h, {State::Running, 0, 0ms, true});
            (void)logger_->info("service running");
        });
        if (!result) {
            reportFailure(result.error(), false);
            exitCode_ = 1;
            report(h, {State::Stopped, 1, 0ms, false});
            return;
        }
        (void)logger_->info("service stopped");
        exitCode_ = 0;
        report(h, {State::Stopped, 0, 0ms, false});
    }

    // A control from the manager, on the dispatcher's thread.
    void control(Control c) {
        (void)logger_->info(c == Control::Shutdown ? "shutdown control received" : "stop control received");
        if (ServiceHandle* h = handle_.load()) report(*h, {State::StopPending, 0, kStopWaitHint, false});
        cancel_();
    }

    int exitCode() const { return exitCode_; }

private:
    const ModeArgs& args_;
    ServiceEnvironment& env_;
    std::shared_ptr<logging::Redactor> redactor_;
    std::unique_ptr<logging::Logger> logger_;
    std::unique_ptr<Context> runCtx_;
    Context::CancelFn cancel_;
    std::atomic<ServiceHandle*> handle_{nullptr};
    std::atomic<int> exitCode_{1};
};

}  // namespace

int runServiceWith(const ModeArgs& args, ServiceEnvironment& env) {
    ServiceRun run(args, env);
    platform::service::ServiceDefinition def;
    def.name = std::string(kServiceName);
    def.main = [&run](ServiceHandle& h) { run.main(h); };
    def.onControl = [&run](Control c) { run.control(c); };
    auto st = env.dispatcher(def);
    if (!st) {
        run.reportFailure(Error::wrap("StartServiceCtrlDispatcherW failed: %w", st.error()), true);
        return 1;
    }
    return run.exitCode();
}

ServiceEnvironment ServiceEnvironment::system() {
    ServiceEnvironment env;
    env.link = LinkEnvironment::system();
    env.dispatcher = [](const platform::service::ServiceDefinition& d) { return platform::service::runServiceDispatcher(d); };
    env.events = &platform::eventlog::applicationLog();
    env.console = &platform::systemConsole();
    env.defaultLogDirectory = config::agentProgramDataFolder(
        platform::knownFolderText(platform::KnownFolder::ProgramData, platform::systemEnvironment())) / "logs";
    return env;
}

int runService(const ModeArgs& args) {
    ServiceEnvironment env = ServiceEnvironment::system();
    return runServiceWith(args, env);
}

}  // namespace nb::agent
