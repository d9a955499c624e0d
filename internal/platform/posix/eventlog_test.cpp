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
    sim.registerEventSource();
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
    sim.registerEventSource();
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

// Windows would write these events, but Event Viewer could show none of them: the stand-in
// refuses them, and writes nothing.
TEST(EventLog, RefusesTheEventsOfASourceWithoutItsRegistration) {
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Norbantis";
    struct Case {
        const char* name;
        const char* registration;  // state/eventlog/sources/norbantis.json; null: no file
        std::string error;
    };
    const std::string missing = "write event: the event source \"Norbantis\" is not registered in the Application log (" +
                                key + " is missing), so Event Viewer would show its events without their text";
    const std::string noMessageFile = "write event: the event source \"Norbantis\" has no EventMessageFile under " + key +
                                      ", so Event Viewer would show its events without their text";
    const Case cases[] = {
        {"no registration", nullptr, missing},
        {"a key without values", R"({"name":"Norbantis","values":{}})", noMessageFile},
        {"an empty message file", R"({"name":"Norbantis","values":{"EventMessageFile":{"type":"ExpandString","data":" "}}})",
         noMessageFile},
        {"only the types", R"({"name":"Norbantis","values":{"TypesSupported":{"type":"DWord","data":7}}})", noMessageFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedSimRoot sim;
        if (c.registration != nullptr) {
            std::filesystem::create_directories(sim.root() / "state" / "eventlog" / "sources");
            std::ofstream(sim.root() / "state" / "eventlog" / "sources" / "norbantis.json") << c.registration;
        }
        auto st = applicationLog().write(Level::Error, 1001, "NB-AGT-RUNTIME-001 failed");
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.error);
        EXPECT_FALSE(std::filesystem::exists(sim.root() / "state" / "eventlog" / "Application.jsonl"));
    }
}

TEST(EventLog, WithoutSimulatorRootWritesFailAndReadsFail) {
    testsupport::ScopedSimRoot sim;
    sim.unset();
    EXPECT_FALSE(applicationLog().write(Level::Information, 1000, "x").ok());
    EXPECT_FALSE(applicationLog().readRecent(5).ok());
}

}  // namespace
}  // namespace nb::platform::eventlog
