// What only the libcurl client shows; the contract both clients keep is checked in
// ../http_client_test.cpp.
#include <gtest/gtest.h>

#include <string>

#include "internal/platform/http.h"
#include "internal/platform/http_test_server.h"

namespace nb::platform {
namespace {

using httptest::answer;
using httptest::post;
using httptest::RawServer;

// An interim answer before the final one (wine's WinHTTP cannot read one it did not ask for,
// so this stays with the host's client).
TEST(CurlHttpClient, ReturnsTheFinalAnswerAfterAnInterimOne) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + answer(200, "final", "X-Final: 1\r\n"));
    });
    auto interim = newHttpClient()->send(Context::background(), post(server.url("/interim")), 100);
    ASSERT_TRUE(interim.ok()) << interim.error().message();
    EXPECT_EQ(interim->status, 200);
    EXPECT_EQ(interim->body, "final");
    EXPECT_TRUE(interim->header("X-Final").has_value());
    EXPECT_FALSE(interim->header("X-Interim").has_value());
}

}  // namespace
}  // namespace nb::platform
