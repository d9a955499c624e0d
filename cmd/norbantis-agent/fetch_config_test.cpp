// -fetch-config against the development fleet server over TLS.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/norbantis-agent/test_support.h"
#include "internal/buildinfo/buildinfo.h"

namespace nb::agent {
namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using namespace nb::agent::testing;

TEST(FetchConfig, PrintsTheVerifiedConfiguration) {
    LinkStation station("fetch-ok");
    RecordingConsole console;
    LinkEnvironment env = LinkEnvironment::system();
    auto st = runFetchConfigWith(station.args(), console, env);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(console.outLines.size(), 1u);
    EXPECT_EQ(console.outLines[0], "norbantis-agent " + buildinfo::current().version +
                                       " fetched config: schemaVersion=1 deviceId=dev-link-0001 expectedSource=smaart "
                                       "hmacRequired=true");
    EXPECT_THAT(console.errLines, IsEmpty());
    // Nothing is stored locally.
    EXPECT_FALSE(platform::inspectPath(station.dataDirectory() / "device-config.json").ok());
}

// The server's texts reach the console as text only: what would move the cursor, clear the
// screen or start a line of its own becomes U+FFFD.
TEST(FetchConfig, PrintsTheServersTextsWithoutControlCharacters) {
    LinkStation station("fetch-controls");
    ASSERT_EQ(station.control({{"config", {{"schemaVersion", 1},
                                           {"device", {{"id", "dev-link-0001"}}},
                                           {"source", {{"expectedType", "smaart\r\n\x1b[2Jfake line"}}}}}}),
              200);
    RecordingConsole console;
    LinkEnvironment env = LinkEnvironment::system();
    auto st = runFetchConfigWith(station.args(), console, env);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(console.outLines.size(), 1u);
    EXPECT_THAT(console.outLines[0],
                HasSubstr("expectedSource=smaart\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD[2Jfake line hmacRequired="));
}

struct FetchFailure {
    std::string name;
    json::Value control;                                   // sent to the server first
    std::function<void(LinkStation&)> arrange = nullptr;   // or a change on the station
    std::string error;
};

void PrintTo(const FetchFailure& c, std::ostream* os) { *os << c.name; }

class FetchConfigFailures : public ::testing::TestWithParam<FetchFailure> {};

TEST_P(FetchConfigFailures, EndTheModeWithAnError) {
    const auto& c = GetParam();
    LinkStation station("fetch-" + c.name);
    if (!c.control.is_null()) {
        ASSERT_EQ(station.control(c.control), 200);
    }
    if (c.arrange) c.arrange(station);
    RecordingConsole console;
    LinkEnvironment env = LinkEnvironment::system();
    auto st = runFetchConfigWith(station.args(), console, env);
    ASSERT_FALSE(st.ok());
    EXPECT_THAT(st.error().message(), HasSubstr(c.error));
    EXPECT_THAT(console.outLines, IsEmpty());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FetchConfigFailures,
    ::testing::Values(
        FetchFailure{"Incomplete", {{"configComplete", false}}, nullptr,
                     "device API refused GET /api/device/config: HTTP 409 device_config_incomplete"},
        FetchFailure{"Tampered", {{"misbehave", "tamper-body"}}, nullptr, "response signature does not match"},
        FetchFailure{"Unsigned", {{"misbehave", "unsigned"}}, nullptr, "response is not signed"},
        FetchFailure{"UntrustedKey", {{"misbehave", "key=previous"}}, nullptr, "\"previous\" is not trusted"},
        FetchFailure{"RevokedCurrentKey", nullptr,
                     [](LinkStation& s) {
                         s.writeBootstrap([](json::Value& b) { b["responseKeyRevokedIds"] = {"current"}; });
                     },
                     "\"current\" is revoked"},
        FetchFailure{"OtherSchemaVersion", {{"config", {{"schemaVersion", 3}, {"device", {{"id", "dev-link-0001"}}}}}},
                     nullptr, "unsupported device config schemaVersion: 3"},
        FetchFailure{"BackupFolderOutsideTheStation",
                     {{"config", {{"schemaVersion", 1},
                                  {"device", {{"id", "dev-link-0001"}}},
                                  {"backup", {{"directory", R"(\\evil.example\share)"}}}}}},
                     nullptr, "device config refused: backup.directory must be a local folder below the agent's folder"},
        FetchFailure{"BrokenBootstrap", nullptr,
                     [](LinkStation& s) { ASSERT_TRUE(platform::writeFile(s.bootstrapPath(), "{\"serverUrl\":", platform::Access::inherited).ok()); },
                     "parse bootstrap config"},
        FetchFailure{"ServerGone", nullptr, [](LinkStation& s) { s.server->stop(); },
                     "device API request GET /api/device/config failed"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace nb::agent
