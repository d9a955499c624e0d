/*
 * Sends signed requests to the device API and turns each HTTP answer into a result or an Error
 * that carries ApiFailure detail. call joins the server URL and path, signs the request with a
 * fresh nonce and the clock's time, and sends it. It sorts non-2xx answers by status into failure
 * categories with the server's code, message and Retry-After, then checks the body for read errors
 * and size. Last, it verifies the response signature, which is bound to the request's method, path
 * and nonce. fetchDeviceConfig uses call with a 1 MiB limit and parses the body.
 */
#include "internal/deviceapi/client.h"

#include <algorithm>
#include <charconv>

#include "internal/base/strings.h"

namespace nb::deviceapi {

namespace {

// Answers the client only reads to report a refusal are small; more is not an error body.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;
constexpr std::size_t kDeviceConfigLimit = 1024 * 1024;
// The server's message is echoed into errors and logs; keep it to a line's worth.
constexpr std::size_t kServerMessageLimit = 200;

// For example, 401 or 403 gives auth, 429 rate limit, 408 or any 5xx server, and everything else,
// such as 400 or 404, rejected. Only network, server and rate-limit failures count as retryable.
std::string statusCategory(long status) {
    if (status == 401 || status == 403) return std::string(category::kAuth);
    if (status == 429) return std::string(category::kRateLimit);
    if (status == 408 || status >= 500) return std::string(category::kServer);
    return std::string(category::kRejected);
}

// The kind a caller recognises: a context that ended stays a cancellation or deadline.
ErrorKind kindOf(const Error* cause, ErrorKind otherwise) {
    if (cause != nullptr && cause->is(ErrorKind::Canceled)) return ErrorKind::Canceled;
    if (cause != nullptr && cause->is(ErrorKind::DeadlineExceeded)) return ErrorKind::DeadlineExceeded;
    return otherwise;
}

Error failure(std::string message, ApiFailure detail, ErrorKind kind = ErrorKind::Generic) {
    return Error::withDetail(std::move(message), kind, std::move(detail));
}

// Only whole non-negative seconds are taken: " 30 " gives 30, while "30s", "-5" or a date form
// gives 0, the same as no header.
std::int64_t retryAfter(const platform::HttpResponse& r) {
    auto v = r.header("Retry-After");
    if (!v) return 0;
    auto t = str::trimSpace(*v);
    std::int64_t n = 0;
    auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), n);
    if (ec != std::errc() || p != t.data() + t.size() || n < 0) return 0;
    return n;
}

// The first error item of a refusal's body; an unreadable body leaves both empty.
void readErrorItem(std::string_view body, std::string& code, std::string& message) {
    // The body must be exactly one JSON value. Because of OnMismatch::Skip, members of the wrong
    // type are passed over instead of making the read fail.
    auto doc = json::parseExact(body);
    if (!doc || !doc->is_object()) return;
    json::ObjectReader r(*doc, json::OnMismatch::Skip);
    const json::Value* errors = r.member("errors");
    if (errors == nullptr || !errors->is_array() || errors->empty()) return;
    json::ObjectReader item((*errors)[0], json::OnMismatch::Skip);
    item.text("code", code).text("message", message);
}

// A code is echoed into "code=%s" details; keep it to one printable token.
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (char c : text.substr(0, limit)) {
        unsigned char u = static_cast<unsigned char>(c);
        out.push_back(u < 0x20 || u == 0x7f ? ' ' : c);
    }
    return out;
}

}  // namespace

bool ApiFailure::retryable() const {
    return category == category::kNetwork || category == category::kServer || category == category::kRateLimit;
}

// Builds the same shape readErrorItem reads: an object whose "errors" array holds one item with
// code and message.
json::Value errorBody(std::string_view code, std::string_view message) {
    json::Value item = json::Value::object();
    item["code"] = std::string(code);
    item["message"] = std::string(message);
    json::Value body = json::Value::object();
    body["errors"] = json::Value::array({item});
    return body;
}

Client::Client(ClientSettings settings, std::shared_ptr<platform::HttpClient> http, platform::Clock& clock)
    : settings_(std::move(settings)), http_(std::move(http)), clock_(&clock) {}

