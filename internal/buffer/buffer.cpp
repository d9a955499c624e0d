#include "internal/buffer/buffer.h"

#include <chrono>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/strings.h"

namespace nb::buffer {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS outbox (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  payload_type TEXT NOT NULL,
  priority INTEGER NOT NULL DEFAULT 0,
  record_count INTEGER NOT NULL DEFAULT 0,
  attempts INTEGER NOT NULL DEFAULT 0,
  due_at_ms INTEGER NOT NULL,
  created_at_ms INTEGER NOT NULL,
  last_error TEXT NOT NULL DEFAULT '',
  payload BLOB NOT NULL
);
CREATE INDEX IF NOT EXISTS outbox_by_due ON outbox(priority DESC, due_at_ms, id);
CREATE TABLE IF NOT EXISTS receipts (
  measurement_id TEXT PRIMARY KEY,
  received_at_ms INTEGER NOT NULL,
  delivered_at_ms INTEGER
);
CREATE TABLE IF NOT EXISTS source_cursors (
  source TEXT PRIMARY KEY,
  cursor TEXT NOT NULL,
  updated_at_ms INTEGER NOT NULL
);
PRAGMA user_version = 1;
)sql";

Status prepareSchema(platform::sqlite::Connection& db) {
    // The two connections may open at the same moment: the write lock taken up front makes
    // the second wait for the first's schema instead of racing it.
    NB_TRY(db.exec("BEGIN IMMEDIATE"));
    auto version = db.queryInt("PRAGMA user_version");
    if (!version) {
        (void)db.exec("ROLLBACK");
        return version.error();
    }
    std::int64_t v = version->value_or(0);
    if (v > kSchemaVersion) {
        (void)db.exec("ROLLBACK");
        return Error(str::format("buffer schema version %lld is newer than this agent supports (%lld)",
                                 static_cast<long long>(v), static_cast<long long>(kSchemaVersion)));
    }
    if (v < kSchemaVersion) {
        if (auto st = db.exec(kSchema); !st) {
            (void)db.exec("ROLLBACK");
            return st.error();
        }
    }
    return db.exec("COMMIT");
}

// Switching to WAL needs an exclusive lock. When another connection opens the same buffer at
// the same moment, SQLite answers "busy" at once instead of waiting (waiting could deadlock
// two connections that both hold a shared lock), so the switch is tried again for a while.
Result<std::optional<std::string>> setWalJournal(platform::sqlite::Connection& db) {
    constexpr auto kRetryFor = std::chrono::seconds(5);
    constexpr auto kPause = std::chrono::milliseconds(10);
    const auto until = std::chrono::steady_clock::now() + kRetryFor;
    while (true) {
        auto mode = db.queryText("PRAGMA journal_mode=WAL");
        if (mode) return mode;
        const auto* failure = mode.error().find<platform::sqlite::SqliteFailure>();
        bool busy = failure != nullptr && (failure->code == 5 || failure->code == 6);  // SQLITE_BUSY, SQLITE_LOCKED
        if (!busy || std::chrono::steady_clock::now() >= until) return mode.error();
        (void)Context::background().sleepFor(kPause);
    }
}

}  // namespace

Result<std::shared_ptr<Connection>> openConnection(const std::filesystem::path& dataDirectory) {
    auto path = dataDirectory / kBufferFile;
    auto db = platform::sqlite::Connection::open(path);
    if (!db) return Error::wrap("open buffer: %w", db.error());
    auto mode = setWalJournal(**db);
    if (!mode) return Error::wrap("open buffer: set WAL journal: %w", mode.error());
    if (str::toLowerAscii(mode->value_or("")) != "wal") {
        return Error("open buffer: journal mode is " + mode->value_or("unknown") + ", not WAL");
    }
    if (auto st = (*db)->exec("PRAGMA synchronous=FULL"); !st) return Error::wrap("open buffer: %w", st.error());
    if (auto st = prepareSchema(**db); !st) return Error::wrap("open buffer: schema: %w", st.error());
    return std::make_shared<Connection>(std::move(*db));
}

Result<Buffer> open(const std::filesystem::path& dataDirectory) {
    auto first = openConnection(dataDirectory);
    if (!first) return first.error();
    auto second = openConnection(dataDirectory);
    if (!second) return second.error();
    return Buffer{std::move(*first), std::move(*second)};
}

Result<OutboxState> outboxState(platform::sqlite::Connection& db, std::chrono::system_clock::time_point now,
                                std::chrono::seconds overdueAfter) {
    auto st = db.prepare(
        "SELECT count(*), coalesce(sum(attempts > 0), 0), coalesce(max(attempts), 0), "
        "coalesce(sum(due_at_ms < ?1), 0) FROM outbox");
    if (!st) return st.error();
    auto nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch());
    NB_TRY(st->bindInt(1, (nowMs - std::chrono::duration_cast<std::chrono::milliseconds>(overdueAfter)).count()));
    auto row = st->step();
    if (!row) return row.error();
    if (!*row) return Error("outbox query returned no row");
    return OutboxState{st->columnInt(0), st->columnInt(1), st->columnInt(2), st->columnInt(3)};
}

}  // namespace nb::buffer
