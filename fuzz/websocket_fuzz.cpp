// libFuzzer target for what a WebSocket peer sends us: the frame reader and message
// reassembly in both roles (the agent's client talking to Smaart, the server side of the
// stand-ins), and the two opening handshakes that come before them.
//
// The first input byte picks the mode (low two bits) and how the bytes are cut into reads
// (the rest); the other bytes are what the peer sends.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/source/websocket.h"

namespace src = nb::source;

namespace {

// A connection whose peer sends a fixed byte string, in reads of a chosen size, and then
// closes. What we write is kept so that the client handshake can be answered.
class ScriptedConnection : public nb::platform::TcpConnection {
public:
    ScriptedConnection(std::string incoming, std::size_t chunk) : incoming_(std::move(incoming)), chunk_(chunk) {}

    nb::Status writeAll(const nb::Context&, std::span<const std::uint8_t> data) override {
        if (closed_) return nb::Error("connection closed");
        written_.append(reinterpret_cast<const char*>(data.data()), data.size());
        return {};
    }

    nb::Result<std::size_t> readSome(const nb::Context&, std::span<std::uint8_t> buffer) override {
        if (closed_) return nb::Error("connection closed");
        if (!answer_.empty()) {
            incoming_ = answer_ + incoming_;
            answer_.clear();
        }
        std::size_t n = std::min({chunk_, buffer.size(), incoming_.size() - offset_});
        std::copy_n(incoming_.data() + offset_, n, buffer.data());
        offset_ += n;
        return n;
    }

    void close() override { closed_ = true; }
    std::string peerName() const override { return "fuzz:0"; }

    // The client handshake sends a fresh random key; a peer that means to get past it must
    // answer with the matching accept value.
    void answerHandshakeWith(std::string head) { answerTemplate_ = std::move(head); }
    void prepareAnswer() {
        auto at = written_.find("Sec-WebSocket-Key: ");
        if (at == std::string::npos) return;
        auto end = written_.find("\r\n", at);
        auto key = written_.substr(at + 19, end - at - 19);
        std::string head = answerTemplate_;
        for (std::size_t p; (p = head.find("@ACCEPT@")) != std::string::npos;) {
            head.replace(p, 8, src::webSocketAcceptKey(key));
        }
        answer_ = head;
    }

    const std::string& written() const { return written_; }

private:
    std::string incoming_;
    std::string answer_;
    std::string answerTemplate_;
    std::string written_;
    std::size_t chunk_;
    std::size_t offset_ = 0;
    bool closed_ = false;
};

// Writes hand the request to the peer before it answers; this wrapper prepares the answer
// on the first read after the request left.
class ClientSide : public nb::platform::TcpConnection {
public:
    explicit ClientSide(std::unique_ptr<ScriptedConnection> inner) : inner_(std::move(inner)) {}
    nb::Status writeAll(const nb::Context& ctx, std::span<const std::uint8_t> data) override {
        return inner_->writeAll(ctx, data);
    }
    nb::Result<std::size_t> readSome(const nb::Context& ctx, std::span<std::uint8_t> buffer) override {
        if (!prepared_) {
            inner_->prepareAnswer();
            prepared_ = true;
        }
        return inner_->readSome(ctx, buffer);
    }
    void close() override { inner_->close(); }
    std::string peerName() const override { return inner_->peerName(); }

private:
    std::unique_ptr<ScriptedConnection> inner_;
    bool prepared_ = false;
};

constexpr std::string_view kClientRequest =
    "GET /api/v1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
constexpr std::string_view kServerAnswer =
    "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
    "Sec-WebSocket-Accept: @ACCEPT@\r\n\r\n";

// Reads messages until the peer's bytes run out or break the protocol.
void drain(src::WebSocket& ws) {
    auto ctx = nb::Context::background();
    for (int i = 0; i < 64; ++i) {
        auto msg = ws.receive(ctx);
        if (!msg.ok()) return;
        if (msg->data.size() > 1024) __builtin_trap();  // the limit set below
        if (msg->type == src::WebSocketMessage::Type::Text && !nb::str::validUtf8(msg->data)) __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::size_t chunk = 1 + (data[0] >> 2);
    std::string peer(reinterpret_cast<const char*>(data + 1), size - 1);
    auto ctx = nb::Context::background();
    src::WebSocketOptions options;
    options.maxMessageBytes = 1024;
    auto url = src::parseWebSocketUrl("ws://127.0.0.1/api/v1");
    if (!url.ok()) __builtin_trap();

    switch (data[0] & 3) {
        case 0: {  // server role: a well-formed request, then the client's frames
            auto conn = std::make_unique<ScriptedConnection>(std::string(kClientRequest) + peer, chunk);
            auto ws = src::WebSocket::accept(ctx, std::move(conn), "/api/v1", options);
            if (!ws.ok()) __builtin_trap();
            drain(**ws);
            break;
        }
        case 1: {  // client role: a well-formed answer, then the server's frames
            auto conn = std::make_unique<ScriptedConnection>(peer, chunk);
            conn->answerHandshakeWith(std::string(kServerAnswer));
            auto ws = src::WebSocket::handshake(ctx, std::make_unique<ClientSide>(std::move(conn)), *url, options);
            if (!ws.ok()) __builtin_trap();
            drain(**ws);
            break;
        }
        case 2: {  // server role: the whole request is the peer's
            auto conn = std::make_unique<ScriptedConnection>(peer, chunk);
            auto ws = src::WebSocket::accept(ctx, std::move(conn), "/api/v1", options);
            if (ws.ok()) drain(**ws);
            break;
        }
        default: {  // client role: the whole answer is the peer's ("@ACCEPT@" stands for the key's)
            auto conn = std::make_unique<ScriptedConnection>("", chunk);
            conn->answerHandshakeWith(peer);
            auto ws = src::WebSocket::handshake(ctx, std::make_unique<ClientSide>(std::move(conn)), *url, options);
            if (ws.ok()) drain(**ws);
            break;
        }
    }
    return 0;
}
