// Requests to the fleet server's enrollment endpoints: transport, start, poll and
// acknowledgement.
#include <algorithm>
#include <optional>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/internal.h"
#include "internal/enrollmentclient/protocol.h"

namespace nb::enrollmentclient {

namespace {

const char kOriginRefused[] = "NB-SETUP-SEC-001 server origin is not allowed";
const char kRequestFailed[] = "NB-SETUP-NET-001 enrollment request failed: %w";
const char kResponseInvalid[] = "NB-SETUP-NET-002 enrollment response is invalid";
const char kInvalidInventory[] = "NB-SETUP-INV-001 invalid station inventory";
const char kInvalidStart[] = "NB-SETUP-ENR-002 invalid enrollment response";
const char kExpired[] = "NB-SETUP-ENR-005 setup code expired";
const char kAckFailed[] = "NB-SETUP-ENR-007 enrollment acknowledgment failed";

constexpr std::string_view kLoopbackHost = "127.0.0.1";
constexpr auto kRequestTimeLimit = std::chrono::seconds(20);
constexpr std::int64_t kMinIntervalSeconds = 3;
// A server may ask for any delay; beyond this the number would overflow the clocks'
// arithmetic, and the caller's deadline ends the wait long before anyway.
constexpr std::int64_t kMaxDelaySeconds = std::int64_t{100} * 365 * 24 * 3600;

std::chrono::seconds boundedSeconds(std::int64_t s) { return std::chrono::seconds(std::min(s, kMaxDelaySeconds)); }

// The development exception: plain HTTP to the IPv4 loopback address with a port, and
// nothing else in the URL. The text is parsed, so neither user information
// ("http://127.0.0.1:8080@elsewhere") nor a longer host ("127.0.0.1.elsewhere") nor a path
// passes for it; the origin the request goes to is rebuilt from the parsed parts, and the text
// has to be that origin as written (lower-case scheme, a port without leading zeros).
std::optional<std::string> loopbackOrigin(std::string_view base) {
    auto u = url::parse(base);
    if (!u || u->scheme != "http" || !u->hasAuthority || u->hasUserInfo || u->hostIsIpLiteral ||
        u->host != kLoopbackHost || u->port.empty() || !u->path.empty() || u->hasQuery || u->hasFragment) {
        return std::nullopt;
    }
    unsigned long port = 0;
    for (char c : u->port) {
        port = port * 10 + static_cast<unsigned long>(c - '0');
        if (port > 65535) return std::nullopt;
    }
    if (port == 0) return std::nullopt;
    std::string origin = "http://" + std::string(kLoopbackHost) + ":" + std::to_string(port);
    if (base != origin) return std::nullopt;
    return origin;
}

}  // namespace

Error RemoteError::toError() const { return Error::withDetail(text(), ErrorKind::Remote, *this); }

Status Inventory::validate() const {
    // Tested exactly as given: no trimming, no character test of the fingerprint.
    if (architecture != "amd64" || hostname.empty() || osVersion.empty() || machineFingerprintHash.size() != 64) {
        return Error(kInvalidInventory);
    }
    return {};
}

namespace detail {

RemoteError decodeRemoteError(std::string_view body, std::int64_t status) {
    RemoteError re;
    re.status = status;
    auto parsed = json::parseExact(body);
    if (parsed) {
        json::ObjectReader r(*parsed, json::OnMismatch::Skip);
        r.text("code", re.code).text("reason", re.reason).integer("retryAfterSeconds", re.retryAfterSeconds);
    }
    return re;
}

Status decodeStartResponse(const json::Value& value, StartResponse& out) {
    json::ObjectReader r(value);
    r.text("deviceCode", out.deviceCode)
        .text("expiresAt", out.expiresAt)
        .integer("intervalSeconds", out.intervalSeconds)
        .text("sessionId", out.sessionId)
        .text("userCode", out.userCode)
        .text("verificationUriComplete", out.verificationUriComplete);
    return r.status();
}

Status decodeAckResponse(const json::Value& value, std::string& state) {
    json::ObjectReader r(value);
    r.text("state", state);
    return r.status();
}

}  // namespace detail

Client::Client(std::string baseUrl, std::shared_ptr<platform::HttpClient> httpClient, platform::Clock* clock,
               Delay delay)
    : baseUrl_(std::move(baseUrl)),
      httpClient_(std::move(httpClient)),
      clock_(clock != nullptr ? clock : &platform::systemClock()),
      delay_(delay ? std::move(delay) : Delay([](const Context& ctx, std::chrono::seconds d) {
          return ctx.sleepFor(d);
      })) {}

Status Client::post(const Context& ctx, const std::string& path, const json::Value& request,
                    const std::function<Status(const json::Value&)>& decode) const {
    std::string_view base = baseUrl_;
    while (!base.empty() && base.back() == '/') base.remove_suffix(1);
    if (base.empty()) base = productionOrigin();
    std::string origin;
    if (base == productionOrigin()) {
        origin = base;
    } else if (auto loopback = loopbackOrigin(base)) {
        origin = std::move(*loopback);
    } else {
        return Error(kOriginRefused);
    }

    platform::HttpRequest req;
    req.method = "POST";
    req.url = origin + path;
    req.body = json::encode(request);
    req.headers = {{"Content-Type", std::string(protocol::kContentType)},
                   {"User-Agent", std::string(protocol::kUserAgent)}};

    auto http = httpClient_ ? httpClient_ : platform::newHttpClient({.totalTimeout = kRequestTimeLimit});
    auto res = http->send(ctx, req, protocol::kMaxAnswerBytes);
    wipe(req.body);  // it may carry the code verifier
    if (!res) {
        if (res.error().find<platform::HttpRequestInvalid>() != nullptr) return res.error();
        return Error::wrap(kRequestFailed, res.error());
    }
    // The size and the readability of the body are judged before the status.
    if (res->bodyOverLimit || res->bodyError || res->body.size() > protocol::kMaxAnswerBytes) {
        return Error(kResponseInvalid);
    }
    if (res->status < 200 || res->status > 299) {
        return detail::decodeRemoteError(res->body, res->status).toError();
    }
    auto parsed = json::parseExact(res->body);
    if (!parsed) return Error(kResponseInvalid);
    if (!decode(*parsed).ok()) return Error(kResponseInvalid);
    return {};
}

Result<PendingEnrollment> Client::start(const Context& ctx, const Inventory& inventory) const {
    NB_TRY(inventory.validate());

    auto key = platform::crypto::P256PrivateKey::generate();
    if (!key) return key.error();
    auto verifier = randomBase64URL(32);
    if (!verifier) return verifier.error();
    SecretString codeVerifier(std::move(*verifier));
    const std::string challenge = detail::codeChallenge(codeVerifier.str());
    auto jwk = publicJWK(key->publicUncompressed());
    if (!jwk) return jwk.error();

    // Members in ascending order of their names; optional ones only when not blank, and
    // then exactly as given.
    json::Value body = json::Value::object();
    auto addOptional = [&](const char* name, const std::string& value) {
        if (!str::isBlank(value)) body[name] = value;
    };
    addOptional("agentVersion", inventory.agentVersion);
    body["architecture"] = inventory.architecture;
    body["codeChallenge"] = challenge;
    body["hostname"] = inventory.hostname;
    body["installerPublicKeyJwk"] = std::move(*jwk);
    body["machineFingerprintHash"] = inventory.machineFingerprintHash;
    addOptional("networkMode", inventory.networkMode);
    body["osVersion"] = inventory.osVersion;
    addOptional("smaartBuild", inventory.smaartBuild);
    addOptional("smaartProduct", inventory.smaartProduct);

    detail::StartResponse answer;
    NB_TRY(post(ctx, std::string(protocol::kStartPath), body,
                [&](const json::Value& v) { return detail::decodeStartResponse(v, answer); }));

    auto expiresAt = detail::parseRfc3339(answer.expiresAt);
    if (!expiresAt || answer.intervalSeconds < kMinIntervalSeconds || answer.sessionId.empty() ||
        answer.deviceCode.empty() || answer.userCode.empty() || answer.verificationUriComplete.empty()) {
        return Error(kInvalidStart);
    }

    PendingEnrollment pending;
    pending.codeVerifier = std::move(codeVerifier);
    pending.deviceCode = std::move(answer.deviceCode);
    pending.expiresAt = *expiresAt;
    pending.installerKey = std::make_shared<platform::crypto::P256PrivateKey>(std::move(*key));
    pending.interval = boundedSeconds(answer.intervalSeconds);
    pending.sessionId = std::move(answer.sessionId);
    pending.userCode = std::move(answer.userCode);
    pending.verificationUriComplete = std::move(answer.verificationUriComplete);
    return pending;
}

namespace {

json::Value proofBody(const PendingEnrollment& pending) {
    json::Value body = json::Value::object();
    body["codeVerifier"] = pending.codeVerifier.str();
    body["deviceCode"] = pending.deviceCode;
    return body;
}

}  // namespace

Result<Bootstrap> Client::wait(const Context& ctx, const PendingEnrollment& pending) const {
    while (true) {
        // An instant equal to the expiry is not yet past it.
        if (clock_->now() > pending.expiresAt) return Error(kExpired);

        EnvelopeResponse envelope;
        json::Value body = proofBody(pending);
        auto st = post(ctx, std::string(protocol::kPollPath), body,
                       [&](const json::Value& v) { return detail::decodeEnvelopeResponse(v, envelope); });
        wipe(body["codeVerifier"].get_ref<std::string&>());
        if (st.ok()) return decryptEnvelope(pending, envelope);

        const RemoteError* remote = st.error().find<RemoteError>();
        if (remote == nullptr || (remote->code != protocol::kCodePending && remote->code != protocol::kCodeSlowDown)) {
            return st.error();
        }
        auto delay = remote->retryAfterSeconds > 0 ? boundedSeconds(remote->retryAfterSeconds) : pending.interval;
        if (auto ended = delay_(ctx, delay)) return *ended;
    }
}

Status Client::acknowledge(const Context& ctx, const PendingEnrollment& pending) const {
    std::string state;
    json::Value body = proofBody(pending);
    auto st = post(ctx, std::string(protocol::kAckPath), body,
                   [&](const json::Value& v) { return detail::decodeAckResponse(v, state); });
    wipe(body["codeVerifier"].get_ref<std::string&>());
    NB_TRY(st);
    if (state != protocol::kStateConsumed) return Error(kAckFailed);
    return {};
}

}  // namespace nb::enrollmentclient
