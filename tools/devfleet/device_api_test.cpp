// The development fleet server's device API, spoken to over TLS by the agent's device API
// client.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/deviceapi/client.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"
#include "internal/signing/signing.h"
#include "internal/testsupport/temp_dir.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {
namespace {

using ::testing::HasSubstr;

// Each test gets a fresh server with its TLS material under a scratch directory, an HTTPS client
// that verifies against the server's CA file, and one registered device "dev-test" with token
// "tok-test" and secret "sec-test".
class DeviceApiServer : public ::testing::Test {
protected:
    // The order matters: the server must exist before the HTTP client, which is built from
    // server_->caFile(), and registering the device needs both.
    void SetUp() override {
        Options o;
        o.tlsDir = dir_ / "tls";
        auto s = Server::start(o);
        ASSERT_TRUE(s.ok()) << s.error().message();
        server_ = std::move(*s);
        // The 10-second limit covers each whole request, so a stuck server fails the test instead
        // of hanging it.
        http_ = platform::newHttpClient({.totalTimeout = std::chrono::seconds(10), .caFile = server_->caFile()});
        // Registers dev-test through the control endpoint; later control calls in a test
        // reconfigure this same device.
        ASSERT_EQ(control(R"({"deviceId":"dev-test","deviceToken":"tok-test","hmacSecret":"sec-test"})"), 200);
    }
    void TearDown() override {
        // Destroys the server while http_ and the scratch directory holding its TLS files still
        // exist.
        server_.reset();
    }

    // Posts a JSON body to the control endpoint, which registers devices and sets how they
    // misbehave. It returns the HTTP status, or -1 when the exchange itself failed, so callers can
    // compare it with 200 either way. Responses are read up to 65536 bytes.
    long control(const std::string& body) {
        platform::HttpRequest req{"POST", server_->origin() + "/devfleet/device-api/devices",
                                  {{"Content-Type", "application/json"}}, body};
        auto r = http_->send(Context::background(), req, 65536);
        return r ? r->status : -1;
    }

    // The defaults match the device registered in SetUp, so a test passes one wrong value to check
    // how authentication fails.
    deviceapi::Client client(std::string device = "dev-test", std::string token = "tok-test",
                             std::string secret = "sec-test") {
        return deviceapi::Client(deviceapi::ClientSettings{server_->origin(), std::move(device),
                                                           SecretString(std::move(token)),
                                                           SecretString(std::move(secret))},
                                 http_, platform::systemClock());
    }

    // scratch_ is declared before dir_ so that it is constructed first; dir_ then copies the path
    // it already holds.
    testsupport::ScopedTempDir scratch_{"nb-devfleet-api"};
    std::filesystem::path dir_ = scratch_.path();
    std::unique_ptr<Server> server_;
    std::shared_ptr<platform::HttpClient> http_;
};

// The first fetch with the registered credentials returns the served defaults: schema 1, source
// type "smaart" and HMAC-required uploads, verified under the key id "current".
TEST_F(DeviceApiServer, ServesASignedConfiguration) {
    auto c = client();
    auto got = c.fetchDeviceConfig(Context::background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->config.schemaVersion, 1);
    EXPECT_EQ(got->config.device.id, "dev-test");
    EXPECT_EQ(got->config.source.expectedType, "smaart");
    EXPECT_TRUE(got->config.upload.hmacRequired);
    EXPECT_EQ(got->verified.keyId, "current");
}

// The request carries no headers at all, so the health route must answer without any signing.
TEST_F(DeviceApiServer, HealthIsUnsigned) {
    auto r = http_->send(Context::background(), {"GET", server_->origin() + "/api/health", {}, ""}, 65536);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->status, 200);
    EXPECT_THAT(r->body, HasSubstr("\"status\":\"ok\""));
}

TEST_F(DeviceApiServer, ServesAnEnrolledStation) {
    {
        // The state is shared with the server's request handlers, so it is only touched under its
        // mutex.
        std::lock_guard lock(server_->state().mutex());
        Enrollment e;
        e.deviceId = "dev-enrolled";
        e.deviceToken = "tok-enrolled";
        e.hmacSecret = "sec-enrolled";
        e.status = "pending";
        server_->state().enrollments().push_back(e);
    }
    // Credentials still waiting in an undelivered envelope do not work yet.
    auto c = client("dev-enrolled", "tok-enrolled", "sec-enrolled");
    auto early = c.fetchDeviceConfig(Context::background());
    ASSERT_FALSE(early.ok());
    // While the enrollment is still "pending", its credentials are refused with 401.
    EXPECT_EQ(early.error().find<deviceapi::ApiFailure>()->status, 401);
    {
        std::lock_guard lock(server_->state().mutex());
        // Marking the enrollment "delivered" is what makes its credentials usable, so the second
        // fetch succeeds.
        server_->state().findByDeviceId("dev-enrolled")->status = "delivered";
    }
    auto got = c.fetchDeviceConfig(Context::background());
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(got->config.device.id, "dev-enrolled");
}

// One way the server is made to misbehave, paired with the failure the client must report: its
// category, its HTTP status, the server's code (empty when the status was 200), and a substring of
// the error message.
struct MisbehaviourCase {
    std::string name;
    std::string control;  // body of the control request after the first, normal fetch
    std::string category;
    long status;
    std::string code;
    std::string message;
};

