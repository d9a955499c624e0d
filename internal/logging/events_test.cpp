/*
 * Tests EventWriter against an in-memory event log that records each write, or refuses every write
 * while its fail flag is set. One test checks that texts go through the logger's redactor and keep
 * their level and id. The other checks that a refused write shows in the log file and in the
 * result.
 */
#include "internal/logging/events.h"

#include <gtest/gtest.h>

#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::logging {
namespace {

class FakeEventLog : public platform::eventlog::EventLog {
public:
    Status write(platform::eventlog::Level level, std::uint32_t id, std::string_view message) override {
        // The flag is tested before recording, so a refused write leaves written unchanged.
        if (fail) return Error("event log unavailable");
        written.push_back({"", "Norbantis", level, id, std::string(message)});
        return {};
    }
    // The count is ignored: every record is returned.
    Result<std::vector<platform::eventlog::Record>> readRecent(std::size_t) override { return written; }

    bool fail = false;
    std::vector<platform::eventlog::Record> written;
};

TEST(EventWriter, RedactsWithTheLoggersRedactor) {
    testsupport::ScopedSimRoot dir;
    auto redactor = std::make_shared<Redactor>();
    redactor->addSecret("s3cret");
    Logger logger({.directory = dir.root()}, "b", redactor);
    FakeEventLog log;
    // No redactor is passed, so the writer takes the logger's, which knows "s3cret".
    EventWriter events(log, &logger);
    ASSERT_TRUE(events.error(1101, "NB-AGT-SECRET-001 s3cret leaked").ok());
    ASSERT_TRUE(events.information(1000, "Norbantis agent startup bootId=b").ok());
    ASSERT_EQ(log.written.size(), 2u);
    EXPECT_EQ(log.written[0].level, platform::eventlog::Level::Error);
    EXPECT_EQ(log.written[0].eventId, 1101u);
    EXPECT_EQ(log.written[0].message, "NB-AGT-SECRET-001 [redacted] leaked");
    EXPECT_EQ(log.written[1].level, platform::eventlog::Level::Information);
}

TEST(EventWriter, AFailedEventIsNotedInTheLog) {
    testsupport::ScopedSimRoot dir;
    Logger logger({.directory = dir.root()}, "b", nullptr);
    FakeEventLog log;
    log.fail = true;
    EventWriter events(log, &logger);
    EXPECT_FALSE(events.information(1000, "x").ok());
    // The warning's fields are written as JSON into agent.log under the sim root, hence the search
    // for "eventId":1000.
    auto text = platform::readFile(dir.root() / "agent.log");
    ASSERT_TRUE(text.ok());
    EXPECT_NE(text->find("Windows event could not be written"), std::string::npos);
    EXPECT_NE(text->find("\"eventId\":1000"), std::string::npos);

    EventWriter withoutLog(log, nullptr);  // nowhere to note it: only the result tells
    EXPECT_FALSE(withoutLog.error(1001, "x").ok());
}

}  // namespace
}  // namespace nb::logging
