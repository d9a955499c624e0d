// libFuzzer target for the signature headers of the device API: the station's check of the
// server's signed answers and the server side's check of signed requests (the development
// fleet server uses it).
//
// The first input byte picks the check (low bit: request or response) and whether the
// headers are the peer's alone or a correctly signed set that the peer's lines then change
// (second bit). The rest is header lines ("Name: value"), an empty line and the body.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/strings.h"
#include "internal/signing/signing.h"

namespace sg = nb::signing;
using nb::platform::HttpHeaders;

namespace {

const sg::Credentials kCredentials{"dev_fuzz", "tok_fuzz", "hmac-secret-for-fuzzing"};
const sg::TimePoint kNow = sg::TimePoint(std::chrono::seconds(1'800'000'000));
constexpr std::string_view kNonce = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kMethod = "POST";
constexpr std::string_view kPath = "/api/device/measurements?batch=1";

// Splits the input into header lines and the body; a line without ":" removes that header.
void applyLines(std::string_view text, HttpHeaders& headers, std::string& body) {
    auto end = text.find("\n\n");
    std::string_view head = text.substr(0, end);
    body = end == std::string_view::npos ? std::string() : std::string(text.substr(end + 2));
    while (!head.empty()) {
        auto nl = head.find('\n');
        std::string_view line = head.substr(0, nl);
        head = nl == std::string_view::npos ? std::string_view() : head.substr(nl + 1);
        auto colon = line.find(':');
        std::string name(line.substr(0, colon));
        bool replaced = false;
        for (auto it = headers.begin(); it != headers.end(); ++it) {
            if (!nb::str::equalFoldAscii(it->first, name)) continue;
            if (colon == std::string_view::npos) {
                headers.erase(it);
            } else {
                it->second = std::string(nb::str::trimSpace(line.substr(colon + 1)));
            }
            replaced = true;
            break;
        }
        if (!replaced && colon != std::string_view::npos) {
            headers.emplace_back(name, std::string(nb::str::trimSpace(line.substr(colon + 1))));
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const bool response = data[0] & 1;
    const bool signedBase = data[0] & 2;
    // The body the base set was signed for: the peer's lines may keep or change it.
    std::string body = "{\"n\":1}";
    HttpHeaders headers;
    sg::RequestBinding binding{std::string(kMethod), std::string(kPath), std::string(kNonce)};
    sg::ResponseTrust trust;
    trust.revokedKeyIds = {"old"};
    if (signedBase) {
        headers = response ? sg::signResponse(kCredentials.hmacSecret, "current", kCredentials.deviceId, binding, 200,
                                              body, kNow)
                           : sg::signRequest(kCredentials, kMethod, kPath, body, kNow, kNonce);
    }
    const bool untouched = text.empty();
    if (!untouched) applyLines(text, headers, body);

    bool ok;
    if (response) {
        auto r = sg::verifyResponse(kCredentials.hmacSecret, trust, kCredentials.deviceId, binding, 200, headers, body,
                                    kNow);
        ok = r.ok();
        if (ok && r->keyId != "current" && r->keyId != "next") __builtin_trap();
        if (!ok && !r.error().find<sg::ResponseRejected>()) __builtin_trap();
    } else {
        auto r = sg::verifyRequest(kCredentials, kMethod, kPath, headers, body, kNow);
        ok = r.ok();
        if (ok && (r->deviceId != kCredentials.deviceId || r->binding.nonce.size() != 32)) __builtin_trap();
    }
    // What the signer wrote must verify as it stands.
    if (signedBase && untouched && !ok) __builtin_trap();
    return 0;
}
