#include "internal/platform/net.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

#include "internal/base/codec.h"

namespace nb::platform {
namespace {

using namespace std::chrono_literals;

// Reads until a 0 read or any error and returns what arrived. An error looks the same as a close
// here, so the tests compare the text.
std::string readAll(TcpConnection& c, const Context& ctx) {
    std::string out;
    std::uint8_t buf[4096];
    while (true) {
        auto n = c.readSome(ctx, buf);
        if (!n.ok() || *n == 0) return out;
        out.append(reinterpret_cast<char*>(buf), *n);
    }
}

TEST(TcpTest, CarriesBytesBothWaysAndReportsPeerClose) {
    // Port 0 asks the system for a free port; port() must report the one chosen, hence the check
    // against 0.
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto port = (*listener)->port();
    ASSERT_NE(port, 0);

    std::thread server([&] {
        auto conn = (*listener)->accept(Context::background());
        ASSERT_TRUE(conn.ok()) << conn.error().message();
        std::uint8_t buf[5];
        std::size_t got = 0;
        // TCP may split "hello" across several reads, so the server loops until all five bytes are
        // in, reading into the unfilled tail.
        while (got < sizeof buf) {
            auto n = (*conn)->readSome(Context::background(), std::span(buf).subspan(got));
            ASSERT_TRUE(n.ok());
            ASSERT_GT(*n, 0u);
            got += *n;
        }
        std::string reply = "echo:" + std::string(reinterpret_cast<char*>(buf), sizeof buf);
        ASSERT_TRUE((*conn)->writeAll(Context::background(), codec::asBytes(reply)).ok());
        (*conn)->close();
    });

    // The client may connect before the server thread reaches accept; the connection waits in the
    // listener's queue until then.
    auto client = tcpConnect(Context::background(), "127.0.0.1", port);
    ASSERT_TRUE(client.ok()) << client.error().message();
    ASSERT_TRUE((*client)->writeAll(Context::background(), codec::asBytes("hello")).ok());
    // readAll ends only when the server's close arrives as a 0 read, so this also checks the
    // report of the peer's close.
    EXPECT_EQ(readAll(**client, Context::background()), "echo:hello");
    server.join();
}

TEST(TcpTest, ConnectToClosedPortFails) {
    std::uint16_t port;
    {
        // The listener closes when this block ends, leaving a port that nothing listens on for the
        // connect below.
        auto listener = tcpListen("127.0.0.1", 0);
        ASSERT_TRUE(listener.ok());
        port = (*listener)->port();
    }
    auto client = tcpConnect(Context::background(), "127.0.0.1", port);
    ASSERT_FALSE(client.ok());
    // The error must name the endpoint as host:port.
    EXPECT_NE(client.error().message().find("connect to 127.0.0.1:" + std::to_string(port)), std::string::npos)
        << client.error().message();
}

// A silent peer must not hold a caller longer than its context allows, and the error must
// say why the wait ended.
TEST(TcpTest, ReadEndsWithTheContext) {
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    auto client = tcpConnect(Context::background(), "127.0.0.1", (*listener)->port());
    ASSERT_TRUE(client.ok());
    // The accepted side never writes, so the client's read can end only through its context.
    auto accepted = (*listener)->accept(Context::background());
    ASSERT_TRUE(accepted.ok());

    std::uint8_t buf[8];
    {
        // The read blocks across slices until this 100 ms deadline expires.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
        auto n = (*client)->readSome(ctx, buf);
        ASSERT_FALSE(n.ok());
        EXPECT_TRUE(n.error().is(ErrorKind::DeadlineExceeded)) << n.error().message();
    }
    {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        // Cancels from another thread after 50 ms, while the read below is already waiting.
        std::thread canceller([c = cancel] {
            std::this_thread::sleep_for(50ms);
            c();
        });
        auto n = (*client)->readSome(ctx, buf);
        canceller.join();
        ASSERT_FALSE(n.ok());
        EXPECT_TRUE(n.error().is(ErrorKind::Canceled)) << n.error().message();
    }
}

TEST(TcpTest, AcceptEndsWithTheContext) {
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok());
    {
        auto [ctx, cancel] = Context::withTimeout(Context::background(), 50ms);
        auto conn = (*listener)->accept(ctx);
        ASSERT_FALSE(conn.ok());
        EXPECT_TRUE(conn.error().is(ErrorKind::DeadlineExceeded));
    }
    {
        auto [ctx, cancel] = Context::withCancel(Context::background());
        std::thread canceller([c = cancel] {
            std::this_thread::sleep_for(50ms);
            c();
        });
        auto conn = (*listener)->accept(ctx);
        canceller.join();
        ASSERT_FALSE(conn.ok());
        EXPECT_TRUE(conn.error().is(ErrorKind::Canceled)) << conn.error().message();
    }
}

TEST(TcpTest, AnEndedContextConnectsNowhere) {
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto [ctx, cancel] = Context::withCancel(Context::background());
    cancel();
    // The context was cancelled before the call, so the connect must fail without reaching the
    // listener.
    auto conn = tcpConnect(ctx, "127.0.0.1", (*listener)->port());
    ASSERT_FALSE(conn.ok());
    EXPECT_TRUE(conn.error().is(ErrorKind::Canceled)) << conn.error().message();
    auto [waited, stop] = Context::withTimeout(Context::background(), 100ms);
    // This accept must time out, which shows that no connection attempt arrived.
    auto accepted = (*listener)->accept(waited);
    ASSERT_FALSE(accepted.ok()) << "a connection arrived";
    EXPECT_TRUE(accepted.error().is(ErrorKind::DeadlineExceeded)) << accepted.error().message();
}

// More than the socket buffers hold, so that the writer has to wait for the reader; and a
// closed connection refuses further use.
TEST(TcpTest, CarriesMoreThanTheBuffersHoldAndRefusesUseAfterClose) {
    auto listener = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(listener.ok()) << listener.error().message();
    auto client = tcpConnect(Context::background(), "127.0.0.1", (*listener)->port());
    ASSERT_TRUE(client.ok()) << client.error().message();
    auto accepted = (*listener)->accept(Context::background());
    ASSERT_TRUE(accepted.ok()) << accepted.error().message();
    EXPECT_EQ((*client)->peerName(), "127.0.0.1:" + std::to_string((*listener)->port()));
    EXPECT_TRUE((*accepted)->peerName().starts_with("127.0.0.1:")) << (*accepted)->peerName();

    const std::string big(300000, 'a');
    std::thread writer([&] {
        // writeAll meets sends that would block and waits until the client's reads drain the
        // buffers. The close that follows ends the client's readAll.
        EXPECT_TRUE((*accepted)->writeAll(Context::background(), codec::asBytes(big)).ok());
        (*accepted)->close();
    });
    EXPECT_EQ(readAll(**client, Context::background()), big);
    writer.join();

    (*client)->close();
    std::uint8_t buf[4];
    // After close() the read fails at once with the closed-connection message, without touching
    // the socket.
    auto afterClose = (*client)->readSome(Context::background(), buf);
    ASSERT_FALSE(afterClose.ok());
    EXPECT_NE(afterClose.error().message().find("connection is closed"), std::string::npos);
    EXPECT_FALSE((*client)->writeAll(Context::background(), codec::asBytes("x")).ok());
}

TEST(TcpTest, ListenRefusesHostNamesAndTakenPorts) {
    // "localhost" is a name, not an IP literal, so listening refuses it before any socket is made.
    auto listener = tcpListen("localhost", 0);
    ASSERT_FALSE(listener.ok());
    EXPECT_NE(listener.error().message().find("not an IP address"), std::string::npos);

    auto first = tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The first listener is still open, so binding its port again must fail.
    auto taken = tcpListen("127.0.0.1", (*first)->port());
    EXPECT_FALSE(taken.ok()) << "a second listener took the port";
}

}  // namespace
}  // namespace nb::platform
