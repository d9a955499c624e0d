/*
 * Tests the WebSocket endpoint in four pairings: URL parsing and the accept key alone, the client
 * against an echo server built from the same class, the client against a ScriptedPeer that sends
 * prepared bytes and records the answer, and the server against a hand-written client. Each peer
 * runs on its own thread behind a loopback listener bound to port 0, so the system picks a free
 * port. Each test joins that thread before reading what the thread recorded, since the thread
 * writes those fields. Every blocking call gets a fresh five-second context, so a hung peer fails
 * the test instead of stalling it.
 */
#include "internal/source/websocket.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/codec.h"

namespace nb::source {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// A context that ends five seconds from now. The cancel function that withTimeout returns beside
// it is dropped, so the context simply runs out. Call it anew for each blocking step, so that each
// step gets its own five seconds.
Context shortContext() { return Context::withTimeout(Context::background(), 5s).first; }

// --- URL parsing ---------------------------------------------------------------------------

struct UrlCase {
    std::string url;
    std::string host;
    std::uint16_t port;
    std::string target;
    std::string hostHeader;
};

// Names each parameterized case by its URL in gtest output instead of a byte dump of the struct.
void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.url; }

class ParseUrlTest : public ::testing::TestWithParam<UrlCase> {};

TEST_P(ParseUrlTest, SplitsTheUrl) {
    const auto& c = GetParam();
    auto u = parseWebSocketUrl(c.url);
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
    EXPECT_EQ(u->target, c.target);
    EXPECT_EQ(u->hostHeader, c.hostHeader);
}

// Together the cases show several rules. The scheme matches whatever its case, while the host
// keeps its case. A missing path becomes "/", even ahead of a query. IPv6 brackets are dropped
// from host but kept in hostHeader. A port of 80, even written "080", is left out of hostHeader.
INSTANTIATE_TEST_SUITE_P(
    Valid, ParseUrlTest,
    ::testing::Values(UrlCase{"ws://127.0.0.1:26000", "127.0.0.1", 26000, "/", "127.0.0.1:26000"},
                      UrlCase{"ws://127.0.0.1:26000/api/v4/", "127.0.0.1", 26000, "/api/v4/", "127.0.0.1:26000"},
                      UrlCase{"WS://LocalHost/api?x=1", "LocalHost", 80, "/api?x=1", "LocalHost"},
                      UrlCase{"ws://host?x=1", "host", 80, "/?x=1", "host"},
                      UrlCase{"ws://[::1]:26000/a", "::1", 26000, "/a", "[::1]:26000"},
                      UrlCase{"ws://[::1]", "::1", 80, "/", "[::1]"},
                      UrlCase{"ws://h:080/", "h", 80, "/", "h"}));

class ParseBadUrlTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(ParseBadUrlTest, IsRefused) {
    auto u = parseWebSocketUrl(GetParam().first);
    ASSERT_FALSE(u.ok());
    EXPECT_THAT(u.error().message(), HasSubstr(GetParam().second));
}

// Each case pairs a URL with a piece of the error message it must produce. The match is by
// substring, so the message may carry more context around it.
INSTANTIATE_TEST_SUITE_P(
    Invalid, ParseBadUrlTest,
    ::testing::Values(std::pair{"wss://127.0.0.1/", "wss:// is not supported"},
                      std::pair{"http://127.0.0.1/", "scheme must be ws"}, std::pair{"127.0.0.1:26000", "no scheme"},
                      std::pair{"ws://user:pw@127.0.0.1/", "user information"},
                      std::pair{"ws://127.0.0.1/#frag", "fragment"}, std::pair{"ws:///path", "no host"},
                      std::pair{"ws://h:0/", "invalid port"}, std::pair{"ws://h:65536/", "invalid port"},
                      std::pair{"ws://h:2x/", "invalid port"}, std::pair{"ws://h:/", "empty port"},
                      // A request line must not be open to extra headers.
                      std::pair{"ws://h/a\r\nX-Evil: 1", "control characters"},
                      std::pair{"ws://h/a b", "white space"},
                      // Odd authorities: an empty user information, an unclosed or trailed
                      // bracket, a bracket's empty port, a zone.
                      std::pair{"ws://@h/", "user information"}, std::pair{"ws://[::1/", "invalid WebSocket URL"},
                      std::pair{"ws://[::1]x/", "invalid WebSocket URL"}, std::pair{"ws://[::1]:/", "empty port"},
                      std::pair{"ws://[fe80::1%25eth0]:26000/", "invalid WebSocket URL"}));

