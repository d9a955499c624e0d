/*
 * Builds and checks HMAC-SHA256 signatures for device API requests and their answers. A request is
 * signed by joining a fixed label, device id, method, path, Unix-seconds timestamp, nonce and
 * SHA-256 body digest with newlines, then keying the HMAC with the device secret; the verifier
 * rebuilds the same text from the received headers. An answer is signed with a key derived from
 * that secret per key id, over text that also holds the status and the request's method, path and
 * nonce, so it cannot be moved onto another request. Each verifier reads every header once by
 * case-insensitive name, refuses repeats, runs format, identity and clock checks, and compares the
 * HMAC last.
 */
#include "internal/signing/signing.h"

#include <array>
#include <cstdint>
#include <optional>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"

namespace nb::signing {

namespace {

namespace crypto = platform::crypto;

// Distinct labels keep request text, response text and key-derivation input apart; changing any
// label invalidates every signature made with the old one.
constexpr std::string_view kRequestLabel = "NORBANTIS-REQUEST-V1";
constexpr std::string_view kResponseLabel = "NORBANTIS-RESPONSE-V1";
constexpr std::string_view kResponseKeyLabel = "NORBANTIS-RESPONSE-KEY-V1";
// A signature header value is this prefix followed by 64 lower-case hex digits (32 HMAC bytes), 67
// characters in all, which isSignatureValue checks.
constexpr std::string_view kSignaturePrefix = "v1=";
constexpr std::string_view kBearerPrefix = "Bearer ";

// Signer and verifier both pass the raw body through this, so the digest header and the signed
// text carry the same 64 hex digits.
std::string digestHex(std::string_view data) {
    auto d = crypto::sha256(codec::asBytes(data));
    return codec::hexEncode(d);
}

std::string hmacHex(std::span<const std::uint8_t> key, std::string_view message) {
    auto mac = crypto::hmacSha256(key, codec::asBytes(message));
    return codec::hexEncode(mac);
}

// Truncates to whole seconds, so a time of 1000.9 s is written as "1000"; this string is both the
// timestamp header and part of the signed text.
std::string unixSeconds(TimePoint t) {
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
    return std::to_string(secs);
}

// Unix seconds as written by unixSeconds: decimal digits only, no sign, no leading zeros
// beyond a single "0", and small enough that no arithmetic overflows.
std::optional<std::int64_t> parseUnixSeconds(std::string_view text) {
    // At most twelve digits keeps v below 10^12, so v * 10 never overflows and withinWindow's
    // subtraction stays in range; "0" passes, while "007", "+1" and "" fail.
    if (text.empty() || text.size() > 12) return std::nullopt;
    if (text.size() > 1 && text[0] == '0') return std::nullopt;
    std::int64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

// Repeated is kept apart from Found so callers can refuse a duplicated header instead of silently
// picking one copy.
enum class Lookup { Found, Missing, Repeated };

// One header by name (letter case ignored). A signed header that appears twice is refused:
// the signer and the verifier must not be able to read different values.
Lookup findHeader(const platform::HttpHeaders& headers, std::string_view name, std::string& out) {
    bool found = false;
    for (const auto& [k, v] : headers) {
        if (!str::equalFoldAscii(k, name)) continue;
        // The scan goes on past the first match so a later copy anywhere in the list is caught;
        // out keeps the first value, but callers stop on Repeated.
        if (found) return Lookup::Repeated;
        out = v;
        found = true;
    }
    return found ? Lookup::Found : Lookup::Missing;
}

bool withinWindow(std::int64_t signedSecs, TimePoint now, std::chrono::seconds window) {
    auto nowSecs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // The absolute difference makes the window symmetric: with a window of 300, signedSecs 1000
    // passes for now 700 or 1300 and fails for 1301.
    auto diff = nowSecs - signedSecs;
    if (diff < 0) diff = -diff;
    return diff <= window.count();
}

bool isSignatureValue(std::string_view v) {
    // The length test comes first, so both substr calls stay within v; "v1=abc" fails on length
    // alone.
    return v.size() == kSignaturePrefix.size() + 64 && v.substr(0, kSignaturePrefix.size()) == kSignaturePrefix &&
           codec::isLowerHex(v.substr(kSignaturePrefix.size()), 64);
}

// Every response failure goes through here, so callers can find ResponseRejected with the bare
// reason while the message carries a fixed prefix.
Error rejected(std::string reason) {
    std::string message = "verify device API response: " + reason;
    return Error::withDetail(std::move(message), ErrorKind::Generic, ResponseRejected{std::move(reason)});
}

}  // namespace

bool constantTimeEquals(std::string_view a, std::string_view b) {
    // A length mismatch returns at once, so timing shows only whether lengths differ; equal-length
    // inputs always run the whole loop.
    if (a.size() != b.size()) return false;
    volatile unsigned char acc = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Differences are OR-ed in with no early exit; the volatile accumulator keeps each store,
        // so "abc" against "abd" costs the same as against "abc".
        acc = acc | static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return acc == 0;
}

Result<std::string> newNonce() {
    std::array<std::uint8_t, 16> raw{};
    // A failure of the random source is returned as an error; there is no fallback nonce.
    if (auto st = crypto::randomBytes(raw); !st) return Error::wrap("create request nonce: %w", st.error());
    return codec::hexEncode(raw);
}

// The field order here is the contract: signRequest and verifyRequest both call this, and any
// reordering makes every signature differ.
std::string requestStringToSign(std::string_view deviceId, std::string_view method, std::string_view path,
                                std::string_view timestamp, std::string_view nonce, std::string_view bodyDigestHex) {
    std::string s;
    s.append(kRequestLabel).append("\n");
    s.append(deviceId).append("\n");
    s.append(method).append("\n");
    s.append(path).append("\n");
    s.append(timestamp).append("\n");
    s.append(nonce).append("\n");
    s.append(bodyDigestHex);
    return s;
}

platform::HttpHeaders signRequest(const Credentials& credentials, std::string_view method, std::string_view path,
                                  std::string_view body, TimePoint now, std::string_view nonce) {
    std::string timestamp = unixSeconds(now);
    std::string digest = digestHex(body);
    std::string toSign = requestStringToSign(credentials.deviceId, method, path, timestamp, nonce, digest);
    // The token goes only into Authorization and is not in the signed text; the HMAC covers the
    // digest, and the digest header lets the verifier check the body on its own.
    std::string signature = std::string(kSignaturePrefix) + hmacHex(codec::asBytes(credentials.hmacSecret), toSign);
    return {
        {std::string(kAuthorizationHeader), std::string(kBearerPrefix) + std::string(credentials.deviceToken)},
        {std::string(kDeviceIdHeader), std::string(credentials.deviceId)},
        {std::string(kTimestampHeader), timestamp},
        {std::string(kNonceHeader), std::string(nonce)},
        {std::string(kContentDigestHeader), digest},
        {std::string(kSignatureHeader), signature},
    };
}

Result<VerifiedRequest> verifyRequest(const Credentials& credentials, std::string_view method, std::string_view path,
                                      const platform::HttpHeaders& headers, std::string_view body, TimePoint now,
                                      std::chrono::seconds window) {
    std::string authorization, deviceId, timestamp, nonce, digest, signature;
    struct Want {
        std::string_view name;
        std::string* out;
    };
    // All six headers must be present exactly once before any value is trusted; the first missing
    // or repeated one stops verification, and its name appears in the error.
    for (const Want& w : {Want{kAuthorizationHeader, &authorization}, Want{kDeviceIdHeader, &deviceId},
                          Want{kTimestampHeader, &timestamp}, Want{kNonceHeader, &nonce},
                          Want{kContentDigestHeader, &digest}, Want{kSignatureHeader, &signature}}) {
        switch (findHeader(headers, w.name, *w.out)) {
            case Lookup::Missing: return Error("request is not signed: " + std::string(w.name) + " is missing");
            case Lookup::Repeated: return Error("request header " + std::string(w.name) + " appears more than once");
            case Lookup::Found: break;
        }
    }
    // The header id must equal the id of the credentials the caller looked up, so a request cannot
    // borrow another device's secret.
    if (!constantTimeEquals(deviceId, credentials.deviceId)) return Error("request device id does not match");
    std::string expectedAuth = std::string(kBearerPrefix) + std::string(credentials.deviceToken);
    if (!constantTimeEquals(authorization, expectedAuth)) return Error("request device token is not valid");
    // Exactly 32 lower-case hex digits, the shape newNonce makes; replay of a valid nonce is not
    // detected here.
    if (!codec::isLowerHex(nonce, 32)) return Error("request nonce is malformed");
    auto secs = parseUnixSeconds(timestamp);
    if (!secs) return Error("request timestamp is malformed");
    if (!withinWindow(*secs, now, window)) return Error("request timestamp is outside the allowed window");
    // Once the digest header matches the received body, the signed text below can use the header
    // value and still commit to the body.
    if (!constantTimeEquals(digest, digestHex(body))) return Error("request body digest does not match");
    if (!isSignatureValue(signature)) return Error("request signature is malformed");
    // Built from received header values plus the caller's method and path, so a changed path,
    // method, time or nonce yields a different HMAC.
    std::string toSign = requestStringToSign(deviceId, method, path, timestamp, nonce, digest);
    std::string expected = std::string(kSignaturePrefix) + hmacHex(codec::asBytes(credentials.hmacSecret), toSign);
    if (!constantTimeEquals(signature, expected)) return Error("request signature does not match");
    // The binding lets the server answer with signResponse, tying its reply to this method, path
    // and nonce.
    return VerifiedRequest{deviceId, RequestBinding{std::string(method), std::string(path), nonce}};
}

SecretBytes deriveResponseKey(std::string_view hmacSecret, std::string_view keyId) {
    std::string info(kResponseKeyLabel);
    // The NUL byte separates label from key id inside the HMAC input, keeping the key-id part
    // apart from the label.
    info.push_back('\0');
    info.append(keyId);
    auto mac = crypto::hmacSha256(codec::asBytes(hmacSecret), codec::asBytes(info));
    SecretBytes key(std::vector<std::uint8_t>(mac.begin(), mac.end()));
    // The key bytes are copied into SecretBytes, then the local array is wiped so no second copy
    // of the key stays on the stack.
    secureWipe(mac.data(), mac.size());
    return key;
}

// Beyond the request fields this covers the status and the whole request binding, so a changed
// status, path, method or nonce breaks the signature.
std::string responseStringToSign(std::string_view keyId, std::string_view deviceId, long status,
                                 const RequestBinding& request, std::string_view timestamp,
                                 std::string_view bodyDigestHex) {
    std::string s;
    s.append(kResponseLabel).append("\n");
    s.append(keyId).append("\n");
    s.append(deviceId).append("\n");
    s.append(std::to_string(status)).append("\n");
    s.append(request.method).append("\n");
    s.append(request.path).append("\n");
    s.append(request.nonce).append("\n");
    s.append(timestamp).append("\n");
    s.append(bodyDigestHex);
    return s;
}

platform::HttpHeaders signResponse(std::string_view hmacSecret, std::string_view keyId, std::string_view deviceId,
                                   const RequestBinding& request, long status, std::string_view body, TimePoint now) {
    std::string timestamp = unixSeconds(now);
    std::string toSign = responseStringToSign(keyId, deviceId, status, request, timestamp, digestHex(body));
    SecretBytes key = deriveResponseKey(hmacSecret, keyId);
    std::string signature = std::string(kSignaturePrefix) + hmacHex(key.span(), toSign);
    // Only the nonce is echoed in a header; method, path, status and device id are bound solely
    // through the signed text.
    return {
        {std::string(kResponseKeyIdHeader), std::string(keyId)},
        {std::string(kResponseTimestampHeader), timestamp},
        {std::string(kResponseNonceHeader), request.nonce},
        {std::string(kResponseSignatureHeader), signature},
    };
}

Result<VerifiedResponse> verifyResponse(std::string_view hmacSecret, const ResponseTrust& trust,
                                        std::string_view deviceId, const RequestBinding& request, long status,
                                        const platform::HttpHeaders& headers, std::string_view body, TimePoint now,
                                        std::chrono::seconds window) {
    std::string signature, keyId, timestamp, nonce;
    // The signature is looked up alone first so a fully unsigned answer reports "not signed"
    // rather than a missing key id.
    switch (findHeader(headers, kResponseSignatureHeader, signature)) {
        case Lookup::Missing: return rejected("response is not signed");
        case Lookup::Repeated: return rejected("response carries more than one signature");
        case Lookup::Found: break;
    }
    struct Want {
        std::string_view name;
        std::string* out;
    };
    for (const Want& w : {Want{kResponseKeyIdHeader, &keyId}, Want{kResponseTimestampHeader, &timestamp},
                          Want{kResponseNonceHeader, &nonce}}) {
        switch (findHeader(headers, w.name, *w.out)) {
            case Lookup::Missing: return rejected("signed response lacks " + std::string(w.name));
            case Lookup::Repeated: return rejected("response header " + std::string(w.name) + " appears more than once");
            case Lookup::Found: break;
        }
    }
    // Format is checked before key trust, so a short or non-hex value fails here whatever its key
    // id.
    if (!isSignatureValue(signature)) return rejected("response signature is malformed");

    // Key id: revoked ids lose even when they are also named current or next.
    if (keyId.empty()) return rejected("response key id is empty");
    // Revoked entries are trimmed and empty ones skipped, but the received keyId is not trimmed;
    // checking revocation before current/next lets revocation win.
    for (const auto& revoked : trust.revokedKeyIds) {
        auto r = str::trimSpace(revoked);
        if (!r.empty() && r == keyId) return rejected("response key id \"" + keyId + "\" is revoked");
    }
    if (keyId != trust.currentKeyId && keyId != trust.nextKeyId) {
        return rejected("response key id \"" + keyId + "\" is not trusted");
    }

    // The echoed nonce must match this request's nonce; a rewritten echo still fails later because
    // the signed text holds the nonce the signer used.
    if (!constantTimeEquals(nonce, request.nonce)) return rejected("response does not answer this request (nonce mismatch)");
    auto secs = parseUnixSeconds(timestamp);
    if (!secs) return rejected("response timestamp is malformed");
    if (!withinWindow(*secs, now, window)) return rejected("response timestamp is outside the allowed window");

    // The caller's deviceId, request and status are used, never header values, so an answer for
    // another device, request or status cannot match.
    std::string toSign = responseStringToSign(keyId, deviceId, status, request, timestamp, digestHex(body));
    SecretBytes key = deriveResponseKey(hmacSecret, keyId);
    std::string expected = std::string(kSignaturePrefix) + hmacHex(key.span(), toSign);
    if (!constantTimeEquals(signature, expected)) return rejected("response signature does not match");
    // serverTime is the signed timestamp in whole seconds, taken only after the HMAC matched.
    return VerifiedResponse{keyId, TimePoint(std::chrono::seconds(*secs))};
}

}  // namespace nb::signing
