#include "internal/deviceapi/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "internal/base/strings.h"
#include "internal/testsupport/fake_clock.h"

namespace nb::deviceapi {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

const signing::TimePoint kNow = signing::TimePoint(std::chrono::seconds(1'780'000'000));
constexpr std::string_view kDevice = "dev-0001";
constexpr std::string_view kToken = "token-0001";
constexpr std::string_view kSecret = "secret-0001";

DeviceConfig sampleConfig() {
    DeviceConfig c;
    c.schemaVersion = 1;
    c.device.id = std::string(kDevice);
    c.source.expectedType = "smaart";
    c.source.requiredMeters = {"LAeq"};
    c.upload.hmacRequired = true;
    c.upload.batchSize = 50;
    return c;
}

// Plays the server: checks the request's signature like the fleet server does and answers
// with what the test case makes of it.
class FakeServer final : public platform::HttpClient {
public:
    struct Reply {
        long status = 200;
        std::string body;
        bool sign = true;
        std::string keyId = "current";
    };
    std::function<Reply(const platform::HttpRequest&)> handler;
    std::function<void(platform::HttpResponse&)> tamper;  // after signing
    std::optional<Error> transportError;
    std::vector<platform::HttpRequest> seen;
    std::vector<platform::HttpResponse> answers;
    std::string requestVerifyError;

    Result<platform::HttpResponse> send(const Context& ctx, const platform::HttpRequest& req, std::size_t limit) override {
        seen.push_back(req);
        if (auto e = ctx.err()) return *e;
        if (transportError) return *transportError;
        std::string path = req.url.substr(req.url.find("/api/"));
        signing::Credentials creds{kDevice, kToken, kSecret};
        auto verified = signing::verifyRequest(creds, req.method, path, req.headers, req.body, kNow);
        Reply reply;
        if (!verified) {
            requestVerifyError = verified.error().message();
            reply = Reply{401, errorBody("unauthorized", "bad signature").dump(), false};
        } else {
            reply = handler(req);
        }
        platform::HttpResponse r;
        r.status = reply.status;
        r.body = reply.body;
        if (reply.sign && verified) {
            r.headers = signing::signResponse(kSecret, reply.keyId, kDevice, verified->binding, reply.status,
                                              reply.body, kNow);
        }
        if (r.body.size() > limit) {
            r.body.resize(limit + 1);
            r.bodyOverLimit = true;
        }
        if (tamper) tamper(r);
        answers.push_back(r);
        return r;
    }
};

struct Fixture {
    std::shared_ptr<FakeServer> server = std::make_shared<FakeServer>();
    testsupport::FakeClock clock{kNow};
    Client client;

    explicit Fixture(std::string url = "https://fleet.example/")
        : client(ClientSettings{std::move(url), std::string(kDevice), SecretString(std::string(kToken)),
                                SecretString(std::string(kSecret)), {}, "Norbantis-Agent/test"},
                 server, clock) {
        server->handler = [](const platform::HttpRequest&) {
            return FakeServer::Reply{200, json::encode(deviceConfigToJson(sampleConfig()))};
        };
    }
};

TEST(DeviceApiClient, FetchesAndVerifiesTheConfiguration) {
    Fixture f("https://fleet.example/prefix//");
    auto got = f.client.fetchDeviceConfig(Context::background());
    ASSERT_TRUE(got.ok()) << got.error().message() << " / " << f.server->requestVerifyError;
    EXPECT_EQ(got->config, sampleConfig());
    EXPECT_EQ(got->verified.keyId, "current");
    EXPECT_EQ(got->body, json::encode(deviceConfigToJson(sampleConfig())));
    ASSERT_EQ(f.server->seen.size(), 1u);
    const auto& req = f.server->seen[0];
    EXPECT_EQ(req.method, "GET");
    EXPECT_EQ(req.url, "https://fleet.example/prefix/api/device/config");
    EXPECT_TRUE(req.body.empty());
}

TEST(DeviceApiClient, EveryRequestHasAFreshNonce) {
    Fixture f;
    ASSERT_TRUE(f.client.fetchDeviceConfig(Context::background()).ok());
    ASSERT_TRUE(f.client.fetchDeviceConfig(Context::background()).ok());
    auto nonceOf = [](const platform::HttpRequest& r) {
        for (const auto& [k, v] : r.headers)
            if (str::equalFoldAscii(k, signing::kNonceHeader)) return v;
        return std::string();
    };
    EXPECT_NE(nonceOf(f.server->seen[0]), nonceOf(f.server->seen[1]));
}

struct FailureCase {
    std::string name;
    std::function<void(Fixture&)> arrange;
    std::string category;
    long status;
    std::string code;
    std::string message;  // part of the error text
    ErrorKind kind = ErrorKind::Generic;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DeviceApiFailures : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DeviceApiFailures, AreReportedWithTheirCategory) {
    const auto& c = GetParam();
    Fixture f;
    c.arrange(f);
    auto got = f.client.fetchDeviceConfig(Context::background());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr(c.message));
    const ApiFailure* af = got.error().find<ApiFailure>();
    ASSERT_NE(af, nullptr);
    EXPECT_EQ(af->category, c.category);
    EXPECT_EQ(af->status, c.status);
    EXPECT_EQ(af->code, c.code);
    EXPECT_TRUE(got.error().is(c.kind)) << got.error().message();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceApiFailures,
    ::testing::Values(
        FailureCase{"IncompleteConfiguration",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{
                                409, errorBody("device_config_incomplete", "no approved profile").dump()};
                        };
                    },
                    "rejected", 409, "device_config_incomplete",
                    "device API refused GET /api/device/config: HTTP 409 device_config_incomplete (no approved profile)",
                    ErrorKind::Remote},
        FailureCase{"UnsignedRefusalIsStillARefusal",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{503, R"({"errors":[{"code":"maintenance"}]})", false};
                        };
                    },
                    "server", 503, "maintenance", "HTTP 503 maintenance", ErrorKind::Remote},
        FailureCase{"RefusalWithoutErrorBody",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) { return FakeServer::Reply{403, "<html>", false}; };
                    },
                    "auth", 403, "", "HTTP 403", ErrorKind::Remote},
        FailureCase{"WrongCredentials",
                    [](Fixture& f) {
                        f.client = Client(ClientSettings{"https://fleet.example", std::string(kDevice),
                                                         SecretString("other-token"), SecretString(std::string(kSecret))},
                                          f.server, f.clock);
                    },
                    "auth", 401, "unauthorized", "HTTP 401 unauthorized", ErrorKind::Remote},
        FailureCase{"TamperedBody",
                    [](Fixture& f) {
                        f.server->tamper = [](platform::HttpResponse& r) {
                            r.body = str::replaceAll(r.body, "\"hmacRequired\":true", "\"hmacRequired\":false");
                        };
                    },
                    "signature", 200, "", "response signature does not match"},
        FailureCase{"UnsignedAnswer",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{200, json::encode(deviceConfigToJson(sampleConfig())), false};
                        };
                    },
                    "signature", 200, "", "response is not signed"},
        FailureCase{"StatusChangedFrom201",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{201, json::encode(deviceConfigToJson(sampleConfig()))};
                        };
                        f.server->tamper = [](platform::HttpResponse& r) { r.status = 200; };
                    },
                    "signature", 200, "", "response signature does not match"},
        FailureCase{"RevokedKey",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{200, json::encode(deviceConfigToJson(sampleConfig())), true,
                                                     "retired"};
                        };
                    },
                    "signature", 200, "", "key id \"retired\" is not trusted"},
        FailureCase{"ClockFarAhead", [](Fixture& f) { f.clock.time = kNow + 10min; }, "auth", 401, "unauthorized",
                    "HTTP 401", ErrorKind::Remote},
        FailureCase{"NoAnswer", [](Fixture& f) { f.server->transportError = Error("connection refused"); }, "network",
                    0, "", "device API request GET /api/device/config failed: connection refused"},
        FailureCase{"DeadlinePassed", [](Fixture& f) { f.server->transportError = deadlineExceededError(); },
                    "network", 0, "", "failed", ErrorKind::DeadlineExceeded},
        FailureCase{"OtherSchemaVersion",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            auto c = sampleConfig();
                            c.schemaVersion = 2;
                            return FakeServer::Reply{200, json::encode(deviceConfigToJson(c))};
                        };
                    },
                    "protocol", 200, "", "unsupported device config schemaVersion: 2"},
        FailureCase{"OversizedAnswer",
                    [](Fixture& f) {
                        f.server->handler = [](const auto&) {
                            return FakeServer::Reply{200, std::string(2 * 1024 * 1024, ' ')};
                        };
                    },
                    "protocol", 200, "", "exceeds 1048576 bytes"}),
    [](const auto& info) { return info.param.name; });