// A fixed key with its accept value. The same key appears in kKeyHeaders below, so the server
// tests can look for this accept value in the raw answer.
TEST(WebSocketKeyTest, AcceptKeyOfTheProtocolExample) {
    EXPECT_EQ(webSocketAcceptKey("dGhlIHNhbXBsZSBub25jZQ=="), "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
}

// --- our client against our server ---------------------------------------------------------

struct EchoServer {
    std::unique_ptr<platform::TcpListener> listener;
    std::thread thread;
    // Written by the server thread; read it only after joining that thread.
    std::optional<WebSocketClosed> closedWith;

    // Listens on a free loopback port. Its thread accepts one connection, completes the server
    // handshake for `target` and echoes each message back with its type. It stops at the first
    // failed receive or send; when that failure carries a WebSocketClosed detail, closedWith keeps
    // it so a test can check the code and reason the client closed with.
    explicit EchoServer(std::string target = "/api/v4/") {
        auto l = platform::tcpListen("127.0.0.1", 0);
        EXPECT_TRUE(l.ok());
        listener = std::move(*l);
        // The thread captures `this`, so the EchoServer must not move or die before the thread is
        // joined, which the destructor ensures.
        thread = std::thread([this, target] {
            auto conn = listener->accept(shortContext());
            if (!conn.ok()) return;
            auto ws = WebSocket::accept(shortContext(), std::move(*conn), target);
            if (!ws.ok()) return;
            while (true) {
                auto m = (*ws)->receive(shortContext());
                if (!m.ok()) {
                    if (auto c = m.error().find<WebSocketClosed>()) closedWith = *c;
                    return;
                }
                auto st = m->type == WebSocketMessage::Type::Text ? (*ws)->sendText(shortContext(), m->data)
                                                                    : (*ws)->sendBinary(shortContext(), m->data);
                if (!st.ok()) return;
            }
        });
    }
    // Joins unless a test has already done so. The thread ends once the client closes or hangs up,
    // or when one of its five-second contexts runs out.
    ~EchoServer() {
        if (thread.joinable()) thread.join();
    }
    std::string url(std::string_view path = "/api/v4/") const {
        return "ws://127.0.0.1:" + std::to_string(listener->port()) + std::string(path);
    }
};

TEST(WebSocketTest, EchoesMessagesOfEveryLengthEncodingAndClosesCleanly) {
    EchoServer server;
    auto ws = WebSocket::dial(shortContext(), server.url());
    ASSERT_TRUE(ws.ok()) << ws.error().message();
    // 7-bit, 16-bit and 64-bit length fields; the server refuses unmasked client frames, so
    // an echo also proves the masking.
    for (std::size_t size : {0u, 5u, 125u, 126u, 65535u, 65536u, 70000u}) {
        std::string text(size, 'a');
        // Letters cycling a..z make a misplaced or dropped byte show up as a mismatch, which a run
        // of one letter would hide.
        for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>('a' + i % 26);
        ASSERT_TRUE((*ws)->sendText(shortContext(), text).ok());
        auto m = (*ws)->receive(shortContext());
        ASSERT_TRUE(m.ok()) << size << ": " << m.error().message();
        EXPECT_EQ(m->type, WebSocketMessage::Type::Text);
        EXPECT_EQ(m->data, text) << size;
    }
    // A zero byte and 0xFF, given with an explicit length because the embedded zero would end the
    // literal early. 0xFF is never valid UTF-8, so a binary message must pass without the text
    // check.
    ASSERT_TRUE((*ws)->sendBinary(shortContext(), std::string("\x00\xff", 2)).ok());
    auto bin = (*ws)->receive(shortContext());
    ASSERT_TRUE(bin.ok());
    EXPECT_EQ(bin->type, WebSocketMessage::Type::Binary);
    EXPECT_EQ(bin->data, std::string("\x00\xff", 2));

    // Sends code 1000 with reason "bye" and waits for the server's answering close. The server's
    // receive then ends with WebSocketClosed, which closedWith records.
    EXPECT_TRUE((*ws)->close(shortContext(), 1000, "bye").ok());
    server.thread.join();
    ASSERT_TRUE(server.closedWith.has_value());
    EXPECT_EQ(server.closedWith->code, 1000);
    EXPECT_EQ(server.closedWith->reason, "bye");
    // close always leaves the socket closed, so a later send fails.
    EXPECT_FALSE((*ws)->sendText(shortContext(), "after close").ok());
}

TEST(WebSocketTest, ServerRefusesAnotherTarget) {
    EchoServer server("/api/v4/");
    // Dials a path the server was not told to serve. The server's 404 status line must reach the
    // client's error message.
    auto ws = WebSocket::dial(shortContext(), server.url("/other/"));
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().message(), HasSubstr("HTTP/1.1 404 Not Found"));
}

