#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/diagnosis/diagnosis.h"
#include "internal/platform/sqlite.h"

// The station checks that the agent's -diagnose and the support tool both make. Each takes
// what it looks at as arguments and returns its judgement; the programs file it under their
// own keys, redact it and clean it.
namespace nb::diagnosis {

struct Outcome {
    CheckStatus status = CheckStatus::Skip;
    std::string detail;
};

Outcome pass(std::string detail);
Outcome warn(std::string detail);
Outcome fail(std::string detail);
Outcome skip(std::string detail);

// ---- bootstrap.json ----

// More than this is no configuration file.
inline constexpr std::size_t kBootstrapMaxBytes = 1 << 20;

// The text of bootstrap.json: "read bootstrap config: %w", or "read bootstrap config: file
// is larger than 1 MiB".
Result<std::string> readBootstrapText(const std::filesystem::path& path);

// bootstrap.json read and decoded by `decode` ("parse bootstrap config: %w"). The text is
// wiped once decoded: the file may hold credentials that do not belong there.
template <class T>
Result<T> readBootstrap(const std::filesystem::path& path, Result<T> (*decode)(std::string_view)) {
    auto text = readBootstrapText(path);
    if (!text) return text.error();
    auto decoded = decode(*text);
    wipe(*text);
    if (!decoded) return Error::wrap("parse bootstrap config: %w", decoded.error());
    return decoded;
}

// ---- The secret store ----

// Opens the store file for the device id. It is the caller's, so that a caller that needs
// what the store holds (to redact it) keeps it.
using OpenSecretStore = std::function<Status(const std::filesystem::path& store, std::string_view deviceId)>;

// Whether the store that bootstrap.json names opens for the device it names. Without a store
// or a device id there is nothing to open: the check is skipped, and bootstrap.json's own
// check tells what it lacks.
Outcome checkSecretStore(std::string_view storePath, std::string_view deviceId, const OpenSecretStore& open);

// ---- The agent's SQLite buffer ----

// Whether something stands where the agent keeps its buffer. A folder there counts: the
// buffer check then fails to open it, and the agent could not create its buffer either.
bool bufferExists(const std::filesystem::path& dataDirectory);

// SQLite's own consistency checks: quick_check (cheap, without index contents) or the full
// integrity check.
enum class Scan { Quick, Full };

struct BufferCheck {
    platform::sqlite::OpenMode mode = platform::sqlite::OpenMode::ReadOnly;
    bool requireWal = false;  // the agent's buffer runs in WAL mode; anything else is a fault
    Scan scan = Scan::Full;
};

struct BufferOutcome {
    Outcome outcome;
    // The open buffer, for what a caller reads beyond the check; null when it did not open.
    std::shared_ptr<platform::sqlite::Connection> db;
};

// Opens agent-buffer.sqlite in the data folder and runs the consistency check on it; skipped
// when there is no buffer yet.
BufferOutcome checkBuffer(const std::filesystem::path& dataDirectory, const BufferCheck& how);

}  // namespace nb::diagnosis
