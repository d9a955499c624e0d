// HTTPS client on libcurl. One easy handle per request, driven by a multi handle so that the
// caller's context is looked at every few milliseconds while the exchange waits.
#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <mutex>

#include "internal/base/strings.h"
#include "internal/platform/clock.h"
#include "internal/platform/http.h"
#include "internal/platform/http_syntax.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"

namespace nb::platform {

namespace {

constexpr long kPollMillis = 25;

void globalInit() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
struct EasyFree {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct CurlString {
    char* p = nullptr;
    ~CurlString() { curl_free(p); }
};
using UrlPtr = std::unique_ptr<CURLU, UrlFree>;
using EasyPtr = std::unique_ptr<CURL, EasyFree>;

// The multi handle owns the easy handle while it is attached; detaching first keeps the
// order of clean-up right on every path.
class MultiTransfer {
public:
    MultiTransfer(CURL* easy) : easy_(easy), multi_(curl_multi_init()) {
        if (multi_ != nullptr && curl_multi_add_handle(multi_, easy_) == CURLM_OK) attached_ = true;
    }
    ~MultiTransfer() {
        if (attached_) curl_multi_remove_handle(multi_, easy_);
        if (multi_ != nullptr) curl_multi_cleanup(multi_);
    }
    bool ready() const { return attached_; }
    CURLM* multi() const { return multi_; }

private:
    CURL* easy_;
    CURLM* multi_;
    bool attached_ = false;
};

Error invalidRequest(std::string message) {
    return Error::withDetail(std::move(message), ErrorKind::Generic, HttpRequestInvalid{});
}

// The URL as it may appear in an error text: without user information, query or fragment,
// which can carry credentials.
std::string displayUrl(CURLU* url, const std::string& fallback) {
    UrlPtr copy(curl_url_dup(url));
    if (!copy) return fallback;
    curl_url_set(copy.get(), CURLUPART_USER, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_PASSWORD, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_QUERY, nullptr, 0);
    curl_url_set(copy.get(), CURLUPART_FRAGMENT, nullptr, 0);
    CurlString s;
    if (curl_url_get(copy.get(), CURLUPART_URL, &s.p, 0) != CURLUE_OK || s.p == nullptr) return fallback;
    return s.p;
}

// What the callbacks collect while the exchange runs.
struct Exchange {
    const Context* ctx = nullptr;
    std::size_t bodyLimit = 0;

    long status = 0;             // of the header block being read
    bool headersDone = false;    // the final status line and headers have arrived
    HttpHeaders headers;
    std::string body;
    bool overLimit = false;
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        // A new header block (after a 1xx interim answer, for instance) replaces the last.
        ex->headers.clear();
        ex->status = 0;
        auto sp = line.find(' ');
        if (sp != std::string_view::npos) {
            long code = 0;
            for (std::size_t i = sp + 1; i < line.size() && line[i] >= '0' && line[i] <= '9'; ++i) {
                code = code * 10 + (line[i] - '0');
                if (code > 999) break;
            }
            ex->status = code;
        }
        return n;
    }
    if (line.empty()) {
        if (ex->status >= 200) ex->headersDone = true;
        return n;
    }
    auto colon = line.find(':');
    if (colon != std::string_view::npos) {
        ex->headers.emplace_back(std::string(line.substr(0, colon)), std::string(str::trimSpace(line.substr(colon + 1))));
    }
    return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::size_t n = size * count;
    ex->headersDone = true;
    std::size_t cap = ex->bodyLimit == SIZE_MAX ? SIZE_MAX : ex->bodyLimit + 1;
    std::size_t room = cap - ex->body.size();
    if (n >= room) {
        // Keep exactly one byte past the limit so the caller can tell, then stop reading.
        ex->body.append(data, room);
        ex->overLimit = ex->body.size() > ex->bodyLimit;
        if (ex->overLimit) return CURL_WRITEFUNC_ERROR;
        return n;
    }
    ex->body.append(data, n);
    return n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    return ex->ctx->done() ? 1 : 0;
}

class CurlHttpClient final : public HttpClient {
public:
    explicit CurlHttpClient(HttpClientOptions options) : options_(std::move(options)) {}