// Opens a listener only to learn a free port and closes it at the end of the block. The dial that
// follows then finds that port with nothing listening, barring another process taking it in
// between.
TEST(WebSocketTest, DialFailsWhenNothingListens) {
    std::uint16_t port;
    {
        auto l = platform::tcpListen("127.0.0.1", 0);
        ASSERT_TRUE(l.ok());
        port = (*l)->port();
    }
    auto ws = WebSocket::dial(shortContext(), "ws://127.0.0.1:" + std::to_string(port) + "/");
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().message(), HasSubstr("connect to 127.0.0.1:"));
}

// --- our client against a scripted peer ----------------------------------------------------

std::string serverFrame(std::uint8_t first, std::string_view payload, bool mask = false) {
    // Builds a frame as a server would send it, masked or not. `first` is the whole first byte:
    // 0x80 is FIN, 0x40 to 0x10 are the reserved bits and the low four bits are the opcode, so
    // 0x81 is a final text frame and 0x01 a text frame with more fragments to come. Payloads under
    // 126 bytes use the 7-bit length; longer ones put 126 there and follow it with a 16-bit
    // length, high byte first.
    std::string f;
    f += static_cast<char>(first);
    std::uint8_t maskBit = mask ? 0x80 : 0;
    if (payload.size() < 126) {
        f += static_cast<char>(maskBit | payload.size());
    } else {
        f += static_cast<char>(maskBit | 126);
        f += static_cast<char>(payload.size() >> 8);
        f += static_cast<char>(payload.size() & 0xFF);
    }
    // The masked form uses the fixed key 01 02 03 04, so byte i is XORed with 1 + i % 4: "hi"
    // becomes 'h'^1, 'i'^2.
    if (mask) f += std::string("\x01\x02\x03\x04", 4);
    for (std::size_t i = 0; i < payload.size(); ++i) f += mask ? static_cast<char>(payload[i] ^ (1 + i % 4)) : payload[i];
    return f;
}

// One frame as the client sent it, its payload already unmasked; masked records whether the mask
// bit was set.
struct ClientFrame {
    std::uint8_t opcode;
    bool masked;
    std::string payload;
};

