#include "internal/logging/logger.h"

#include <gtest/gtest.h>

#include <regex>

#include "internal/base/strings.h"
#include "internal/testsupport/fake_clock.h"
#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::logging {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& p) {
    auto text = platform::readFile(p);
    if (!text.ok()) return {};
    auto parts = str::split(*text, '\n');
    if (!parts.empty() && parts.back().empty()) parts.pop_back();
    return parts;
}

TEST(Logger, WritesOneRedactedJsonObjectPerLine) {
    testsupport::ScopedSimRoot dir;
    auto redactor = std::make_shared<Redactor>();
    redactor->addSecret("hunter2");
    testsupport::FakeClock clock;  // 2026-07-27T12:41:11.155Z
    Logger log({.directory = dir.root() / "logs"}, "boot-1", redactor, clock);

    ASSERT_TRUE(log.info("startup with hunter2").ok());
    json::Value fields = json::Value::object();
    fields["url"] = "https://u:p@h/";
    fields["count"] = 3;
    fields["nested"] = json::Value::array({"hunter2"});
    ASSERT_TRUE(log.error("failed", fields).ok());

    auto got = lines(dir.root() / "logs" / "agent.log");
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], R"({"time":"2026-07-27T12:41:11.155Z","level":"info","message":"startup with [redacted]","bootId":"boot-1"})");
    EXPECT_EQ(got[1], R"({"time":"2026-07-27T12:41:11.155Z","level":"error","message":"failed","bootId":"boot-1",)"
                      R"("fields":{"url":"https://[redacted]@h/","count":3,"nested":["[redacted]"]}})");
}

TEST(Logger, RotatesBySizeAndKeepsAFewFiles) {
    testsupport::ScopedSimRoot dir;
    Logger log({.directory = dir.root(), .maxBytes = 300, .keepRotated = 2}, "b", nullptr);
    for (int i = 0; i < 12; ++i) ASSERT_TRUE(log.info("message number " + std::to_string(i)).ok());

    EXPECT_TRUE(fs::exists(dir.root() / "agent.log"));
    EXPECT_TRUE(fs::exists(dir.root() / "agent-1.log"));
    EXPECT_TRUE(fs::exists(dir.root() / "agent-2.log"));
    EXPECT_FALSE(fs::exists(dir.root() / "agent-3.log"));
    for (const char* name : {"agent.log", "agent-1.log", "agent-2.log"}) {
        EXPECT_LE(fs::file_size(dir.root() / name), 300u) << name;
    }
    // Nothing is lost between the files that are kept: the newest records are in order.
    auto current = lines(dir.root() / "agent.log");
    ASSERT_FALSE(current.empty());
    EXPECT_NE(current.back().find("message number 11"), std::string::npos);
    auto previous = lines(dir.root() / "agent-1.log");
    ASSERT_FALSE(previous.empty());
    auto firstCurrent = json::Value::parse(current.front())["message"].get<std::string>();
    auto lastPrevious = json::Value::parse(previous.back())["message"].get<std::string>();
    EXPECT_EQ(std::stoi(firstCurrent.substr(15)), std::stoi(lastPrevious.substr(15)) + 1);
}

TEST(Logger, ReportsAFolderItCannotCreate) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(platform::writeFile(dir.root() / "file", "x", platform::Access::inherited).ok());
    Logger log({.directory = dir.root() / "file" / "logs"}, "b", nullptr);
    EXPECT_FALSE(log.info("x").ok());
}

TEST(Logger, UuidsAreVersionFourLowerCase) {
    std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    auto a = newUuid();
    auto b = newUuid();
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_TRUE(std::regex_match(*a, form)) << *a;
    EXPECT_NE(*a, *b);
}

}  // namespace
}  // namespace nb::logging
