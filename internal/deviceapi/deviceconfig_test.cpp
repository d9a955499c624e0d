#include "internal/deviceapi/deviceconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unistd.h>

#include "internal/base/utf8_path.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::deviceapi {
namespace {

using ::testing::HasSubstr;

struct ParseCase {
    std::string name;
    std::string body;
    std::string error;  // empty: accepted
};

class ParseDeviceConfig : public ::testing::TestWithParam<ParseCase> {};

TEST_P(ParseDeviceConfig, Decodes) {
    auto r = parseDeviceConfig(GetParam().body);
    if (GetParam().error.empty()) {
        ASSERT_TRUE(r.ok()) << r.error().message();
    } else {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), HasSubstr(GetParam().error));
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ParseDeviceConfig,
    ::testing::Values(
        ParseCase{"Minimal", R"({"schemaVersion":1,"device":{"id":"d"}})", ""},
        ParseCase{"UnknownMembersIgnored", R"({"schemaVersion":1,"future":{"x":1},"upload":{"later":true}})", ""},
        ParseCase{"MissingSchemaVersion", R"({"device":{"id":"d"}})", "unsupported device config schemaVersion: 0"},
        ParseCase{"SchemaVersionTwo", R"({"schemaVersion":2})", "unsupported device config schemaVersion: 2"},
        ParseCase{"SchemaVersionWithFraction", R"({"schemaVersion":1.0})", "decode device config"},
        ParseCase{"WrongMemberType", R"({"schemaVersion":1,"upload":{"hmacRequired":"yes"}})", "hmacRequired"},
        ParseCase{"NotAnObject", "[1]", "not a JSON object"},
        ParseCase{"Null", "null", "not a JSON object"},
        ParseCase{"TrailingData", R"({"schemaVersion":1} {})", "decode device config"},
        ParseCase{"Empty", "", "decode device config"}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceConfig, JsonFormRoundTrips) {
    DeviceConfig c;
    c.schemaVersion = 1;
    c.device = {"dev-1", "Stage left"};
    c.source = {"smaart", "ws://127.0.0.1:26000", {"LAeq", "LCpeak"}, {"spl"}, {"logging"}};
    c.upload = {true, 100, 5};
    c.buffer = {1 << 30, 720};
    c.backup = {"C:\\ProgramData\\Norbantis\\Agent\\backups", 7, 60};
    auto back = parseDeviceConfig(json::encode(deviceConfigToJson(c)));
    ASSERT_TRUE(back.ok()) << back.error().message();
    EXPECT_EQ(*back, c);
    auto changed = c;
    changed.source.requiredMeters.pop_back();
    EXPECT_FALSE(changed == c);
}

TEST(DeviceConfig, CacheKeepsTheBytesAndReadsThemBack) {
    auto dir = platform::tempDirectory() / ("nb-devcfg-" + std::to_string(::getpid()));
    ASSERT_TRUE(platform::removeTree(dir).ok());
    ASSERT_TRUE(platform::createFolders(dir, platform::Access::currentUserOnly).ok());

    auto missing = loadCachedDeviceConfig(dir);
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

    std::string body = R"({"schemaVersion":1,"device":{"id":"dev-1"},"extra":"kept"})";
    ASSERT_TRUE(saveCachedDeviceConfig(dir, body).ok());
    EXPECT_EQ(platform::readFile(dir / "device-config.json").value(), body);
    auto loaded = loadCachedDeviceConfig(dir);
    ASSERT_TRUE(loaded.ok()) << loaded.error().message();
    EXPECT_EQ(loaded->device.id, "dev-1");

    ASSERT_TRUE(saveCachedDeviceConfig(dir, R"({"schemaVersion":3})").ok());
    auto bad = loadCachedDeviceConfig(dir);
    ASSERT_FALSE(bad.ok());
    EXPECT_THAT(bad.error().message(), HasSubstr("cached device config: unsupported device config schemaVersion: 3"));
    ASSERT_TRUE(platform::removeTree(dir).ok());
}

}  // namespace
}  // namespace nb::deviceapi

namespace nb::deviceapi {
namespace {

TEST(CheckStationPaths, AcceptsNoBackupFolderAndOneBelowTheAgentFolder) {
    auto agent = platform::tempDirectory() / "Norbantis" / "Agent";
    DeviceConfig c;
    EXPECT_TRUE(checkStationPaths(c, agent).ok());
    c.backup.directory = pathToUtf8(agent / "backups");
    auto st = checkStationPaths(c, agent);
    EXPECT_TRUE(st.ok()) << st.error().message();
}

TEST(CheckStationPaths, RefusesAServerChosenPathOutsideTheAgentFolderAsAConfigurationError) {
    auto agent = platform::tempDirectory() / "Norbantis" / "Agent";
    for (std::string dir : {std::string(R"(\\evil.example\share)"), std::string("//evil.example/share"),
                            pathToUtf8(agent / ".." / "elsewhere"), pathToUtf8(agent), std::string("backups"),
                            pathToUtf8(platform::tempDirectory())}) {
        DeviceConfig c;
        c.backup.directory = dir;
        auto st = checkStationPaths(c, agent);
        ASSERT_FALSE(st.ok()) << dir;
        EXPECT_THAT(st.error().message(), HasSubstr("device config refused: backup.directory must be a local folder below"));
    }
}

TEST(CheckStationPaths, TheAgentFolderHoldsTheDataFolder) {
    auto agent = platform::tempDirectory() / "Norbantis" / "Agent";
    EXPECT_EQ(agentFolderOf(agent / "data"), agent);
    EXPECT_EQ(agentFolderOf(pathFromUtf8(pathToUtf8(agent / "data") + "/")), agent);
}

}  // namespace
}  // namespace nb::deviceapi
