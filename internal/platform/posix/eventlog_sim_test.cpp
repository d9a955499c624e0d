#include "internal/platform/eventlog.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/system.h"
#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::platform::eventlog {
namespace {

TEST(EventLog, WritesJsonLinesAndReadsThemBack) {
    testsupport::ScopedSimRoot sim;
    auto& log = applicationLog();
    ASSERT_TRUE(log.write(Level::Information, 1000, "Norbantis agent startup bootId=abc").ok());
    ASSERT_TRUE(log.write(Level::Error, 1102, "line one\nline \"two\"").ok());

    auto file = readFile(sim.root() / "state" / "eventlog" / "Application.jsonl");
    ASSERT_TRUE(file.ok());
    auto lines = str::split(*file, '\n');
    ASSERT_EQ(lines.size(), 3u);  // two records and the empty rest after the last line feed
    auto first = json::parseExact(lines[0]);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ((*first)["source"], "Norbantis");
    EXPECT_EQ((*first)["level"], "information");
    EXPECT_EQ((*first)["eventId"], 1000);

    auto recent = log.readRecent(10);
    ASSERT_TRUE(recent.ok());
    ASSERT_EQ(recent->size(), 2u);
    EXPECT_EQ((*recent)[1].level, Level::Error);
    EXPECT_EQ((*recent)[1].eventId, 1102u);
    EXPECT_EQ((*recent)[1].message, "line one\nline \"two\"");
}

TEST(EventLog, ReadRecentKeepsTheNewestOfOurSource) {
    testsupport::ScopedSimRoot sim;
    auto path = sim.root() / "state" / "eventlog" / "Application.jsonl";
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream f(path);
        f << R"({"timeCreated":"2026-01-01T00:00:00Z","source":"Other","level":"error","eventId":1,"message":"x"})" << "\n";
        f << "{torn line\n";
    }
    auto& log = applicationLog();
    for (std::uint32_t id : {1000u, 1001u, 1101u}) ASSERT_TRUE(log.write(Level::Error, id, "m").ok());
    auto recent = log.readRecent(2);
    ASSERT_TRUE(recent.ok());
    ASSERT_EQ(recent->size(), 2u);
    EXPECT_EQ((*recent)[0].eventId, 1001u);
    EXPECT_EQ((*recent)[1].eventId, 1101u);
}

TEST(EventLog, WithoutSimulatorRootWritesFailAndReadsFail) {
    testsupport::ScopedSimRoot sim;
    sim.unset();
    EXPECT_FALSE(applicationLog().write(Level::Information, 1000, "x").ok());
    EXPECT_FALSE(applicationLog().readRecent(5).ok());
}

}  // namespace
}  // namespace nb::platform::eventlog
