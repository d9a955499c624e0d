#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/platform/clock.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/http.h"
#include "internal/platform/service_manager.h"
#include "internal/supportcollect/report.h"

// The support collector: gathers the station's state without the agent's help, judges it
// with a few fixed checks and hands back one redacted report. Nothing it finds is a
// failure of its own: a broken station is what it is there to describe.
namespace nb::supportcollect {

// The agent's service, as the installer registers it.
inline constexpr std::string_view kAgentServiceName = "NorbantisAgent";

struct Options {
    std::filesystem::path agentPath;   // the installed norbantis-agent.exe
    std::filesystem::path configPath;  // bootstrap.json
    std::filesystem::path dataDirectory;
    std::filesystem::path logDirectory;
    std::filesystem::path backupDirectory;
    std::string serverUrl;  // the server's base URL; empty: no health probe
};

// The parts of bootstrap.json the support tool reads. The file is read leniently: a member
// of the wrong type is left empty and named in `problems`; unknown members are ignored.
struct BootstrapParts {
    std::string deviceId;
    std::string secretStorePath;
    std::string smaartApiUrl;
    // Credentials that must not be in the file but are: their member names and values. The
    // values are redacted wherever they would appear.
    std::vector<std::string> rawSecretMembers;
    std::vector<SecretString> rawSecretValues;
    std::vector<std::string> problems;
};

Result<BootstrapParts> readBootstrapParts(std::string_view text);

// Turns a text into its redacted form.
using Redactor = std::function<std::string(std::string_view)>;

// What the collector asks of the station besides its files.
struct Probes {
    platform::services::Manager* services = nullptr;
    platform::eventlog::EventLog* eventLog = nullptr;
    std::shared_ptr<platform::HttpClient> http;  // the server's health endpoint
    // Opens a TCP connection to see that something listens there.
    std::function<Status(const Context&, std::string_view host, std::uint16_t port)> connect;
    // Opens the secret store and returns the secret values it holds.
    std::function<Result<std::vector<SecretString>>(const std::filesystem::path& store, std::string_view deviceId)>
        openSecretStore;
    // A redactor that also replaces the given secret values.
    std::function<Redactor(const std::vector<SecretString>& secrets)> makeRedactor;
    platform::Clock* clock = nullptr;
    // A new random boot id for the report.
    std::function<std::string()> newBootId;
};

// The station's real probes.
Probes systemProbes();

// Collects and judges. Never fails: what cannot be read shows in the checks.
SupportReport collect(const Options& options, const Probes& probes);

}  // namespace nb::supportcollect
