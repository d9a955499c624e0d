#include "internal/platform/http.h"

#include <gtest/gtest.h>

#include "internal/platform/http_test_server.h"

namespace nb::platform {
namespace {

using httptest::RawServer;

// WinHTTP checks servers against the system's store only, so an own CA list is refused
// rather than silently ignored.
TEST(WinHttpClient, RefusesACaFileOfItsOwn) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, httptest::answer(200, ""));
    });
    auto res = newHttpClient({.caFile = "ca.pem"})->send(Context::background(), HttpRequest{"GET", server.url("/"), {}, ""}, 10);
    ASSERT_FALSE(res.ok());
    EXPECT_NE(res.error().message().find("CA file"), std::string::npos) << res.error().message();
    EXPECT_EQ(server.connections(), 0);
}

// WinHTTP is told to send the target as given, so a URL that would need escaping is refused
// instead of changed; and an empty host is not read as the first path segment.
TEST(WinHttpClient, RefusesUrlsItCannotSendAsGiven) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, httptest::answer(200, ""));
    });
    for (const std::string& url : {server.url("/\xc3\xa4"), server.url("/a\tb"), std::string("http:///api")}) {
        auto res = newHttpClient()->send(Context::background(), HttpRequest{"GET", url, {}, ""}, 10);
        ASSERT_FALSE(res.ok()) << url;
        EXPECT_NE(res.error().find<HttpRequestInvalid>(), nullptr) << url << ": " << res.error().message();
    }
    EXPECT_EQ(server.connections(), 0);
}

}  // namespace
}  // namespace nb::platform
