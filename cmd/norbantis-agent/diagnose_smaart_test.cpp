// The diagnose mode runs elevated in every setup: it must tell the Smaart API password to no
// program but the console user's installed Smaart, at the address of the station's own
// bootstrap.json.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "cmd/norbantis-agent/test_support.h"
#include "internal/platform/net.h"
#include "internal/source/recording_listener.h"
#include "internal/source/test_support.h"
#include "internal/source/websocket.h"

namespace nb::agent::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

const std::string kSmaartPassword = "diag-Smaart-pw-0001";

class NoServices final : public platform::services::Manager {
public:
    Result<platform::services::Status> queryStatus(std::string_view name) override {
        return Error("service " + std::string(name) + " does not exist", ErrorKind::NotFound);
    }
};

// A station with the shipped profile and a Smaart API password in its secret store.
void installProfileAndPassword(LinkStation& s, const std::string& smaartApiUrl) {
    secrets::InitInput in;
    in.deviceId = kDeviceId;
    in.deviceToken = SecretString(kDeviceToken);
    in.hmacSecret = SecretString(kHmacSecret);
    in.smaartApiPassword = SecretString(kSmaartPassword);
    in.secretStorePath = (s.root / "config" / "agent-secrets.json").string();
    ASSERT_TRUE(secrets::initializeStore(in).ok());
    const fs::path config = s.root / "config";
    ASSERT_TRUE(platform::writeFile(config / "sanitized-wire-fixture.jsonl", source::testing::kWireFixture,
                                    platform::Access::inherited)
                    .ok());
    ASSERT_TRUE(platform::writeFile(config / "smaart-conformance-profile.json",
                                    json::encode(source::testing::shippedProfile(), {.indent = 2}) + "\n",
                                    platform::Access::inherited)
                    .ok());
    s.writeBootstrap([&](json::Value& b) {
        b["conformanceProfilePath"] = (config / "smaart-conformance-profile.json").string();
        b["smaartApiUrl"] = smaartApiUrl;
    });
}

// status and detail of the Smaart check.
std::pair<std::string, std::string> smaartCheck(LinkStation& station) {
    RecordingConsole console;
    NoServices services;
    DiagnoseEnvironment env = DiagnoseEnvironment::system();
    env.services = &services;
    (void)runDiagnoseWith(station.args("json"), console, env);
    EXPECT_EQ(console.outLines.size(), 1u);
    if (console.outLines.size() != 1) return {};
    auto doc = json::parseExact(console.outLines[0]);
    EXPECT_TRUE(doc.ok());
    if (!doc.ok()) return {};
    for (const auto& c : (*doc)["checks"]) {
        if (c["key"] == "smaart_process_loopback_websocket") {
            return {c["status"].get<std::string>(), c["detail"].get<std::string>()};
        }
    }
    ADD_FAILURE() << "no Smaart check";
    return {};
}

TEST(DiagnoseSmaart, APlainListenerOnTheApiPortIsRefusedAndGetsNothing) {
    source::testing::RecordingListener listener;
    LinkStation station("diag-smaart-plain");
    installProfileAndPassword(station, "ws://127.0.0.1:" + std::to_string(listener.port()));
    auto [status, detail] = smaartCheck(station);
    EXPECT_EQ(status, "fail");
    EXPECT_EQ(detail, "NB-AGT-SMAART-001 the Smaart API port " + std::to_string(listener.port()) + " is held by " +
                          fs::read_symlink("/proc/self/exe").string() + " (process " + std::to_string(::getpid()) +
                          "), not by Smaart; the API password is not sent");
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_TRUE(listener.messages().empty()) << listener.messages().front();
}

// The server's device configuration may name a Smaart API address; the station talks only to
// its own.
TEST(DiagnoseSmaart, TheDeviceConfigurationCannotMoveTheApi) {
    source::testing::RecordingListener listener;
    LinkStation station("diag-smaart-moved");
    const std::uint16_t nothing = [] {
        auto l = platform::tcpListen("127.0.0.1", 0);
        return l.ok() ? (*l)->port() : std::uint16_t{1};
    }();
    installProfileAndPassword(station, "ws://127.0.0.1:" + std::to_string(nothing));
    json::Value cfg = {{"schemaVersion", 1},
                       {"device", {{"id", kDeviceId}}},
                       {"source",
                        {{"expectedType", "smaart"},
                         {"smaartApiUrl", "ws://127.0.0.1:" + std::to_string(listener.port())}}}};
    ASSERT_EQ(station.control({{"config", cfg}}), 200);
    auto [status, detail] = smaartCheck(station);
    EXPECT_EQ(status, "warn");
    EXPECT_THAT(detail, HasSubstr("Smaart API not reachable at ws://127.0.0.1:" + std::to_string(nothing) + "/api/v4/"));
    EXPECT_EQ(listener.connections(), 0);
    EXPECT_TRUE(listener.messages().empty()) << listener.messages().front();
}

}  // namespace
}  // namespace nb::agent::testing