// Makes gtest name a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const MisbehaviourCase& c, std::ostream* os) { *os << c.name; }

class DeviceApiRefusals : public DeviceApiServer, public ::testing::WithParamInterface<MisbehaviourCase> {};

// A normal fetch must succeed first, so the later failure can only come from the control request
// that follows it.
TEST_P(DeviceApiRefusals, AreRefusedByTheClient) {
    const auto& p = GetParam();
    auto c = client();
    ASSERT_TRUE(c.fetchDeviceConfig(Context::background()).ok());
    ASSERT_EQ(control(p.control), 200);
    auto got = c.fetchDeviceConfig(Context::background());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(p.message));
    auto* f = got.error().find<deviceapi::ApiFailure>();
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->category, p.category);
    EXPECT_EQ(f->status, p.status);
    EXPECT_EQ(f->code, p.code);
}

// Only "Incomplete" fails at the HTTP level, with a 409 and a code. The other cases arrive with
// status 200 and are refused by the client after it reads the answer: six for the signature, one
// for an unsupported schema. The lambda names each test after its case.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceApiRefusals,
    ::testing::Values(
        MisbehaviourCase{"Incomplete", R"({"deviceId":"dev-test","configComplete":false})", "rejected", 409,
                         "device_config_incomplete", "HTTP 409 device_config_incomplete"},
        MisbehaviourCase{"TamperedBody", R"({"deviceId":"dev-test","misbehave":"tamper-body"})", "signature", 200, "",
                         "response signature does not match"},
        MisbehaviourCase{"Unsigned", R"({"deviceId":"dev-test","misbehave":"unsigned"})", "signature", 200, "",
                         "response is not signed"},
        MisbehaviourCase{"ReplayedAnswer", R"({"deviceId":"dev-test","misbehave":"replay"})", "signature", 200, "",
                         "nonce mismatch"},
        MisbehaviourCase{"StaleAnswer", R"({"deviceId":"dev-test","misbehave":"stale"})", "signature", 200, "",
                         "outside the allowed window"},
        MisbehaviourCase{"UnknownKey", R"({"deviceId":"dev-test","misbehave":"key=retired"})", "signature", 200, "",
                         "\"retired\" is not trusted"},
        MisbehaviourCase{"ServedSchemaTwo",
                         R"({"deviceId":"dev-test","config":{"schemaVersion":2,"device":{"id":"dev-test"}}})",
                         "protocol", 200, "", "unsupported device config schemaVersion: 2"}),
    [](const auto& info) { return info.param.name; });

TEST_F(DeviceApiServer, RefusesUnknownDevicesAndBadCredentials) {
    // Each tuple changes exactly one credential: an unknown device id, a wrong token, or a wrong
    // HMAC secret. All three must end as "auth"/"unauthorized".
    for (auto [device, token, secret] : {std::tuple{"dev-nobody", "tok-test", "sec-test"},
                                         std::tuple{"dev-test", "tok-wrong", "sec-test"},
                                         std::tuple{"dev-test", "tok-test", "sec-wrong"}}) {
        auto c = client(device, token, secret);
        auto got = c.fetchDeviceConfig(Context::background());
        ASSERT_FALSE(got.ok()) << device << token << secret;
        auto* f = got.error().find<deviceapi::ApiFailure>();
        ASSERT_NE(f, nullptr);
        EXPECT_EQ(f->category, "auth");
        EXPECT_EQ(f->code, "unauthorized");
    }
}

TEST_F(DeviceApiServer, RefusesAReplayedRequest) {
    auto nonce = signing::newNonce();
    ASSERT_TRUE(nonce.ok());
    // Signs one request by hand with a fresh nonce, so the same headers can be sent twice.
    platform::HttpRequest req{"GET", server_->origin() + "/api/device/config",
                              signing::signRequest({"dev-test", "tok-test", "sec-test"}, "GET", "/api/device/config", "",
                                                   std::chrono::system_clock::now(), *nonce),
                              ""};
    // 1 << 20 allows answers of up to 1 MiB.
    auto first = http_->send(Context::background(), req, 1 << 20);
    ASSERT_TRUE(first.ok());
    EXPECT_EQ(first->status, 200);
    // The identical signed request is sent a second time; it must be refused with 401
    // "replayed_request" even though its signature is still valid.
    auto second = http_->send(Context::background(), req, 1 << 20);
    ASSERT_TRUE(second.ok());
    EXPECT_EQ(second->status, 401);
    EXPECT_THAT(second->body, HasSubstr("replayed_request"));
}

TEST_F(DeviceApiServer, ControlRequestsAreChecked) {
    // An unknown device gets 404. An unknown misbehaviour, a token without its secret, an
    // unexpected member, and a missing deviceId each get 400.
    EXPECT_EQ(control(R"({"deviceId":"dev-unknown","configComplete":false})"), 404);
    EXPECT_EQ(control(R"({"deviceId":"dev-test","misbehave":"explode"})"), 400);
    EXPECT_EQ(control(R"({"deviceId":"dev-test","deviceToken":"only-token"})"), 400);
    EXPECT_EQ(control(R"({"deviceId":"dev-test","surprise":1})"), 400);
    EXPECT_EQ(control(R"({"configComplete":true})"), 400);
}

}  // namespace
}  // namespace nb::devfleet
