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

// The URL forms a configuration may hold: user information is dropped, an empty path becomes
// "/", the fragment stays home; what WinHTTP could not send as written never leaves.
TEST(WinHttpClient, OddUrlsAreSentAsWrittenOrRefused) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, httptest::answer(200, ""));
    });
    const std::string authority = "127.0.0.1:" + std::to_string(server.port());
    const std::pair<std::string, std::string> sent[] = {
        {"http://user:pw@" + authority + "/x?q=1", "GET /x?q=1 HTTP/1.1\r\n"},
        {"http://@" + authority + "?q=1", "GET /?q=1 HTTP/1.1\r\n"},
        {"HTTP://" + authority + "#frag", "GET / HTTP/1.1\r\n"},
        {"http://127.0.0.1:0" + std::to_string(server.port()) + "/", "GET / HTTP/1.1\r\n"},
    };
    for (const auto& [url, line] : sent) {
        auto res = newHttpClient()->send(Context::background(), HttpRequest{"GET", url, {}, ""}, 10);
        ASSERT_TRUE(res.ok()) << url << ": " << res.error().message();
        auto head = server.lastRequest().head;
        EXPECT_TRUE(head.starts_with(line)) << url << ": " << head;
        EXPECT_EQ(head.find("pw"), std::string::npos) << head;
    }
    const int connections = server.connections();
    for (const std::string& url : {std::string("http://127.0.0.1:/x"), std::string("http://[::1/x"),
                                   std::string("http://[::1]x/"), std::string("http://[fe80::1%25eth0]/"),
                                   std::string("http://127.0.0.1:0/"), std::string("http://127.0.0.1:65536/"),
                                   std::string("http:/" + authority + "/"), std::string("http://:80/")}) {
        auto res = newHttpClient()->send(Context::background(), HttpRequest{"GET", url, {}, ""}, 10);
        ASSERT_FALSE(res.ok()) << url;
        EXPECT_NE(res.error().find<HttpRequestInvalid>(), nullptr) << url << ": " << res.error().message();
    }
    EXPECT_EQ(server.connections(), connections);
}

}  // namespace
}  // namespace nb::platform
