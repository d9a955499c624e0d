// Plain TCP through Winsock 2. Sockets are non-blocking and every wait goes through select()
// in short slices, so a cancelled context is noticed soon: a context has no handle to wait
// on. select() rather than WSAPoll, which on Windows 10 before 2004 never reports a failed
// non-blocking connect.
#include "internal/platform/net.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <mutex>

#include "internal/platform/win32/wide.h"
#include "internal/platform/socket_names.h"

namespace nb::platform {

namespace {

using win32::systemErrorText;

constexpr auto kSlice = std::chrono::milliseconds(50);

// Winsock is started once and left running for the life of the process: a connection may
// be closed by a destructor at any time, and a cleanup would pull it away from under it.
Status startWinsock() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        WSADATA data{};
        rc = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (rc != 0) return Error("start Winsock: " + systemErrorText(static_cast<DWORD>(rc)));
    return {};
}

Error socketError(const std::string& what, int code) { return Error(what + ": " + systemErrorText(static_cast<DWORD>(code))); }

enum class Wait { Read, Write, Connect };

// Waits until `s` is ready or the context ends. A connect that failed counts as ready; the
// caller reads the socket's error.
Status waitReady(const Context& ctx, SOCKET s, Wait wait, const std::string& what) {
    while (true) {
        if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);
        auto slice = kSlice;
        if (auto deadline = ctx.deadline()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Context::Clock::now());
            slice = std::clamp(left + std::chrono::milliseconds(1), std::chrono::milliseconds(0), kSlice);
        }
        fd_set readable, writable, failed;
        FD_ZERO(&readable);
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        if (wait == Wait::Read) FD_SET(s, &readable);
        if (wait != Wait::Read) FD_SET(s, &writable);
        // A failed non-blocking connect shows only here.
        if (wait == Wait::Connect) FD_SET(s, &failed);
        timeval tv{0, static_cast<long>(slice.count() * 1000)};
        int n = ::select(0, &readable, &writable, &failed, &tv);
        if (n == SOCKET_ERROR) return socketError(what, WSAGetLastError());
        if (n > 0) return {};
    }
}

// A socket that no child process inherits and that never blocks.
SOCKET newSocket(int family) {
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    u_long on = 1;
    if (::ioctlsocket(s, FIONBIO, &on) != 0) {
        int err = WSAGetLastError();
        ::closesocket(s);
        WSASetLastError(err);
        return INVALID_SOCKET;
    }
    return s;
}

class WinsockConnection final : public TcpConnection {
public:
    WinsockConnection(SOCKET s, std::string peer) : s_(s), peer_(std::move(peer)) {
        BOOL one = TRUE;
        // Dialogue messages are small and answered one by one; Nagle would only delay them.
        ::setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    }
    ~WinsockConnection() override { close(); }

    Status writeAll(const Context& ctx, std::span<const std::uint8_t> data) override {
        if (s_ == INVALID_SOCKET) return Error("write to " + peer_ + ": connection is closed");
        const auto* p = reinterpret_cast<const char*>(data.data());
        std::size_t left = data.size();
        while (left > 0) {
            NB_TRY(waitReady(ctx, s_, Wait::Write, "write to " + peer_));
            int chunk = static_cast<int>(std::min<std::size_t>(left, INT_MAX));
            int n = ::send(s_, p, chunk, 0);
            if (n == SOCKET_ERROR) {
                int err = WSAGetLastError();
                if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
                return socketError("write to " + peer_, err);
            }
            p += n;
            left -= static_cast<std::size_t>(n);
        }
        return {};
    }

    Result<std::size_t> readSome(const Context& ctx, std::span<std::uint8_t> buffer) override {
        if (s_ == INVALID_SOCKET) return Error("read from " + peer_ + ": connection is closed");
        if (buffer.empty()) return std::size_t{0};
        while (true) {
            NB_TRY(waitReady(ctx, s_, Wait::Read, "read from " + peer_));
            int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
            int n = ::recv(s_, reinterpret_cast<char*>(buffer.data()), want, 0);
            if (n == SOCKET_ERROR) {
                int err = WSAGetLastError();
                if (err == WSAEWOULDBLOCK || err == WSAEINTR) continue;
                return socketError("read from " + peer_, err);
            }
            return static_cast<std::size_t>(n);
        }
    }

    void close() override {
        if (s_ != INVALID_SOCKET) {
            ::closesocket(s_);
            s_ = INVALID_SOCKET;
        }
    }

    std::string peerName() const override { return peer_; }

private:
    SOCKET s_;
    std::string peer_;
};

class WinsockListener final : public TcpListener {
public:
    WinsockListener(SOCKET s, std::uint16_t port) : s_(s), port_(port) {}
    ~WinsockListener() override { close(); }

