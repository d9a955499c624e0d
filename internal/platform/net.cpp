// What both builds' TCP does alike: waiting in slices, retrying what would block, and trying
// each address a name resolves to. The sockets themselves are the build's (net_native.h).
#include "internal/platform/net.h"

#include <algorithm>
#include <chrono>
#include <utility>

#include "internal/platform/net_native.h"
#include "internal/platform/socket_names.h"

namespace nb::platform {

namespace {

using native::kNoSocket;
using native::Socket;
using native::Wait;

// Waiting happens in slices so that a cancelled context is noticed soon even without a
// deadline (a context has no handle to wait on).
constexpr auto kSlice = std::chrono::milliseconds(50);

// Waits until `s` is ready or the context ends. `what` names the operation for the error.
Status waitReady(const Context& ctx, Socket s, Wait wait, const std::string& what) {
    // The context is checked before each slice, so an ended context wins even over a socket that
    // is also ready. The loop ends only on readiness, a context error or an error from the wait
    // itself.
    while (true) {
        if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);
        auto slice = kSlice;
        if (auto deadline = ctx.deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
            // duration_cast truncates, so 0.4 ms left becomes 0 ms. The extra millisecond lets the
            // wait reach past the deadline instead of returning early and looping. For example,
            // 120 ms left waits 50 ms, 7 ms left waits 8 ms, and a passed deadline waits 0 ms.
            slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kSlice);
        }
        // False means the slice ran out or was interrupted; the loop then goes back to check the
        // context again.
        auto ready = native::waitSlice(s, wait, slice, what);
        if (!ready.ok()) return ready.error();
        if (*ready) return {};
    }
}

// A socket closed when it goes out of scope.
class SocketOwner {
public:
    explicit SocketOwner(Socket s) : s_(s) {}
    SocketOwner(const SocketOwner&) = delete;
    SocketOwner& operator=(const SocketOwner&) = delete;
    ~SocketOwner() { reset(); }

    Socket get() const { return s_; }
    // Hands the socket on without closing it. The owner is left holding kNoSocket, so its
    // destructor does nothing.
    Socket release() { return std::exchange(s_, kNoSocket); }
    void reset() {
        // Exchanging before closing leaves the owner empty, so a second reset, or the destructor
        // after close(), does not close the same socket again.
        if (s_ != kNoSocket) native::closeSocket(std::exchange(s_, kNoSocket));
    }

private:
    Socket s_;
};

class SocketConnection final : public TcpConnection {
public:
    // Takes ownership of `s`; peer_ is used only in messages and peerName.
    SocketConnection(Socket s, std::string peer) : s_(s), peer_(std::move(peer)) { native::setNoDelay(s); }

    Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
        const std::string what = "write to " + peer_;
        // After close() the owner holds kNoSocket, so every later write fails here without
        // touching the socket.
        if (s_.get() == kNoSocket) return Error(what + ": connection is closed");
        while (!data.empty()) {
            NB_TRY(waitReady(ctx, s_.get(), Wait::Write, what));
            auto sent = native::sendSome(s_.get(), data, what);
            if (!sent.ok()) return sent.error();
            // An empty optional means the send would block, so data is left as it is and the loop
            // waits again. A partial send, say 4096 of 300000 bytes, drops those bytes from the
            // front.
            if (*sent) data = data.subspan(**sent);
        }
        return {};
    }

    Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
        const std::string what = "read from " + peer_;
        if (s_.get() == kNoSocket) return Error(what + ": connection is closed");
        // Returns 0 at once for an empty buffer, without waiting on the socket.
        if (buffer.empty()) return std::size_t{0};
        while (true) {
            NB_TRY(waitReady(ctx, s_.get(), Wait::Read, what));
            auto received = native::receiveSome(s_.get(), buffer, what);
            if (!received.ok()) return received.error();
            // A count of 0 is returned as the peer's close. Only an empty optional (would block or
            // interrupted) loops.
            if (*received) return **received;
        }
    }

    void close() override { s_.reset(); }

    std::string peerName() const override { return peer_; }

