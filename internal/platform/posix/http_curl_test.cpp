#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http.h"

namespace nb::platform {
namespace {

using namespace std::chrono_literals;

// A plain HTTP/1.1 server on loopback that answers every connection with a scripted
// behaviour, written straight to the socket so that a test can stall, cut or flood.
class RawServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };
    // Gets the socket and the request read from it.
    using Script = std::function<void(int fd, const Request&)>;

    explicit RawServer(Script script) : script_(std::move(script)) {
        listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        int one = 1;
        ::setsockopt(listenFd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = 0;
        EXPECT_EQ(::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        EXPECT_EQ(::listen(listenFd_, 8), 0);
        socklen_t len = sizeof addr;
        ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stop_ = true;
        thread_.join();
        ::close(listenFd_);
    }

    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
    int connections() const { return connections_; }
    Request lastRequest() {
        std::lock_guard lock(mu_);
        return last_;
    }
    // Tells a stalling script to give up.
    bool stopping() const { return stop_; }

    static void writeAll(int fd, std::string_view data) {
        while (!data.empty()) {
            ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            data.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    // Sleeps until the peer goes away or the server stops (at most `limit`).
    void stall(int fd, std::chrono::milliseconds limit = 5s) const {
        auto until = std::chrono::steady_clock::now() + limit;
        while (!stop_ && std::chrono::steady_clock::now() < until) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 20) > 0) {
                char c;
                if (::recv(fd, &c, 1, MSG_PEEK) <= 0) return;  // closed by the client
            }
        }
    }

private:
    void loop() {
        while (!stop_) {
            pollfd p{listenFd_, POLLIN, 0};
            if (::poll(&p, 1, 20) <= 0) continue;
            int fd = ::accept(listenFd_, nullptr, nullptr);
            if (fd < 0) continue;
            ++connections_;
            Request req = readRequest(fd);
            {
                std::lock_guard lock(mu_);
                last_ = req;
            }
            script_(fd, req);
            ::shutdown(fd, SHUT_RDWR);
            ::close(fd);
        }
    }

    static Request readRequest(int fd) {
        std::string data;
        char buf[4096];
        std::size_t headEnd = std::string::npos;
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) return {data, ""};
            data.append(buf, static_cast<std::size_t>(n));
        }
        Request req{data.substr(0, headEnd), data.substr(headEnd + 4)};
        std::size_t length = 0;
        auto pos = req.head.find("Content-Length: ");
        if (pos != std::string::npos) length = std::stoul(req.head.substr(pos + 16));
        while (req.body.size() < length) {
            ssize_t n = ::recv(fd, buf, sizeof buf, 0);
            if (n <= 0) break;
            req.body.append(buf, static_cast<std::size_t>(n));
        }
        return req;
    }

    Script script_;
    int listenFd_ = -1;
    int port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    Request last_;
};

std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

HttpRequest post(const std::string& url, std::string body = "{}") {
    return HttpRequest{"POST", url, {{"Content-Type", "application/json"}, {"User-Agent", "Test/1"}}, std::move(body)};
}

int countOf(const std::string& text, const std::string& needle) {
    int n = 0;
    for (auto p = text.find(needle); p != std::string::npos; p = text.find(needle, p + 1)) ++n;
    return n;
}

TEST(CurlHttpClient, SendsTheRequestAsGivenAndReadsTheAnswer) {
    RawServer server([](int fd, const RawServer::Request&) {
        RawServer::writeAll(fd, answer(201, "{\"ok\":true}", "X-Reply: yes\r\n"));
    });
    auto client = newHttpClient();
    auto res = client->send(Context::background(), post(server.url("/api/x?q=1"), "{\"a\":1}"), 1024);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 201);
    EXPECT_EQ(res->body, "{\"ok\":true}");
    EXPECT_EQ(res->header("x-reply"), "yes");
    EXPECT_FALSE(res->bodyOverLimit);
    EXPECT_FALSE(res->bodyError.has_value());

    auto req = server.lastRequest();
    EXPECT_TRUE(req.head.starts_with("POST /api/x?q=1 HTTP/1.1\r\n")) << req.head;
    EXPECT_EQ(req.body, "{\"a\":1}");
    EXPECT_EQ(countOf(req.head, "\r\nContent-Type: "), 1) << req.head;
    EXPECT_NE(req.head.find("\r\nContent-Type: application/json"), std::string::npos);
    EXPECT_EQ(countOf(req.head, "\r\nUser-Agent: "), 1);
    EXPECT_NE(req.head.find("\r\nUser-Agent: Test/1"), std::string::npos);
    EXPECT_EQ(req.head.find("Expect:"), std::string::npos);
}

