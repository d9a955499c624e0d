/*
 * Tests the commissioning and production profile loaders against the shipped profile from
 * test_support. Each test writes a copy of that profile, possibly altered, plus the wire fixture
 * into a fresh simulated root, then loads it. Table-driven cases pin the exact error messages and
 * the order in which gates are checked: review evidence first, then the duration and delta gate,
 * then the fixture name and digest rules, then the fixture read and digest match. Parse and read
 * failures are checked only by their message prefix, and the production path is shown to refuse
 * even a profile marked approved.
 */
#include "internal/source/profile.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/platform/system.h"
#include "internal/source/test_support.h"
#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::source {
namespace {

namespace fs = std::filesystem;

using testing::kWireFixture;
using testing::shippedProfile;

// Each test gets its own ScopedSimRoot, so files written in one test never reach another; within a
// test, every write() call overwrites the same two files.
class ProfileTest : public ::testing::Test {
public:
    // Writes the profile (after `change`) and the fixture beside it; returns the profile path.
    fs::path write(const std::function<void(json::Value&)>& change = {}) {
        // Starts from a fresh copy of the shipped profile on every call, so a change made for an
        // earlier table case never carries over to the next.
        json::Value p = shippedProfile();
        if (change) change(p);
        // The fixture goes beside the profile under the name the shipped evidence gives in
        // fixtureFile, so the loaders find it unless a case renames it.
        fs::path profile = dir_.root() / "smaart-conformance-profile.json";
        // EXPECT rather than ASSERT because gtest's ASSERT cannot be used in a function that
        // returns a value; after a failed write the load still runs and fails with its own
        // message.
        EXPECT_TRUE(platform::writeFile(profile, json::encode(p, {.indent = 2}) + "\n", platform::Access::inherited).ok());
        // These are the exact bytes whose SHA-256 shippedProfile puts into evidence.fixtureSha256,
        // so the digest matches unless a case changes it.
        EXPECT_TRUE(platform::writeFile(dir_.root() / "sanitized-wire-fixture.jsonl", kWireFixture, platform::Access::inherited).ok());
        return profile;
    }

private:
    testsupport::ScopedSimRoot dir_;
};

TEST_F(ProfileTest, ShippedProfileLoadsWithEveryMember) {
    auto p = loadCommissioningProfile(write());
    ASSERT_TRUE(p.ok()) << p.error().message();
    EXPECT_EQ(p->profileVersion, 1);
    EXPECT_EQ(p->profileId, "smaart-suite-9.1.6-commissioning-20260727");
    EXPECT_EQ(p->builds, std::vector<std::string>{"9.1.6"});
    EXPECT_EQ(p->websocketPath, "/api/v4/");
    ASSERT_EQ(p->exchanges.size(), 3u);
    ASSERT_EQ(p->exchanges[0].expected.size(), 1u);
    EXPECT_EQ(p->exchanges[0].expected[0].first, "response.authenticationRequired");
    EXPECT_EQ(p->exchanges[0].expected[0].second, true);
    EXPECT_EQ(p->exchanges[1].expected[0].second, "good to go");
    EXPECT_TRUE(p->exchanges[2].expected.empty());
    EXPECT_EQ(p->streamEndpointField, "response.devices.0.activeCalibratedChannels.0.streamEndpoint");
    ASSERT_EQ(p->streamConnectMessages.size(), 1u);
    EXPECT_EQ(p->streamConnectMessages[0]["properties"][0]["targetFPS"], 5);
    EXPECT_EQ(p->event.meterIdField, "deviceName");
    EXPECT_TRUE(p->event.loggingActiveWhenConnected);
    ASSERT_EQ(p->event.metrics.size(), 2u);
    EXPECT_EQ(p->event.metrics[1].sourceRawKey, "SPL A Slow");
    EXPECT_EQ(p->evidence.comparisonDurationMinutes, 5);
    EXPECT_EQ(p->evidence.maxObservedDeltaDb, 0.1);
    // write() rewrites the same unchanged files, and the conformance loader with false accepts
    // what the commissioning loader accepted.
    EXPECT_TRUE(loadConformanceProfile(write(), false).ok());
}

// The loaded profile keeps the placeholder in its own exchanges; only the script that
// dialogueScript builds carries the substituted password.
TEST_F(ProfileTest, PasswordGoesOnlyIntoTheDialogue) {
    auto p = loadCommissioningProfile(write());
    ASSERT_TRUE(p.ok());
    p->setSmaartApiPassword(SecretString("s3cret"));
    auto script = p->dialogueScript();
    EXPECT_EQ(script.exchanges[1].message["properties"][0]["password"], "s3cret");
    EXPECT_EQ(p->exchanges[1].message["properties"][0]["password"], "${SMAART_API_PASSWORD}");
    EXPECT_EQ(script.websocketPath, "/api/v4/");
    EXPECT_EQ(script.streamEndpointField, p->streamEndpointField);
}

TEST_F(ProfileTest, CommissioningGates) {
    const std::string reviewed = "Smaart commissioning profile must be explicitly non-production and reviewed";
    const std::string pilot = "Smaart commissioning evidence does not meet the 5 minute and 0.1 dB pilot gate";
    const std::string invalid = "Smaart conformance fixture SHA-256 is invalid";
    const std::string lower = "Smaart conformance fixture SHA-256 must be lowercase hexadecimal";
    const std::string mismatch = "sanitized Smaart fixture SHA-256 does not match commissioning evidence";
    // ev builds a change that sets one evidence member; name and value are captured by copy, so
    // the returned lambda outlives this call.
    auto ev = [](const char* member, json::Value v) {
        return [member, v](json::Value& p) { p["evidence"][member] = v; };
    };
    struct Case {
        const char* name;
        std::function<void(json::Value&)> change;
        std::string want;  // empty: loads
        // prefixOnly compares only the start of the message, for errors where a read error follows
        // a fixed prefix.
        bool prefixOnly = false;
    };
    // As these cases fix the gates: 4.9 minutes fails while 5 and 30 load; a delta of 0 or 0.1
    // loads while 0.11 and -0.01 fail; a digest that is not 64 characters is invalid, while 64
    // with any non-lowercase-hex character fails as lowercase; fixtureFile is trimmed and must be
    // a bare file name.
    const Case cases[] = {
        {"approved for production", ev("approvedForProduction", true), reviewed},
        {"approver blank", ev("approvedBy", " \t"), reviewed},
        {"approval reference missing", [](json::Value& p) { p["evidence"].erase("interoperabilityApprovalReference"); }, reviewed},
        {"capture time missing", ev("capturedAt", nullptr), reviewed},
        {"capture time zero", ev("capturedAt", "0001-01-01T00:00:00Z"), reviewed},
        {"no evidence at all", [](json::Value& p) { p.erase("evidence"); }, reviewed},
        {"4.9 minutes", ev("comparisonDurationMinutes", 4.9), pilot},
        {"30 minutes", ev("comparisonDurationMinutes", 30), ""},
        {"delta above 0.1", ev("maxObservedDeltaDb", 0.11), pilot},
        {"negative delta", ev("maxObservedDeltaDb", -0.01), pilot},
        {"zero delta", ev("maxObservedDeltaDb", 0), ""},
        {"review gate before pilot gate",
         [](json::Value& p) {
             // Both gates broken at once; the expected review message shows the review gate is
             // checked first.
             p["evidence"]["approvedBy"] = "";
             p["evidence"]["maxObservedDeltaDb"] = 1;
         },
         reviewed},
        {"pilot gate before fixture rules",
         [](json::Value& p) {
             // Pilot gate and digest length broken together; the pilot message shows the pilot
             // gate runs before the fixture rules.
             p["evidence"]["comparisonDurationMinutes"] = 1;
             p["evidence"]["fixtureSha256"] = "short";
         },
         pilot},
        {"digest of 63 characters", [](json::Value& p) { p["evidence"]["fixtureSha256"] = std::string(63, 'a'); }, invalid},
        {"digest in upper case",
         [](json::Value& p) { p["evidence"]["fixtureSha256"] = std::string(64, 'A'); }, lower},
        {"digest with other characters", [](json::Value& p) { p["evidence"]["fixtureSha256"] = std::string(63, 'a') + "g"; }, lower},
        {"fixture name blank", ev("fixtureFile", "  "), invalid},
        {"fixture name with a folder", ev("fixtureFile", "sub/sanitized-wire-fixture.jsonl"), invalid},
        {"fixture name with a backslash", ev("fixtureFile", "..\\sanitized-wire-fixture.jsonl"), invalid},
        {"fixture name with a drive", ev("fixtureFile", "C:sanitized-wire-fixture.jsonl"), invalid},
        {"fixture name trimmed", ev("fixtureFile", " sanitized-wire-fixture.jsonl "), ""},
        {"fixture absent", ev("fixtureFile", "other.jsonl"), "read sanitized Smaart fixture: ", true},
        {"fixture name is the folder", ev("fixtureFile", ".."), "read sanitized Smaart fixture: ", true},
        {"digest differs", ev("fixtureSha256", std::string(64, '0')), mismatch},
    };
    for (const auto& c : cases) {
        // SCOPED_TRACE adds the case name to any failure reported in this iteration.
        SCOPED_TRACE(c.name);
        auto p = loadCommissioningProfile(write(c.change));
        if (c.want.empty()) {
            EXPECT_TRUE(p.ok()) << p.error().message();
            continue;
        }
        // ASSERT returns from the whole test body, so a case that unexpectedly loads ends the loop
        // there.
        ASSERT_FALSE(p.ok());
        if (c.prefixOnly) {
            // rfind(want, 0) only tries position 0, so it returns 0 exactly when the message
            // starts with want.
            EXPECT_EQ(p.error().message().rfind(c.want, 0), 0u) << p.error().message();
        } else {
            EXPECT_EQ(p.error().message(), c.want);
        }
    }
}

// The production loader applies the same fixture name and digest checks, with "conformance" in
// place of "commissioning" in the mismatch message.
TEST_F(ProfileTest, ProductionLoaderChecksTheFixtureAndNeverAccepts) {
    auto mismatch = loadProductionProfile(write([](json::Value& p) { p["evidence"]["fixtureSha256"] = std::string(64, '1'); }));
    ASSERT_FALSE(mismatch.ok());
    EXPECT_EQ(mismatch.error().message(), "sanitized Smaart fixture SHA-256 does not match conformance evidence");

    auto badName = loadProductionProfile(write([](json::Value& p) { p["evidence"]["fixtureFile"] = "a/b"; }));
    ASSERT_FALSE(badName.ok());
    EXPECT_EQ(badName.error().message(), "Smaart conformance fixture SHA-256 is invalid");

    // With true the loader refuses even an approvedForProduction profile, reporting that a
    // signature cannot be verified.
    auto good = loadConformanceProfile(write([](json::Value& p) { p["evidence"]["approvedForProduction"] = true; }), true);
    ASSERT_FALSE(good.ok());
    EXPECT_NE(good.error().message().find("signature cannot be verified"), std::string::npos) << good.error().message();
}

// Each malformed member is reported under one parse prefix; a missing file is reported under a
// read prefix.
TEST_F(ProfileTest, ParseFailures) {
    struct Case {
        const char* name;
        std::function<void(json::Value&)> change;
    };
    const Case cases[] = {
        {"version as text", [](json::Value& p) { p["profileVersion"] = "1"; }},
        {"builds not a list", [](json::Value& p) { p["builds"] = "9.1.6"; }},
        {"exchanges not a list", [](json::Value& p) { p["connection"]["exchanges"] = json::Value::object(); }},
        {"exchange without message", [](json::Value& p) { p["connection"]["exchanges"][0].erase("message"); }},
        {"capture time not RFC 3339", [](json::Value& p) { p["evidence"]["capturedAt"] = "27.07.2026"; }},
        {"duration as text", [](json::Value& p) { p["evidence"]["comparisonDurationMinutes"] = "5"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto p = loadCommissioningProfile(write(c.change));
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error().message().rfind("parse Smaart conformance profile: ", 0), 0u) << p.error().message();
    }
    // A separate empty root, so none.json does not exist there.
    testsupport::ScopedSimRoot empty;
    auto missing = loadCommissioningProfile(empty.root() / "none.json");
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().message().rfind("read Smaart conformance profile: ", 0), 0u);
}

}  // namespace
}  // namespace nb::source