TEST(DeviceApiClient, AReplayedAnswerIsRefused) {
    Fixture f;
    ASSERT_TRUE(f.client.fetchDeviceConfig(Context::background()).ok());
    platform::HttpResponse recorded = f.server->answers.at(0);
    // The next exchange gets the recorded (validly signed) answer instead of a fresh one.
    f.server->tamper = [&](platform::HttpResponse& r) { r = recorded; };
    auto got = f.client.fetchDeviceConfig(Context::background());
    ASSERT_FALSE(got.ok());
    EXPECT_THAT(got.error().message(), HasSubstr("nonce mismatch"));
    EXPECT_EQ(got.error().find<ApiFailure>()->category, "signature");
}

TEST(DeviceApiClient, RetryableCategories) {
    EXPECT_TRUE((ApiFailure{"network"}).retryable());
    EXPECT_TRUE((ApiFailure{"server", 503}).retryable());
    EXPECT_TRUE((ApiFailure{"rate_limit", 429}).retryable());
    EXPECT_FALSE((ApiFailure{"rejected", 409}).retryable());
    EXPECT_FALSE((ApiFailure{"auth", 401}).retryable());
    EXPECT_FALSE((ApiFailure{"signature", 200}).retryable());
}

}  // namespace
}  // namespace nb::deviceapi
