#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/deviceapi/deviceconfig.h"
#include "internal/platform/clock.h"
#include "internal/platform/http.h"
#include "internal/signing/signing.h"

// The agent's client of the fleet server's device API: every request signed with the
// station's credentials, every accepted answer verified (internal/signing/README.md).
namespace nb::deviceapi {

inline constexpr std::string_view kDeviceConfigPath = "/api/device/config";
inline constexpr std::string_view kHealthPath = "/api/health";

// Failure categories of a device API call.
namespace category {
inline constexpr std::string_view kNetwork = "network";      // no answer arrived
inline constexpr std::string_view kAuth = "auth";            // 401, 403
inline constexpr std::string_view kRateLimit = "rate_limit"; // 429
inline constexpr std::string_view kServer = "server";        // 5xx, 408
inline constexpr std::string_view kRejected = "rejected";    // any other refusal (4xx, 3xx)
inline constexpr std::string_view kSignature = "signature";  // the answer failed verification
inline constexpr std::string_view kProtocol = "protocol";    // the answer was unreadable or malformed
}  // namespace category

// What went wrong with a call; every error of this client carries it, found with
// Error::find<ApiFailure>().
struct ApiFailure {
    std::string category;
    long status = 0;           // the answer's status, 0 when none arrived
    std::string code;          // refusals: the code of the first error item
    std::string message;       // refusals: the message of the first error item
    std::int64_t retryAfterSeconds = 0;

    // Whether the call may succeed when repeated later unchanged.
    bool retryable() const;
};

struct ClientSettings {
    std::string serverUrl;  // scheme and host, optionally a path prefix; trailing "/" ignored
    std::string deviceId;
    SecretString deviceToken;
    SecretString hmacSecret;
    signing::ResponseTrust responseTrust;
    std::string userAgent = "Norbantis-Agent";
};

// A verified answer.
struct Answer {
    long status = 0;
    std::string body;
    platform::HttpHeaders headers;
    signing::VerifiedResponse verified;
};

struct FetchedConfig {
    DeviceConfig config;
    std::string body;  // the verified bytes, as received (what the cache keeps)
    signing::VerifiedResponse verified;
};

class Client {
public:
    Client(ClientSettings settings, std::shared_ptr<platform::HttpClient> http, platform::Clock& clock);

    // Sends one signed request to `path` (beginning with "/") and verifies a 2xx answer.
    // A refusal (any other status) is an error carrying the server's first error item.
    Result<Answer> call(const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                        std::size_t bodyLimit);

    // "GET /api/device/config", verified and decoded.
    Result<FetchedConfig> fetchDeviceConfig(const Context& ctx);

    const ClientSettings& settings() const { return settings_; }

private:
    ClientSettings settings_;
    std::shared_ptr<platform::HttpClient> http_;
    platform::Clock* clock_;
};

// The error body of a refusal: {"errors":[{"code":..., "message":...}, ...]}.
json::Value errorBody(std::string_view code, std::string_view message);

}  // namespace nb::deviceapi