    Result<HttpResponse> send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit) override;

private:
    HttpClientOptions options_;
};

Result<HttpResponse> CurlHttpClient::send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit) {
    globalInit();

    // Build: everything that can be wrong with the request itself is found before anything
    // is sent.
    std::string method = request.method.empty() ? "GET" : request.method;
    if (!http::isToken(method)) return invalidRequest("invalid HTTP method \"" + method + "\"");
    UrlPtr url(curl_url());
    if (!url) return Error("HTTP: out of memory");
    if (auto rc = curl_url_set(url.get(), CURLUPART_URL, request.url.c_str(), 0); rc != CURLUE_OK) {
        return invalidRequest("parse URL \"" + request.url + "\": " + curl_url_strerror(rc));
    }
    {
        CurlString scheme;
        if (curl_url_get(url.get(), CURLUPART_SCHEME, &scheme.p, 0) != CURLUE_OK || scheme.p == nullptr ||
            (std::string_view(scheme.p) != "http" && std::string_view(scheme.p) != "https")) {
            return invalidRequest("parse URL \"" + request.url + "\": unsupported protocol scheme");
        }
    }
    const std::string shown = method + " " + displayUrl(url.get(), "(URL)");

    std::unique_ptr<curl_slist, SlistFree> headers;
    bool hasContentType = false;
    bool hasExpect = false;
    auto addHeader = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next == nullptr) return false;
        headers.release();
        headers.reset(next);
        return true;
    };
    for (const auto& [name, value] : request.headers) {
        if (!http::isToken(name) || !http::isHeaderValue(value)) {
            return invalidRequest(shown + ": invalid header \"" + name + "\"");
        }
        hasContentType = hasContentType || str::equalFoldAscii(name, "Content-Type");
        hasExpect = hasExpect || str::equalFoldAscii(name, "Expect");
        // "Name;" is libcurl's way of sending a header with an empty value.
        if (!addHeader(value.empty() ? name + ";" : name + ": " + value)) return Error("HTTP: out of memory");
    }
    // Only what the caller asked for: no form content type of libcurl's own, and no
    // "Expect: 100-continue" round trip before the body.
    if (!hasContentType && !addHeader("Content-Type:")) return Error("HTTP: out of memory");
    if (!hasExpect && !addHeader("Expect:")) return Error("HTTP: out of memory");

    if (auto e = ctx.err()) return Error::wrap(shown + ": %w", *e);

    EasyPtr easy(curl_easy_init());
    if (!easy) return Error("HTTP: out of memory");
    CURL* h = easy.get();
    Exchange ex;
    ex.ctx = &ctx;
    ex.bodyLimit = bodyLimit;
    char errbuf[CURL_ERROR_SIZE] = {0};

    // The total limit, shortened to the context's deadline when that comes first.
    auto limit = options_.totalTimeout;
    bool limitIsDeadline = false;
    if (auto d = ctx.deadline()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
        if (left < limit || limit.count() <= 0) {
            limit = left;
            limitIsDeadline = true;
        }
    }
    if (limitIsDeadline && limit.count() <= 0) return Error::wrap(shown + ": %w", deadlineExceededError());

    curl_easy_setopt(h, CURLOPT_CURLU, url.get());
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    std::string caFile, caDir;
    if (!options_.caFile.empty()) {
        caFile = options_.caFile.string();
        curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    } else {
        // libcurl uses its built-in bundle path; the standard OpenSSL variables point it
        // elsewhere, as they would any OpenSSL program.
        if (auto v = systemEnvironment().get("SSL_CERT_FILE"); v && !v->empty()) {
            caFile = *v;
            curl_easy_setopt(h, CURLOPT_CAINFO, caFile.c_str());
        }
        if (auto v = systemEnvironment().get("SSL_CERT_DIR"); v && !v->empty()) {
            caDir = *v;
            curl_easy_setopt(h, CURLOPT_CAPATH, caDir.c_str());
        }
    }
    // Proxy settings come from the environment (https_proxy, no_proxy, ...), libcurl's
    // default. The answers of a proxy's CONNECT are not the server's answer.
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    if (limit.count() > 0) curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<long long>(limit.count(), 1)));
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());

    if (method == "GET" && request.body.empty()) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
    } else {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body.data());
        if (method != "POST") curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &ex);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &ex);
    curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(h, CURLOPT_XFERINFODATA, &ex);
    curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);

    CURLcode result = CURLE_OK;
    bool contextEnded = false;
    {
        MultiTransfer transfer(h);
        if (!transfer.ready()) return Error(shown + ": cannot start the transfer");
        int running = 1;
        while (true) {
            CURLMcode mc = curl_multi_perform(transfer.multi(), &running);
            if (mc != CURLM_OK) return Error(shown + ": " + curl_multi_strerror(mc));
            if (running == 0) break;
            if (ctx.done()) {
                contextEnded = true;
                break;
            }
            mc = curl_multi_poll(transfer.multi(), nullptr, 0, kPollMillis, nullptr);
            if (mc != CURLM_OK) return Error(shown + ": " + curl_multi_strerror(mc));
        }
        if (!contextEnded) {
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(transfer.multi(), &left)) {
                if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) result = msg->data.result;
            }
        }
    }
    if (result == CURLE_ABORTED_BY_CALLBACK) contextEnded = true;
    if (!contextEnded && result == CURLE_OPERATION_TIMEDOUT && limitIsDeadline) contextEnded = true;

    auto failure = [&]() -> Error {
        if (contextEnded) {
            auto e = ctx.err();
            return Error::wrap(shown + ": %w", e ? *e : deadlineExceededError());
        }
        std::string detail = errbuf[0] != '\0' ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        return Error(shown + ": " + detail);
    };

    if (!ex.headersDone) {
        // A finished exchange without a final header block (a HEAD answer ends right after
        // its blank line, which counts) cannot happen; treat it as no answer.
        if (result == CURLE_OK && !contextEnded && ex.status >= 200) ex.headersDone = true;
        if (!ex.headersDone) {
            if (result == CURLE_OK && !contextEnded) return Error(shown + ": no answer from the server");
            return failure();
        }
    }

    HttpResponse response;
    response.status = ex.status;
    if (response.status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &response.status);
    response.headers = std::move(ex.headers);
    response.body = std::move(ex.body);
    response.bodyOverLimit = ex.overLimit;
    if (!ex.overLimit && (result != CURLE_OK || contextEnded)) response.bodyError = failure();
    return response;
}

}  // namespace

std::shared_ptr<HttpClient> newHttpClient(const HttpClientOptions& options) {
    return std::make_shared<CurlHttpClient>(options);
}

}  // namespace nb::platform
