// HTTPS client on WinHTTP, driven asynchronously: send() issues one WinHTTP step at a time
// and waits for its completion, for the total limit or for the context's end, whichever
// comes first. Asynchronous handles are the ones WinHTTP lets a caller abandon at any
// moment: closing a request handle ends its pending step, and send() returns at once instead
// of waiting out a blocked synchronous call. Everything a pending step may still touch (the
// request body, the read buffer, the completion record) lives in a record that the status
// callback keeps alive until WinHTTP reports the handle closed.
#include "internal/platform/http.h"

#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <charconv>
#include <climits>
#include <cstdint>
#include <mutex>
#include <thread>

#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/platform/http_syntax.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace {

using win32::toUtf8;
using win32::toWide;

constexpr std::size_t kReadChunk = 64 * 1024;

Error invalidRequest(std::string message) {
    return Error::withDetail(std::move(message), ErrorKind::Generic, HttpRequestInvalid{});
}

// WinHTTP's own codes (12001 and up) have their texts in winhttp.dll, not in the system's
// message table.
std::string winhttpErrorText(DWORD code) {
    if (code < WINHTTP_ERROR_BASE || code > WINHTTP_ERROR_LAST) return win32::systemErrorText(code);
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_HMODULE | FORMAT_MESSAGE_IGNORE_INSERTS,
                             GetModuleHandleW(L"winhttp.dll"), code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out = toUtf8(std::wstring_view(text, n));
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    if (out.empty()) {
        switch (code) {
            case ERROR_WINHTTP_TIMEOUT: out = "the operation timed out"; break;
            case ERROR_WINHTTP_CANNOT_CONNECT: out = "cannot connect to the server"; break;
            case ERROR_WINHTTP_CONNECTION_ERROR: out = "the connection was reset or ended"; break;
            case ERROR_WINHTTP_NAME_NOT_RESOLVED: out = "the server name could not be resolved"; break;
            case ERROR_WINHTTP_SECURE_FAILURE: out = "the TLS connection could not be secured"; break;
            case ERROR_WINHTTP_SECURE_CHANNEL_ERROR: out = "the TLS handshake failed"; break;
            case ERROR_WINHTTP_SECURE_INVALID_CA: out = "the server's certificate is not issued by a trusted authority"; break;
            case ERROR_WINHTTP_SECURE_CERT_CN_INVALID: out = "the server's certificate is issued for another name"; break;
            case ERROR_WINHTTP_SECURE_CERT_DATE_INVALID: out = "the server's certificate is expired or not yet valid"; break;
            case ERROR_WINHTTP_INVALID_SERVER_RESPONSE: out = "the server's answer is not valid HTTP"; break;
            default: return "WinHTTP error " + std::to_string(code);
        }
    }
    return out + " (error " + std::to_string(code) + ")";
}

// What went wrong with the server's certificate, from the flags of the secure-failure
// notification.
std::string certificateProblems(DWORD flags) {
    static constexpr std::pair<DWORD, const char*> kFlags[] = {
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CA, "not issued by a trusted authority"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_CN_INVALID, "issued for another name"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_DATE_INVALID, "expired or not yet valid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REVOKED, "revoked"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_REV_FAILED, "of unknown revocation status"},
        {WINHTTP_CALLBACK_STATUS_FLAG_INVALID_CERT, "invalid"},
        {WINHTTP_CALLBACK_STATUS_FLAG_CERT_WRONG_USAGE, "not meant for a server"},
    };
    std::string out;
    for (const auto& [bit, text] : kFlags) {
        if ((flags & bit) == 0) continue;
        out += out.empty() ? "the server's certificate is " : ", ";
        out += text;
    }
    if ((flags & WINHTTP_CALLBACK_STATUS_FLAG_SECURITY_CHANNEL_ERROR) != 0 && out.empty()) {
        out = "the TLS handshake failed";
    }
    return out;
}

struct Url {
    bool secure = false;
    std::string host;        // without the brackets of an IPv6 literal
    std::uint16_t port = 0;
    std::string target;      // path and query, as sent
    std::string shown;       // for messages: no user information, query or fragment
};

