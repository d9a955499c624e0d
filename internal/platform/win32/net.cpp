// The socket primitives of the Windows build: Winsock 2, non-blocking sockets waited on with
// select(). select() rather than WSAPoll, which on Windows 10 before 2004 never reports a
// failed non-blocking connect.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <mutex>

#include "internal/platform/net_native.h"
#include "internal/platform/socket_names.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform::native {

static_assert(sizeof(sockaddr_storage) <= sizeof(Address{}.bytes));

namespace {

using win32::systemErrorText;

Error socketError(const std::string& what, int code) { return Error(what + ": " + systemErrorText(static_cast<DWORD>(code))); }

SOCKET sock(Socket s) { return static_cast<SOCKET>(s); }

// A socket that no child process inherits and that never blocks; none with the failure in
// WSAGetLastError.
win32::OwnedSocket newSocket(int family) {
    win32::OwnedSocket s(
        ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT));
    u_long on = 1;
    if (s && ::ioctlsocket(s.get(), FIONBIO, &on) != 0) {
        int err = WSAGetLastError();
        s.reset();
        WSASetLastError(err);
    }
    return s;
}

struct AddrInfoFree {
    void operator()(ADDRINFOW* list) const { ::FreeAddrInfoW(list); }
};

}  // namespace

// Winsock is started once and left running for the life of the process: a connection may
// be closed by a destructor at any time, and a cleanup would pull it away from under it.
Status startSockets() {
    static std::once_flag once;
    static int rc = 0;
    std::call_once(once, [] {
        WSADATA data{};
        rc = WSAStartup(MAKEWORD(2, 2), &data);
    });
    if (rc != 0) return Error("start Winsock: " + systemErrorText(static_cast<DWORD>(rc)));
    return {};
}

Result<bool> waitSlice(Socket s, Wait wait, std::chrono::milliseconds slice, const std::string& what) {
    fd_set readable, writable, failed;
    FD_ZERO(&readable);
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    if (wait == Wait::Read) FD_SET(sock(s), &readable);
    if (wait != Wait::Read) FD_SET(sock(s), &writable);
    // A failed non-blocking connect shows only here.
    if (wait == Wait::Connect) FD_SET(sock(s), &failed);
    timeval tv{0, static_cast<long>(slice.count() * 1000)};
    int n = ::select(0, &readable, &writable, &failed, &tv);
    if (n == SOCKET_ERROR) return socketError(what, WSAGetLastError());
    return n > 0;
}

Result<std::optional<std::size_t>> sendSome(Socket s, std::span<const std::uint8_t> data, const std::string& what) {
    int chunk = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
    int n = ::send(sock(s), reinterpret_cast<const char*>(data.data()), chunk, 0);
    if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::optional<std::size_t>();
        return socketError(what, err);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<std::size_t>> receiveSome(Socket s, std::span<std::uint8_t> buffer, const std::string& what) {
    int want = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    int n = ::recv(sock(s), reinterpret_cast<char*>(buffer.data()), want, 0);
    if (n == SOCKET_ERROR) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR) return std::optional<std::size_t>();
        return socketError(what, err);
    }
    return std::optional<std::size_t>(static_cast<std::size_t>(n));
}

Result<std::optional<Accepted>> acceptOne(Socket listener) {
    sockaddr_storage peer{};
    int len = sizeof peer;
    win32::OwnedSocket s(::accept(sock(listener), reinterpret_cast<sockaddr*>(&peer), &len));
    if (!s) {
        int err = WSAGetLastError();
        if (err == WSAEWOULDBLOCK || err == WSAEINTR || err == WSAECONNRESET) return std::optional<Accepted>();
        return socketError("accept", err);
    }
    // An accepted socket takes over the listener's non-blocking mode, but not the
    // inheritance flag of WSASocketW.
    SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
    u_long on = 1;
    if (::ioctlsocket(s.get(), FIONBIO, &on) != 0) return socketError("accept", WSAGetLastError());
    return std::optional<Accepted>(Accepted{static_cast<Socket>(s.release()), sockets::sockaddrName(peer)});
}

void closeSocket(Socket s) { ::closesocket(sock(s)); }

void setNoDelay(Socket s) {
    BOOL one = TRUE;
    ::setsockopt(sock(s), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
}

Result<std::vector<Address>> resolve(std::string_view host, std::uint16_t port, const std::string& what) {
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
    std::vector<Address> addresses;
    for (const ADDRINFOW* ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        addresses.push_back(Address::copyOf(ai->ai_addr, ai->ai_addrlen));
    }
    return addresses;
}

Result<Connecting> startConnect(const Address& address, const std::string& what) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
    win32::OwnedSocket s = newSocket(sa->sa_family);
    if (!s) return socketError(what, WSAGetLastError());
    if (::connect(s.get(), sa, static_cast<int>(address.length)) == 0) {
        return Connecting{static_cast<Socket>(s.release()), false};
    }
    int err = WSAGetLastError();
    if (err == WSAEWOULDBLOCK) return Connecting{static_cast<Socket>(s.release()), true};
    return socketError(what, err);
}

Status connectResult(Socket s, const std::string& what) {
    int soErr = 0;
    int len = sizeof soErr;
    if (::getsockopt(sock(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len) != 0) soErr = WSAGetLastError();
    if (soErr != 0) return socketError(what, soErr);
    return {};
}

Result<Socket> listenOn(const Address& address, const std::string& what) {
    const auto* sa = reinterpret_cast<const sockaddr*>(address.bytes.data());
    win32::OwnedSocket s = newSocket(sa->sa_family);
    if (!s) return socketError(what, WSAGetLastError());
    // Not SO_REUSEADDR: on Windows it lets another program bind the same port and take
    // connections meant for this one. Exclusive use is the Windows way to own a port.
    BOOL one = TRUE;
    ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    if (::bind(s.get(), sa, static_cast<int>(address.length)) != 0 || ::listen(s.get(), 16) != 0) {
        return socketError(what, WSAGetLastError());
    }
    return static_cast<Socket>(s.release());
}

Result<Address> localAddress(Socket s, const std::string& what) {
    sockaddr_storage bound{};
    int len = sizeof bound;
    if (::getsockname(sock(s), reinterpret_cast<sockaddr*>(&bound), &len) != 0) return socketError(what, WSAGetLastError());
    return Address::copyOf(&bound, static_cast<std::size_t>(len));
}

}  // namespace nb::platform::native
