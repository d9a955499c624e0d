#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/sqlite.h"

// The agent's local SQLite buffer `agent-buffer.sqlite` in its data folder: the outbox of
// queued uploads, the receipts of measurements taken in, and the source cursors.
//
// Schema (PRAGMA user_version = 1), created when missing:
//   outbox(id INTEGER PRIMARY KEY, payload_type TEXT, priority INTEGER, record_count INTEGER,
//          attempts INTEGER, due_at_ms INTEGER, created_at_ms INTEGER, last_error TEXT, payload BLOB)
//   receipts(measurement_id TEXT PRIMARY KEY, received_at_ms INTEGER, delivered_at_ms INTEGER NULL)
//   source_cursors(source TEXT PRIMARY KEY, cursor TEXT, updated_at_ms INTEGER)
// Times are Unix milliseconds (UTC). The journal is WAL, synchronous FULL.
namespace nb::buffer {

inline constexpr std::string_view kBufferFile = "agent-buffer.sqlite";
inline constexpr std::int64_t kSchemaVersion = 1;

// One serialized connection: every use holds the lock, so a unit of several statements (a
// transaction) is never interleaved with another thread's.
class Connection {
public:
    explicit Connection(std::shared_ptr<platform::sqlite::Connection> db) : db_(std::move(db)) {}

    // The connection while the lock is held.
    class Locked {
    public:
        platform::sqlite::Connection& operator*() { return *db_; }
        platform::sqlite::Connection* operator->() { return db_; }

    private:
        friend class Connection;
        Locked(std::mutex& mu, platform::sqlite::Connection* db) : lock_(mu), db_(db) {}
        std::unique_lock<std::mutex> lock_;
        platform::sqlite::Connection* db_;
    };
    Locked lock() { return Locked(mu_, db_.get()); }

private:
    std::mutex mu_;
    std::shared_ptr<platform::sqlite::Connection> db_;
};

// The two connections the runtime works with: one for the coordinator and the update
// runner, one for the upload task and the control task's upload retry.
struct Buffer {
    std::shared_ptr<Connection> coordinator;
    std::shared_ptr<Connection> upload;
};

// Opens one connection to the buffer in `dataDirectory`, creating the file and its schema
// when missing, and puts it in WAL mode. Fails for a schema newer than this agent knows.
Result<std::shared_ptr<Connection>> openConnection(const std::filesystem::path& dataDirectory);

// Opens the buffer twice.
Result<Buffer> open(const std::filesystem::path& dataDirectory);

// What the outbox holds, for health and diagnosis.
struct OutboxState {
    std::int64_t entries = 0;
    std::int64_t retrying = 0;        // entries with at least one failed attempt
    std::int64_t maxAttempts = 0;
    std::int64_t overdue = 0;         // entries due more than `overdueAfter` ago
};
Result<OutboxState> outboxState(platform::sqlite::Connection& db, std::chrono::system_clock::time_point now,
                                std::chrono::seconds overdueAfter);

}  // namespace nb::buffer