TEST(CurlHttpClient, AddsNoContentTypeOfItsOwn) {
    RawServer server([](int fd, const RawServer::Request&) { RawServer::writeAll(fd, answer(200, "")); });
    auto res = newHttpClient()->send(Context::background(), HttpRequest{"POST", server.url("/"), {}, "a=b"}, 10);
    ASSERT_TRUE(res.ok());
    EXPECT_EQ(server.lastRequest().head.find("Content-Type"), std::string::npos);
}

TEST(CurlHttpClient, ReadsTheBodyThroughTheLimit) {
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
        RawServer server([&](int fd, const RawServer::Request&) {
            if (!c.chunked) {
                RawServer::writeAll(fd, answer(500, body));
                return;
            }
            RawServer::writeAll(fd, "HTTP/1.1 500 X\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n");
            for (std::size_t off = 0; off < body.size(); off += 1000) {
                std::size_t n = std::min<std::size_t>(1000, body.size() - off);
                char len[16];
                std::snprintf(len, sizeof len, "%zx\r\n", n);
                RawServer::writeAll(fd, std::string(len) + body.substr(off, n) + "\r\n");
            }
            RawServer::writeAll(fd, "0\r\n\r\n");
        });
        auto res = newHttpClient()->send(Context::background(), post(server.url("/")), kLimit);
        ASSERT_TRUE(res.ok()) << c.name << ": " << res.error().message();
        EXPECT_EQ(res->status, 500) << c.name;
        EXPECT_EQ(res->bodyOverLimit, c.over) << c.name;
        EXPECT_EQ(res->body.size(), c.over ? kLimit + 1 : c.size) << c.name;
        EXPECT_FALSE(res->bodyError.has_value()) << c.name;
    }
}

TEST(CurlHttpClient, ReturnsInterimAndRedirectAnswersAsTheyAre) {
    RawServer server([](int fd, const RawServer::Request& req) {
        if (req.head.starts_with("POST /interim")) {
            RawServer::writeAll(fd, "HTTP/1.1 100 Continue\r\nX-Interim: 1\r\n\r\n" + answer(200, "final", "X-Final: 1\r\n"));
        } else {
            RawServer::writeAll(fd, answer(302, "", "Location: http://127.0.0.1:1/elsewhere\r\n"));
        }
    });
    auto client = newHttpClient();
    auto interim = client->send(Context::background(), post(server.url("/interim")), 100);
    ASSERT_TRUE(interim.ok()) << interim.error().message();
    EXPECT_EQ(interim->status, 200);
    EXPECT_EQ(interim->body, "final");
    EXPECT_TRUE(interim->header("X-Final").has_value());
    EXPECT_FALSE(interim->header("X-Interim").has_value());

    auto redirect = client->send(Context::background(), post(server.url("/redirect")), 100);
    ASSERT_TRUE(redirect.ok()) << redirect.error().message();
    EXPECT_EQ(redirect->status, 302);
    EXPECT_EQ(server.connections(), 2);
}

TEST(CurlHttpClient, MalformedRequestsAreRefusedBeforeAnythingIsSent) {
    RawServer server([](int fd, const RawServer::Request&) { RawServer::writeAll(fd, answer(200, "")); });
    const std::string port = server.url("").substr(std::string("http://127.0.0.1:").size());
    struct Case {
        const char* name;
        HttpRequest request;
    } cases[] = {
        {"badPort", post("http://127.0.0.1:" + port + "x/api")},
        {"noScheme", post("127.0.0.1:" + port + "/api")},
        {"otherScheme", post("ftp://127.0.0.1:" + port + "/api")},
        {"spaceInUrl", post("http://127.0.0.1:" + port + "/a b")},
        {"empty", post("")},
        {"badMethod", HttpRequest{"PO ST", server.url("/"), {}, ""}},
        {"headerInjection", HttpRequest{"POST", server.url("/"), {{"X-A", "1\r\nX-B: 2"}}, ""}},
    };
    for (const auto& c : cases) {
        auto res = newHttpClient()->send(Context::background(), c.request, 100);
        ASSERT_FALSE(res.ok()) << c.name;
        EXPECT_NE(res.error().find<HttpRequestInvalid>(), nullptr) << c.name << ": " << res.error().message();
    }
    EXPECT_EQ(server.connections(), 0);
}

