#pragma once

// Test support for the HTTP client's tests on every platform: a plain HTTP/1.1 server on
// loopback, built on the platform's own TCP.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "internal/platform/http.h"
#include "internal/platform/net.h"

namespace nb::platform::httptest {

using namespace std::chrono_literals;

// A plain HTTP/1.1 server on loopback that answers every connection with a scripted
// behaviour, written straight to the socket so that a test can stall, cut or flood.
class RawServer {
public:
    struct Request {
        std::string head;  // request line and headers
        std::string body;
    };
    using Script = std::function<void(TcpConnection&, const Request&)>;

    explicit RawServer(Script script) : script_(std::move(script)) {
        auto listener = tcpListen("127.0.0.1", 0);
        EXPECT_TRUE(listener.ok()) << listener.error().message();
        if (!listener.ok()) return;
        listener_ = std::move(*listener);
        thread_ = std::thread([this] { loop(); });
    }
    ~RawServer() {
        stop_.second();
        if (thread_.joinable()) thread_.join();
    }

    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
    std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port()) + path; }
    int connections() const { return connections_; }
    Request lastRequest() {
        std::lock_guard lock(mu_);
        return last_;
    }

    void write(TcpConnection& conn, std::string_view data) const {
        (void)conn.writeAll(stopping_, {reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    }
    // Waits until the client goes away or the server stops (at most `limit`).
    void stall(TcpConnection& conn, std::chrono::milliseconds limit = 5s) const {
        auto [ctx, cancel] = Context::withTimeout(stopping_, limit);
        std::uint8_t buf[256];
        while (true) {
            auto n = conn.readSome(ctx, buf);
            if (!n.ok() || *n == 0) break;
        }
        cancel();
    }

private:
    void loop() {
        while (true) {
            auto conn = listener_->accept(stopping_);
            if (!conn.ok()) return;
            ++connections_;
            Request req = readRequest(**conn);
            {
                std::lock_guard lock(mu_);
                last_ = req;
            }
            script_(**conn, req);
            (*conn)->close();
        }
    }

    Request readRequest(TcpConnection& conn) const {
        auto [deadline, cancel] = Context::withTimeout(stopping_, 5s);
        // A name of its own: clang 14, which builds the sanitizer tests, cannot capture a
        // structured binding in a lambda.
        const auto& ctx = deadline;
        std::string data;
        std::uint8_t buf[4096];
        std::size_t headEnd = std::string::npos;
        auto more = [&] {
            auto n = conn.readSome(ctx, buf);
            if (!n.ok() || *n == 0) return false;
            data.append(reinterpret_cast<const char*>(buf), *n);
            return true;
        };
        while ((headEnd = data.find("\r\n\r\n")) == std::string::npos) {
            if (!more()) return {data, ""};
        }
        std::size_t length = 0;
        if (auto pos = data.find("Content-Length: "); pos != std::string::npos && pos < headEnd) {
            length = std::stoul(data.substr(pos + 16));
        }
        while (data.size() < headEnd + 4 + length && more()) {
        }
        cancel();
        return {data.substr(0, headEnd), data.substr(headEnd + 4)};
    }

    Script script_;
    std::unique_ptr<TcpListener> listener_;
    std::pair<Context, Context::CancelFn> stop_ = Context::withCancel(Context::background());
    const Context& stopping_ = stop_.first;
    std::thread thread_;
    std::atomic<int> connections_{0};
    std::mutex mu_;
    Request last_;
};

// A whole answer with a Content-Length, ending the connection.
inline std::string answer(int status, const std::string& body, const std::string& extra = "") {
    return "HTTP/1.1 " + std::to_string(status) + " X\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n" + extra + "\r\n" + body;
}

inline HttpRequest post(const std::string& url, std::string body = "{}") {
    return HttpRequest{"POST", url, {{"Content-Type", "application/json"}, {"User-Agent", "Test/1"}}, std::move(body)};
}

}  // namespace nb::platform::httptest