Result<Answer> Client::call(const Context& ctx, std::string_view method, std::string_view path, std::string_view body,
                            std::size_t bodyLimit) {
    const std::string what = std::string(method) + " " + std::string(path);
    std::string base = settings_.serverUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();

    // A fresh nonce for each request; it is signed into the request and later used to bind the
    // answer.
    auto nonce = signing::newNonce();
    if (!nonce) return failure("device API request " + what + ": " + nonce.error().message(), {std::string(category::kProtocol)});

    platform::HttpRequest request;
    request.method = std::string(method);
    request.url = base + std::string(path);
    request.body = std::string(body);
    signing::Credentials creds{settings_.deviceId, settings_.deviceToken.str(), settings_.hmacSecret.str()};
    // The signature covers the path, not the full URL, together with method, body, time and nonce.
    request.headers = signing::signRequest(creds, method, path, body, clock_->now(), *nonce);
    request.headers.emplace_back("Accept", "application/json");
    request.headers.emplace_back("User-Agent", settings_.userAgent);
    if (!body.empty()) request.headers.emplace_back("Content-Type", "application/json");

    auto sent = http_->send(ctx, request, std::max(bodyLimit, kErrorBodyLimit));
    if (!sent) {
        const Error& cause = sent.error();
        return failure("device API request " + what + " failed: " + cause.message(),
                       {std::string(category::kNetwork)}, kindOf(&cause, ErrorKind::Generic));
    }
    platform::HttpResponse& resp = *sent;

    // A refusal is reported even when its body could not be read; the body is parsed only if it
    // arrived whole and within 64 KiB.
    if (resp.status < 200 || resp.status > 299) {
        ApiFailure f{statusCategory(resp.status), resp.status};
        if (!resp.bodyOverLimit && !resp.bodyError && resp.body.size() <= kErrorBodyLimit) {
            readErrorItem(resp.body, f.code, f.message);
        }
        // Trimmed, then cut to 200 bytes and stripped of control bytes, since both fields go into
        // the error text and the logs.
        f.code = printable(str::trimSpace(f.code), kServerMessageLimit);
        f.message = printable(str::trimSpace(f.message), kServerMessageLimit);
        f.retryAfterSeconds = retryAfter(resp);
        std::string text = "device API refused " + what + ": HTTP " + std::to_string(resp.status);
        if (!f.code.empty()) text += " " + f.code;
        if (!f.message.empty()) text += " (" + f.message + ")";
        return failure(std::move(text), std::move(f), ErrorKind::Remote);
    }
    // On a 2xx answer, a body that failed to read keeps a cancellation or deadline kind, so
    // callers can tell it from a protocol fault.
    if (resp.bodyError) {
        return failure("device API answer to " + what + " could not be read: " + resp.bodyError->message(),
                       {std::string(category::kProtocol), resp.status}, kindOf(&*resp.bodyError, ErrorKind::Generic));
    }
    if (resp.bodyOverLimit || resp.body.size() > bodyLimit) {
        return failure("device API answer to " + what + " exceeds " + std::to_string(bodyLimit) + " bytes",
                       {std::string(category::kProtocol), resp.status});
    }

    // Ties the answer to this request, so an answer to another request fails verification.
    signing::RequestBinding binding{request.method, std::string(path), *nonce};
    auto verified = signing::verifyResponse(settings_.hmacSecret.str(), settings_.responseTrust, settings_.deviceId,
                                            binding, resp.status, resp.headers, resp.body, clock_->now());
    if (!verified) {
        return failure("device API answer to " + what + ": " + verified.error().message(),
                       {std::string(category::kSignature), resp.status});
    }
    return Answer{resp.status, std::move(resp.body), std::move(resp.headers), *verified};
}

Result<FetchedConfig> Client::fetchDeviceConfig(const Context& ctx) {
    // A GET with an empty body, so no Content-Type header is sent.
    auto answer = call(ctx, "GET", kDeviceConfigPath, "", kDeviceConfigLimit);
    if (!answer) return answer.error();
    auto config = parseDeviceConfig(answer->body);
    if (!config) {
        // A signed but unparsable answer is reported as a protocol failure with its HTTP status.
        return failure(config.error().message(), {std::string(category::kProtocol), answer->status});
    }
    return FetchedConfig{std::move(*config), std::move(answer->body), answer->verified};
}

}  // namespace nb::deviceapi
