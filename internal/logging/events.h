#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "internal/base/result.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/platform/eventlog.h"

// The agent's Windows events: information and error events of the source "Norbantis", their
// texts redacted. An event that cannot be written must not end what the agent is doing, so
// a failure is noted in the log file (when there is one) and returned for callers that care.
namespace nb::logging {

inline constexpr std::uint32_t kStartupEventId = 1000;

class EventWriter {
public:
    // `logger` may be null; the redactor of the logger is used when `redactor` is null.
    EventWriter(platform::eventlog::EventLog& log, Logger* logger, std::shared_ptr<const Redactor> redactor = nullptr);

    Status information(std::uint32_t eventId, std::string_view text);
    Status error(std::uint32_t eventId, std::string_view text);

private:
    Status write(platform::eventlog::Level level, std::uint32_t eventId, std::string_view text);

    platform::eventlog::EventLog& log_;
    Logger* logger_;
    std::shared_ptr<const Redactor> redactor_;
};

}  // namespace nb::logging