// Splits what the client sent into frames, unmasking them.
std::vector<ClientFrame> clientFrames(std::string bytes) {
    std::vector<ClientFrame> out;
    // Reads 7-bit and 16-bit lengths only. An unmasked frame is XORed with four zero bytes, which
    // leaves its payload as it is. A frame whose payload has not fully arrived ends the loop, so
    // trailing partial bytes are dropped instead of failing the split.
    while (bytes.size() >= 2) {
        ClientFrame f;
        f.opcode = static_cast<std::uint8_t>(bytes[0]) & 0x0F;
        f.masked = (static_cast<std::uint8_t>(bytes[1]) & 0x80) != 0;
        std::size_t len = static_cast<std::uint8_t>(bytes[1]) & 0x7F;
        std::size_t pos = 2;
        if (len == 126) {
            len = (static_cast<std::uint8_t>(bytes[2]) << 8) | static_cast<std::uint8_t>(bytes[3]);
            pos = 4;
        }
        std::string mask = f.masked ? bytes.substr(pos, 4) : std::string(4, '\0');
        if (f.masked) pos += 4;
        if (bytes.size() < pos + len) break;
        f.payload = bytes.substr(pos, len);
        for (std::size_t i = 0; i < len; ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
        out.push_back(f);
        bytes.erase(0, pos + len);
    }
    return out;
}

// The close code from a close frame's first two payload bytes, high byte first. Returns 0 when the
// payload is too short to hold one, so a comparison with a real code fails.
std::uint16_t closeCode(const ClientFrame& f) {
    if (f.payload.size() < 2) return 0;
    return static_cast<std::uint16_t>((static_cast<std::uint8_t>(f.payload[0]) << 8) | static_cast<std::uint8_t>(f.payload[1]));
}

// A peer that completes or spoils the handshake as told, sends prepared bytes, and records
// everything the client sends until the client hangs up.
struct ScriptedPeer {
    std::unique_ptr<platform::TcpListener> listener;
    std::thread thread;
    // Everything the client wrote after the handshake, in arrival order. Read it only after
    // joining the thread.
    std::string fromClient;

    // `answer` builds the handshake answer from the client's key; `then` is sent right after
    // it (in the same write, as a fast server may do).
    ScriptedPeer(std::function<std::string(const std::string& key)> answer, std::string then, bool hangUp = false) {
        auto l = platform::tcpListen("127.0.0.1", 0);
        EXPECT_TRUE(l.ok());
        listener = std::move(*l);
        // With hangUp, the thread returns right after writing and the accepted connection it owned
        // is released. The client sees this as the peer hanging up.
        thread = std::thread([this, answer, then, hangUp] {
            auto conn = listener->accept(shortContext());
            if (!conn.ok()) return;
            std::string head;
            std::uint8_t buf[4096];
            // Reads until the blank line that ends the request head. Bytes after it, if any, stay
            // in `head` and are not recorded in fromClient.
            while (head.find("\r\n\r\n") == std::string::npos) {
                auto n = (*conn)->readSome(shortContext(), buf);
                if (!n.ok() || *n == 0) return;
                head.append(reinterpret_cast<char*>(buf), *n);
            }
            // 19 is the length of "Sec-WebSocket-Key: ", so the key runs from just after it to the
            // end of that line.
            auto k = head.find("Sec-WebSocket-Key: ");
            std::string key = head.substr(k + 19, head.find("\r\n", k) - k - 19);
            (void)(*conn)->writeAll(shortContext(), codec::asBytes(answer(key) + then));
            if (hangUp) return;
            // Records until the client hangs up, a read fails or five seconds pass, so a client
            // that never closes still lets the test finish.
            while (true) {
                auto n = (*conn)->readSome(shortContext(), buf);
                if (!n.ok() || *n == 0) return;
                fromClient.append(reinterpret_cast<char*>(buf), *n);
            }
        });
    }
    ~ScriptedPeer() {
        if (thread.joinable()) thread.join();
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener->port()) + "/api/v4/"; }
};

// A valid 101 answer written unlike the common form: "WebSocket" in mixed case and Connection as a
// token list. The client has to accept both to complete the handshake.
std::string goodAnswer(const std::string& key) {
    return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: WebSocket\r\nConnection: keep-alive, Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           webSocketAcceptKey(key) + "\r\n\r\n";
}

struct HandshakeCase {
    std::string name;
    std::function<std::string(const std::string&)> answer;
    std::string error;
};

void PrintTo(const HandshakeCase& c, std::ostream* os) { *os << c.name; }

class HandshakeTest : public ::testing::TestWithParam<HandshakeCase> {};

// With hangUp set, the peer drops the connection after its bad answer, so the client's failure
// cannot come from waiting for more.
TEST_P(HandshakeTest, RefusesABadAnswer) {
    ScriptedPeer peer(GetParam().answer, "", true);
    auto ws = WebSocket::dial(shortContext(), peer.url());
    ASSERT_FALSE(ws.ok());
    EXPECT_THAT(ws.error().message(), HasSubstr(GetParam().error));
}

