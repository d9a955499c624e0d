#include "internal/platform/net.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>

#include "internal/platform/socket_names.h"

namespace nb::platform {

namespace {

// Waiting happens in slices so that a cancelled context is noticed soon even without a
// deadline (a context has no handle to wait on).
constexpr auto kSlice = std::chrono::milliseconds(50);

Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

// Waits until `fd` is ready for `events` or the context ends. `what` names the operation
// for the error.
Status waitReady(const Context& ctx, int fd, short events, const std::string& what) {
    while (true) {
        if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);
        auto slice = kSlice;
        if (auto deadline = ctx.deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
            slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kSlice);
        }
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(slice.count()));
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError(what, errno);
        }
        if (n > 0) return {};
    }
}

int newSocket(int family) {
    return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
}

class PosixConnection final : public TcpConnection {
public:
    PosixConnection(int fd, std::string peer) : fd_(fd), peer_(std::move(peer)) {
        int one = 1;
        // Dialogue messages are small and answered one by one; Nagle would only delay them.
        ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    }
    ~PosixConnection() override { close(); }

    Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
        if (fd_ < 0) return Error("write to " + peer_ + ": connection is closed");
        const auto* p = data.data();
        std::size_t left = data.size();
        while (left > 0) {
            NB_TRY(waitReady(ctx, fd_, POLLOUT, "write to " + peer_));
            ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return errnoError("write to " + peer_, errno);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
        if (fd_ < 0) return Error("read from " + peer_ + ": connection is closed");
        if (buffer.empty()) return std::size_t{0};
        while (true) {
            NB_TRY(waitReady(ctx, fd_, POLLIN, "read from " + peer_));
            ssize_t n = ::recv(fd_, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
                return errnoError("read from " + peer_, errno);
            }
            return static_cast<std::size_t>(n);
        }
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

    std::string peerName() const override { return peer_; }

private:
    int fd_;
    std::string peer_;
};

class PosixListener final : public TcpListener {
public:
    PosixListener(int fd, std::uint16_t port) : fd_(fd), port_(port) {}
    ~PosixListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx) override {
        while (true) {
            if (fd_ < 0) return Error("accept: listener is closed");
            NB_TRY(waitReady(ctx, fd_, POLLIN, "accept"));
            sockaddr_storage peer{};
            socklen_t len = sizeof peer;
            int fd = ::accept4(fd_, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
            if (fd < 0) {
                if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) continue;
                return errnoError("accept", errno);
            }
            return std::unique_ptr<TcpConnection>(new PosixConnection(fd, sockets::sockaddrName(peer)));
        }
    }

    void close() override {
        if (fd_ >= 0) {
            ::close(fd_);
            fd_ = -1;
        }
    }

private:
    int fd_;
    std::uint16_t port_;
};

}  // namespace

Result<std::unique_ptr<TcpConnection>> tcpConnect(const Context& ctx, std::string_view host, std::uint16_t port) {
    const std::string name = sockets::joinHostPort(host, port);
    const std::string what = "connect to " + name;
    if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);

    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* list = nullptr;
    std::string hostText(host);
    std::string portText = std::to_string(port);
    int rc = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &list);
    if (rc != 0) {
        return Error(what + ": " + ::gai_strerror(rc), rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Generic);
    }

    Error last(what + ": no address");
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
        int fd = newSocket(ai->ai_family);
        if (fd < 0) {
            last = errnoError(what, errno);
            continue;
        }
        int r = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
        if (r != 0 && errno != EINPROGRESS) {
            last = errnoError(what, errno);
            ::close(fd);
            continue;
        }
        if (r != 0) {
            auto ready = waitReady(ctx, fd, POLLOUT, what);
            if (!ready.ok()) {
                ::close(fd);
                ::freeaddrinfo(list);
                return ready.error();
            }
            int soErr = 0;
            socklen_t len = sizeof soErr;
            if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
            if (soErr != 0) {
                last = errnoError(what, soErr);
                ::close(fd);
                continue;
            }
        }
        ::freeaddrinfo(list);
        return std::unique_ptr<TcpConnection>(new PosixConnection(fd, name));
    }
    ::freeaddrinfo(list);
    return last;
}

Result<std::unique_ptr<TcpListener>> tcpListen(std::string_view host, std::uint16_t port) {
    const std::string what = "listen on " + sockets::joinHostPort(host, port);
    sockaddr_storage sa{};
    const auto len = static_cast<socklen_t>(sockets::listenAddress(host, port, sa));
    if (len == 0) return Error(what + ": not an IP address");
    int fd = newSocket(sa.ss_family);
    if (fd < 0) return errnoError(what, errno);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(fd, 16) != 0) {
        int err = errno;
        ::close(fd);
        return errnoError(what, err);
    }
    sockaddr_storage bound{};
    socklen_t boundLen = sizeof bound;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
        int err = errno;
        ::close(fd);
        return errnoError(what, err);
    }
    std::uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<TcpListener>(new PosixListener(fd, actual));
}

}  // namespace nb::platform
