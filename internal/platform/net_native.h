#pragma once

// The socket primitives each build's layer gives net.cpp, which holds the waiting and retry
// loops of both builds once. Each primitive makes one attempt and says what came of it; the
// error texts and kinds are the platform's own. The platform layer's own header.
#ifndef NB_PLATFORM_LAYER
#error "internal/platform/net_native.h belongs to the platform layer; use internal/platform/net.h"
#endif

#include <algorithm>
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"

namespace nb::platform::native {

// A socket of the build's API: a file descriptor, or a Winsock SOCKET. Both fit.
using Socket = std::uintptr_t;
inline constexpr Socket kNoSocket = ~Socket{0};

enum class Wait { Read, Write, Connect };

// Starts the sockets API for the rest of the process (Winsock); nothing to do elsewhere.
Status startSockets();

// Waits at most `slice` for `s` to be ready: true when it is, false when the slice ran out
// or the wait was interrupted. A connect that failed counts as ready; the caller reads its
// error through connectResult.
Result<bool> waitSlice(Socket s, Wait wait, std::chrono::milliseconds slice, const std::string& what);

// One non-blocking send or receive: the bytes moved (0 received: the peer has closed), or
// nothing when the call would block or was interrupted.
Result<std::optional<std::size_t>> sendSome(Socket s, std::span<const std::uint8_t> data, const std::string& what);
Result<std::optional<std::size_t>> receiveSome(Socket s, std::span<std::uint8_t> buffer, const std::string& what);

struct Accepted {
    Socket socket;
    std::string peer;  // "host:port"
};
// One non-blocking accept: a non-blocking connection that no child process inherits, or
// nothing when none is waiting (or it went away before it was taken).
Result<std::optional<Accepted>> acceptOne(Socket listener);

void closeSocket(Socket s);

// Sends small writes at once (no Nagle): the dialogues answer message by message.
void setNoDelay(Socket s);

// A socket address of the platform (a sockaddr_in or sockaddr_in6), held as its bytes.
struct Address {
    // Room for any socket address of either build: sockaddr_storage is 128 bytes on both.
    alignas(8) std::array<std::uint8_t, 128> bytes{};
    std::size_t length = 0;

    static Address copyOf(const void* address, std::size_t length) {
        Address a;
        a.length = std::min(length, a.bytes.size());
        std::memcpy(a.bytes.data(), address, a.length);
        return a;
    }
};
// The addresses `host` resolves to for a TCP connection to `port`; NotFound for a name
// that does not exist.
Result<std::vector<Address>> resolve(std::string_view host, std::uint16_t port, const std::string& what);

struct Connecting {
    Socket socket;
    bool inProgress;  // wait for Wait::Connect, then read connectResult
};
// A new non-blocking socket, not inherited, that has begun to connect to `address`.
Result<Connecting> startConnect(const Address& address, const std::string& what);

// Whether the connect that `s` waited for went through.
Status connectResult(Socket s, const std::string& what);

// A new non-blocking socket, not inherited, listening on `address`.
Result<Socket> listenOn(const Address& address, const std::string& what);

// The address `s` is bound to.
Result<Address> localAddress(Socket s, const std::string& what);

}  // namespace nb::platform::native
