#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/platform/net.h"
#include "internal/source/websocket.h"

namespace nb::source::testing {

// A plain program on a loopback port where Smaart's API is expected: it answers the
// WebSocket handshake and keeps every message it is sent, so a test can show that nothing
// (a password least of all) reached a listener that is not the console user's Smaart.
class RecordingListener {
public:
    RecordingListener() {
        auto l = platform::tcpListen("127.0.0.1", 0);
        EXPECT_TRUE(l.ok()) << l.error().message();
        if (l.ok()) listener_ = std::move(*l);
        thread_ = std::thread([this] { serve(); });
    }
    ~RecordingListener() {
        stop_ = true;
        thread_.join();
    }
    RecordingListener(const RecordingListener&) = delete;
    RecordingListener& operator=(const RecordingListener&) = delete;

    std::uint16_t port() const { return listener_ ? listener_->port() : 0; }
    std::vector<std::string> messages() {
        std::lock_guard lock(mu_);
        return messages_;
    }
    int connections() const { return connections_; }

private:
    void serve() {
        using namespace std::chrono_literals;
        while (!stop_ && listener_) {
            auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
            auto conn = listener_->accept(ctx);
            if (!conn.ok()) continue;
            connections_++;
            auto [wsCtx, wsCancel] = Context::withTimeout(Context::background(), 2s);
            auto ws = WebSocket::accept(wsCtx, std::move(*conn), "/api/v4/");
            if (!ws.ok()) continue;
            for (auto m = (*ws)->receive(wsCtx); m.ok(); m = (*ws)->receive(wsCtx)) {
                std::lock_guard lock(mu_);
                messages_.push_back(m->data);
            }
        }
    }

    std::unique_ptr<platform::TcpListener> listener_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<int> connections_{0};
    std::mutex mu_;
    std::vector<std::string> messages_;
};

}  // namespace nb::source::testing
