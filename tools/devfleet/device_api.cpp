// The device API of the development fleet server: what the agent calls with its station
// credentials.
//
//   GET  /api/health                      unsigned: {"status":"ok","time":"..."}
//   GET  /api/device/config               signed request and answer (internal/signing/README.md):
//                                         the device configuration, or 409 with the error code
//                                         "device_config_incomplete" while the server holds no
//                                         complete configuration for the station
//   POST /devfleet/device-api/devices     test control (loopback only), JSON body:
//        {"deviceId": "...",              required
//         "deviceToken": "...", "hmacSecret": "...",   register a device directly (no enrollment)
//         "configComplete": true|false,   whether the server holds a complete configuration
//         "config": {...},                the configuration document to serve instead of the default
//         "misbehave": "none" | "tamper-body" | "unsigned" | "replay" | "stale" | "key=ID"}
//
// A device is known when it was registered directly or when its enrollment handed over its
// credentials (delivered or consumed). Every device starts with a complete configuration.
#include <chrono>
#include <map>
#include <memory>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/deviceapi/client.h"
#include "internal/deviceapi/deviceconfig.h"
#include "internal/signing/signing.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

namespace {

// This file's section in State's extensions, shown under "extensions" in the state file.
constexpr const char* kExtension = "deviceApi";
// Key id sent with signed answers unless the device's misbehaviour is "key=ID".
constexpr const char* kResponseKeyId = "current";

struct Credentials {
    std::string deviceId, deviceToken, hmacSecret;
};

// Request nonces seen within the time window, so a replayed request is refused.
class NonceCache {
public:
    // Returns false when this device already used this nonce; entries older than twice the signing
    // window are pruned first, so the map holds only recent nonces. It has a lock of its own
    // because handleConfig calls it after releasing the state lock.
    bool remember(const std::string& deviceId, const std::string& nonce, std::chrono::system_clock::time_point now) {
        std::lock_guard lock(mu_);
        auto horizon = now - 2 * signing::kDefaultTimeWindow;
        for (auto it = seen_.begin(); it != seen_.end();) {
            // erase returns the following iterator, so the loop advances in both branches without
            // touching an erased element.
            it = it->second < horizon ? seen_.erase(it) : std::next(it);
        }
        return seen_.emplace(deviceId + "/" + nonce, now).second;
    }

private:
    std::mutex mu_;
    std::map<std::string, std::chrono::system_clock::time_point> seen_;
};

void replyJson(httplib::Response& res, int status, const json::Value& body) {
    res.status = status;
    res.set_content(json::encode(body), "application/json");
}

void refuse(httplib::Response& res, int status, const std::string& code, const std::string& message) {
    replyJson(res, status, deviceapi::errorBody(code, message));
}

// Copies httplib's header map into the platform list form that verifyRequest takes.
platform::HttpHeaders headersOf(const httplib::Request& req) {
    platform::HttpHeaders out;
    for (const auto& [k, v] : req.headers) out.emplace_back(k, v);
    return out;
}

// Under the state lock: this file's record of one device (created on demand).
json::Value& deviceRecord(State& state, const std::string& deviceId) {
    // extension() creates a null value on first use, hence the object checks.
    json::Value& ext = state.extension(kExtension);
    if (!ext.is_object()) ext = json::Value::object();
    if (!ext.contains("devices")) ext["devices"] = json::Value::object();
    json::Value& d = ext["devices"][deviceId];
    // A new record starts with a complete configuration and no misbehaviour.
    if (!d.is_object()) d = json::Value{{"configComplete", true}, {"misbehave", "none"}};
    return d;
}

// Under the state lock: the device's credentials, from a direct registration or a handed-
// over enrollment.
std::optional<Credentials> findDevice(State& state, const std::string& deviceId) {
    // A missing device id header gives an empty id, which never matches.
    if (deviceId.empty()) return std::nullopt;
    json::Value& ext = state.extension(kExtension);
    // contains is checked before reading, so a lookup adds no record. A record holding both
    // credentials wins over enrollment; one without them falls through to the enrollment lookup.
    if (ext.is_object() && ext.contains("devices") && ext["devices"].contains(deviceId)) {
        const json::Value& d = ext["devices"][deviceId];
        if (d.contains("deviceToken") && d.contains("hmacSecret")) {
            return Credentials{deviceId, d["deviceToken"].get<std::string>(), d["hmacSecret"].get<std::string>()};
        }
    }
    if (Enrollment* e = state.findByDeviceId(deviceId)) {
        // Pending and assigned enrollments already hold credentials, but the station has not
        // received them yet, so they do not count.
        if (e->status == "delivered" || e->status == "consumed") {
            return Credentials{e->deviceId, e->deviceToken, e->hmacSecret};
        }
    }
    return std::nullopt;
}

// Served when no "config" was set through the control endpoint; e.g. maxBytes is 512 × 1024 × 1024
// = 536,870,912 bytes and 168 hours is seven days.
json::Value defaultConfig(const std::string& deviceId, const Options& options) {
    deviceapi::DeviceConfig c;
    c.schemaVersion = deviceapi::kDeviceConfigSchemaVersion;
    c.device.id = deviceId;
    c.device.name = options.deviceName;
    c.source.expectedType = "smaart";
    c.upload.hmacRequired = true;
    c.upload.batchSize = 100;
    c.upload.flushIntervalSeconds = 5;
    c.buffer.maxBytes = 512LL * 1024 * 1024;
    c.buffer.retentionHours = 168;
    c.backup.retentionCount = 7;
    c.backup.periodMinutes = 60;
    return deviceapi::deviceConfigToJson(c);
}

// An answer together with its signature headers, so "replay" can resend an earlier one unchanged.
struct Signed {
    int status = 200;
    std::string body;
    platform::HttpHeaders headers;
};

void send(httplib::Response& res, const Signed& answer) {
    res.status = answer.status;
    for (const auto& [k, v] : answer.headers) res.set_header(k, v);
    res.set_content(answer.body, "application/json");
}

// Reads the device's settings under the state lock, releases it, verifies the request and its
// nonce, builds and signs the answer (bent by the misbehaviour), then records an event.
void handleConfig(State& state, const Options& options, NonceCache& nonces,
                  std::map<std::string, Signed>& lastAnswers, std::mutex& lastMu, const httplib::Request& req,
                  httplib::Response& res) {
    auto now = std::chrono::system_clock::now();
    const std::string deviceId = req.get_header_value(std::string(signing::kDeviceIdHeader));

    std::optional<Credentials> creds;
    bool complete = true;
    std::string misbehave = "none";
    json::Value document;
    {
        std::lock_guard lock(state.mutex());
        creds = findDevice(state, deviceId);
        if (creds) {
            json::Value& d = deviceRecord(state, deviceId);
            complete = d.value("configComplete", true);
            misbehave = d.value("misbehave", std::string("none"));
            // Copied under the lock, so later control changes do not alter this answer.
            document = d.contains("config") ? d["config"] : defaultConfig(deviceId, options);
        }
    }
    // Unknown devices are refused before any signature work, with an unsigned body.
    if (!creds) return refuse(res, 401, "unauthorized", "unknown device");

    signing::Credentials c{creds->deviceId, creds->deviceToken, creds->hmacSecret};
    auto verified = signing::verifyRequest(c, req.method, req.target, headersOf(req), req.body, now);
    if (!verified) return refuse(res, 401, "unauthorized", verified.error().message());
    // The nonce is remembered only after the signature checks out.
    if (!nonces.remember(deviceId, verified->binding.nonce, now)) {
        return refuse(res, 401, "replayed_request", "request nonce was already used");
    }

    Signed answer;
    if (complete) {
        answer.body = json::encode(document);
    } else {
        // The 409 answer is signed like a success.
        answer.status = 409;
        answer.body = json::encode(deviceapi::errorBody(
            "device_config_incomplete", "the server holds no complete device configuration for this station yet"));
    }

    std::string keyId = kResponseKeyId;
    auto signedAt = now;
    // "key=ID" signs with key id ID; "stale" backdates the signature by two time windows, e.g.
    // signedAt = now − 2W for window W; "unsigned" sends no signature headers.
    if (misbehave.rfind("key=", 0) == 0) keyId = misbehave.substr(4);
    if (misbehave == "stale") signedAt = now - 2 * signing::kDefaultTimeWindow;
    if (misbehave != "unsigned") {
        answer.headers = signing::signResponse(c.hmacSecret, keyId, c.deviceId, verified->binding, answer.status,
                                               answer.body, signedAt);
    }

    {
        // Lock order is lastMu then the state lock; nothing here takes them the other way round.
        std::lock_guard lock(lastMu);
        Signed& last = lastAnswers[deviceId];
        // The first "replay" request finds nothing stored, so it is answered normally and stored;
        // later ones get that stored answer, signed for the first request's nonce.
        if (misbehave == "replay" && !last.headers.empty()) {
            std::lock_guard stateLock(state.mutex());
            state.record({{"event", "device_config"}, {"deviceId", deviceId}, {"status", last.status},
                          {"misbehave", misbehave}});
            return send(res, last);
        }
        // Only signed answers are kept for replay.
        if (!answer.headers.empty()) last = answer;
    }
    if (misbehave == "tamper-body") {
        // Applied after signing and storing, so the signature covers the original body; the
        // trailing space changes the body even when the flag text is absent, as in a 409 body.
        answer.body = str::replaceAll(answer.body, "\"hmacRequired\":true", "\"hmacRequired\":false");
        answer.body += " ";
    }
    {
        std::lock_guard lock(state.mutex());
        state.record({{"event", "device_config"}, {"deviceId", deviceId}, {"status", answer.status},
                      {"misbehave", misbehave}});
    }
    send(res, answer);
}

void handleControl(State& state, const httplib::Request& req, httplib::Response& res) {
    auto doc = json::parseExact(req.body);
    // The whole body is checked before any state changes.
    if (!doc || !doc->is_object()) return refuse(res, 400, "bad_request", "the body must be one JSON object");
    std::string deviceId, token, secret, misbehave;
    bool complete = true;
    json::ObjectReader r(*doc);
    r.text("deviceId", deviceId).text("deviceToken", token).text("hmacSecret", secret).text("misbehave", misbehave);
    const json::Value* completeMember = r.member("configComplete");
    const json::Value* config = r.member("config");
    // Any member other than the ones read above is refused.
    r.rejectUnknown();
    if (!r.ok()) return refuse(res, 400, "bad_request", r.status().error().message());
    if (deviceId.empty()) return refuse(res, 400, "bad_request", "deviceId is required");
    // Both credentials together or neither.
    if (token.empty() != secret.empty()) {
        return refuse(res, 400, "bad_request", "deviceToken and hmacSecret go together");
    }
    if (completeMember != nullptr) {
        if (!completeMember->is_boolean()) return refuse(res, 400, "bad_request", "configComplete must be true or false");
        complete = completeMember->get<bool>();
    }
    if (config != nullptr && !config->is_object()) return refuse(res, 400, "bad_request", "config must be an object");
    // An empty value leaves the stored misbehaviour as it is; any "key=" suffix is accepted.
    if (!misbehave.empty() && misbehave != "none" && misbehave != "tamper-body" && misbehave != "unsigned" &&
        misbehave != "replay" && misbehave != "stale" && misbehave.rfind("key=", 0) != 0) {
        return refuse(res, 400, "bad_request", "unknown misbehaviour \"" + misbehave + "\"");
    }

    std::lock_guard lock(state.mutex());
    // Without credentials in the body the device must already be known; with them, this call
    // registers it.
    if (token.empty() && !findDevice(state, deviceId)) {
        return refuse(res, 404, "unknown_device", "neither registered nor enrolled: " + deviceId);
    }
    json::Value& d = deviceRecord(state, deviceId);
    if (!token.empty()) {
        d["deviceToken"] = token;
        d["hmacSecret"] = secret;
    }
    // Only members present are written, so a later call can change one setting without resetting
    // the others.
    if (completeMember != nullptr) d["configComplete"] = complete;
    if (config != nullptr) d["config"] = *config;
    if (!misbehave.empty()) d["misbehave"] = misbehave;
    json::Value answer = {{"deviceId", deviceId},
                          {"configComplete", d.value("configComplete", true)},
                          {"misbehave", d.value("misbehave", std::string("none"))}};
    // Saves the state file; no event is recorded for control calls.
    state.save();
    replyJson(res, 200, answer);
}

}  // namespace

void registerDeviceApiRoutes(RouteContext& ctx) {
    State& state = ctx.state;
    const Options& options = ctx.options;
    // Held by shared_ptr so the copied handler lambdas keep them alive; state and options are
    // captured by reference and must outlive the routes.
    auto nonces = std::make_shared<NonceCache>();
    auto lastAnswers = std::make_shared<std::map<std::string, Signed>>();
    auto lastMu = std::make_shared<std::mutex>();

    // Unsigned and needs no device.
    ctx.http.Get(std::string(deviceapi::kHealthPath), [](const httplib::Request&, httplib::Response& res) {
        replyJson(res, 200, {{"status", "ok"}, {"time", nb::formatUtcSeconds(std::chrono::system_clock::now())}});
    });
    ctx.http.Get(std::string(deviceapi::kDeviceConfigPath),
                 [&state, &options, nonces, lastAnswers, lastMu](const httplib::Request& req, httplib::Response& res) {
                     handleConfig(state, options, *nonces, *lastAnswers, *lastMu, req, res);
                 });
    ctx.http.Post("/devfleet/device-api/devices", [&state](const httplib::Request& req, httplib::Response& res) {
        handleControl(state, req, res);
    });
}

}  // namespace nb::devfleet
