// The whole enrollment over TLS on loopback against the development fleet server. This
// test links the test variant of the client library, whose production origin can be pointed
// at the server once its port is known; the rule itself is the shipped one.
#include <gtest/gtest.h>


#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/testing.h"
#include "internal/platform/system.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"
#include "tools/devfleet/devfleet.h"

namespace nb::enrollmentclient {
namespace {

using namespace std::chrono_literals;

using testsupport::ScopedTempDir;

Inventory stationInventory() {
    Inventory inv;
    inv.agentVersion = "0.2.0";
    inv.architecture = "amd64";
    inv.hostname = "STATION-E2E";
    inv.machineFingerprintHash = std::string(64, 'c');
    inv.osVersion = "10.0.19045";
    inv.smaartProduct = "Smaart Suite";
    return inv;
}

// Starts a development fleet server with TLS and points the production origin at it.
std::unique_ptr<devfleet::Server> startServer(const ScopedTempDir& dir, devfleet::Options o) {
    o.tlsDir = dir.path() / "tls";
    o.stateFile = dir.path() / "state.json";
    auto server = devfleet::Server::start(o);
    if (!server) {
        ADD_FAILURE() << server.error().message();
        return nullptr;
    }
    testing::setProductionOrigin((*server)->origin());
    return std::move(*server);
}

TEST(EnrollmentOverTls, StartWaitAcknowledge) {
    ScopedTempDir dir;
    devfleet::Options o;
    o.pollsBeforeAssignment = 2;
    o.intervalSeconds = 3;
    o.retryAfterSeconds = 1;  // the server asks for short delays; the client follows
    auto server = startServer(dir, o);
    ASSERT_NE(server, nullptr);

    // Exactly as the setup program makes its client: production origin, default transport.
    // The station trusts the development CA through the standard OpenSSL variable.
    testsupport::ScopedEnv certFile("SSL_CERT_FILE", server->caFile().string());
    Client client;
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 60s);

    auto pending = client.start(ctx, stationInventory());
    ASSERT_TRUE(pending.ok()) << pending.error().message();
    EXPECT_EQ(pending->interval, 3s);
    EXPECT_TRUE(pending->verificationUriComplete.starts_with(server->origin() + "/activate?code=" + pending->userCode));

    auto bootstrap = client.wait(ctx, *pending);
    ASSERT_TRUE(bootstrap.ok()) << bootstrap.error().message();
    auto ack = client.acknowledge(ctx, *pending);
    cancel();
    ASSERT_TRUE(ack.ok()) << ack.error().message();

    // The station holds exactly what the server issued for this session.
    auto state = server->state().snapshot();
    ASSERT_EQ(state["enrollments"].size(), 1u);
    const auto& issued = state["enrollments"][0];
    EXPECT_EQ(issued["sessionId"], pending->sessionId);
    EXPECT_EQ(issued["status"], "consumed");
    EXPECT_EQ(issued["polls"], 3);
    EXPECT_EQ(bootstrap->agent.apiOrigin, productionOrigin());
    EXPECT_EQ(bootstrap->agent.deviceId, issued["deviceId"]);
    EXPECT_EQ(bootstrap->agent.deviceToken.str(), issued["deviceToken"]);
    EXPECT_EQ(bootstrap->agent.hmacSecret.str(), issued["hmacSecret"]);
    EXPECT_EQ(bootstrap->smaart.password.str(), issued["smaartPassword"]);
    EXPECT_EQ(bootstrap->assignment.locationName, o.locationName);
    EXPECT_EQ(issued["inventory"]["hostname"], "STATION-E2E");
    EXPECT_EQ(issued["inventory"]["smaartProduct"], "Smaart Suite");
    EXPECT_FALSE(issued["inventory"].contains("networkMode"));

