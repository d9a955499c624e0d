#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/result.h"

// Plain blocking TCP for the loopback dialogues (the Smaart WebSocket API and the test
// stand-ins that play Smaart). Every call waits at most until its context ends, so a
// caller bounds a step by giving it a context with a deadline; a cancelled or expired
// context fails the call with an error of that kind.
namespace nb::platform {

class TcpConnection {
public:
    virtual ~TcpConnection() = default;

    // Sends every byte, or fails.
    virtual Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) = 0;

    // Waits for data and receives at least one byte into `buffer`. 0 means that the peer
    // has closed its side of the connection.
    virtual Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) = 0;

    // Closes the connection at once (also done by the destructor).
    virtual void close() = 0;

    // "host:port" of the peer, for messages.
    virtual std::string peerName() const = 0;
};

// Connects to `host` (a name or an IP address; an IPv6 literal without brackets) and
// `port`, trying each address the name resolves to. The name lookup itself is not
// interruptible, so names other than IP literals should be local ones.
Result<std::unique_ptr<TcpConnection>> tcpConnect(const Context& ctx, std::string_view host, std::uint16_t port);

class TcpListener {
public:
    virtual ~TcpListener() = default;
    // The port actually bound (the one chosen by the system when 0 was asked for).
    virtual std::uint16_t port() const = 0;
    // Waits for the next connection.
    virtual Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx) = 0;
    virtual void close() = 0;
};

// Listens on `host` (an IP address) and `port` (0: any free port).
Result<std::unique_ptr<TcpListener>> tcpListen(std::string_view host, std::uint16_t port);

}  // namespace nb::platform