    std::uint16_t port() const override { return port_; }

    Result<std::unique_ptr<TcpConnection>> accept(const Context& ctx) override {
        while (true) {
            if (s_ == INVALID_SOCKET) return Error("accept: listener is closed");
            NB_TRY(waitReady(ctx, s_, Wait::Read, "accept"));
            sockaddr_storage peer{};
            int len = sizeof peer;
            SOCKET s = ::accept(s_, reinterpret_cast<sockaddr*>(&peer), &len);
            if (s == INVALID_SOCKET) {
                int err = WSAGetLastError();
                if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) continue;
                return socketError("accept", err);
            }
            // An accepted socket takes over the listener's non-blocking mode, but not the
            // inheritance flag of WSASocketW.
            SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
            u_long on = 1;
            if (::ioctlsocket(s, FIONBIO, &on) != 0) {
                int err = WSAGetLastError();
                ::closesocket(s);
                return socketError("accept", err);
            }
            return std::unique_ptr<TcpConnection>(new WinsockConnection(s, sockets::sockaddrName(peer)));
        }
    }

    void close() override {
        if (s_ != INVALID_SOCKET) {
            ::closesocket(s_);
            s_ = INVALID_SOCKET;
        }
    }

private:
    SOCKET s_;
    std::uint16_t port_;
};

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

}  // namespace

Result<std::unique_ptr<TcpConnection>> tcpConnect(const Context& ctx, std::string_view host, std::uint16_t port) {
    const std::string name = sockets::joinHostPort(host, port);
    const std::string what = "connect to " + name;
    if (auto e = ctx.err()) return Error::wrap(what + ": %w", *e);
    NB_TRY(startWinsock());

    auto wideHost = win32::toWide(host);
    if (!wideHost.ok()) return Error::wrap(what + ": %w", wideHost.error());
    const std::wstring widePort = std::to_wstring(port);
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    hints.ai_flags = AI_NUMERICSERV;
    ADDRINFOW* raw = nullptr;
    int rc = ::GetAddrInfoW(wideHost->c_str(), widePort.c_str(), &hints, &raw);
    if (rc != 0) {
        return Error(what + ": " + systemErrorText(static_cast<DWORD>(rc)),
                     rc == WSAHOST_NOT_FOUND || rc == WSANO_DATA ? ErrorKind::NotFound : ErrorKind::Generic);
    }
    std::unique_ptr<ADDRINFOW, AddrInfoFree> list(raw);

    Error last(what + ": no address");
    for (ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        SOCKET s = newSocket(ai->ai_family);
        if (s == INVALID_SOCKET) {
            last = socketError(what, WSAGetLastError());
            continue;
        }
        if (::connect(s, ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
            int err = WSAGetLastError();
            if (err != WSAEWOULDBLOCK) {
                last = socketError(what, err);
                ::closesocket(s);
                continue;
            }
            auto ready = waitReady(ctx, s, Wait::Connect, what);
            if (!ready.ok()) {
                ::closesocket(s);
                return ready.error();
            }
            int soErr = 0;
            int len = sizeof soErr;
            if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = WSAGetLastError();
            if (soErr != 0) {
                last = socketError(what, soErr);
                ::closesocket(s);
                continue;
            }
        }
        return std::unique_ptr<TcpConnection>(new WinsockConnection(s, name));
    }
    return last;
}

Result<std::unique_ptr<TcpListener>> tcpListen(std::string_view host, std::uint16_t port) {
    const std::string what = "listen on " + sockets::joinHostPort(host, port);
    NB_TRY(startWinsock());
    sockaddr_storage sa{};
    const int len = sockets::listenAddress(host, port, sa);
    if (len == 0) return Error(what + ": not an IP address");
    SOCKET s = newSocket(sa.ss_family);
    if (s == INVALID_SOCKET) return socketError(what, WSAGetLastError());
    // Not SO_REUSEADDR: on Windows it lets another program bind the same port and take
    // connections meant for this one. Exclusive use is the Windows way to own a port.
    BOOL one = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s, reinterpret_cast<sockaddr*>(&sa), len) != 0 || ::listen(s, 16) != 0) {
        int err = WSAGetLastError();
        ::closesocket(s);
        return socketError(what, err);
    }
    sockaddr_storage bound{};
    int boundLen = sizeof bound;
    if (::getsockname(s, reinterpret_cast<sockaddr*>(&bound), &boundLen) != 0) {
        int err = WSAGetLastError();
        ::closesocket(s);
        return socketError(what, err);
    }
    std::uint16_t actual = bound.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port)
                                                       : ntohs(reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
    return std::unique_ptr<TcpListener>(new WinsockListener(s, actual));
}

}  // namespace nb::platform
