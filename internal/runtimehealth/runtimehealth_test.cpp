#include "internal/runtimehealth/runtimehealth.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::runtimehealth {
namespace {

using ::testing::HasSubstr;

Record sample() {
    Record r;
    r.state = std::string(kRunning);
    r.bootId = "0b5c2a48-93f0-4d36-9a55-0c1f1d0b7e21";
    r.startedAt = "2026-07-01T10:00:00Z";
    r.updatedAt = "2026-07-01T10:00:02Z";
    r.agent = {"0.2.0", "abc123", "f00d", "2026-06-30T00:00:00Z", "development"};
    return r;
}

TEST(RuntimeHealth, EncodesMembersInOrder) {
    auto text = encode(sample());
    auto doc = json::parseExact(text);
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> keys, agentKeys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    for (auto it = (*doc)["agent"].begin(); it != (*doc)["agent"].end(); ++it) agentKeys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "state", "bootId", "startedAt", "updatedAt", "agent"}));
    EXPECT_EQ(agentKeys,
              (std::vector<std::string>{"buildHash", "buildTime", "repositoryCommit", "updateChannel", "version"}));
    EXPECT_EQ((*doc)["agent"]["version"], "0.2.0");
    EXPECT_EQ((*doc)["agent"]["buildHash"], "f00d");
}

TEST(RuntimeHealth, WritesAndReadsBack) {
    auto dir = platform::tempDirectory() / ("nb-health-" + std::to_string(::getpid()));
    ASSERT_TRUE(platform::createFolders(dir, platform::Access::currentUserOnly).ok());
    EXPECT_TRUE(read(dir).error().is(ErrorKind::NotFound));
    ASSERT_TRUE(write(dir, sample()).ok());
    auto back = read(dir);
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(back->state, "running");
    EXPECT_EQ(back->bootId, sample().bootId);
    EXPECT_EQ(back->agent.version, "0.2.0");
    EXPECT_EQ(back->agent.repositoryCommit, "abc123");
    EXPECT_EQ(back->schemaVersion, 1);
    ASSERT_TRUE(platform::writeFile(dir / "runtime-health.json", "{\"state\":", platform::Access::inherited).ok());
    EXPECT_THAT(read(dir).error().message(), HasSubstr("decode runtime health"));
    ASSERT_TRUE(platform::removeTree(dir).ok());
}

}  // namespace
}  // namespace nb::runtimehealth