// Only absolute http and https URLs with nothing a request line could not carry as it is:
// WinHTTP is told not to escape anything, so what is checked here is what is sent. WinHTTP
// takes no IPv6 zone and no empty port, and a host name as the resolver sees it.
Result<Url> parseUrl(const std::string& text) {
    auto bad = [&](const std::string& why) { return invalidRequest("parse URL \"" + text + "\": " + why); };
    for (unsigned char c : text) {
        if (c <= 0x20 || c >= 0x7f) return bad("it holds a space, control or non-ASCII character");
    }
    auto parsed = url::parse(text);
    if (!parsed.ok()) return bad(parsed.error().message());
    const url::Url& u = *parsed;
    Url url;
    if (u.scheme == "https") {
        url.secure = true;
    } else if (u.scheme != "http" || !u.hasAuthority) {
        return bad("unsupported protocol scheme");
    }
    if (u.host.empty()) return bad("no host name");
    if (u.hostIsIpLiteral && u.host.find('%') != std::string::npos) return bad("bad IPv6 address");
    // Escapes in a name may stand for non-ASCII bytes, which the request could not carry.
    for (unsigned char c : u.host) {
        if (c >= 0x80) return bad("bad host name");
    }
    url.port = url.secure ? INTERNET_DEFAULT_HTTPS_PORT : INTERNET_DEFAULT_HTTP_PORT;
    if (u.hasPort) {
        unsigned long n = 0;
        if (u.port.empty()) return bad("bad port number");
        for (char c : u.port) {
            n = n * 10 + static_cast<unsigned long>(c - '0');
            if (n > 65535) return bad("bad port number");
        }
        if (n == 0) return bad("bad port number");
        url.port = static_cast<std::uint16_t>(n);
    }
    url.host = u.host;

    std::string path = u.path.empty() ? "/" : u.path;
    url.target = u.hasQuery ? path + "?" + u.query : path;
    std::string hostPart = u.hostIsIpLiteral ? "[" + url.host + "]" : url.host;
    url.shown = std::string(url.secure ? "https" : "http") + "://" + hostPart +
                (u.hasPort ? ":" + std::to_string(url.port) : "") + path;
    return url;
}

using HandlePtr = win32::OwnedInternet;
using EventPtr = win32::OwnedHandle;

// Shared by send() and the status callback. The callback owns one reference through the
// request handle's context value and drops it when WinHTTP reports the handle closed.
struct Call {
    EventPtr completed{CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    std::string body;  // the request body: WinHTTP reads it until the send step completes
    std::vector<char> buffer = std::vector<char>(kReadChunk);

    std::mutex mu;
    DWORD status = 0;  // the notification that completed the last step
    DWORD error = 0;   // with WINHTTP_CALLBACK_STATUS_REQUEST_ERROR
    DWORD bytes = 0;   // with WINHTTP_CALLBACK_STATUS_READ_COMPLETE
    DWORD certificateFlags = 0;

    void complete(DWORD s, DWORD e, DWORD n) {
        {
            std::lock_guard lock(mu);
            status = s;
            error = e;
            bytes = n;
        }
        SetEvent(completed.get());
    }
};

void CALLBACK onStatus(HINTERNET, DWORD_PTR context, DWORD status, LPVOID info, DWORD infoLength) {
    auto* holder = reinterpret_cast<std::shared_ptr<Call>*>(context);
    if (holder == nullptr) return;
    Call& call = **holder;
    switch (status) {
        case WINHTTP_CALLBACK_STATUS_SECURE_FAILURE:
            if (info != nullptr && infoLength >= sizeof(DWORD)) {
                std::lock_guard lock(call.mu);
                call.certificateFlags |= *static_cast<DWORD*>(info);
            }
            break;
        case WINHTTP_CALLBACK_STATUS_SENDREQUEST_COMPLETE:
        case WINHTTP_CALLBACK_STATUS_HEADERS_AVAILABLE:
            call.complete(status, 0, 0);
            break;
        case WINHTTP_CALLBACK_STATUS_DATA_AVAILABLE:
            call.complete(status, 0, info != nullptr ? *static_cast<DWORD*>(info) : 0);
            break;
        case WINHTTP_CALLBACK_STATUS_READ_COMPLETE:
            call.complete(status, 0, infoLength);
            break;
        case WINHTTP_CALLBACK_STATUS_REQUEST_ERROR: {
            auto* result = static_cast<WINHTTP_ASYNC_RESULT*>(info);
            call.complete(status, result != nullptr ? result->dwError : ERROR_WINHTTP_INTERNAL_ERROR, 0);
            break;
        }
        case WINHTTP_CALLBACK_STATUS_HANDLE_CLOSING:
            delete holder;
            break;
        default:
            break;
    }
}

// Why a wait ended.
enum class Outcome { Completed, Failed, TimeLimit, ContextEnded };

class WinHttpClient final : public HttpClient {
public:
    explicit WinHttpClient(HttpClientOptions options) : options_(std::move(options)) {}
    ~WinHttpClient() override = default;

