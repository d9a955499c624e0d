#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/logging/redact.h"
#include "internal/platform/clock.h"

// The agent's log: JSON lines appended to a file in the log folder, rotated by size. Each
// line is one object: "time" (RFC 3339, UTC, milliseconds), "level", "message", "bootId" and,
// when there are any, "fields". Every text passes the redactor first.
namespace nb::logging {

enum class Level { Debug, Info, Warn, Error };

// "debug", "info", "warn", "error".
std::string_view levelName(Level level);

inline constexpr std::string_view kAgentLogFileName = "agent.log";

struct LogOptions {
    std::filesystem::path directory;
    std::string fileName = std::string(kAgentLogFileName);
    // A file that would grow past this size is rotated first: agent.log becomes agent-1.log,
    // agent-1.log becomes agent-2.log and so on; the oldest beyond `keepRotated` is removed.
    std::uint64_t maxBytes = 10 * 1024 * 1024;
    int keepRotated = 5;
};

class Logger {
public:
    Logger(LogOptions options, std::string bootId, std::shared_ptr<Redactor> redactor,
           platform::Clock& clock = platform::systemClock());

    // Appends one record. Fields are an object of names and values (texts are redacted,
    // nested values too); null or an empty object leaves "fields" out. A failure to write is
    // returned; callers that must not fail because of their log may ignore it.
    Status log(Level level, std::string_view message, const json::Value& fields = nullptr);
    Status debug(std::string_view message, const json::Value& fields = nullptr) { return log(Level::Debug, message, fields); }
    Status info(std::string_view message, const json::Value& fields = nullptr) { return log(Level::Info, message, fields); }
    Status warn(std::string_view message, const json::Value& fields = nullptr) { return log(Level::Warn, message, fields); }
    Status error(std::string_view message, const json::Value& fields = nullptr) { return log(Level::Error, message, fields); }

    const std::string& bootId() const { return bootId_; }
    Redactor& redactor() { return *redactor_; }
    const std::shared_ptr<Redactor>& sharedRedactor() const { return redactor_; }
    std::filesystem::path filePath() const { return options_.directory / options_.fileName; }

private:
    std::filesystem::path rotatedPath(int n) const;
    void rotate();

    LogOptions options_;
    std::string bootId_;
    std::shared_ptr<Redactor> redactor_;
    platform::Clock& clock_;
    std::mutex mu_;
};

// RFC 3339 in UTC with milliseconds ("2026-07-27T12:41:11.155Z").
std::string formatLogTime(std::chrono::system_clock::time_point t);

// A random RFC 4122 version-4 UUID in lower case, as boot ids and request ids are.
Result<std::string> newUuid();

}  // namespace nb::logging
