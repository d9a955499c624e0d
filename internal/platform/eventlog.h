#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// The Windows application event log, as the system uses it: events of the source
// "Norbantis" with an id and a text, written by the agent and read by the support tool.
// Writing may fail; callers decide whether an event that cannot be written matters.
namespace nb::platform::eventlog {

inline constexpr std::string_view kSource = "Norbantis";

enum class Level { Information, Warning, Error };

// "information", "warning", "error".
std::string_view levelName(Level level);

struct Record {
    std::string timeCreated;  // RFC 3339, UTC
    std::string source;
    Level level = Level::Information;
    std::uint32_t eventId = 0;
    std::string message;
};

class EventLog {
public:
    virtual ~EventLog() = default;
    // Writes one event of the source "Norbantis".
    virtual Status write(Level level, std::uint32_t eventId, std::string_view message) = 0;
    // The newest events of the source "Norbantis", at most `maxCount`, oldest first.
    virtual Result<std::vector<Record>> readRecent(std::size_t maxCount) = 0;
};

// The machine's application log.
EventLog& applicationLog();

}  // namespace nb::platform::eventlog
