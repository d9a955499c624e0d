#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/buildinfo/buildinfo.h"

// The agent's runtime-health record `runtime-health.json` in its data folder: written by the
// agent as its runtime starts, runs and ends; read by the updater (is the new version
// running?) and the diagnosis.
//
//   {"schemaVersion":1,"state":"running","bootId":"...","startedAt":"...","updatedAt":"...",
//    "agent":{"buildHash":"...","buildTime":"...","repositoryCommit":"...","updateChannel":"...","version":"..."}}
namespace nb::runtimehealth {

inline constexpr std::string_view kFileName = "runtime-health.json";
inline constexpr std::int64_t kSchemaVersion = 1;

inline constexpr std::string_view kInitializing = "initializing";
inline constexpr std::string_view kRunning = "running";
// Written when the run has ended (with or without error), so a record never claims a
// runtime that no longer exists.
inline constexpr std::string_view kStopped = "stopped";

struct Record {
    std::int64_t schemaVersion = kSchemaVersion;
    std::string state;
    std::string bootId;
    std::string startedAt;  // RFC 3339 UTC: when this process's runtime began
    std::string updatedAt;  // RFC 3339 UTC: when this record was written
    buildinfo::BuildInfo agent;
};

std::string encode(const Record& record);
// Decodes a record; members it does not know are ignored.
Result<Record> decode(std::string_view text);

// Replaces the record in `dataDirectory` whole.
Status write(const std::filesystem::path& dataDirectory, const Record& record);
Result<Record> read(const std::filesystem::path& dataDirectory);

}  // namespace nb::runtimehealth