    Result<HttpResponse> send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit) override;

private:
    Result<HINTERNET> session();

    HttpClientOptions options_;
    std::mutex mu_;
    HandlePtr session_;
};

Result<HINTERNET> WinHttpClient::session() {
    std::lock_guard lock(mu_);
    if (session_) return session_.get();
    // The system's proxy: automatic discovery and the configured settings where the system
    // offers that (Windows 8.1 and later), else the machine's WinHTTP proxy setting.
    HINTERNET s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_AUTOMATIC_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                              WINHTTP_FLAG_ASYNC);
    if (s == nullptr) {
        s = WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS,
                        WINHTTP_FLAG_ASYNC);
    }
    if (s == nullptr) return Error("HTTP: open a WinHTTP session: " + winhttpErrorText(GetLastError()));
    HandlePtr owned(s);
    // TLS 1.3 where the system has it; systems before it refuse the flag.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
        protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
        if (!WinHttpSetOption(s, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
            return Error("HTTP: limit the session to TLS 1.2 or later: " + winhttpErrorText(GetLastError()));
        }
    }
    DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
    if (!WinHttpSetOption(s, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never)) {
        return Error("HTTP: turn redirects off: " + winhttpErrorText(GetLastError()));
    }
    session_ = std::move(owned);
    return s;
}

