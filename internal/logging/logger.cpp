#include "internal/logging/logger.h"

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/platform/clock.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

namespace nb::logging {

namespace {

namespace fs = std::filesystem;

json::Value redactedValue(const json::Value& v, const Redactor& redactor) {
    if (v.is_string()) return redactor.redact(v.get_ref<const std::string&>());
    if (v.is_object()) {
        json::Value out = json::Value::object();
        for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = redactedValue(it.value(), redactor);
        return out;
    }
    if (v.is_array()) {
        json::Value out = json::Value::array();
        for (const auto& item : v) out.push_back(redactedValue(item, redactor));
        return out;
    }
    return v;
}

std::string stemOf(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? fileName : fileName.substr(0, dot);
}

std::string extensionOf(const std::string& fileName) {
    auto dot = fileName.rfind('.');
    return dot == std::string::npos || dot == 0 ? std::string() : fileName.substr(dot);
}

}  // namespace

std::string_view levelName(Level level) {
    switch (level) {
        case Level::Debug: return "debug";
        case Level::Info: return "info";
        case Level::Warn: return "warn";
        case Level::Error: return "error";
    }
    return "info";
}

std::string formatLogTime(std::chrono::system_clock::time_point t) {
    std::string seconds = nb::formatUtcSeconds(t);  // ends with "Z"
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
    if (ms < 0) ms += 1000;
    return seconds.substr(0, seconds.size() - 1) + str::format(".%03dZ", static_cast<int>(ms));
}

Result<std::string> newUuid() {
    std::uint8_t b[16];
    NB_TRY(platform::crypto::randomBytes(b));
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);
    std::string hex = codec::hexEncode(b);
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" + hex.substr(20);
}

Logger::Logger(LogOptions options, std::string bootId, std::shared_ptr<Redactor> redactor, platform::Clock& clock)
    : options_(std::move(options)),
      bootId_(std::move(bootId)),
      redactor_(redactor ? std::move(redactor) : std::make_shared<Redactor>()),
      clock_(clock) {}

fs::path Logger::rotatedPath(int n) const {
    return options_.directory / (stemOf(options_.fileName) + "-" + std::to_string(n) + extensionOf(options_.fileName));
}

void Logger::rotate() {
    // Each step may find nothing to move: a missing older file is no reason to stop.
    if (options_.keepRotated <= 0) {
        (void)platform::removeFile(filePath());
        return;
    }
    (void)platform::removeFile(rotatedPath(options_.keepRotated));
    for (int n = options_.keepRotated - 1; n >= 1; --n) (void)platform::renameFile(rotatedPath(n), rotatedPath(n + 1));
    (void)platform::renameFile(filePath(), rotatedPath(1));
}

Status Logger::log(Level level, std::string_view message, const json::Value& fields) {
    json::Value record = json::Value::object();
    record["time"] = formatLogTime(clock_.now());
    record["level"] = std::string(levelName(level));
    record["message"] = redactor_->redact(message);
    record["bootId"] = bootId_;
    if (fields.is_object() && !fields.empty()) record["fields"] = redactedValue(fields, *redactor_);
    std::string line = json::encode(record) + "\n";

    std::lock_guard lock(mu_);
    NB_TRY(platform::createFolders(options_.directory, platform::Access::inherited));
    auto info = platform::inspectPath(filePath());
    if (info.ok() && info->size > 0 && info->size + line.size() > options_.maxBytes) rotate();
    // The log takes the folder's rules: the service that writes it later must be able to, and
    // an elevated run that creates the file first must not shut the service out of it.
    return platform::appendFile(filePath(), line, platform::Access::inherited);
}

}  // namespace nb::logging
