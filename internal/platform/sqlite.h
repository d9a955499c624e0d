#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

// SQLite databases, through the SQLite library in both builds. A connection is "serialized": it may be
// used from several threads, each call taking the connection's lock; a caller that needs
// several statements to run as one unit (a transaction) still keeps its own lock around them.
namespace nb::platform::sqlite {

// The engine's result code of a failed call, for callers that act on it (busy, corrupt,
// read-only). Found with Error::find<SqliteFailure>().
struct SqliteFailure {
    int code = 0;          // primary result code (SQLITE_BUSY = 5, SQLITE_CORRUPT = 11, ...)
    int extendedCode = 0;  // extended result code
};

enum class OpenMode {
    ReadWriteCreate,  // create the file when it is missing
    ReadWrite,        // the file must exist
    ReadOnly,         // the file must exist; nothing is written
};

struct OpenOptions {
    OpenMode mode = OpenMode::ReadWriteCreate;
    // How long a call waits for another connection's lock before it fails with "busy".
    std::chrono::milliseconds busyTimeout{5000};
};

class Connection;

// A prepared statement. Parameters are numbered from 1, columns from 0.
class Statement {
public:
    Statement(Statement&&) noexcept;
    Statement& operator=(Statement&&) noexcept;
    ~Statement();

    Status bindInt(int index, std::int64_t value);
    Status bindDouble(int index, double value);
    Status bindText(int index, std::string_view value);
    Status bindBlob(int index, std::span<const std::uint8_t> value);
    Status bindNull(int index);

    // Runs the statement to its next row: true when a row is ready, false when it is done.
    Result<bool> step();
    // Makes the statement ready to run again; bindings are kept.
    Status reset();

    int columnCount() const;
    std::string columnName(int column) const;
    bool columnIsNull(int column) const;
    std::int64_t columnInt(int column) const;
    double columnDouble(int column) const;
    std::string columnText(int column) const;
    std::vector<std::uint8_t> columnBlob(int column) const;

    struct Impl;
    explicit Statement(std::unique_ptr<Impl> impl);

private:
    std::unique_ptr<Impl> impl_;
};

class Connection {
public:
    // Opens (or creates) a database file. The connection closes when the last reference
    // (including its statements) is dropped.
    static Result<std::shared_ptr<Connection>> open(const std::filesystem::path& path, const OpenOptions& options = {});

    virtual ~Connection() = default;

    // Runs one or more statements that take no parameters; rows they return are dropped.
    virtual Status exec(std::string_view sql) = 0;
    virtual Result<Statement> prepare(std::string_view sql) = 0;

    // The first column of the first row of a query without parameters; nothing when the
    // query returns no row (or a NULL there).
    virtual Result<std::optional<std::int64_t>> queryInt(std::string_view sql) = 0;
    virtual Result<std::optional<std::string>> queryText(std::string_view sql) = 0;

    virtual std::int64_t lastInsertRowId() = 0;
    // Rows changed by the last INSERT, UPDATE or DELETE.
    virtual std::int64_t changes() = 0;
    virtual const std::filesystem::path& path() const = 0;
};

}  // namespace nb::platform::sqlite
