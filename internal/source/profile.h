#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/source/dialogue.h"

// The Smaart conformance profile: which Smaart builds it covers, the API dialogue, how events
// map to measurements, and the evidence that approved it, bound to a sanitized wire fixture
// by its digest. The agent and the session helper load it through one of two loaders: the
// commissioning loader for unsigned commissioning profiles, the production loader for signed
// production profiles.
namespace nb::source {

// The text in an exchange message that stands for the Smaart API password.
inline constexpr std::string_view kSmaartPasswordPlaceholder = "${SMAART_API_PASSWORD}";

struct ProfileMetric {
    std::string normalizedKey;
    std::string sourceRawKey;
    std::string jsonField;
};

struct ProfileEvent {
    std::string timestampField;
    std::string meterIdField;
    std::string channelIdField;
    std::string metricCollectionField;
    bool loggingActiveWhenConnected = false;
    std::vector<ProfileMetric> metrics;
};

struct ProfileEvidence {
    std::string approvedBy;
    bool approvedForProduction = false;
    std::string capturedAt;  // RFC 3339 as written; empty when not set
    double comparisonDurationMinutes = 0;
    std::string fixtureSha256;
    std::string fixtureFile;
    std::string interoperabilityApprovalReference;
    double maxObservedDeltaDb = 0;
};

struct ConformanceProfile {
    std::int64_t profileVersion = 0;
    std::string profileId;
    std::string product;
    std::vector<std::string> builds;
    std::string websocketPath;
    // The connection dialogue; messages hold the password placeholder, not the password.
    std::vector<DialogueExchange> exchanges;
    std::string streamEndpointField;
    std::vector<json::Value> streamConnectMessages;
    ProfileEvent event;
    ProfileEvidence evidence;

    // The Smaart API password that replaces the placeholder when the dialogue is built.
    SecretString smaartApiPassword;
    void setSmaartApiPassword(SecretString password) { smaartApiPassword = std::move(password); }

    // The dialogue to run: the exchanges with the placeholder replaced by the password.
    DialogueScript dialogueScript() const;
};

// Decodes a profile document ("parse Smaart conformance profile: %w"). Checks only the form
// of the members; the loaders apply the evidence rules.
Result<ConformanceProfile> parseConformanceProfile(std::string_view text);

// The evidence an unsigned commissioning profile needs before its fixture is looked at.
Status checkCommissioningEvidence(const ProfileEvidence& evidence);

// The fixture name and digest rules that both loaders apply.
Status checkFixtureEvidence(const ProfileEvidence& evidence);

// Loads an unsigned commissioning profile: its evidence, then its fixture beside it.
Result<ConformanceProfile> loadCommissioningProfile(const std::filesystem::path& path);

// Loads a signed production profile. Checks its fixture like the commissioning loader; a
// production profile's signature cannot be verified by this build yet, so the profile is
// then refused.
Result<ConformanceProfile> loadProductionProfile(const std::filesystem::path& path);

// The loader that `productionMode` of bootstrap.json selects.
Result<ConformanceProfile> loadConformanceProfile(const std::filesystem::path& path, bool productionMode);

}  // namespace nb::source