private:
    SocketOwner s_;
    std::string peer_;
};

class SocketListener final : public TcpListener {
public:
    SocketListener(Socket s, std::uint16_t port) : s_(s), port_(port) {}

    std::uint16_t port() const override { return port_; }

    Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx) override {
        while (true) {
            // Checked on every pass, so a listener closed by close() fails here instead of waiting
            // on kNoSocket.
            if (s_.get() == kNoSocket) return Error("accept: listener is closed");
            NB_TRY(waitReady(ctx, s_.get(), Wait::Read, "accept"));
            auto accepted = native::acceptOne(s_.get());
            if (!accepted.ok()) return accepted.error();
            // Empty means the waiting connection went away before it was taken; the loop waits for
            // the next one.
            if (*accepted) {
                return std::unique_ptr<TcpConnection>(
                    new SocketConnection((*accepted)->socket, std::move((*accepted)->peer)));
            }
        }
    }

    void close() override { s_.reset(); }

private:
    SocketOwner s_;
    std::uint16_t port_;
};

}  // namespace

Result<std::unique_ptr<TcpConnection>> tcpConnect(const Context& ctx, std::string_view host, std::uint16_t port) {
    const std::string name = sockets::joinHostPort(host, port);
    const std::string what = "connect to " + name;
    // An ended context fails before any lookup or socket, so no connection attempt is made at all.
    if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);
    NB_TRY(native::startSockets());
    auto addresses = native::resolve(host, port, what);
    if (!addresses.ok()) return addresses.error();

    // Keeps the latest failure. With no addresses the result is "no address"; otherwise it is the
    // error of the last address tried.
    Error last(what + ": no address");
    for (const auto& address : *addresses) {
        auto started = native::startConnect(address, what);
        if (!started.ok()) {
            last = started.error();
            continue;
        }
        // Owned from here, so `continue` after a failed connect closes this socket before the next
        // address.
        SocketOwner s(started->socket);
        if (started->inProgress) {
            // A context that ends mid-connect returns at once, without trying the remaining
            // addresses.
            NB_TRY(waitReady(ctx, s.get(), Wait::Connect, what));
            if (auto connected = native::connectResult(s.get(), what); !connected.ok()) {
                last = connected.error();
                continue;
            }
        }
        // The connection is named by the host as given, not by the address that answered.
        return std::unique_ptr<TcpConnection>(new SocketConnection(s.release(), name));
    }
    return last;
}

Result<std::unique_ptr<TcpListener>> tcpListen(std::string_view host, std::uint16_t port) {
    const std::string what = "listen on " + sockets::joinHostPort(host, port);
    NB_TRY(native::startSockets());
    sockaddr_storage sa{};
    const int len = sockets::listenAddress(host, port, sa);
    // listenAddress gives 0 for anything that is not an IP literal; no name lookup is done for
    // listening.
    if (len == 0) return Error(what + ": not an IP address");
    auto listening = native::listenOn(native::Address::copyOf(&sa, static_cast<std::size_t>(len)), what);
    if (!listening.ok()) return listening.error();
    SocketOwner s(*listening);
    // The bound address is read back because port 0 lets the system choose, and port() must report
    // that choice.
    auto bound = native::localAddress(s.get(), what);
    if (!bound.ok()) return bound.error();
    const auto* local = reinterpret_cast<const sockaddr*>(bound->bytes.data());
    // The family decides which structure holds the port, which is stored in network byte order.
    const std::uint16_t actual = local->sa_family == AF_INET6
                                     ? ntohs(reinterpret_cast<const sockaddr_in6*>(local)->sin6_port)
                                     : ntohs(reinterpret_cast<const sockaddr_in*>(local)->sin_port);
    return std::unique_ptr<TcpListener>(new SocketListener(s.release(), actual));
}

}  // namespace nb::platform
