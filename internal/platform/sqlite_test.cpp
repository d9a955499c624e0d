#include "internal/platform/sqlite.h"
#include "internal/testsupport/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>


namespace nb::platform::sqlite {
namespace {

using ::testing::HasSubstr;

class SqliteTest : public ::testing::Test {
protected:

    std::shared_ptr<Connection> openDb(OpenMode mode = OpenMode::ReadWriteCreate) {
        auto c = Connection::open(dir_ / "t.sqlite", {mode});
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().message());
        return c.ok() ? *c : nullptr;
    }

    testsupport::ScopedTempDir scratch_{"nb-sqlite"};
    std::filesystem::path dir_ = scratch_.path();
};

TEST_F(SqliteTest, RoundTripsEveryColumnType) {
    auto db = openDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(i INTEGER, d REAL, s TEXT, b BLOB, n TEXT);").ok());
    auto ins = db->prepare("INSERT INTO t VALUES(?1, ?2, ?3, ?4, ?5)");
    ASSERT_TRUE(ins.ok()) << ins.error().message();
    const std::string text("a\0b\xc3\xa4", 5);
    ASSERT_TRUE(ins->bindInt(1, INT64_MIN).ok());
    ASSERT_TRUE(ins->bindDouble(2, 0.125).ok());
    ASSERT_TRUE(ins->bindText(3, text).ok());
    ASSERT_TRUE(ins->bindBlob(4, {}).ok());
    ASSERT_TRUE(ins->bindNull(5).ok());
    auto r = ins->step();
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_FALSE(*r);
    EXPECT_EQ(db->changes(), 1);
    EXPECT_EQ(db->lastInsertRowId(), 1);

    auto sel = db->prepare("SELECT i, d, s, b, n, typeof(b) AS tb FROM t");
    ASSERT_TRUE(sel.ok());
    auto row = sel->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(sel->columnCount(), 6);
    EXPECT_EQ(sel->columnName(5), "tb");
    EXPECT_EQ(sel->columnInt(0), INT64_MIN);
    EXPECT_EQ(sel->columnDouble(1), 0.125);
    EXPECT_EQ(sel->columnText(2), text);
    EXPECT_TRUE(sel->columnBlob(3).empty());
    EXPECT_FALSE(sel->columnIsNull(3));  // an empty blob is not NULL
    EXPECT_EQ(sel->columnText(5), "blob");
    EXPECT_TRUE(sel->columnIsNull(4));
    auto end = sel->step();
    ASSERT_TRUE(end.ok());
    EXPECT_FALSE(*end);

    // A reset statement runs again with its bindings kept.
    ASSERT_TRUE(ins->reset().ok());
    ASSERT_TRUE(ins->step().ok());
    EXPECT_EQ(db->queryInt("SELECT count(*) FROM t")->value_or(-1), 2);
}

TEST_F(SqliteTest, FailuresCarryTheEngineCode) {
    auto db = openDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE u(k TEXT PRIMARY KEY)").ok());
    ASSERT_TRUE(db->exec("INSERT INTO u VALUES('x')").ok());
    auto ins = db->prepare("INSERT INTO u VALUES('x')");
    ASSERT_TRUE(ins.ok());
    auto r = ins->step();
    ASSERT_FALSE(r.ok());
    auto* f = r.error().find<SqliteFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, 19);  // SQLITE_CONSTRAINT
    EXPECT_THAT(r.error().message(), HasSubstr("UNIQUE"));

    auto bad = db->exec("INSERT INTO missing VALUES(1)");
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), HasSubstr("no such table"));
}

TEST_F(SqliteTest, PrepareTakesExactlyOneStatement) {
    auto db = openDb();
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->prepare("SELECT 1;  \n").ok());
    auto two = db->prepare("SELECT 1; DROP TABLE x");
    ASSERT_FALSE(two.ok());
    EXPECT_THAT(two.error().message(), HasSubstr("more than one statement"));
    EXPECT_FALSE(db->prepare("   ").ok());
}

TEST_F(SqliteTest, QueryHelpersSayWhenThereIsNoValue) {
    auto db = openDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE e(v)").ok());
    auto none = db->queryInt("SELECT v FROM e");
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value());
    auto null = db->queryText("SELECT NULL");
    ASSERT_TRUE(null.ok());
    EXPECT_FALSE(null->has_value());
    auto ok = db->queryText("PRAGMA integrity_check");
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok->value_or(""), "ok");
}

TEST_F(SqliteTest, OpenModes) {
    // Nothing to open: only the create mode makes the file.
    auto rw = Connection::open(dir_ / "t.sqlite", {OpenMode::ReadWrite});
    EXPECT_FALSE(rw.ok());
    auto ro = Connection::open(dir_ / "t.sqlite", {OpenMode::ReadOnly});
    EXPECT_FALSE(ro.ok());
    EXPECT_FALSE(std::filesystem::exists(dir_ / "t.sqlite"));

    auto db = openDb();
    ASSERT_TRUE(db);
    ASSERT_TRUE(db->exec("CREATE TABLE t(v)").ok());
    auto reader = openDb(OpenMode::ReadOnly);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->queryInt("SELECT count(*) FROM t")->value_or(-1), 0);
    auto write = reader->exec("INSERT INTO t VALUES(1)");
    ASSERT_FALSE(write.ok());
    ASSERT_NE(write.error().find<SqliteFailure>(), nullptr);
    EXPECT_EQ(write.error().find<SqliteFailure>()->code, 8);  // SQLITE_READONLY
}

TEST_F(SqliteTest, WalJournalIsSharedBetweenConnections) {
    auto a = openDb();
    ASSERT_TRUE(a);
    auto mode = a->queryText("PRAGMA journal_mode=WAL");
    ASSERT_TRUE(mode.ok());
    EXPECT_EQ(mode->value_or(""), "wal");
    ASSERT_TRUE(a->exec("CREATE TABLE t(v); INSERT INTO t VALUES(1);").ok());
    auto b = openDb();
    ASSERT_TRUE(b);
    EXPECT_EQ(b->queryText("PRAGMA journal_mode")->value_or(""), "wal");
    EXPECT_EQ(b->queryInt("SELECT sum(v) FROM t")->value_or(-1), 1);
}

TEST_F(SqliteTest, StatementKeepsItsConnectionAlive) {
    auto db = openDb();
    ASSERT_TRUE(db);
    auto st = db->prepare("SELECT 42");
    ASSERT_TRUE(st.ok());
    db.reset();
    auto row = st->step();
    ASSERT_TRUE(row.ok() && *row);
    EXPECT_EQ(st->columnInt(0), 42);
}

}  // namespace
}  // namespace nb::platform::sqlite
