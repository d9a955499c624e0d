#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "cmd/norbantis-agent/modes.h"
#include "internal/base/result.h"
#include "internal/config/config.h"
#include "internal/deviceapi/client.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/desktop.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/http.h"
#include "internal/platform/service_host.h"
#include "internal/platform/service_manager.h"

// The collaborators of the agent's server-link modes (-fetch-config, -diagnose, -service),
// so that tests can run the modes against a test server and a throw-away station. The modes
// of modes.h call these with the station's real platform.
namespace nb::agent {

// "Norbantis-Agent/<version>"
std::string userAgent();

// The device API client settings of a loaded configuration (the credentials are copied).
deviceapi::ClientSettings clientSettings(const config::BootstrapConfig& config);

struct LinkEnvironment {
    std::function<Result<config::BootstrapConfig>(const std::filesystem::path&)> loadConfig;
    std::function<std::shared_ptr<platform::HttpClient>(std::chrono::milliseconds totalTimeout)> newHttpClient;
    platform::Clock* clock = nullptr;

    static LinkEnvironment system();
};

Status runFetchConfigWith(const ModeArgs& args, platform::Console& console, LinkEnvironment& env);

struct DiagnoseEnvironment {
    LinkEnvironment link;
    platform::services::Manager* services = nullptr;
    // The running program file (the updater is looked for beside it).
    std::function<Result<std::filesystem::path>()> programPath;
    // A new operation id (RFC 4122 version-4 UUID).
    std::function<Result<std::string>()> newOperationId;
    // Who listens on the Smaart API port, and the console's user.
    platform::Desktop* desktop = nullptr;
    // The program-files folder under which Smaart is installed.
    std::function<std::filesystem::path()> programFiles;

    static DiagnoseEnvironment system();
};

Status runDiagnoseWith(const ModeArgs& args, platform::Console& console, DiagnoseEnvironment& env);

struct ServiceEnvironment {
    LinkEnvironment link;
    std::function<Status(const platform::service::ServiceDefinition&)> dispatcher;
    platform::eventlog::EventLog* events = nullptr;
    platform::Console* console = nullptr;
    // The folder of the log written before bootstrap.json is loaded (the agent's default
    // log folder); afterwards the configured log folder is used.
    std::filesystem::path defaultLogDirectory;
    std::chrono::milliseconds configRefreshInterval{std::chrono::seconds(300)};

    static ServiceEnvironment system();
};

int runServiceWith(const ModeArgs& args, ServiceEnvironment& env);

}  // namespace nb::agent
