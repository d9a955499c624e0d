// The fleet server's side of station enrollment: start, poll, acknowledge, and the
// verification page on which a person assigns the station.
//
// Codes this server answers with:
//   NB-ENR-001 (400) the request is not what the endpoint takes
//   NB-ENR-002 (400) unknown device code, or the proof key does not match
//   NB-ENR-003 (428) not assigned yet: poll again
//   NB-ENR-004 (429) polled sooner than asked: poll again, later
//   NB-ENR-005 (400) the setup code has expired
//   NB-ENR-006 (409) the enrollment cannot be acknowledged (not delivered yet)
#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/enrollmentclient/protocol.h"
#include "internal/platform/crypto.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

namespace crypto = platform::crypto;
namespace protocol = enrollmentclient::protocol;

namespace {

// Fills the given number of bytes from the crypto random source and encodes them as base64url. If
// the random source fails, the process aborts rather than issue a predictable value.
std::string randomText(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    if (!crypto::randomBytes(b).ok()) std::abort();
    return codec::base64UrlEncode(b);
}

// Two hex characters per byte: 16 bytes give the 32-character session suffix, and 8 bytes give the
// 16-character device id suffix.
std::string randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    if (!crypto::randomBytes(b).ok()) std::abort();
    return codec::hexEncode(b);
}

// "BCDF-GHJK": letters that cannot be misread or spell much.
std::string randomUserCode() {
    // The 20 letters contain no vowels. sizeof counts the terminating NUL, hence the - 1.
    static constexpr char kAlphabet[] = "BCDFGHJKLMNPQRSTVWXZ";
    std::vector<std::uint8_t> b(8);
    if (!crypto::randomBytes(b).ok()) std::abort();
    std::string code;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i == 4) code += '-';
        // Each random byte is taken modulo 20 to pick a letter, and a dash goes in before the
        // fifth letter. The code is therefore 4 + 1 + 4 = 9 characters, like "BCDF-GHJK".
        code += kAlphabet[b[i] % (sizeof kAlphabet - 1)];
    }
    return code;
}

void reply(httplib::Response& res, int status, const json::Value& body) {
    res.status = status;
    res.set_content(json::encode(body), "application/json");
}

// retryAfterSeconds is added only when it is non-zero, so a zero leaves the field out of the
// answer.
void refuse(httplib::Response& res, const Refusal& r) {
    json::Value body = {{"code", r.code}, {"reason", r.reason}};
    if (r.retryAfterSeconds != 0) body["retryAfterSeconds"] = r.retryAfterSeconds;
    reply(res, r.status, body);
}

// A shorthand for refusals that carry no retry hint.
void refuse(httplib::Response& res, int status, const char* code, const char* reason) {
    refuse(res, Refusal{status, code, reason, 0});
}

// A misbehaviour configured for the endpoint, if any: answered here.
bool misbehave(httplib::Response& res, const std::optional<Refusal>& refusal, bool oversized, bool malformed) {
    // A configured refusal takes precedence over an oversized answer, which takes precedence over
    // a malformed one. True means the response is already written.
    if (refusal) {
        refuse(res, *refusal);
        return true;
    }
    if (oversized) {
        // Valid JSON, one byte over what a station reads.
        std::string head = "{\"pad\":\"";
        res.status = 200;
        // The head is 8 characters and the closing `"}` is 2, so kMaxAnswerBytes + 1 - 10 'p'
        // characters make the body exactly kMaxAnswerBytes + 1 bytes long.
        res.set_content(head + std::string(protocol::kMaxAnswerBytes + 1 - head.size() - 2, 'p') + "\"}",
                        "application/json");
        return true;
    }
    if (malformed) {
        res.status = 200;
        // An object cut off after its first key, which cannot be parsed.
        res.set_content("{\"state\":", "application/json");
        return true;
    }
    return false;
}

// A body that does not parse under parseExact, or that parses to something other than an object,
// yields nullopt.
std::optional<json::Value> objectBody(const httplib::Request& req) {
    auto v = json::parseExact(req.body);
    if (!v || !v->is_object()) return std::nullopt;
    return std::move(*v);
}

