#include "internal/buffer/buffer.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::buffer {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

class BufferTest : public ::testing::Test {
protected:
    testsupport::ScopedTempDir scratch_{"nb-buffer"};
    std::filesystem::path dir_ = scratch_.path();
};

TEST_F(BufferTest, OpensTwiceInWalModeWithTheSchema) {
    auto b = open(dir_);
    ASSERT_TRUE(b.ok()) << b.error().message();
    ASSERT_TRUE(b->coordinator && b->upload);
    for (auto* c : {b->coordinator.get(), b->upload.get()}) {
        auto db = c->lock();
        EXPECT_EQ(db->queryText("PRAGMA journal_mode")->value_or(""), "wal");
        EXPECT_EQ(db->queryInt("PRAGMA user_version")->value_or(0), 1);
        EXPECT_EQ(db->queryInt("SELECT count(*) FROM sqlite_master WHERE type='table' AND name IN "
                               "('outbox','receipts','source_cursors')")
                      ->value_or(0),
                  3);
    }
    // A write through one connection is seen through the other.
    ASSERT_TRUE(b->upload->lock()->exec(
        "INSERT INTO source_cursors(source, cursor, updated_at_ms) VALUES('smaart', 'c1', 1)").ok());
    EXPECT_EQ(b->coordinator->lock()->queryText("SELECT cursor FROM source_cursors")->value_or(""), "c1");
}

TEST_F(BufferTest, ConcurrentOpensShareOneSchema) {
    std::vector<std::thread> threads;
    std::vector<Status> results(4);
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&, i] {
            auto c = openConnection(dir_);
            results[i] = c.ok() ? Status{} : Status(c.error());
        });
    }
    for (auto& t : threads) t.join();
    for (const auto& r : results) EXPECT_TRUE(r.ok()) << r.error().message();
}

TEST_F(BufferTest, ANewerSchemaIsRefused) {
    {
        auto db = platform::sqlite::Connection::open(dir_ / "agent-buffer.sqlite");
        ASSERT_TRUE(db.ok());
        ASSERT_TRUE((*db)->exec("PRAGMA user_version = 7").ok());
    }
    auto b = open(dir_);
    ASSERT_FALSE(b.ok());
    EXPECT_THAT(b.error().message(), HasSubstr("buffer schema version 7 is newer"));
}

TEST_F(BufferTest, OutboxState) {
    auto c = openConnection(dir_);
    ASSERT_TRUE(c.ok());
    auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'780'000'000));
    auto ms = [&](std::chrono::seconds ago) {
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>((now - ago).time_since_epoch()).count());
    };
    {
        auto db = (*c)->lock();
        auto empty = outboxState(*db, now, 3600s);
        ASSERT_TRUE(empty.ok()) << empty.error().message();
        EXPECT_EQ(empty->entries, 0);
        ASSERT_TRUE(db->exec("INSERT INTO outbox(payload_type, attempts, due_at_ms, created_at_ms, payload) VALUES"
                             "('measurements', 0, " + ms(10s) + ", 0, x''),"
                             "('measurements', 3, " + ms(7200s) + ", 0, x''),"
                             "('events', 1, " + ms(-60s) + ", 0, x'')")
                        .ok());
        auto s = outboxState(*db, now, 3600s);
        ASSERT_TRUE(s.ok());
        EXPECT_EQ(s->entries, 3);
        EXPECT_EQ(s->retrying, 2);
        EXPECT_EQ(s->maxAttempts, 3);
        EXPECT_EQ(s->overdue, 1);
    }
}

}  // namespace
}  // namespace nb::buffer
