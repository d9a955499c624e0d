#include "internal/buildinfo/buildinfo.h"

#include <gtest/gtest.h>

#include "internal/base/json.h"

namespace nb::buildinfo {
namespace {

TEST(BuildInfo, VersionJsonHasTheFiveMembersInOrder) {
    BuildInfo info{"1.2.3", "abc123", "f00d", "2026-07-27T12:00:00Z", "pilot"};
    EXPECT_EQ(versionJson(info),
              R"({"version":"1.2.3","repositoryCommit":"abc123","buildHash":"f00d",)"
              R"("buildTime":"2026-07-27T12:00:00Z","updateChannel":"pilot"})");
}

TEST(BuildInfo, VersionJsonEscapesValues) {
    BuildInfo info{"1\"<", "", "", "", ""};
    EXPECT_EQ(versionJson(info),
              R"({"version":"1\"\u003c","repositoryCommit":"","buildHash":"","buildTime":"","updateChannel":""})");
}

TEST(BuildInfo, RecordsListTheMembersByName) {
    BuildInfo info{"1.2.3", "abc123", "f00d", "2026-07-27T12:00:00Z", "pilot"};
    EXPECT_EQ(json::encode(toJson(info, MemberOrder::ByName)),
              R"({"buildHash":"f00d","buildTime":"2026-07-27T12:00:00Z","repositoryCommit":"abc123",)"
              R"("updateChannel":"pilot","version":"1.2.3"})");
}

TEST(BuildInfo, CurrentCarriesTheConfiguredVersion) {
    // The build always sets a version; an empty one means the generated values were lost.
    EXPECT_FALSE(current().version.empty());
    EXPECT_FALSE(current().buildHash.empty());
    auto parsed = json::parseExact(versionJson());
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ((*parsed)["version"], current().version);
}

}  // namespace
}  // namespace nb::buildinfo