INSTANTIATE_TEST_SUITE_P(
    BadAnswers, HandshakeTest,
    ::testing::Values(
        HandshakeCase{"NotSwitching", [](const std::string&) { return "HTTP/1.1 403 Forbidden\r\n\r\n"; },
                      "server answered \"HTTP/1.1 403 Forbidden\""},
        HandshakeCase{"NotHttp", [](const std::string&) { return "SSH-2.0-OpenSSH\r\n\r\n"; }, "not an HTTP answer"},
        HandshakeCase{"WrongAcceptKey",
                      [](const std::string&) {
                          // Computed from a fixed key rather than from the `key` argument, which
                          // this lambda ignores.
                          return "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                 "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n";
                      },
                      "Sec-WebSocket-Accept does not match"},
        HandshakeCase{"NoUpgradeHeader",
                      [](const std::string& key) {
                          return "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
                                 webSocketAcceptKey(key) + "\r\n\r\n";
                      },
                      "lacks \"Upgrade: websocket\""},
        HandshakeCase{"UnofferedExtension",
                      [](const std::string& key) {
                          // The extension header goes before the last two bytes, the final "\r\n",
                          // so it becomes the last header line of the head.
                          return goodAnswer(key).insert(goodAnswer(key).size() - 2,
                                                        "Sec-WebSocket-Extensions: permessage-deflate\r\n");
                      },
                      "extension that was not offered"},
        HandshakeCase{"HangsUpEarly", [](const std::string&) { return "HTTP/1.1 101 Swi"; },
                      "connection closed before the HTTP head was complete"}),
    [](const auto& info) { return info.param.name; });

// One text message in three fragments, with a ping between the first and the second. Control
// frames may come between fragments, so the client must answer the ping and still return a single
// message joined in order.
TEST(WebSocketTest, ReassemblesFragmentsAroundAPingAndAnswersThePing) {
    std::string frames = serverFrame(0x01, "{\"resp") +        // text, not final
                         serverFrame(0x89, "are-you-there") +  // ping in between
                         serverFrame(0x00, "onse\":") +        // continuation
                         serverFrame(0x80, "1}");              // final continuation
    // The frames follow the handshake answer in the same write, so the client finds them already
    // buffered when its handshake ends.
    ScriptedPeer peer(goodAnswer, frames);
    {
        auto ws = WebSocket::dial(shortContext(), peer.url());
        ASSERT_TRUE(ws.ok()) << ws.error().message();
        auto m = (*ws)->receive(shortContext());
        ASSERT_TRUE(m.ok()) << m.error().message();
        EXPECT_EQ(m->data, "{\"response\":1}");
    }
    // Leaving the block above destroyed the client, so the peer's read loop has ended or is ending
    // when the join runs.
    peer.thread.join();
    auto sent = clientFrames(peer.fromClient);
    // At least one frame. The pong comes first; whatever else the client sends after it is not
    // checked here.
    ASSERT_GE(sent.size(), 1u);
    // 0xA is the pong opcode. The pong must echo the ping's payload and, like every client frame,
    // be masked.
    EXPECT_EQ(sent[0].opcode, 0xA);
    EXPECT_TRUE(sent[0].masked);
    EXPECT_EQ(sent[0].payload, "are-you-there");
}

TEST(WebSocketTest, PeerCloseIsReportedWithItsCodeAndAnswered) {
    // A close frame whose payload is the code 1001 in two bytes, high byte first, followed by the
    // reason text.
    ScriptedPeer peer(goodAnswer, serverFrame(0x88, std::string("\x03\xe9", 2) + "going away"));
    {
        auto ws = WebSocket::dial(shortContext(), peer.url());
        ASSERT_TRUE(ws.ok());
        auto m = (*ws)->receive(shortContext());
        ASSERT_FALSE(m.ok());
        const auto* closed = m.error().find<WebSocketClosed>();
        ASSERT_NE(closed, nullptr);
        EXPECT_EQ(closed->code, 1001);
        EXPECT_EQ(closed->reason, "going away");
        EXPECT_THAT(m.error().message(), HasSubstr("closed by peer (code 1001: going away)"));
    }
    peer.thread.join();
    auto sent = clientFrames(peer.fromClient);
    // Exactly one frame: the client's answer to the close, which repeats the peer's code 1001.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 0x8);
    EXPECT_EQ(closeCode(sent[0]), 1001);
}

