#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/json.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/diagnosis/diagnosis.h"

// The support report: what the collector found on the station, already redacted, and its
// two written forms (JSON and text). Every text in a report has passed the redactor before
// it was stored here; the renderers add nothing that came from the station.
namespace nb::supportcollect {

using diagnosis::Check;
using diagnosis::CheckStatus;
using diagnosis::statusName;

struct FileFact {
    std::string folder;      // "data", "logs" or "backup"
    std::string path;        // relative to that folder
    std::uint64_t size = 0;
    std::string modifiedAt;  // RFC 3339, UTC
};

struct EventFact {
    std::string timeCreated;
    std::string level;
    std::uint32_t eventId = 0;
    std::string message;
};

// A named excerpt of a station file (the newest log's last lines, the runtime-health record).
struct Excerpt {
    std::string name;
    std::string source;  // the file it was taken from
    std::string text;
};

struct SupportReport {
    static constexpr int kSchemaVersion = 1;

    std::string bootId;       // this report's own boot id
    std::string generatedAt;  // RFC 3339, UTC, whole seconds
    buildinfo::BuildInfo tool;

    // Where the collector looked and what bootstrap.json said.
    struct Station {
        std::string agentPath;
        std::string configPath;
        std::string dataDirectory;
        std::string logDirectory;
        std::string backupDirectory;
        std::string serverUrl;
        std::string deviceId;
        std::string secretStorePath;
        std::string smaartApiUrl;
    } station;

    std::vector<Check> checks;
    std::vector<FileFact> files;
    std::vector<std::pair<std::string, std::int64_t>> bufferTables;  // table name, row count
    std::vector<EventFact> events;
    std::vector<Excerpt> excerpts;
};

// The JSON form: one object, two-space indentation, members in a fixed order.
std::string renderJson(const SupportReport& report);

// The text form for a person: the checks first, then what was collected.
std::string renderText(const SupportReport& report);

}  // namespace nb::supportcollect
