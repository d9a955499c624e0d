// The socket primitives of the host build: non-blocking descriptors waited on with poll().
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/platform/net_native.h"
#include "internal/platform/socket_names.h"

namespace nb::platform::native {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address{}.bytes));

namespace {

Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

int fd(Socket s) { return static_cast<int>(s); }

// No SOCKET type here: -1, a failed call's descriptor, becomes kNoSocket.
Socket socketOf(int fd) { return fd < 0 ? kNoSocket : static_cast<Socket>(fd); }

int newSocket(int family) { return ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP); }

bool wouldBlock(int err) { return err == EINTR || err == EAGAIN || err == EWOULDBLOCK; }

struct AddrInfoFree {
    void operator()(addrinfo* list) const { ::freeaddrinfo(list); }
};

}  // namespace

Status startSockets() { return {}; }

Result<bool> waitSlice(Socket s, Wait wait, std::chrono::milliseconds slice, const std::string& what) {
    pollfd p{fd(s), static_cast<short>(wait == Wait::Read ? POLLIN : POLLOUT), 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0) {
        if (errno == EINTR) return false;
        return errnoError(what, errno);
    }
    return n > 0;
}

Result<std::optional<std::size_t>> sendSome(Socket s, std::span<const std::uint8_t> data, const std::string& what) {
    ssize_t n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
        if (wouldBlock(errno)) return std::optional<std::size_t>();
        return errnoError(what, errno);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<std::size_t>> receiveSome(Socket s, std::span<std::uint8_t> buffer, const std::string& what) {
    ssize_t n = ::recv(fd(s), buffer.data(), buffer.size(), 0);
    if (n < 0) {
        if (wouldBlock(errno)) return std::optional<std::size_t>();
        return errnoError(what, errno);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<Accepted>> acceptOne(Socket listener) {
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    int accepted = ::accept4(fd(listener), reinterpret_cast<sockaddr*>(&peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (accepted < 0) {
        if (wouldBlock(errno) || errno == ECONNABORTED) return std::optional<Accepted>();
        return errnoError("accept", errno);
    }
    return std::optional<Accepted>(Accepted{socketOf(accepted), sockets::sockaddrName(peer)});
}

void closeSocket(Socket s) { ::close(fd(s)); }

void setNoDelay(Socket s) {
    int one = 1;
    ::setsockopt(fd(s), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Result<std::vector<Address>> resolve(std::string_view host, std::uint16_t port, const std::string& what) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* raw = nullptr;
    std::string hostText(host);
    std::string portText = std::to_string(port);
    int rc = ::getaddrinfo(hostText.c_str(), portText.c_str(), &hints, &raw);
    if (rc != 0) {
        return Error(what + ": " + ::gai_strerror(rc), rc == EAI_NONAME ? ErrorKind::NotFound : ErrorKind::Generic);
    }
    std::unique_ptr<addrinfo, AddrInfoFree> list(raw);
    std::vector<Address> addresses;
    for (const addrinfo* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        addresses.push_back(Address::copyOf(ai->ai_addr, ai->ai_addrlen));
    }
    return addresses;
}

Result<Connecting> startConnect(const Address& address, const std::string& what) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
    int s = newSocket(sa->sa_family);
    if (s < 0) return errnoError(what, errno);
    if (::connect(s, sa, static_cast<socklen_t>(address.length)) == 0) {
        return Connecting{socketOf(s), false};
    }
    int err = errno;
    if (err == EINPROGRESS) return Connecting{socketOf(s), true};
    ::close(s);
    return errnoError(what, err);
}

Status connectResult(Socket s, const std::string& what) {
    int soErr = 0;
    socklen_t len = sizeof soErr;
    if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &soErr, &len) != 0) soErr = errno;
    if (soErr != 0) return errnoError(what, soErr);
    return {};
}

Result<Socket> listenOn(const Address& address, const std::string& what) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
    int s = newSocket(sa->sa_family);
    if (s < 0) return errnoError(what, errno);
    int one = 1;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(s, sa, static_cast<socklen_t>(address.length)) != 0 ||
        ::listen(s, 16) != 0) {
        int err = errno;
        ::close(s);
        return errnoError(what, err);
    }
    return socketOf(s);
}

Result<Address> localAddress(Socket s, const std::string& what) {
    sockaddr_storage bound{};
    socklen_t len = sizeof bound;
    if (::getsockname(fd(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return errnoError(what, errno);
    return Address::copyOf(&bound, static_cast<std::size_t>(len));
}

}  // namespace nb::platform::native
