// The HTTP client's contract, checked against the platform's own client: libcurl on the host,
// WinHTTP in the Windows build.
#include "internal/platform/http.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "internal/platform/http_test_server.h"

namespace nb::platform {
namespace {

using namespace std::chrono_literals;
using httptest::answer;
using httptest::post;
using httptest::RawServer;

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(HttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, answer(201, "{\"ok\":true}", "X-Reply: yes\r\n"));
    });
    auto res = newHttpClient()->send(Context::background(), post(server.url("/api/x?q=1&r=%41"), "{\"a\":1}"), 1024);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_FALSE(res->bodyOverLimit);
    EXPECT_FALSE(res->bodyError.has_value()) << res->bodyError->message();

    auto req = server.lastRequest();
    EXPECT_TRUE(req.head.starts_with("POST /api/x?q=1&r=%41 HTTP/1.1\r\n")) << req.head;
    EXPECT_EQ(req.body, "{\"a\":1}");
    EXPECT_EQ(countOf(req.head, "\r\nContent-Type: "), 1) << req.head;
    EXPECT_NE(req.head.find("\r\nContent-Type: application/json"), std::string::npos);
    EXPECT_EQ(countOf(req.head, "\r\nUser-Agent: "), 1) << req.head;
    EXPECT_NE(req.head.find("\r\nUser-Agent: Test/1"), std::string::npos);
    EXPECT_EQ(req.head.find("Expect:"), std::string::npos);
}

TEST(HttpClient, AddsNoContentTypeOrAgentOfItsOwn) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) { server.write(c, answer(200, "")); });
    auto res = newHttpClient()->send(Context::background(), HttpRequest{"POST", server.url("/"), {}, "a=b"}, 10);
    ASSERT_TRUE(res.ok()) << res.error().message();
    auto head = server.lastRequest().head;
    EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
    EXPECT_EQ(head.find("User-Agent"), std::string::npos) << head;
    EXPECT_EQ(server.lastRequest().body, "a=b");
}

TEST(HttpClient, ReadsTheBodyThroughTheLimit) {
    constexpr std::size_t kLimit = 65536;
    struct Case {
        const char* name;
        std::size_t size;
        bool chunked;
        bool over;
    } cases[] = {
        {"exactlyTheLimit", kLimit, false, false},
        {"oneByteOver", kLimit + 1, false, true},
        {"farOver", 4 * kLimit, false, true},
        {"chunkedAtTheLimit", kLimit, true, false},
        {"chunkedOver", kLimit + 1, true, true},
        {"empty", 0, false, false},
    };
    for (const auto& c : cases) {
        std::string body(c.size, 'b');
        RawServer server([&](TcpConnection& conn, const RawServer::Request&) {
            if (!c.chunked) {
                server.write(conn, answer(500, body));
                return;
            }
            server.write(conn, "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            for (std::size_t off = 0; off < body.size(); off += 1000) {
                std::size_t n = std::min<std::size_t>(1000, body.size() - off);
                char len[16];
                std::snprintf(len, sizeof len, "%zx\r\n", n);
                server.write(conn, std::string(len) + body.substr(off, n) + "\r\n");
            }
            server.write(conn, "0\r\n\r\n");
        });
        auto res = newHttpClient()->send(Context::background(), post(server.url("/")), kLimit);
        ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
        EXPECT_EQ(res->status, 500) << c.name;
        EXPECT_EQ(res->bodyOverLimit, c.over) << c.name;
        EXPECT_EQ(res->body.size(), c.over ? kLimit + 1 : c.size) << c.name;
        EXPECT_FALSE(res->bodyError.has_value()) << c.name << ": " << res->bodyError->message();
    }
}

TEST(HttpClient, ReturnsARedirectAsItIs) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, answer(302, "moved", "Location: " + server.url("/elsewhere") + "\r\n"));
    });
    auto redirect = newHttpClient()->send(Context::background(), post(server.url("/redirect")), 100);
    ASSERT_TRUE(redirect.ok()) << redirect.error().message();
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(redirect->body, "moved");
    EXPECT_EQ(redirect->header("Location"), server.url("/elsewhere"));
    EXPECT_EQ(server.connections(), 1) << "the redirect was followed";
    EXPECT_TRUE(server.lastRequest().head.starts_with("POST /redirect ")) << server.lastRequest().head;
}