// The peer drops the connection right after the handshake without a close frame. The client
// reports this as a close with code 1006.
TEST(WebSocketTest, PeerThatHangsUpWithoutCloseFrame) {
    ScriptedPeer peer(goodAnswer, "", true);
    auto ws = WebSocket::dial(shortContext(), peer.url());
    ASSERT_TRUE(ws.ok());
    auto m = (*ws)->receive(shortContext());
    ASSERT_FALSE(m.ok());
    const auto* closed = m.error().find<WebSocketClosed>();
    ASSERT_NE(closed, nullptr);
    EXPECT_EQ(closed->code, 1006);
}

struct ViolationCase {
    std::string name;
    std::string frames;
    std::uint16_t expectedClose;
    std::string error;
};

void PrintTo(const ViolationCase& c, std::ostream* os) { *os << c.name; }

class ViolationTest : public ::testing::TestWithParam<ViolationCase> {};

// A peer that breaks the protocol is answered with the fitting close code and dropped.
TEST_P(ViolationTest, FailsTheConnection) {
    const auto& c = GetParam();
    ScriptedPeer peer(goodAnswer, c.frames);
    {
        // A 64-byte limit keeps the size cases small. One case is a single 65-byte frame; the
        // other is a message of two 40-byte fragments, 80 bytes in all, where neither frame alone
        // exceeds the limit.
        WebSocketOptions options;
        options.maxMessageBytes = 64;
        auto ws = WebSocket::dial(shortContext(), peer.url(), options);
        ASSERT_TRUE(ws.ok());
        auto m = (*ws)->receive(shortContext());
        ASSERT_FALSE(m.ok());
        EXPECT_THAT(m.error().message(), HasSubstr(c.error));
        // A violation drops the connection, so a send afterwards must fail.
        EXPECT_FALSE((*ws)->sendText(shortContext(), "x").ok());
    }
    peer.thread.join();
    auto sent = clientFrames(peer.fromClient);
    // Exactly one close frame, carrying the code the violation calls for: 1002 for protocol
    // errors, 1007 for bad text and 1009 for size.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].opcode, 0x8);
    EXPECT_EQ(closeCode(sent[0]), c.expectedClose);
}

// 0xC1 sets FIN and the first reserved bit on a text frame. 0x83 is a final frame with opcode 3.
// 0x09 is a ping without FIN, which a control frame may not lack. 0x80 is a final continuation
// with no message begun. The broken UTF-8 is a two-byte lead byte followed by '(' instead of a
// continuation byte.
INSTANTIATE_TEST_SUITE_P(
    Violations, ViolationTest,
    ::testing::Values(ViolationCase{"MaskedServerFrame", serverFrame(0x81, "hi", true), 1002, "server frame is masked"},
                      ViolationCase{"ReservedBits", serverFrame(0xC1, "hi"), 1002, "reserved frame bits"},
                      ViolationCase{"UnknownOpcode", serverFrame(0x83, "hi"), 1002, "unknown opcode 3"},
                      ViolationCase{"FragmentedPing", serverFrame(0x09, "p"), 1002, "control frame"},
                      ViolationCase{"LoneContinuation", serverFrame(0x80, "x"), 1002, "continuation frame without"},
                      ViolationCase{"InterleavedMessages", serverFrame(0x01, "a") + serverFrame(0x81, "b"), 1002,
                                    "new message before"},
                      ViolationCase{"BrokenUtf8", serverFrame(0x81, "\xc3("), 1007, "not valid UTF-8"},
                      ViolationCase{"OversizedFrame", serverFrame(0x81, std::string(65, 'x')), 1009, "exceeds the limit"},
                      ViolationCase{"OversizedMessage",
                                    serverFrame(0x01, std::string(40, 'x')) + serverFrame(0x80, std::string(40, 'x')),
                                    1009, "exceeds the limit"}),
    [](const auto& info) { return info.param.name; });

// --- our server against a scripted client --------------------------------------------------