TEST(CurlHttpClient, ConnectionFailureIsAnErrorOfTheExchange) {
    int port;
    {
        RawServer gone([](int, const RawServer::Request&) {});
        port = std::stoi(gone.url("").substr(17));
    }
    auto res = newHttpClient()->send(Context::background(), post("http://127.0.0.1:" + std::to_string(port) + "/x"), 10);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().find<HttpRequestInvalid>(), nullptr);
    EXPECT_FALSE(res.error().is(ErrorKind::Canceled) || res.error().is(ErrorKind::DeadlineExceeded));
    EXPECT_NE(res.error().message().find("POST http://127.0.0.1:"), std::string::npos) << res.error().message();
}

TEST(CurlHttpClient, TheErrorTextLeavesOutCredentialsOfTheUrl) {
    int port;
    {
        RawServer gone([](int, const RawServer::Request&) {});
        port = std::stoi(gone.url("").substr(17));
    }
    auto url = "http://user:pw@127.0.0.1:" + std::to_string(port) + "/x?token=abc";
    auto res = newHttpClient()->send(Context::background(), post(url), 10);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().message().find("pw"), std::string::npos) << res.error().message();
    EXPECT_EQ(res.error().message().find("abc"), std::string::npos) << res.error().message();
}

// How a stalled server is left: silent before the answer, or after the headers.
enum class Stall { BeforeHeaders, AfterHeaders };

struct EndCase {
    const char* name;
    Stall stall;
    std::chrono::milliseconds totalTimeout;
    std::chrono::milliseconds ctxTimeout;  // 0: none
    bool cancel;                           // cancel from another thread
    ErrorKind kind;                        // the kind of the reported error
};

TEST(CurlHttpClient, TimeLimitsAndTheContextEndTheExchange) {
    const EndCase cases[] = {
        {"totalLimitBeforeHeaders", Stall::BeforeHeaders, 300ms, 0ms, false, ErrorKind::Generic},
        {"deadlineBeforeHeaders", Stall::BeforeHeaders, 20s, 300ms, false, ErrorKind::DeadlineExceeded},
        {"cancelBeforeHeaders", Stall::BeforeHeaders, 20s, 0ms, true, ErrorKind::Canceled},
        {"totalLimitInBody", Stall::AfterHeaders, 300ms, 0ms, false, ErrorKind::Generic},
        {"deadlineInBody", Stall::AfterHeaders, 20s, 300ms, false, ErrorKind::DeadlineExceeded},
        {"cancelInBody", Stall::AfterHeaders, 20s, 0ms, true, ErrorKind::Canceled},
    };
    for (const auto& c : cases) {
        RawServer* self = nullptr;
        RawServer server([&](int fd, const RawServer::Request&) {
            if (c.stall == Stall::AfterHeaders) {
                RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\npartial");
            }
            self->stall(fd);
        });
        self = &server;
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

TEST(CurlHttpClient, AnEndedContextSendsNothing) {
    RawServer server([](int fd, const RawServer::Request&) { RawServer::writeAll(fd, answer(200, "")); });
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto res = newHttpClient()->send(ctx, post(server.url("/")), 10);
    ASSERT_FALSE(res.ok());
    EXPECT_TRUE(res.error().is(ErrorKind::Canceled));
    EXPECT_EQ(server.connections(), 0);
}

TEST(CurlHttpClient, AnAnswerCutShortIsABodyError) {
    RawServer server([](int fd, const RawServer::Request&) {
        RawServer::writeAll(fd, "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\nonly this");
    });
    auto res = newHttpClient()->send(Context::background(), post(server.url("/")), 1000);
    ASSERT_TRUE(res.ok()) << res.error().message();
    EXPECT_EQ(res->status, 200);
    EXPECT_TRUE(res->bodyError.has_value());
    EXPECT_FALSE(res->bodyOverLimit);
}

TEST(CurlHttpClient, NoAnswerAtAllIsAnError) {
    RawServer server([](int, const RawServer::Request&) {});  // closes at once
    auto res = newHttpClient()->send(Context::background(), post(server.url("/")), 1000);
    EXPECT_FALSE(res.ok());
}

}  // namespace
}  // namespace nb::platform