    // Every request carried the client's two headers; the polls were not refused as too fast.
    for (const auto& event : state["events"]) {
        if (event["endpoint"] == "start") {
            EXPECT_EQ(event["userAgent"], "Norbantis-Setup/1");
            EXPECT_EQ(event["contentType"], "application/json");
        }
        EXPECT_NE(event["outcome"], "slow_down");
    }
}

TEST(EnrollmentOverTls, AnUntrustedServerIsNotSpokenTo) {
    ScopedTempDir dir;
    auto server = startServer(dir, {});
    ASSERT_NE(server, nullptr);
    // The default client trusts the system's store only, which lacks the development CA.
    auto pending = Client().start(Context::background(), stationInventory());
    ASSERT_FALSE(pending.ok());
    EXPECT_TRUE(pending.error().message().starts_with("NB-SETUP-NET-001 enrollment request failed: "))
        << pending.error().message();
    EXPECT_TRUE(server->state().snapshot()["enrollments"].empty());
}

struct MisbehaviourCase {
    const char* name;
    std::function<void(devfleet::Options&)> configure;
    const char* failingStep;  // "start", "wait" or "ack"
    std::string want;         // the error text
    std::int64_t remoteStatus = 0;
};

TEST(EnrollmentOverTls, WhatTheStationMakesOfAMisbehavingServer) {
    const std::string net002 = "NB-SETUP-NET-002 enrollment response is invalid";
    const MisbehaviourCase cases[] = {
        {"startRefused", [](auto& o) { o.misbehave.startRefusal = devfleet::Refusal{403, "NB-ENR-009", "not allowed"}; },
         "start", "NB-ENR-009 not allowed", 403},
        {"startRefusedWithPollAgainCode",
         [](auto& o) { o.misbehave.startRefusal = devfleet::Refusal{428, "NB-ENR-003", "pending", 1}; }, "start",
         "NB-ENR-003 pending", 428},
        {"startOversized", [](auto& o) { o.misbehave.startOversized = true; }, "start", net002},
        {"startMalformed", [](auto& o) { o.misbehave.startMalformed = true; }, "start", net002},
        {"expiredCode", [](auto& o) { o.misbehave.expiredCode = true; }, "wait", "NB-SETUP-ENR-005 setup code expired"},
        {"pollRefused", [](auto& o) { o.misbehave.pollRefusal = devfleet::Refusal{410, "NB-ENR-010", "gone"}; }, "wait",
         "NB-ENR-010 gone", 410},
        {"pollOversized", [](auto& o) { o.misbehave.pollOversized = true; }, "wait", net002},
        {"pollMalformed", [](auto& o) { o.misbehave.pollMalformed = true; }, "wait", net002},
        {"wrongSession", [](auto& o) { o.misbehave.wrongSessionInEnvelope = true; }, "wait",
         "NB-SETUP-SEC-005 bootstrap authentication failed"},
        {"tamperedEnvelope", [](auto& o) { o.misbehave.tamperedEnvelope = true; }, "wait",
         "NB-SETUP-SEC-005 bootstrap authentication failed"},
        {"bundleNamesAnotherOrigin", [](auto& o) { o.apiOrigin = "https://fleet.other.example"; }, "wait",
         "NB-SETUP-SEC-006 invalid bootstrap bundle"},
        {"ackRefused", [](auto& o) { o.misbehave.ackRefusal = devfleet::Refusal{409, "NB-ENR-006", "no"}; }, "ack",
         "NB-ENR-006 no", 409},
        {"ackNotConsumed", [](auto& o) { o.misbehave.ackState = "Consumed"; }, "ack",
         "NB-SETUP-ENR-007 enrollment acknowledgment failed"},
        {"ackOversized", [](auto& o) { o.misbehave.ackOversized = true; }, "ack", net002},
        {"ackMalformed", [](auto& o) { o.misbehave.ackMalformed = true; }, "ack", net002},
    };
    for (const auto& c : cases) {
        ScopedTempDir dir;
        devfleet::Options o;
        o.pollsBeforeAssignment = 0;
        c.configure(o);
        auto server = startServer(dir, o);
        ASSERT_NE(server, nullptr) << c.name;
        Client client("", platform::newHttpClient({.caFile = server->caFile()}));
        auto [ctx, cancel] = Context::withTimeout(Context::background(), 30s);

        std::optional<Error> failure;
        std::string step = "start";
        auto pending = client.start(ctx, stationInventory());
        if (!pending) {
            failure = pending.error();
        } else {
            step = "wait";
            auto bootstrap = client.wait(ctx, *pending);
            if (!bootstrap) {
                failure = bootstrap.error();
            } else {
                step = "ack";
                auto ack = client.acknowledge(ctx, *pending);
                if (!ack.ok()) failure = ack.error();
            }
        }
        cancel();
        ASSERT_TRUE(failure.has_value()) << c.name;
        EXPECT_EQ(step, c.failingStep) << c.name;
        EXPECT_EQ(failure->message(), c.want) << c.name;
        const RemoteError* remote = failure->find<RemoteError>();
        EXPECT_EQ(remote != nullptr, c.remoteStatus != 0) << c.name;
        if (remote != nullptr) {
            EXPECT_EQ(remote->status, c.remoteStatus) << c.name;
        }
    }
}

}  // namespace
}  // namespace nb::enrollmentclient