TEST(HttpClient, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) { server.write(c, answer(200, "")); });
    const std::string port = std::to_string(server.port());
    struct Case {
        const char* name;
        HttpRequest request;
    } cases[] = {
        {"badPort", post("http://127.0.0.1:" + port + "x/api")},
        {"portTooLarge", post("http://127.0.0.1:70000/api")},
        {"noScheme", post("127.0.0.1:" + port + "/api")},
        {"otherScheme", post("ftp://127.0.0.1:" + port + "/api")},
        {"spaceInUrl", post("http://127.0.0.1:" + port + "/a b")},
        {"empty", post("")},
        {"badMethod", HttpRequest{"PO ST", server.url("/"), {}, ""}},
        {"headerInjection", HttpRequest{"POST", server.url("/"), {{"X-A", "1\r\nX-B: 2"}}, ""}},
        {"badHeaderName", HttpRequest{"POST", server.url("/"), {{"X A", "1"}}, ""}},
    };
    for (const auto& c : cases) {
        auto res = newHttpClient()->send(Context::background(), c.request, 100);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_NE(res.error().find<HttpRequestInvalid>(), nullptr) << c.name << ": " << res.error().message();
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, ConnectionFailureIsAnErrorOfTheExchange) {
    std::uint16_t port = 0;
    {
        RawServer gone([](TcpConnection&, const RawServer::Request&) {});
        port = gone.port();
    }
    auto url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/x?token=abc#frag";
    auto res = newHttpClient()->send(Context::background(), post(url), 10);
    ASSERT_FALSE(res.ok());
    const auto& message = res.error().message();
    EXPECT_EQ(res.error().find<HttpRequestInvalid>(), nullptr) << message;
    EXPECT_FALSE(res.error().is(ErrorKind::Canceled) || res.error().is(ErrorKind::DeadlineExceeded)) << message;
    EXPECT_TRUE(message.starts_with("POST http://127.0.0.1:" + std::to_string(port) + "/x: ")) << message;
    // Credentials may ride in the user information or the query.
    EXPECT_EQ(message.find("pw"), std::string::npos) << message;
    EXPECT_EQ(message.find("abc"), std::string::npos) << message;
}

enum class Stall { BeforeHeaders, AfterHeaders };

TEST(HttpClient, TimeLimitsAndTheContextEndTheExchange) {
    struct Case {
        const char* name;
        Stall stall;
        std::chrono::milliseconds totalTimeout;
        std::chrono::milliseconds ctxTimeout;  // 0: none
        bool cancel;                           // cancel from another thread
        ErrorKind kind;                        // the kind of the reported error
    } cases[] = {
        {"totalLimitBeforeHeaders", Stall::BeforeHeaders, 300ms, 0ms, false, ErrorKind::Generic},
        {"deadlineBeforeHeaders", Stall::BeforeHeaders, 20s, 300ms, false, ErrorKind::DeadlineExceeded},
        {"cancelBeforeHeaders", Stall::BeforeHeaders, 20s, 0ms, true, ErrorKind::Canceled},
        {"totalLimitInBody", Stall::AfterHeaders, 300ms, 0ms, false, ErrorKind::Generic},
        {"deadlineInBody", Stall::AfterHeaders, 20s, 300ms, false, ErrorKind::DeadlineExceeded},
        {"cancelInBody", Stall::AfterHeaders, 20s, 0ms, true, ErrorKind::Canceled},
    };
    for (const auto& c : cases) {
        RawServer server([&](TcpConnection& conn, const RawServer::Request&) {
            if (c.stall == Stall::AfterHeaders) {
                server.write(conn, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            }
            server.stall(conn);
        });
        auto base = Context::background();
        auto [ctx, cancel] = c.ctxTimeout.count() > 0 ? Context::withTimeout(base, c.ctxTimeout) : Context::withCancel(base);
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([cancel = cancel] {
                std::this_thread::sleep_for(200ms);
                cancel();
            });
        }
        auto res = newHttpClient({.totalTimeout = c.totalTimeout})->send(ctx, post(server.url("/")), 1000);
        if (canceller.joinable()) canceller.join();
        cancel();

        const Error* err = nullptr;
        if (c.stall == Stall::BeforeHeaders) {
            ASSERT_FALSE(res.ok()) << c.name;
            err = &res.error();
        } else {
            ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
            EXPECT_EQ(res->status, 200) << c.name;
            EXPECT_EQ(res->body, "partial") << c.name;
            ASSERT_TRUE(res->bodyError.has_value()) << c.name;
            err = &*res->bodyError;
        }
        if (c.kind == ErrorKind::Generic) {
            EXPECT_FALSE(err->is(ErrorKind::Canceled) || err->is(ErrorKind::DeadlineExceeded)) << c.name;
        } else {
            EXPECT_TRUE(err->is(c.kind)) << c.name << ": " << err->message();
        }
    }
}

TEST(HttpClient, AnEndedContextSendsNothing) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) { server.write(c, answer(200, "")); });
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto res = newHttpClient()->send(ctx, post(server.url("/")), 10);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(ErrorKind::Canceled)) << res.error().message();
    EXPECT_EQ(server.connections(), 0);
}

TEST(HttpClient, AnAnswerCutShortIsABodyError) {
    RawServer server([&](TcpConnection& c, const RawServer::Request&) {
        server.write(c, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    });
    auto res = newHttpClient()->send(Context::background(), post(server.url("/")), 1000);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_EQ(res->body, "only this");
    EXPECT_TRUE(res->bodyError.has_value());
    EXPECT_FALSE(res->bodyOverLimit);
}

TEST(HttpClient, NoAnswerAtAllIsAnError) {
    RawServer server([](TcpConnection&, const RawServer::Request&) {});  // closes at once
    auto res = newHttpClient()->send(Context::background(), post(server.url("/")), 1000);
    EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace nb::platform
