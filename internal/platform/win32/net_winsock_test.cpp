#include "internal/platform/net.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>

namespace nb::platform {
namespace {

using namespace std::chrono_literals;

std::span<const std::uint8_t> bytesOf(std::string_view s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Reads until the peer closes its side.
std::string readToEnd(TcpConnection& conn) {
    std::string out;
    std::uint8_t buf[4096];
    while (true) {
        auto n = conn.readSome(Context::background(), buf);
        EXPECT_TRUE(n.ok()) << n.error().message();
        if (!n.ok() || *n == 0) return out;
        out.append(reinterpret_cast<const char*>(buf), *n);
    }
}

struct Pair {
    std::unique_ptr<TcpListener> listener;
    std::unique_ptr<TcpConnection> client;
    std::unique_ptr<TcpConnection> server;
};

Pair connectedPair() {
    Pair p;
    auto listener = tcpListen("127.0.0.1", 0);
    EXPECT_TRUE(listener.ok()) << listener.error().message();
    if (!listener.ok()) return p;
    p.listener = std::move(*listener);
    auto client = tcpConnect(Context::background(), "127.0.0.1", p.listener->port());
    EXPECT_TRUE(client.ok()) << client.error().message();
    if (!client.ok()) return p;
    p.client = std::move(*client);
    auto server = p.listener->accept(Context::background());
    EXPECT_TRUE(server.ok()) << server.error().message();
    if (server.ok()) p.server = std::move(*server);
    return p;
}

TEST(WinsockTcp, RoundTripsOnLoopback) {
    auto p = connectedPair();
    ASSERT_TRUE(p.client && p.server);
    EXPECT_NE(p.listener->port(), 0);
    EXPECT_EQ(p.client->peerName(), "127.0.0.1:" + std::to_string(p.listener->port()));
    EXPECT_TRUE(p.server->peerName().starts_with("127.0.0.1:")) << p.server->peerName();

    const std::string question = "GET /status\n";
    const std::string answer(300000, 'a');  // more than the socket buffers hold: the writer waits
    ASSERT_TRUE(p.client->writeAll(Context::background(), bytesOf(question)).ok());
    std::string got;
    while (got.size() < question.size()) {
        std::uint8_t buf[64];
        auto n = p.server->readSome(Context::background(), buf);
        ASSERT_TRUE(n.ok()) << n.error().message();
        ASSERT_GT(*n, 0u);
        got.append(reinterpret_cast<const char*>(buf), *n);
    }
    EXPECT_EQ(got, question);

    std::thread writer([&] {
        EXPECT_TRUE(p.server->writeAll(Context::background(), bytesOf(answer)).ok());
        p.server->close();
    });
    EXPECT_EQ(readToEnd(*p.client), answer);
    writer.join();

    p.client->close();
    std::uint8_t buf[4];
    auto afterClose = p.client->readSome(Context::background(), buf);
    ASSERT_FALSE(afterClose.ok());
    EXPECT_NE(afterClose.error().message().find("connection is closed"), std::string::npos);
    EXPECT_FALSE(p.client->writeAll(Context::background(), bytesOf("x")).ok());
}

TEST(WinsockTcp, ConnectToAClosedPortFails) {
    std::uint16_t port = 0;
    {
        auto listener = tcpListen("127.0.0.1", 0);
        ASSERT_TRUE(listener.ok()) << listener.error().message();
        port = (*listener)->port();
    }
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 10s);
    auto conn = tcpConnect(ctx, "127.0.0.1", port);
    cancel();
    ASSERT_FALSE(conn.ok());
    EXPECT_FALSE(conn.error().is(ErrorKind::Canceled) || conn.error().is(ErrorKind::DeadlineExceeded))
        << conn.error().message();
    EXPECT_TRUE(conn.error().message().starts_with("connect to 127.0.0.1:" + std::to_string(port) + ": "))
        << conn.error().message();
}

TEST(WinsockTcp, RefusesWhatCannotBeListenedOn) {
    auto notAnAddress = tcpListen("localhost", 0);
    ASSERT_FALSE(notAnAddress.ok());
    EXPECT_NE(notAnAddress.error().message().find("not an IP address"), std::string::npos);

    auto first = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(first.ok()) << first.error().message();
    auto taken = tcpListen("127.0.0.1", (*first)->port());
    EXPECT_FALSE(taken.ok()) << "a second listener took the port";
}

// Every wait ends with the context, whether it is cancelled or runs out, and the error is
// of the context's kind.
TEST(WinsockTcp, AnEndingContextEndsTheWait) {
    enum class Op { Read, Accept };
    struct Case {
        const char* name;
        Op op;
        bool cancel;  // else a deadline
        ErrorKind kind;
    } cases[] = {
        {"readCancelled", Op::Read, true, ErrorKind::Canceled},
        {"readDeadline", Op::Read, false, ErrorKind::DeadlineExceeded},
        {"acceptCancelled", Op::Accept, true, ErrorKind::Canceled},
        {"acceptDeadline", Op::Accept, false, ErrorKind::DeadlineExceeded},
    };
    for (const auto& c : cases) {
        auto p = connectedPair();  // the peer stays open and silent
        ASSERT_TRUE(p.client && p.server) << c.name;
        auto [ctx, cancel] = c.cancel ? Context::withCancel(Context::background())
                                      : Context::withTimeout(Context::background(), 200ms);
        std::thread canceller;
        if (c.cancel) {
            canceller = std::thread([cancel = cancel] {
                std::this_thread::sleep_for(200ms);
                cancel();
            });
        }
        std::optional<Error> err;
        if (c.op == Op::Read) {
            std::uint8_t buf[16];
            auto n = p.client->readSome(ctx, buf);
            if (!n.ok()) err = n.error();
        } else {
            auto conn = p.listener->accept(ctx);
            if (!conn.ok()) err = conn.error();
        }
        if (canceller.joinable()) canceller.join();
        cancel();
        ASSERT_TRUE(err.has_value()) << c.name;
        EXPECT_TRUE(err->is(c.kind)) << c.name << ": " << err->message();
    }
}

TEST(WinsockTcp, AnEndedContextConnectsNowhere) {
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    auto conn = tcpConnect(ctx, "127.0.0.1", (*listener)->port());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().is(ErrorKind::Canceled)) << conn.error().message();
    auto accepted = (*listener)->accept(Context::withTimeout(Context::background(), 100ms).first);
    ASSERT_FALSE(accepted.ok()) << "a connection arrived";
    EXPECT_TRUE(accepted.error().is(ErrorKind::DeadlineExceeded)) << accepted.error().message();
}

}  // namespace
}  // namespace nb::platform