// A member that is missing and one that is not a string both come back as "", so callers check
// presence and type with one emptiness test.
std::string textMember(const json::Value& v, const char* name) {
    auto it = v.find(name);
    return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The base64url SHA-256 of the verifier, compared with the codeChallenge stored at start. This
// proves that the poller is the client that started the enrollment.
std::string challengeOf(const std::string& verifier) {
    return codec::base64UrlEncode(crypto::sha256(codec::asBytes(verifier)));
}

// The installer key of a start request as a 65-byte point (base64url), if it is one.
std::optional<std::string> installerKey(const json::Value& body) {
    // Accepts only an EC JWK on P-256 whose x and y each decode to 32 bytes.
    auto it = body.find("installerPublicKeyJwk");
    if (it == body.end() || !it->is_object()) return std::nullopt;
    if (textMember(*it, "crv") != "P-256" || textMember(*it, "kty") != "EC") return std::nullopt;
    auto x = codec::base64UrlDecode(textMember(*it, "x"));
    auto y = codec::base64UrlDecode(textMember(*it, "y"));
    if (!x || !y || x->size() != 32 || y->size() != 32) return std::nullopt;
    // The uncompressed form is 0x04 followed by x and y: 1 + 32 + 32 = 65 bytes. It must also load
    // as a P256PublicKey before it is stored for sealEnvelope.
    std::vector<std::uint8_t> point{0x04};
    point.insert(point.end(), x->begin(), x->end());
    point.insert(point.end(), y->begin(), y->end());
    if (!crypto::P256PublicKey::fromUncompressed(point)) return std::nullopt;
    return codec::base64UrlEncode(point);
}

// Looks up the enrollment of a poll or acknowledgement and checks its proof key. Answers
// the request itself and returns null when it cannot go on.
Enrollment* provenEnrollment(State& state, const httplib::Request& req, httplib::Response& res) {
    auto body = objectBody(req);
    if (!body) {
        refuse(res, 400, "NB-ENR-001", "invalid request body");
        return nullptr;
    }
    Enrollment* e = state.findByDeviceCode(textMember(*body, "deviceCode"));
    // An unknown device code and a wrong verifier get the same answer, so the answer does not
    // reveal which device codes exist.
    if (e == nullptr || challengeOf(textMember(*body, "codeVerifier")) != e->codeChallenge) {
        refuse(res, 400, "NB-ENR-002", "unknown device code or proof key mismatch");
        return nullptr;
    }
    return e;
}

// Builds the plaintext that is sealed for the station: agent credentials, the assignment, and the
// Smaart credentials. The agent's apiOrigin falls back to this server's own origin when no
// apiOrigin option is set.
json::Value bundleFor(const Enrollment& e, const Options& o, const std::string& origin) {
    json::Value b = json::Value::object();
    b["agent"] = {{"apiOrigin", o.apiOrigin.empty() ? origin : o.apiOrigin},
                  {"deviceId", e.deviceId},
                  {"deviceToken", e.deviceToken},
                  {"hmacSecret", e.hmacSecret}};
    // The generated deviceId is "dev-" followed by 16 hex digits, so substr(4, 6) takes the first
    // six digits: "dev-0a1b2c3d4e5f6071" becomes "DEV-0a1b2c".
    b["assignment"] = {{"deviceCode", "DEV-" + e.deviceId.substr(4, 6)},
                       {"deviceName", o.deviceName},
                       {"festivalId", "festival-dev"},
                       {"floorId", "floor-dev"},
                       {"floorName", o.floorName},
                       {"locationId", "location-dev"},
                       {"locationName", o.locationName},
                       {"organizationId", "organization-dev"}};
    b["schemaVersion"] = protocol::kBootstrapSchemaVersion;
    b["smaart"] = {{"apiOrigin", std::string(protocol::kSmaartApiOrigin)},
                   {"password", e.smaartPassword},
                   {"secretVersion", 1}};
    return b;
}

// The gate every poll and acknowledgement passes: first the misbehaviour the server was told
// to show, then the proof of device code and verifier. Null means the answer is written and
// the event recorded.
Enrollment* admit(State& state, const httplib::Request& req, httplib::Response& res, json::Value& event,
                  const std::optional<Refusal>& refusal, bool oversized, bool malformed) {
    // The misbehaviour is checked before the proof, so the configured answer is given even to
    // requests carrying bad codes.
    if (misbehave(res, refusal, oversized, malformed)) {
        event["outcome"] = "misbehaved";
        state.record(event);
        return nullptr;
    }
    Enrollment* e = provenEnrollment(state, req, res);
    if (e == nullptr) {
        event["outcome"] = "refused";
        state.record(event);
    }
    return e;
}

}  // namespace