struct RequestCase {
    std::string name;
    std::string request;
    std::string status;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class ServerHandshakeTest : public ::testing::TestWithParam<RequestCase> {};

// Plays a client that writes one raw request and reads until the server hangs up, while the server
// side runs on the test thread. An ASSERT inside the client lambda ends only the lambda, not the
// test.
TEST_P(ServerHandshakeTest, AnswersABadRequest) {
    auto l = platform::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    std::string answer;
    std::thread client([&] {
        auto conn = platform::tcpConnect(shortContext(), "127.0.0.1", (*l)->port());
        ASSERT_TRUE(conn.ok());
        ASSERT_TRUE((*conn)->writeAll(shortContext(), codec::asBytes(GetParam().request)).ok());
        std::uint8_t buf[1024];
        while (true) {
            auto n = (*conn)->readSome(shortContext(), buf);
            if (!n.ok() || *n == 0) break;
            answer.append(reinterpret_cast<char*>(buf), *n);
        }
    });
    auto conn = (*l)->accept(shortContext());
    ASSERT_TRUE(conn.ok());
    // accept has to answer with an HTTP error and then drop the connection; the client's read loop
    // ends only on that drop or on its timeout.
    auto ws = WebSocket::accept(shortContext(), std::move(*conn), "/api/v4/");
    client.join();
    EXPECT_FALSE(ws.ok());
    // Only the status code is checked, as the start of the status line.
    EXPECT_TRUE(answer.starts_with("HTTP/1.1 " + GetParam().status)) << answer;
}

// The headers of a valid upgrade request except the version, which each case adds or alters. The
// key is the one from WebSocketKeyTest.
const std::string kKeyHeaders = "Upgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n";

// Another target is refused with 404 and POST with 405. An unsupported version gets 426. A request
// without the upgrade headers, or with a short key, gets 400.
INSTANTIATE_TEST_SUITE_P(
    BadRequests, ServerHandshakeTest,
    ::testing::Values(
        RequestCase{"OtherTarget", "GET /x HTTP/1.1\r\n" + kKeyHeaders + "Sec-WebSocket-Version: 13\r\n\r\n", "404"},
        RequestCase{"Post", "POST /api/v4/ HTTP/1.1\r\n" + kKeyHeaders + "Sec-WebSocket-Version: 13\r\n\r\n", "405"},
        RequestCase{"OldVersion", "GET /api/v4/ HTTP/1.1\r\n" + kKeyHeaders + "Sec-WebSocket-Version: 8\r\n\r\n", "426"},
        RequestCase{"NoUpgrade", "GET /api/v4/ HTTP/1.1\r\nSec-WebSocket-Version: 13\r\n\r\n", "400"},
        RequestCase{"ShortKey",
                    "GET /api/v4/ HTTP/1.1\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: "
                    "YWJj\r\nSec-WebSocket-Version: 13\r\n\r\n",
                    "400"}),
    [](const auto& info) { return info.param.name; });

// The request head and an unmasked text frame go out in a single write. The frame therefore
// reaches the server together with the head and is only judged at the first receive.
TEST(WebSocketServerTest, RefusesUnmaskedClientFrames) {
    auto l = platform::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    std::string answer;
    std::thread client([&] {
        auto conn = platform::tcpConnect(shortContext(), "127.0.0.1", (*l)->port());
        ASSERT_TRUE(conn.ok());
        std::string req = "GET /api/v4/ HTTP/1.1\r\n" + kKeyHeaders + "Sec-WebSocket-Version: 13\r\n\r\n" +
                          serverFrame(0x81, "unmasked");
        ASSERT_TRUE((*conn)->writeAll(shortContext(), codec::asBytes(req)).ok());
        std::uint8_t buf[1024];
        while (true) {
            auto n = (*conn)->readSome(shortContext(), buf);
            if (!n.ok() || *n == 0) break;
            answer.append(reinterpret_cast<char*>(buf), *n);
        }
    });
    auto conn = (*l)->accept(shortContext());
    ASSERT_TRUE(conn.ok());
    auto ws = WebSocket::accept(shortContext(), std::move(*conn), "/api/v4/");
    ASSERT_TRUE(ws.ok());
    auto m = (*ws)->receive(shortContext());
    client.join();
    ASSERT_FALSE(m.ok());
    EXPECT_THAT(m.error().message(), HasSubstr("client frame is not masked"));
    // The accept value for kKeyHeaders' key shows that the handshake answer went out before the
    // failure.
    EXPECT_THAT(answer, HasSubstr("s3pPLMBiTxaQ9kYGzzhZRbK+xOo="));
    // The close frame (1002) follows the handshake answer.
    EXPECT_THAT(answer, HasSubstr(std::string("\x88\x02\x03\xea", 4)));
}

}  // namespace
}  // namespace nb::source