Result<HttpResponse> WinHttpClient::send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit) {
    // Build: everything that can be wrong with the request itself is found before anything
    // is sent.
    std::string method = request.method.empty() ? "GET" : request.method;
    if (!http::isToken(method)) return invalidRequest("invalid HTTP method \"" + method + "\"");
    auto url = parseUrl(request.url);
    if (!url.ok()) return url.error();
    const std::string shown = method + " " + url->shown;
    std::string headerText;
    for (const auto& [name, value] : request.headers) {
        if (!http::isToken(name) || !http::isHeaderValue(value)) {
            return invalidRequest(shown + ": invalid header \"" + name + "\"");
        }
        headerText += name + ": " + value + "\r\n";
    }
    auto wideHeaders = toWide(headerText);
    auto wideMethod = toWide(method);
    auto wideHost = toWide(url->host);
    auto wideTarget = toWide(url->target);
    if (!wideHeaders.ok() || !wideMethod.ok() || !wideHost.ok() || !wideTarget.ok()) {
        return invalidRequest(shown + ": the request is not valid UTF-8");
    }
    if (request.body.size() > MAXDWORD) return invalidRequest(shown + ": the body is too large");
    if (!options_.caFile.empty()) {
        // WinHTTP verifies servers against the system's store only; an own CA list would
        // have to be checked after the handshake, when WinHTTP may already be sending.
        return invalidRequest(shown + ": a CA file of its own is not supported on Windows; add the CA to the "
                                      "system's trusted root store instead");
    }

    if (auto e = ctx.err()) return Error::wrap(shown + ": %w", *e);

    // The total limit runs from here; the context's deadline is watched separately.
    const auto limit = options_.totalTimeout;
    const bool limited = limit.count() > 0;
    const auto limitEnd = Context::Clock::now() + limit;

    auto session = this->session();
    if (!session.ok()) return Error::wrap(shown + ": %w", session.error());
    HandlePtr connection(WinHttpConnect(*session, wideHost->c_str(), url->port, 0));
    if (!connection) return Error(shown + ": " + winhttpErrorText(GetLastError()));
    // Nothing is escaped: the URL was checked to need no escaping, and the server must get
    // the target exactly as given.
    DWORD openFlags = WINHTTP_FLAG_ESCAPE_DISABLE | WINHTTP_FLAG_ESCAPE_DISABLE_QUERY | (url->secure ? WINHTTP_FLAG_SECURE : 0);
    HandlePtr handle(WinHttpOpenRequest(connection.get(), wideMethod->c_str(), wideTarget->c_str(), nullptr,
                                        WINHTTP_NO_REFERER, WINHTTP_DEFAULT_ACCEPT_TYPES, openFlags));
    if (!handle) return Error(shown + ": " + winhttpErrorText(GetLastError()));
    HINTERNET h = handle.get();

    auto call = std::make_shared<Call>();
    if (!call->completed) return Error(shown + ": " + win32::systemErrorText(GetLastError()));
    call->body = request.body;
    // From here the callback owns a reference; it is dropped when the handle closes.
    auto* holder = new std::shared_ptr<Call>(call);
    DWORD_PTR contextValue = reinterpret_cast<DWORD_PTR>(holder);
    if (!WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &contextValue, sizeof contextValue)) {
        delete holder;
        return Error(shown + ": " + winhttpErrorText(GetLastError()));
    }
    if (WinHttpSetStatusCallback(h, onStatus,
                                 WINHTTP_CALLBACK_FLAG_ALL_COMPLETIONS | WINHTTP_CALLBACK_FLAG_HANDLES |
                                     WINHTTP_CALLBACK_FLAG_SECURE_FAILURE,
                                 0) == WINHTTP_INVALID_STATUS_CALLBACK) {
        DWORD err = GetLastError();
        // No callback will ever free the record now.
        DWORD_PTR none = 0;
        WinHttpSetOption(h, WINHTTP_OPTION_CONTEXT_VALUE, &none, sizeof none);
        delete holder;
        return Error(shown + ": " + winhttpErrorText(err));
    }

    DWORD features = WINHTTP_DISABLE_REDIRECTS | WINHTTP_DISABLE_COOKIES;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_DISABLE_FEATURE, &features, sizeof features)) {
        return Error(shown + ": turn redirects off: " + winhttpErrorText(GetLastError()));
    }
    // The account's own credentials are offered on their own only within the intranet (what the
    // proxy configuration bypasses), never to a host on the internet: a site's authenticating
    // proxy keeps working, and a fleet server or anything posing as one never receives them.
    // Set explicitly, so that no process-wide default can widen it.
    DWORD autologon = WINHTTP_AUTOLOGON_SECURITY_LEVEL_MEDIUM;
    if (!WinHttpSetOption(h, WINHTTP_OPTION_AUTOLOGON_POLICY, &autologon, sizeof autologon)) {
        return Error(shown + ": limit automatic logon to the intranet: " + winhttpErrorText(GetLastError()));
    }
    {
        // WinHTTP's own per-step limits only back up the total limit, which the waits below
        // enforce; without a limit they wait for the context alone.
        int ms = limited ? static_cast<int>(std::min<long long>(limit.count(), INT_MAX)) : 0;
        WinHttpSetTimeouts(h, ms, ms, ms, ms);
    }
    if (!headerText.empty() &&
        !WinHttpAddRequestHeaders(h, wideHeaders->c_str(), static_cast<DWORD>(wideHeaders->size()), WINHTTP_ADDREQ_FLAG_ADD)) {
        return invalidRequest(shown + ": the headers were refused: " + winhttpErrorText(GetLastError()));
    }

    // The context wakes this thread through an event; the watcher sleeps on the context
    // and so learns of its end without polling.
    EventPtr contextEnded(CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!contextEnded) return Error(shown + ": " + win32::systemErrorText(GetLastError()));
    auto [watch, stopWatching] = Context::withCancel(ctx);
    std::thread watcher([&ctx, watch = watch, event = contextEnded.get()] {
        watch.sleepFor(Context::Clock::duration::max());
        if (ctx.done()) SetEvent(event);
    });
    struct StopWatcher {
        Context::CancelFn stop;
        std::thread& thread;
        ~StopWatcher() {
            stop();
            thread.join();
        }
    } stopWatcher{stopWatching, watcher};

    // Waits for the step just issued.
    auto wait = [&]() -> Outcome {
        HANDLE events[2] = {call->completed.get(), contextEnded.get()};
        DWORD timeout = INFINITE;
        if (limited) {
            auto left = std::chrono::ceil<std::chrono::milliseconds>(limitEnd - Context::Clock::now()).count();
            timeout = static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
        }
        DWORD r = WaitForMultipleObjects(2, events, FALSE, timeout);
        DWORD waitError = r == WAIT_FAILED ? GetLastError() : ERROR_INVALID_HANDLE;
        if (r == WAIT_OBJECT_0 + 1 || ctx.done()) return Outcome::ContextEnded;
        if (r == WAIT_TIMEOUT) return Outcome::TimeLimit;
        std::lock_guard lock(call->mu);
        if (r != WAIT_OBJECT_0) {
            call->error = waitError;
            return Outcome::Failed;
        }
        return call->status == WINHTTP_CALLBACK_STATUS_REQUEST_ERROR ? Outcome::Failed : Outcome::Completed;
    };
    auto issue = [&](BOOL started) -> Outcome {
        if (!started) {
            DWORD err = GetLastError();
            std::lock_guard lock(call->mu);
            call->error = err;
            return Outcome::Failed;
        }
        return wait();
    };
    auto failure = [&](Outcome outcome) -> Error {
        if (outcome == Outcome::ContextEnded) {
            auto e = ctx.err();
            return Error::wrap(shown + ": %w", e ? *e : deadlineExceededError());
        }
        if (outcome == Outcome::TimeLimit) {
            return Error(shown + ": no complete answer within " + std::to_string(limit.count()) + " ms");
        }
        std::lock_guard lock(call->mu);
        std::string text = winhttpErrorText(call->error);
        if (call->error == ERROR_WINHTTP_SECURE_FAILURE) {
            if (auto problems = certificateProblems(call->certificateFlags); !problems.empty()) text = problems + ": " + text;
        }
        return Error(shown + ": " + text);
    };
    auto resetStep = [&] {
        std::lock_guard lock(call->mu);
        call->status = call->error = call->bytes = 0;
        ResetEvent(call->completed.get());
    };

    resetStep();
    void* bodyData = call->body.empty() ? WINHTTP_NO_REQUEST_DATA : call->body.data();
    auto bodySize = static_cast<DWORD>(call->body.size());
    Outcome outcome = issue(WinHttpSendRequest(h, WINHTTP_NO_ADDITIONAL_HEADERS, 0, bodyData, bodySize, bodySize, contextValue));
    if (outcome == Outcome::Completed) {
        resetStep();
        outcome = issue(WinHttpReceiveResponse(h, nullptr));
    }
    if (outcome != Outcome::Completed) return failure(outcome);

    HttpResponse response;
    DWORD code = 0;
    DWORD size = sizeof code;
    if (!WinHttpQueryHeaders(h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX, &code,
                             &size, WINHTTP_NO_HEADER_INDEX)) {
        return Error(shown + ": no status in the answer: " + winhttpErrorText(GetLastError()));
    }
    response.status = static_cast<long>(code);
    size = 0;
    WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, WINHTTP_NO_OUTPUT_BUFFER, &size,
                        WINHTTP_NO_HEADER_INDEX);
    if (size > 0) {
        std::wstring raw(size / sizeof(wchar_t) + 1, L'\0');
        if (WinHttpQueryHeaders(h, WINHTTP_QUERY_RAW_HEADERS_CRLF, WINHTTP_HEADER_NAME_BY_INDEX, raw.data(), &size,
                                WINHTTP_NO_HEADER_INDEX)) {
            raw.resize(size / sizeof(wchar_t));
            std::string text = toUtf8(raw);
            bool first = true;  // the status line
            for (const std::string& full : str::split(text, '\n')) {
                std::string_view line = full;
                while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                if (first || line.empty()) {
                    first = false;
                    continue;
                }
                auto colon = line.find(':');
                if (colon == std::string_view::npos) continue;
                response.headers.emplace_back(std::string(line.substr(0, colon)),
                                              std::string(str::trimSpace(line.substr(colon + 1))));
            }
        }
    }

    if (method == "HEAD") return response;
    const std::size_t cap = bodyLimit == SIZE_MAX ? SIZE_MAX : bodyLimit + 1;
    // Each read asks for no more than has arrived, so that what came before a stall is kept:
    // a read for more waits for the rest.
    auto bytes = [&] {
        std::lock_guard lock(call->mu);
        return call->bytes;
    };
    while (response.body.size() < cap) {
        resetStep();
        outcome = issue(WinHttpQueryDataAvailable(h, nullptr));
        if (outcome == Outcome::Completed && bytes() > 0) {
            std::size_t want = std::min({call->buffer.size(), cap - response.body.size(), std::size_t{bytes()}});
            resetStep();
            outcome = issue(WinHttpReadData(h, call->buffer.data(), static_cast<DWORD>(want), nullptr));
            if (outcome == Outcome::Completed) want = std::min<std::size_t>(bytes(), want);
            if (outcome == Outcome::Completed && want > 0) {
                response.body.append(call->buffer.data(), want);
                continue;
            }
        }
        if (outcome != Outcome::Completed) {
            response.bodyError = failure(outcome);
            return response;
        }
        break;  // the end of the body
    }
    // Keep exactly one byte past the limit so the caller can tell, and read no further.
    response.bodyOverLimit = response.body.size() > bodyLimit;
    if (!response.bodyOverLimit) {
        // An answer cut short ends like a complete one when the server closes the
        // connection; its declared length tells them apart.
        if (auto length = response.header("Content-Length"); length && response.status != 204 && response.status != 304) {
            std::uint64_t declared = 0;
            auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), declared);
            if (ec == std::errc() && end == length->data() + length->size() && declared != response.body.size()) {
                response.bodyError = Error(shown + ": the answer ended after " + std::to_string(response.body.size()) + " of " +
                                           std::to_string(declared) + " bytes");
            }
        }
    }
    return response;
}

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
    return std::make_shared<WinHttpClient>(options);
}

}  // namespace nb::platform