// The handlers capture state and options by reference, so both must outlive the HTTP server;
// origin is copied. Each handler holds the state mutex for its whole run.
void registerEnrollmentRoutes(RouteContext& ctx) {
    State& state = ctx.state;
    const Options& opts = ctx.options;
    const std::string origin = ctx.origin;

    ctx.http.Post(std::string(protocol::kStartPath), [&state, &opts, origin](const httplib::Request& req,
                                                                             httplib::Response& res) {
        std::lock_guard lock(state.mutex());
        json::Value event = {{"endpoint", "start"},
                             {"userAgent", req.get_header_value("User-Agent")},
                             {"contentType", req.get_header_value("Content-Type")}};
        const auto& mb = opts.misbehave;
        if (misbehave(res, mb.startRefusal, mb.startOversized, mb.startMalformed)) {
            event["outcome"] = "misbehaved";
            state.record(event);
            return;
        }
        auto body = objectBody(req);
        std::optional<std::string> key;
        if (body) key = installerKey(*body);
        // 43 is the length of a 32-byte SHA-256 digest in base64url without padding. The
        // fingerprint hash must be 64 characters long. Only the lengths are checked, not the
        // characters.
        std::string challenge = body ? textMember(*body, "codeChallenge") : "";
        if (!body || !key || challenge.size() != 43 || textMember(*body, "architecture").empty() ||
            textMember(*body, "hostname").empty() || textMember(*body, "osVersion").empty() ||
            textMember(*body, "machineFingerprintHash").size() != 64) {
            refuse(res, 400, "NB-ENR-001", "invalid enrollment start request");
            event["outcome"] = "refused";
            state.record(event);
            return;
        }

        Enrollment e;
        e.sessionId = "ses_" + randomHex(16);
        e.deviceCode = randomText(32);
        e.userCode = randomUserCode();
        e.codeChallenge = challenge;
        e.installerPublicKey = *key;
        // The inventory keeps the rest of the start body, minus the key and the challenge, which
        // are stored on their own fields.
        e.inventory = *body;
        e.inventory.erase("installerPublicKeyJwk");
        e.inventory.erase("codeChallenge");
        auto now = std::chrono::system_clock::now();
        // With expiredCode set, the code starts a minute past its expiry, so the first admitted
        // poll gets NB-ENR-005.
        e.expires = mb.expiredCode ? now - std::chrono::minutes(1) : now + opts.codeLifetime;
        e.expiresAt = nb::formatUtcSeconds(e.expires);
        e.deviceId = "dev-" + randomHex(8);
        e.deviceToken = opts.deviceTokenPrefix + randomText(32);
        e.hmacSecret = randomText(32);
        e.smaartPassword = randomText(18);

        json::Value answer = {{"deviceCode", e.deviceCode},
                              {"expiresAt", e.expiresAt},
                              {"intervalSeconds", opts.intervalSeconds},
                              {"sessionId", e.sessionId},
                              {"userCode", e.userCode},
                              {"verificationUriComplete", origin + "/activate?code=" + e.userCode}};
        event["sessionId"] = e.sessionId;
        event["outcome"] = "issued";
        state.enrollments().push_back(std::move(e));
        state.record(event);
        reply(res, 200, answer);
    });

    ctx.http.Post(std::string(protocol::kPollPath), [&state, &opts, origin](const httplib::Request& req,
                                                                         httplib::Response& res) {
        std::lock_guard lock(state.mutex());
        json::Value event = {{"endpoint", "poll"}};
        const auto& mb = opts.misbehave;
        Enrollment* e = admit(state, req, res, event, mb.pollRefusal, mb.pollOversized, mb.pollMalformed);
        if (e == nullptr) return;
        event["sessionId"] = e->sessionId;
        // The poll pacing uses the steady clock, so wall-clock jumps cannot change it. Expiry is
        // compared with the system clock because expires is a wall time.
        auto now = std::chrono::steady_clock::now();
        if (std::chrono::system_clock::now() > e->expires) {
            refuse(res, 400, "NB-ENR-005", "setup code expired");
            event["outcome"] = "expired";
        } else if (e->status == "pending" && e->polls > 0 &&
                   now - e->lastPoll < std::chrono::seconds(opts.retryAfterSeconds > 0 ? opts.retryAfterSeconds
                                                                                       : opts.intervalSeconds) -
                                           std::chrono::milliseconds(500)) {
            // This branch is reached only for a pending enrollment that has polled before, when
            // the gap since its last poll is shorter than the wait minus 500 ms. The wait is
            // retryAfterSeconds when that is positive, otherwise intervalSeconds. With a wait of 5
            // s, a poll after 4.6 s is allowed and one after 4.4 s is refused. lastPoll still
            // moves forward, so a station that keeps polling fast keeps being refused; polls does
            // not count these.
            e->lastPoll = now;
            // A negative retryAfterSeconds becomes 0, which leaves the retry field out of the
            // answer.
            refuse(res, Refusal{429, "NB-ENR-004", "slow down", std::max<std::int64_t>(opts.retryAfterSeconds, 0)});
            event["outcome"] = "slow_down";
        } else {
            e->lastPoll = now;
            ++e->polls;
            // A negative pollsBeforeAssignment turns off automatic assignment, leaving it to
            // /activate. With 2, the third admitted poll assigns the station and receives the
            // envelope in the same answer.
            if (e->status == "pending" && opts.pollsBeforeAssignment >= 0 && e->polls > opts.pollsBeforeAssignment) {
                e->status = "assigned";
            }
            if (e->status == "pending") {
                refuse(res, Refusal{428, "NB-ENR-003", "authorization pending", opts.retryAfterSeconds});
                event["outcome"] = "pending";
            } else {
                const std::string plaintext = json::encode(bundleFor(*e, opts, origin));
                // The envelope is sealed to the installer key and bound to the session id.
                // wrongSessionInEnvelope binds it to an id other than the one the start answer
                // gave.
                auto sealed = sealEnvelope(e->installerPublicKey,
                                           mb.wrongSessionInEnvelope ? e->sessionId + "-other" : e->sessionId, plaintext);
                if (!sealed) {
                    refuse(res, 500, "NB-ENR-500", "cannot seal the envelope");
                    event["outcome"] = "error: " + sealed.error().message();
                } else {
                    // Flips the lowest bit of the first ciphertext byte, so the JSON stays well
                    // formed while the sealed content no longer matches.
                    if (mb.tamperedEnvelope) {
                        auto ciphertext = codec::base64UrlDecode((*sealed)["ciphertext"].get<std::string>());
                        if (ciphertext && !ciphertext->empty()) {
                            (*ciphertext)[0] ^= 0x01;
                            (*sealed)["ciphertext"] = codec::base64UrlEncode(*ciphertext);
                        }
                    }
                    // An enrollment that is already consumed stays consumed when it is polled
                    // again; otherwise it becomes delivered, which the device API test shows is
                    // what lets its credentials work.
                    if (e->status != "consumed") e->status = "delivered";
                    reply(res, 200, *sealed);
                    event["outcome"] = "delivered";
                }
            }
        }
        state.record(event);
    });

    ctx.http.Post(std::string(protocol::kAckPath), [&state, &opts](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state.mutex());
        json::Value event = {{"endpoint", "ack"}};
        const auto& mb = opts.misbehave;
        Enrollment* e = admit(state, req, res, event, mb.ackRefusal, mb.ackOversized, mb.ackMalformed);
        if (e == nullptr) return;
        // Acknowledgement is accepted only after delivery. Acknowledging an already consumed
        // enrollment answers 200 again.
        if (e->status != "delivered" && e->status != "consumed") {
            event["sessionId"] = e->sessionId;
            refuse(res, 409, "NB-ENR-006", "enrollment has not been delivered");
            event["outcome"] = "refused";
        } else {
            event["sessionId"] = e->sessionId;
            e->status = "consumed";
            // The reported state comes from the ackState option.
            reply(res, 200, json::Value{{"state", mb.ackState}});
            event["outcome"] = "consumed";
        }
        state.record(event);
    });

    // The verification page: opening it assigns the station (a person would pick a place
    // here; this server assigns the configured one).
    ctx.http.Get("/activate", [&state](const httplib::Request& req, httplib::Response& res) {
        std::lock_guard lock(state.mutex());
        Enrollment* e = state.findByUserCode(req.get_param_value("code"));
        if (e == nullptr) {
            res.status = 404;
            res.set_content("Unknown setup code.\n", "text/plain; charset=utf-8");
            return;
        }
        // Only a pending enrollment moves to assigned; any later status is left alone and shown as
        // it is.
        if (e->status == "pending") e->status = "assigned";
        state.record(json::Value{{"endpoint", "activate"}, {"sessionId", e->sessionId}, {"outcome", e->status}});
        res.set_content("Station " + e->userCode + " is assigned (" + e->status + ").\n", "text/plain; charset=utf-8");
    });
}

}  // namespace nb::devfleet
