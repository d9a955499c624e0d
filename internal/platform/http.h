#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/result.h"

// HTTPS client. The host build uses libcurl; the Windows build the platform's HTTP API.
namespace nb::platform {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpRequest {
    std::string method;
    std::string url;
    HttpHeaders headers;
    std::string body;
};

struct HttpResponse {
    long status = 0;
    HttpHeaders headers;  // names as the server sent them
    std::string body;     // at most the caller's limit plus one byte
    bool bodyOverLimit = false;         // more than the caller's limit arrived
    std::optional<Error> bodyError;     // the body could not be read to its end

    // The first header of that name (letter case ignored), or nothing.
    std::optional<std::string> header(std::string_view name) const;
};

// Marks an error of a request that could not even be built (a malformed URL); it is the
// HTTP layer's own error and no exchange was attempted.
struct HttpRequestInvalid {};

class HttpClient {
public:
    virtual ~HttpClient() = default;

    // Sends one request. Fails when no answer (status and headers) arrives: connection,
    // TLS, time limit, or the context ending (then the error is the context's own kind).
    // Once the answer has arrived, the body is read through `bodyLimit`: reading stops
    // after `bodyLimit` + 1 bytes and `bodyOverLimit` is set; a failure while reading the
    // body is reported in `bodyError`, not as the result.
    virtual Result<HttpResponse> send(const Context& ctx, const HttpRequest& request, std::size_t bodyLimit) = 0;
};

struct HttpClientOptions {
    // A limit on the whole exchange: connecting, sending, waiting and reading the body.
    // The context's deadline applies on top.
    std::chrono::milliseconds totalTimeout{20000};
    // Trust only the CA certificates of this PEM file instead of the system's trust store
    // (development servers and tests). Empty: the system's store.
    std::filesystem::path caFile;
};

// A client with the platform's standard transport: TLS 1.2 or later, server certificates
// verified against the system's trust store, proxy taken from the environment. Redirects
// are not followed: a 3xx answer is returned as it is. The host build honours the standard
// OpenSSL variables SSL_CERT_FILE and SSL_CERT_DIR for the trust store.
std::shared_ptr<HttpClient> newHttpClient(const HttpClientOptions& options = {});

}  // namespace nb::platform
