#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/deviceapi/client.h"
#include "internal/platform/clock.h"

// The agent's runtime as the service runs it: start-up (data folder, runtime health
// "initializing", device configuration fetched and cached or else taken from the cache,
// the same-device check, the buffer opened twice, the tasks started, runtime health
// "running"), then the tasks until the service stops or a task fails.
namespace nb::agentruntime {

inline constexpr std::string_view kConfigChangedMessage =
    "server device configuration changed; controlled restart required";

// Where the device configuration comes from: the device API client in the agent.
class ConfigSource {
public:
    virtual ~ConfigSource() = default;
    virtual Result<deviceapi::FetchedConfig> fetch(const Context& ctx) = 0;
};

class ClientConfigSource final : public ConfigSource {
public:
    explicit ClientConfigSource(deviceapi::Client& client) : client_(client) {}
    Result<deviceapi::FetchedConfig> fetch(const Context& ctx) override { return client_.fetchDeviceConfig(ctx); }

private:
    deviceapi::Client& client_;
};

// The runtime's log lines; the agent passes its rotating log.
class Log {
public:
    virtual ~Log() = default;
    virtual void info(std::string_view message) = 0;
    virtual void warn(std::string_view message) = 0;
    virtual void error(std::string_view message) = 0;
};

struct Settings {
    std::filesystem::path dataDirectory;
    std::string deviceId;
    std::string bootId;
    buildinfo::BuildInfo build;
    // The start-up fetch must leave time for the cached copy within the service manager's
    // patience (the installer waits 30 seconds for the running state).
    std::chrono::milliseconds startupFetchTimeout{15000};
    std::chrono::milliseconds configRefreshInterval{std::chrono::seconds(300)};
    // A server clock further off than this is logged as a warning.
    std::chrono::seconds clockOffsetWarning{60};
};

struct Dependencies {
    ConfigSource& config;
    platform::Clock& clock;
    Log& log;
};

// Runs the runtime until `ctx` ends (the service's stop: no error) or the runtime fails
// (the error). `onRunning` is called once, after the tasks have started and the health
// record says "running". The health record says "stopped" when this returns.
Status run(const Context& ctx, const Settings& settings, Dependencies deps, const std::function<void()>& onRunning);

}  // namespace nb::agentruntime
