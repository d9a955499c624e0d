#include "internal/platform/sqlite.h"

#include <sqlite3.h>

#include <climits>

#include "internal/base/utf8_path.h"

namespace nb::platform::sqlite {

namespace {

// The open database handle, shared by the connection and its statements so that a statement
// never outlives the handle it was prepared on.
struct Handle {
    sqlite3* db = nullptr;
    ~Handle() {
        if (db != nullptr) sqlite3_close_v2(db);
    }
};

Error failure(const std::string& what, sqlite3* db, int rc) {
    int extended = db != nullptr ? sqlite3_extended_errcode(db) : rc;
    std::string text = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    return Error::withDetail(what + ": " + text, ErrorKind::Generic, SqliteFailure{rc & 0xff, extended});
}

Status checkBind(sqlite3* db, int rc, int index) {
    if (rc == SQLITE_OK) return {};
    return failure("sqlite bind parameter " + std::to_string(index), db, rc);
}

int sqlLength(std::string_view sql) { return sql.size() > INT_MAX ? INT_MAX : static_cast<int>(sql.size()); }

}  // namespace

struct Statement::Impl {
    std::shared_ptr<Handle> handle;
    sqlite3_stmt* stmt = nullptr;
    ~Impl() {
        if (stmt != nullptr) sqlite3_finalize(stmt);
    }
};

Statement::Statement(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Statement::Statement(Statement&&) noexcept = default;
Statement& Statement::operator=(Statement&&) noexcept = default;
Statement::~Statement() = default;

Status Statement::bindInt(int index, std::int64_t value) {
    return checkBind(impl_->handle->db, sqlite3_bind_int64(impl_->stmt, index, value), index);
}
Status Statement::bindDouble(int index, double value) {
    return checkBind(impl_->handle->db, sqlite3_bind_double(impl_->stmt, index, value), index);
}
Status Statement::bindText(int index, std::string_view value) {
    if (value.size() > INT_MAX) return Error("sqlite bind parameter " + std::to_string(index) + ": text too long");
    return checkBind(impl_->handle->db,
                     sqlite3_bind_text(impl_->stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT),
                     index);
}
Status Statement::bindBlob(int index, std::span<const std::uint8_t> value) {
    if (value.size() > INT_MAX) return Error("sqlite bind parameter " + std::to_string(index) + ": blob too long");
    // An empty span may have no data pointer; SQLite would then bind NULL instead of an empty blob.
    static const std::uint8_t kEmpty = 0;
    const void* data = value.empty() ? &kEmpty : value.data();
    return checkBind(impl_->handle->db,
                     sqlite3_bind_blob(impl_->stmt, index, data, static_cast<int>(value.size()), SQLITE_TRANSIENT),
                     index);
}
Status Statement::bindNull(int index) {
    return checkBind(impl_->handle->db, sqlite3_bind_null(impl_->stmt, index), index);
}

Result<bool> Statement::step() {
    int rc = sqlite3_step(impl_->stmt);
    if (rc == SQLITE_ROW) return true;
    if (rc == SQLITE_DONE) return false;
    return failure("sqlite step", impl_->handle->db, rc);
}

Status Statement::reset() {
    int rc = sqlite3_reset(impl_->stmt);
    if (rc != SQLITE_OK) return failure("sqlite reset", impl_->handle->db, rc);
    return {};
}

int Statement::columnCount() const { return sqlite3_column_count(impl_->stmt); }

std::string Statement::columnName(int column) const {
    const char* n = sqlite3_column_name(impl_->stmt, column);
    return n != nullptr ? n : "";
}

bool Statement::columnIsNull(int column) const { return sqlite3_column_type(impl_->stmt, column) == SQLITE_NULL; }

std::int64_t Statement::columnInt(int column) const { return sqlite3_column_int64(impl_->stmt, column); }

double Statement::columnDouble(int column) const { return sqlite3_column_double(impl_->stmt, column); }

std::string Statement::columnText(int column) const {
    const unsigned char* p = sqlite3_column_text(impl_->stmt, column);
    int n = sqlite3_column_bytes(impl_->stmt, column);
    if (p == nullptr || n <= 0) return {};
    return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
}

std::vector<std::uint8_t> Statement::columnBlob(int column) const {
    const void* p = sqlite3_column_blob(impl_->stmt, column);
    int n = sqlite3_column_bytes(impl_->stmt, column);
    if (p == nullptr || n <= 0) return {};
    auto* b = static_cast<const std::uint8_t*>(p);
    return std::vector<std::uint8_t>(b, b + n);
}

namespace {

class SqliteConnection final : public Connection {
public:
    SqliteConnection(std::shared_ptr<Handle> handle, std::filesystem::path path)
        : handle_(std::move(handle)), path_(std::move(path)) {}

    Status exec(std::string_view sql) override {
        // sqlite3_exec needs a terminated string.
        std::string text(sql);
        char* message = nullptr;
        int rc = sqlite3_exec(handle_->db, text.c_str(), nullptr, nullptr, &message);
        if (rc == SQLITE_OK) return {};
        std::string why = message != nullptr ? message : sqlite3_errstr(rc);
        sqlite3_free(message);
        return Error::withDetail("sqlite exec: " + why, ErrorKind::Generic,
                                 SqliteFailure{rc & 0xff, sqlite3_extended_errcode(handle_->db)});
    }

    Result<Statement> prepare(std::string_view sql) override {
        sqlite3_stmt* stmt = nullptr;
        const char* tail = nullptr;
        int rc = sqlite3_prepare_v2(handle_->db, sql.data(), sqlLength(sql), &stmt, &tail);
        if (rc != SQLITE_OK) return failure("sqlite prepare", handle_->db, rc);
        if (stmt == nullptr) return Error("sqlite prepare: no statement in the text");
        if (tail != nullptr && tail < sql.data() + sql.size()) {
            std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
            if (rest.find_first_not_of(" \t\r\n;") != std::string_view::npos) {
                sqlite3_finalize(stmt);
                return Error("sqlite prepare: more than one statement in the text");
            }
        }
        auto impl = std::make_unique<Statement::Impl>();
        impl->handle = handle_;
        impl->stmt = stmt;
        return Statement(std::move(impl));
    }

    Result<std::optional<std::int64_t>> queryInt(std::string_view sql) override {
        auto st = prepare(sql);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        if (!*row || st->columnCount() == 0 || st->columnIsNull(0)) return std::optional<std::int64_t>{};
        return std::optional<std::int64_t>{st->columnInt(0)};
    }

    Result<std::optional<std::string>> queryText(std::string_view sql) override {
        auto st = prepare(sql);
        if (!st) return st.error();
        auto row = st->step();
        if (!row) return row.error();
        if (!*row || st->columnCount() == 0 || st->columnIsNull(0)) return std::optional<std::string>{};
        return std::optional<std::string>{st->columnText(0)};
    }

    std::int64_t lastInsertRowId() override { return sqlite3_last_insert_rowid(handle_->db); }
    std::int64_t changes() override { return sqlite3_changes64(handle_->db); }
    const std::filesystem::path& path() const override { return path_; }

private:
    std::shared_ptr<Handle> handle_;
    std::filesystem::path path_;
};

}  // namespace

Result<std::shared_ptr<Connection>> Connection::open(const std::filesystem::path& path, const OpenOptions& options) {
    int flags = SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_PRIVATECACHE;
    switch (options.mode) {
        case OpenMode::ReadWriteCreate: flags |= SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE; break;
        case OpenMode::ReadWrite: flags |= SQLITE_OPEN_READWRITE; break;
        case OpenMode::ReadOnly: flags |= SQLITE_OPEN_READONLY; break;
    }
    auto handle = std::make_shared<Handle>();
    // SQLite takes file names as UTF-8 on every platform.
    const std::string name = pathToUtf8(path);
    int rc = sqlite3_open_v2(name.c_str(), &handle->db, flags, nullptr);
    if (rc != SQLITE_OK) {
        Error e = failure("sqlite open " + name, handle->db, rc);
        return e;
    }
    sqlite3_extended_result_codes(handle->db, 1);
    auto ms = options.busyTimeout.count();
    sqlite3_busy_timeout(handle->db, ms > INT_MAX ? INT_MAX : static_cast<int>(ms));
    std::shared_ptr<Connection> conn = std::make_shared<SqliteConnection>(std::move(handle), path);
    return conn;
}

}  // namespace nb::platform::sqlite
