#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

// The server-owned device configuration ("GET /api/device/config") and its local cache
// `device-config.json` in the agent's data folder.
namespace nb::deviceapi {

inline constexpr std::int64_t kDeviceConfigSchemaVersion = 1;
inline constexpr std::string_view kDeviceConfigCacheFile = "device-config.json";

struct DeviceConfig {
    std::int64_t schemaVersion = 0;
    struct Device {
        std::string id;
        std::string name;
        bool operator==(const Device&) const = default;
    } device;
    struct Source {
        std::string expectedType;  // the source adapter to run ("smaart")
        std::string smaartApiUrl;  // the server's view only: the station talks to the address of its own bootstrap.json
        std::vector<std::string> requiredMeters;
        std::vector<std::string> requiredMetrics;
        std::vector<std::string> requiredCapabilities;
        bool operator==(const Source&) const = default;
    } source;
    struct Upload {
        bool hmacRequired = false;
        std::int64_t batchSize = 0;
        std::int64_t flushIntervalSeconds = 0;
        bool operator==(const Upload&) const = default;
    } upload;
    struct Buffer {
        std::int64_t maxBytes = 0;
        std::int64_t retentionHours = 0;
        bool operator==(const Buffer&) const = default;
    } buffer;
    struct Backup {
        std::string directory;
        std::int64_t retentionCount = 0;
        std::int64_t periodMinutes = 0;
        bool operator==(const Backup&) const = default;
    } backup;

    // Equal in everything the agent acts on: a difference is an operational change.
    bool operator==(const DeviceConfig&) const = default;
};

// Decodes a configuration document: exactly one JSON object; members the agent does not
// know are ignored; a member of the wrong type fails; a schemaVersion other than 1 fails
// with "unsupported device config schemaVersion: %d".
Result<DeviceConfig> parseDeviceConfig(std::string_view body);

// What a configuration may ask of the station's files: every path in it (today the backup
// folder; empty means none) must be a local absolute path below `agentFolder`, the folder
// that holds the agent's data folder. A server that names a network share, another drive or
// a folder elsewhere on the station is refused before anything is created, opened or cached.
// The refusal is a configuration error ("device config refused: ...").
Status checkStationPaths(const DeviceConfig& config, const std::filesystem::path& agentFolder);

// The agent's folder for a data folder: the folder that holds it.
std::filesystem::path agentFolderOf(const std::filesystem::path& dataDirectory);

// The document form (the development fleet server serves it; tests build bodies with it).
json::Value deviceConfigToJson(const DeviceConfig& config);

// The cache: the verified answer's bytes as received, replaced whole.
Status saveCachedDeviceConfig(const std::filesystem::path& dataDirectory, std::string_view body);
Result<DeviceConfig> loadCachedDeviceConfig(const std::filesystem::path& dataDirectory);

}  // namespace nb::deviceapi
