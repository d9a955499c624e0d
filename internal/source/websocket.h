#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"
#include "internal/platform/net.h"

// A WebSocket endpoint of our own (RFC 6455) over plain TCP: the opening handshake, masked
// client frames, text and binary messages (fragmented ones reassembled), ping/pong and the
// closing handshake. No extensions, no subprotocols and no TLS: Smaart's API is spoken on
// the loopback address with ws:// only. The server side serves the test stand-ins that
// play Smaart.
namespace nb::source {

// The parts of a ws:// URL that a connection needs.
struct WebSocketUrl {
    std::string host;        // without brackets for an IPv6 literal
    std::uint16_t port = 80;
    std::string target;      // path and query as sent in the request line ("/" at least)
    std::string hostHeader;  // host and, unless it is 80, ":port"
};

// Accepts "ws://host[:port][/path][?query]"; refuses other schemes, user information, a
// fragment and a missing host.
Result<WebSocketUrl> parseWebSocketUrl(std::string_view url);

// The error detail of a connection that the peer closed (found with Error::find).
struct WebSocketClosed {
    std::uint16_t code = 1005;  // 1005: the close frame carried no code
    std::string reason;
};

struct WebSocketMessage {
    enum class Type { Text, Binary };
    Type type = Type::Text;
    std::string data;
};

struct WebSocketOptions {
    // A message (all its fragments together) above this size fails the connection with
    // close code 1009, so a misbehaving peer cannot make us buffer without bound.
    std::size_t maxMessageBytes = 1 << 20;
};

class WebSocket {
public:
    enum class Role { Client, Server };

    // Connects to a ws:// URL and performs the opening handshake.
    static Result<std::unique_ptr<WebSocket>> dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& options = {});

    // Performs the client side of the opening handshake on a connection already made to
    // `url`'s host and port (a caller that must look at the peer before speaking).
    static Result<std::unique_ptr<WebSocket>> handshake(const Context& ctx, std::unique_ptr<platform::TcpConnection> conn,
                                                        const WebSocketUrl& url, const WebSocketOptions& options = {});

    // Performs the server side of the opening handshake on an accepted connection. A
    // request for another target than `target` is answered "404 Not Found" and fails.
    static Result<std::unique_ptr<WebSocket>> accept(const Context& ctx, std::unique_ptr<platform::TcpConnection> conn,
                                                     std::string_view target, const WebSocketOptions& options = {});

    ~WebSocket();
    WebSocket(const WebSocket&) = delete;
    WebSocket& operator=(const WebSocket&) = delete;

    Status sendText(const Context& ctx, std::string_view text);
    Status sendBinary(const Context& ctx, std::string_view data);

    // The next data message. Pings are answered and pongs skipped on the way. When the peer
    // closes, its close frame is answered and an error with a WebSocketClosed detail is
    // returned. A protocol violation by the peer fails the connection (close frame with the
    // fitting code, then the TCP connection is dropped); any other failed read (the context
    // ending included) drops the connection, since a frame may have been left half read.
    Result<WebSocketMessage> receive(const Context& ctx);

    // The closing handshake: sends a close frame with `code`, waits (within `ctx`) for the
    // peer's close frame, then drops the TCP connection. Always leaves the socket closed.
    Status close(const Context& ctx, std::uint16_t code = 1000, std::string_view reason = {});

    // Sends a ping (tests and keep-alive).
    Status ping(const Context& ctx, std::string_view payload = {});

    Role role() const { return role_; }

private:
    WebSocket(std::unique_ptr<platform::TcpConnection> conn, Role role, std::string pending,
              const WebSocketOptions& options);

    struct Frame {
        bool fin = false;
        std::uint8_t opcode = 0;
        std::string payload;
    };

    Status sendFrame(const Context& ctx, std::uint8_t opcode, std::string_view payload);
    Result<Frame> readFrame(const Context& ctx);
    Status fillTo(const Context& ctx, std::size_t bytes);
    Error fail(const Context& ctx, std::uint16_t code, const std::string& message);
    void drop();

    std::unique_ptr<platform::TcpConnection> conn_;
    Role role_;
    std::string buffer_;  // received bytes not yet consumed
    WebSocketOptions options_;
    bool closeSent_ = false;
    bool closed_ = false;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key.
std::string webSocketAcceptKey(std::string_view key);

}  // namespace nb::source
