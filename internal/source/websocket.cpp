#include "internal/source/websocket.h"

#include <array>
#include <optional>
#include <utility>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/secret.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/platform/crypto.h"
#include "internal/platform/sha1.h"

namespace nb::source {

namespace {

// Appended to the key before SHA-1 hashing in webSocketAcceptKey; both ends must use the same
// value for the accept check to match.
constexpr std::string_view kAcceptGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Checked before each read, so a head may grow to this plus one 4096-byte read before readHead
// gives up.
constexpr std::size_t kMaxHeadBytes = 16 * 1024;
// Size of the buffer fillTo reads into; each readSome call takes at most this much.
constexpr std::size_t kReadChunk = 16 * 1024;
// Control frames (close, ping, pong) carry at most this many payload bytes; close reasons are cut
// to this minus the two code bytes.
constexpr std::size_t kMaxControlPayload = 125;

// Opcodes with bit 0x8 set are control frames; readFrame uses that bit to apply the control-frame
// limits.
enum Opcode : std::uint8_t {
    kContinuation = 0x0,
    kText = 0x1,
    kBinary = 0x2,
    kClose = 0x8,
    kPing = 0x9,
    kPong = 0xA,
};

// Close codes (RFC 6455 section 7.4.1).
constexpr std::uint16_t kCloseNormal = 1000;
// fail() is given the protocol-error, invalid-data and too-big codes; 1005 and 1006 are only
// reported, for a close frame without a code and for a connection lost without a close frame.
constexpr std::uint16_t kCloseProtocolError = 1002;
constexpr std::uint16_t kCloseNoStatus = 1005;
constexpr std::uint16_t kCloseAbnormal = 1006;
constexpr std::uint16_t kCloseInvalidData = 1007;
constexpr std::uint16_t kCloseTooBig = 1009;

// Start line plus headers in arrival order with names as sent; lookups compare names
// case-insensitively.
struct HttpHead {
    std::string startLine;
    std::vector<std::pair<std::string, std::string>> headers;

    // All values of a header, joined by ", " as HTTP allows for repeated headers.
    std::optional<std::string> get(std::string_view name) const {
        // Two headers "Connection: keep-alive" and "Connection: Upgrade" give "keep-alive,
        // Upgrade"; nullopt means the header is absent, and an empty string means it is present
        // but empty.
        std::optional<std::string> out;
        for (const auto& [k, v] : headers) {
            if (!str::equalFoldAscii(k, name)) continue;
            out = out ? *out + ", " + v : v;
        }
        return out;
    }

    // Splits the joined value on commas and compares each trimmed part case-insensitively, so
    // "keep-alive, Upgrade" contains the token "upgrade".
    bool hasToken(std::string_view name, std::string_view token) const {
        auto v = get(name);
        if (!v) return false;
        for (const auto& part : str::split(*v, ',')) {
            if (str::equalFoldAscii(str::trimSpace(part), token)) return true;
        }
        return false;
    }
};

// Reads an HTTP head (start line and headers up to the empty line) from `conn`. Bytes that
// arrive after it stay in `rest`: a peer may send its first frame in the same packet.
Result<HttpHead> readHead(const Context& ctx, platform::TcpConnection& conn, std::string& rest, const std::string& what) {
    std::string data;
    std::size_t end;
    // Searches the whole buffer each round, so a terminator split across two reads is still found.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        if (data.size() > kMaxHeadBytes) return Error(what + ": HTTP head exceeds 16 KiB");
        std::array<std::uint8_t, 4096> buf;
        auto n = conn.readSome(ctx, buf);
        if (!n.ok()) return Error::wrap(what + ": %w", n.error());
        // A read of zero bytes means the peer closed the connection.
        if (*n == 0) return Error(what + ": connection closed before the HTTP head was complete");
        data.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    // Everything after the blank line is kept for the frame reader instead of being discarded.
    rest = data.substr(end + 4);
    data.resize(end);
    HttpHead head;
    // Splits on LF and strips a trailing CR from each line; the first line is the start line, and
    // the rest are headers.
    auto lines = str::split(data, '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string line = lines[i];
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (i == 0) {
            head.startLine = line;
            continue;
        }
        auto colon = line.find(':');
        // A line without a colon, or one starting with a colon, fails the whole head.
        if (colon == std::string::npos || colon == 0) return Error(what + ": malformed HTTP header line");
        head.headers.emplace_back(line.substr(0, colon), std::string(str::trimSpace(line.substr(colon + 1))));
    }
    return head;
}

// Cuts to max bytes and replaces control bytes and DEL with '?', so peer text stays on one line
// inside an error message; bytes from 0x80 up pass through unchanged.
std::string printable(std::string_view text, std::size_t max) {
    std::string out;
    for (char c : text.substr(0, max)) {
        auto u = static_cast<unsigned char>(c);
        out += (u < 0x20 || u == 0x7f) ? '?' : c;
    }
    return out;
}

// The message shows at most 123 reason bytes in printable form, while the WebSocketClosed detail
// keeps the code and the full reason for callers that inspect it.
Error closedError(std::uint16_t code, std::string reason) {
    std::string msg = str::format("websocket closed by peer (code %u", static_cast<unsigned>(code));
    if (!reason.empty()) msg += ": " + printable(reason, 123);
    msg += ")";
    return Error::withDetail(msg, ErrorKind::Generic, WebSocketClosed{code, std::move(reason)});
}

}  // namespace

// Concatenates the key text with kAcceptGuid, hashes with SHA-1 and base64-encodes the digest; the
// server sends this value and the client compares it.
std::string webSocketAcceptKey(std::string_view key) {
    std::string input(key);
    input += kAcceptGuid;
    auto digest = platform::sha1(codec::asBytes(input));
    return codec::base64Encode(digest);
}

Result<WebSocketUrl> parseWebSocketUrl(std::string_view text) {
    auto bad = [&](std::string_view why) {
        return Error(str::format("invalid WebSocket URL \"%s\": %s", printable(text, 200).c_str(), std::string(why).c_str()));
    };
    // Any byte up to space, or DEL, rejects the whole URL before parsing starts.
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f) return bad("contains white space or control characters");
    }
    // Without "://" a host and port ("127.0.0.1:26000") would read as a scheme or a path.
    if (text.find("://") == std::string_view::npos) return bad("no scheme");
    auto parsed = url::parse(text);
    if (!parsed.ok()) return bad(parsed.error().message());
    const url::Url& u = *parsed;
    if (!u.hasAuthority) return bad("no scheme");
    if (u.scheme == "wss") return bad("wss:// is not supported");
    if (u.scheme != "ws") return bad("scheme must be ws");
    if (u.hasFragment) return bad("fragment not allowed");
    if (u.hasUserInfo) return bad("user information not allowed");

    WebSocketUrl out;
    out.host = u.host;
    if (out.host.empty()) return bad("no host");
    // A zone would have to be sent escaped in the Host header, which servers do not take.
    if (u.hostIsIpLiteral && out.host.find('%') != std::string::npos) return bad("IPv6 zone not allowed");
    if (u.hasPort) {
        if (u.port.empty()) return bad("empty port");
        // More than five digits is refused before stoul, so a long digit string cannot overflow;
        // "65535" passes, "65536" fails the range check and "065535" fails on length.
        if (u.port.size() > 5) return bad("invalid port");
        unsigned long port = std::stoul(u.port);
        if (port == 0 || port > 65535) return bad("invalid port");
        out.port = static_cast<std::uint16_t>(port);
    }
    std::string path = u.path.empty() ? "/" : u.path;
    out.target = u.hasQuery ? path + "?" + u.query : path;
    // When hostIsIpLiteral is set the host is wrapped in brackets; the port is left out only when
    // it is 80, so host h gives "h:26000" on port 26000 and "h" on port 80.
    std::string hostPart = u.hostIsIpLiteral ? "[" + out.host + "]" : out.host;
    out.hostHeader = out.port == 80 ? hostPart : hostPart + ":" + std::to_string(out.port);
    return out;
}

// pending is what readHead found after the handshake head; it seeds buffer_, so readFrame sees it
// before any new read.
WebSocket::WebSocket(std::unique_ptr<platform::TcpConnection> conn, Role role, std::string pending,
                     const WebSocketOptions& options)
    : conn_(std::move(conn)), role_(role), buffer_(std::move(pending)), options_(options) {}

// Closes the connection without a close frame; call close() first for an orderly shutdown.
WebSocket::~WebSocket() { drop(); }

Result<std::unique_ptr<WebSocket>> WebSocket::dial(const Context& ctx, std::string_view url,
                                                   const WebSocketOptions& options) {
    auto parsed = parseWebSocketUrl(url);
    if (!parsed.ok()) return parsed.error();
    auto conn = platform::tcpConnect(ctx, parsed->host, parsed->port);
    if (!conn.ok()) return conn.error();
    return handshake(ctx, std::move(*conn), *parsed, options);
}

// Sends the upgrade request with a fresh random 16-byte key. Then it requires a 101 answer
// carrying Upgrade, Connection and a matching Sec-WebSocket-Accept, and no extension or
// subprotocol.
Result<std::unique_ptr<WebSocket>> WebSocket::handshake(const Context& ctx, std::unique_ptr<platform::TcpConnection> conn,
                                                        const WebSocketUrl& url, const WebSocketOptions& options) {
    const std::string what = "websocket handshake with " + url.hostHeader;

    std::array<std::uint8_t, 16> nonce{};
    NB_TRY(platform::crypto::randomBytes(nonce));
    const std::string key = codec::base64Encode(nonce);

    std::string request = "GET " + url.target + " HTTP/1.1\r\n" + "Host: " + url.hostHeader + "\r\n" +
                          "Upgrade: websocket\r\n" + "Connection: Upgrade\r\n" + "Sec-WebSocket-Key: " + key + "\r\n" +
                          "Sec-WebSocket-Version: 13\r\n\r\n";
    auto sent = conn->writeAll(ctx, codec::asBytes(request));
    if (!sent.ok()) return Error::wrap(what + ": %w", sent.error());

    std::string rest;
    auto head = readHead(ctx, *conn, rest, what);
    if (!head.ok()) return head.error();
    // "HTTP/1.1 101 Switching Protocols"
    auto parts = str::split(head->startLine, ' ');
    // Only the version prefix and status code are checked; the reason phrase is ignored.
    if (parts.size() < 2 || !parts[0].starts_with("HTTP/1.")) {
        return Error(what + ": not an HTTP answer: \"" + printable(head->startLine, 100) + "\"");
    }
    if (parts[1] != "101") {
        return Error(what + ": server answered \"" + printable(head->startLine, 100) + "\" instead of switching to WebSocket");
    }
    auto upgrade = head->get("Upgrade");
    if (!upgrade || !str::equalFoldAscii(str::trimSpace(*upgrade), "websocket")) {
        return Error(what + ": answer lacks \"Upgrade: websocket\"");
    }
    if (!head->hasToken("Connection", "upgrade")) return Error(what + ": answer lacks \"Connection: Upgrade\"");
    auto accept = head->get("Sec-WebSocket-Accept");
    // Compared exactly, so the server must answer with the value derived from the key this call
    // sent.
    if (!accept || *accept != webSocketAcceptKey(key)) {
        return Error(what + ": Sec-WebSocket-Accept does not match the key sent");
    }
    // We offered neither; a server that picks one would frame messages we cannot read.
    if (head->get("Sec-WebSocket-Extensions")) return Error(what + ": server chose an extension that was not offered");
    if (head->get("Sec-WebSocket-Protocol")) return Error(what + ": server chose a subprotocol that was not offered");

    // rest may already hold the server's first frames.
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(conn), Role::Client, std::move(rest), options));
}

// Checks the request line, method, target, upgrade headers, version and key in that order. The
// first failure is answered with an HTTP error and the connection is closed. On success it sends
// 101 and hands the bytes after the head to a new server-side WebSocket.
Result<std::unique_ptr<WebSocket>> WebSocket::accept(const Context& ctx, std::unique_ptr<platform::TcpConnection> conn,
                                                     std::string_view target, const WebSocketOptions& options) {
    const std::string what = "websocket handshake from " + conn->peerName();
    std::string rest;
    auto head = readHead(ctx, *conn, rest, what);
    if (!head.ok()) return head.error();

    // A write error on the refusal is ignored because the handshake has already failed; the
    // connection is closed either way.
    auto refuse = [&](std::string_view status, std::string_view extra, const std::string& why) -> Error {
        std::string answer = "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(extra) +
                             "Content-Length: 0\r\nConnection: close\r\n\r\n";
        (void)conn->writeAll(ctx, codec::asBytes(answer));
        conn->close();
        return Error(what + ": " + why);
    };

    auto parts = str::split(head->startLine, ' ');
    // The target must equal the given one exactly, query included, so a path without the trailing
    // slash does not match a target that has one.
    if (parts.size() != 3 || parts[2] != "HTTP/1.1") return refuse("400 Bad Request", "", "malformed request line");
    if (parts[0] != "GET") return refuse("405 Method Not Allowed", "", "method " + printable(parts[0], 20));
    if (parts[1] != target) return refuse("404 Not Found", "", "unknown target " + printable(parts[1], 200));
    auto upgrade = head->get("Upgrade");
    if (!upgrade || !str::equalFoldAscii(str::trimSpace(*upgrade), "websocket") ||
        !head->hasToken("Connection", "upgrade")) {
        return refuse("400 Bad Request", "", "not a WebSocket upgrade request");
    }
    auto version = head->get("Sec-WebSocket-Version");
    if (!version || str::trimSpace(*version) != "13") {
        // The 426 answer names the supported version in a header.
        return refuse("426 Upgrade Required", "Sec-WebSocket-Version: 13\r\n", "unsupported WebSocket version");
    }
    auto key = head->get("Sec-WebSocket-Key");
    // The key must decode from base64 to exactly 16 bytes, but the accept value is computed from
    // the trimmed key text, not from the decoded bytes.
    auto decoded = key ? codec::base64Decode(str::trimSpace(*key)) : std::nullopt;
    if (!decoded || decoded->size() != 16) return refuse("400 Bad Request", "", "invalid Sec-WebSocket-Key");

    std::string answer = "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                         "Sec-WebSocket-Accept: " +
                         webSocketAcceptKey(str::trimSpace(*key)) + "\r\n\r\n";
    auto sent = conn->writeAll(ctx, codec::asBytes(answer));
    if (!sent.ok()) return Error::wrap(what + ": %w", sent.error());
    return std::unique_ptr<WebSocket>(new WebSocket(std::move(conn), Role::Server, std::move(rest), options));
}

// Ends use of the connection at once, without a close frame; closed_ makes later sends and
// receives fail.
void WebSocket::drop() {
    if (conn_) conn_->close();
    closed_ = true;
}

// Always writes one frame with FIN set, so sends are never fragmented. The length takes 7 bits
// below 126, a 16-bit field after 126 up to 65535, or a 64-bit field after 127. A 300-byte text
// payload from a client starts 0x81, 0xFE, 0x01, 0x2C.
Status WebSocket::sendFrame(const Context& ctx, std::uint8_t opcode, std::string_view payload) {
    if (closed_) return Error("websocket is closed");
    std::string frame;
    // 14 is the largest header: 2 bytes, 8 extended length bytes and a 4-byte mask.
    frame.reserve(payload.size() + 14);
    frame += static_cast<char>(0x80 | opcode);
    const std::uint8_t maskBit = role_ == Role::Client ? 0x80 : 0x00;
    if (payload.size() < 126) {
        frame += static_cast<char>(maskBit | payload.size());
    } else if (payload.size() <= 0xFFFF) {
        frame += static_cast<char>(maskBit | 126);
        frame += static_cast<char>((payload.size() >> 8) & 0xFF);
        frame += static_cast<char>(payload.size() & 0xFF);
    } else {
        frame += static_cast<char>(maskBit | 127);
        for (int shift = 56; shift >= 0; shift -= 8) {
            frame += static_cast<char>((static_cast<std::uint64_t>(payload.size()) >> shift) & 0xFF);
        }
    }
    if (role_ == Role::Client) {
        // Clients mask every frame with a fresh unpredictable key, so that what a page or
        // a proxy could have chosen never appears verbatim on the wire.
        std::array<std::uint8_t, 4> mask{};
        NB_TRY(platform::crypto::randomBytes(mask));
        frame.append(reinterpret_cast<const char*>(mask.data()), mask.size());
        std::size_t start = frame.size();
        frame.append(payload);
        // Each payload byte is XORed with mask[i % 4] inside the frame copy; the caller's payload
        // is left untouched.
        for (std::size_t i = 0; i < payload.size(); ++i) frame[start + i] = static_cast<char>(frame[start + i] ^ mask[i % 4]);
    } else {
        frame.append(payload);
    }
    auto st = conn_->writeAll(ctx, codec::asBytes(frame));
    // A frame may carry the API password; its mask hides nothing from whoever holds the frame.
    wipe(frame);
    // A frame that may have left half written leaves the stream unusable.
    if (!st.ok()) {
        drop();
        return st.error();
    }
    return {};
}

Status WebSocket::fillTo(const Context& ctx, std::size_t bytes) {
    std::array<std::uint8_t, kReadChunk> buf;
    while (buffer_.size() < bytes) {
        auto n = conn_->readSome(ctx, buf);
        if (!n.ok()) return n.error();
        if (*n == 0) {
            return Error::withDetail("websocket connection closed by peer without a close frame", ErrorKind::Generic,
                                     WebSocketClosed{kCloseAbnormal, ""});
        }
        buffer_.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    return {};
}

// Sends a code-only close frame at most once per connection, then drops the connection whatever
// the send did.
Error WebSocket::fail(const Context& ctx, std::uint16_t code, const std::string& message) {
    if (!closed_ && !closeSent_) {
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        // Set before sending, so this close counts as sent even if writing it fails.
        closeSent_ = true;
        (void)sendFrame(ctx, kClose, payload);
    }
    drop();
    return Error("websocket protocol error: " + message);
}

// Decodes one frame from buffer_, reading only as much as each field needs: 2 header bytes, then
// any extended length, then any mask, then the payload. All header checks run before the payload
// is read, so an oversized length is refused without waiting for its bytes.
Result<WebSocket::Frame> WebSocket::readFrame(const Context& ctx) {
    NB_TRY(fillTo(ctx, 2));
    auto b0 = static_cast<std::uint8_t>(buffer_[0]);
    auto b1 = static_cast<std::uint8_t>(buffer_[1]);
    Frame f;
    f.fin = (b0 & 0x80) != 0;
    f.opcode = b0 & 0x0F;
    const bool masked = (b1 & 0x80) != 0;
    std::uint64_t len = b1 & 0x7F;
    std::size_t header = 2;
    // Bits 0x70 are the three reserved bits; none may be set, since no extension was agreed.
    if ((b0 & 0x70) != 0) return fail(ctx, kCloseProtocolError, "reserved frame bits set without an extension");
    switch (f.opcode) {
        case kContinuation:
        case kText:
        case kBinary:
        case kClose:
        case kPing:
        case kPong:
            break;
        default:
            return fail(ctx, kCloseProtocolError, str::format("unknown opcode %u", static_cast<unsigned>(f.opcode)));
    }
    // Masking must match the role: frames from a server are never masked, and frames from a client
    // always are.
    if (role_ == Role::Client && masked) return fail(ctx, kCloseProtocolError, "server frame is masked");
    if (role_ == Role::Server && !masked) return fail(ctx, kCloseProtocolError, "client frame is not masked");
    if (len == 126) {
        NB_TRY(fillTo(ctx, 4));
        len = (static_cast<std::uint64_t>(static_cast<std::uint8_t>(buffer_[2])) << 8) |
              static_cast<std::uint8_t>(buffer_[3]);
        header = 4;
    } else if (len == 127) {
        NB_TRY(fillTo(ctx, 10));
        len = 0;
        for (int i = 2; i < 10; ++i) len = (len << 8) | static_cast<std::uint8_t>(buffer_[i]);
        // The 64-bit length must have its top bit clear.
        if (len >> 63) return fail(ctx, kCloseProtocolError, "frame length has its top bit set");
        header = 10;
    }
    // Control frames may not be fragmented and may carry at most 125 bytes.
    if ((f.opcode & 0x8) != 0 && (!f.fin || len > kMaxControlPayload)) {
        return fail(ctx, kCloseProtocolError, "fragmented or oversized control frame");
    }
    // A single frame may not exceed maxMessageBytes; receive separately limits the sum of the
    // fragments.
    if (len > options_.maxMessageBytes) {
        return fail(ctx, kCloseTooBig, str::format("frame of %llu bytes exceeds the limit of %zu",
                                                   static_cast<unsigned long long>(len), options_.maxMessageBytes));
    }
    std::array<std::uint8_t, 4> mask{};
    if (masked) {
        NB_TRY(fillTo(ctx, header + 4));
        for (int i = 0; i < 4; ++i) mask[i] = static_cast<std::uint8_t>(buffer_[header + i]);
        header += 4;
    }
    NB_TRY(fillTo(ctx, header + static_cast<std::size_t>(len)));
    // Bytes are erased only once the whole frame is present, so a read failing midway leaves the
    // partial frame in buffer_.
    f.payload = buffer_.substr(header, static_cast<std::size_t>(len));
    buffer_.erase(0, header + static_cast<std::size_t>(len));
    if (masked) {
        for (std::size_t i = 0; i < f.payload.size(); ++i) f.payload[i] = static_cast<char>(f.payload[i] ^ mask[i % 4]);
    }
    return f;
}

// Reads frames until a data frame with FIN set completes a message; control frames may arrive
// between fragments. A ping gets a pong with the same payload, and a pong is ignored. A close is
// answered once with the peer's code before the connection is dropped.
Result<WebSocketMessage> WebSocket::receive(const Context& ctx) {
    if (closed_) return Error("websocket is closed");
    WebSocketMessage msg;
    bool inMessage = false;
    while (true) {
        auto frame = readFrame(ctx);
        if (!frame.ok()) {
            // A failed read may have left a frame half consumed; nothing after it can be
            // trusted, so the connection goes.
            drop();
            return frame.error();
        }
        switch (frame->opcode) {
            case kPing:
                // On failure this returns at once; a failed write in sendFrame has already dropped
                // the connection.
                NB_TRY(sendFrame(ctx, kPong, frame->payload));
                continue;
            case kPong:
                continue;
            case kClose: {
                std::uint16_t code = kCloseNoStatus;
                std::string reason;
                // A close payload is either empty or a 2-byte code plus an optional reason, and
                // one byte cannot hold a code.
                if (frame->payload.size() == 1) return fail(ctx, kCloseProtocolError, "close frame of one byte");
                if (frame->payload.size() >= 2) {
                    code = static_cast<std::uint16_t>((static_cast<std::uint8_t>(frame->payload[0]) << 8) |
                                                      static_cast<std::uint8_t>(frame->payload[1]));
                    reason = frame->payload.substr(2);
                }
                if (!closeSent_) {
                    closeSent_ = true;
                    // 1005 only marks a missing code, so 1000 is sent back in its place.
                    std::uint16_t echo = code == kCloseNoStatus ? kCloseNormal : code;
                    std::string payload{static_cast<char>(echo >> 8), static_cast<char>(echo & 0xFF)};
                    (void)sendFrame(ctx, kClose, payload);
                }
                drop();
                return closedError(code, std::move(reason));
            }
            case kText:
            case kBinary:
                // A new text or binary frame while a fragmented message is still open is a
                // protocol error.
                if (inMessage) return fail(ctx, kCloseProtocolError, "new message before the previous one ended");
                inMessage = true;
                msg.type = frame->opcode == kText ? WebSocketMessage::Type::Text : WebSocketMessage::Type::Binary;
                msg.data = std::move(frame->payload);
                break;
            case kContinuation:
                if (!inMessage) return fail(ctx, kCloseProtocolError, "continuation frame without a message");
                // Checks the running total, so fragments that each pass the frame limit still
                // cannot add up past it: with a 1000-byte limit, 600 then 500 bytes fails.
                if (msg.data.size() + frame->payload.size() > options_.maxMessageBytes) {
                    return fail(ctx, kCloseTooBig, str::format("message exceeds the limit of %zu bytes",
                                                               options_.maxMessageBytes));
                }
                msg.data += frame->payload;
                break;
        }
        // Pings and pongs continue and a close returns, so only a data frame's FIN ends the loop.
        if (frame->fin) break;
    }
    // UTF-8 is checked on the whole message, since a multibyte character may be split between
    // fragments.
    if (msg.type == WebSocketMessage::Type::Text && !str::validUtf8(msg.data)) {
        return fail(ctx, kCloseInvalidData, "text message is not valid UTF-8");
    }
    return msg;
}

Status WebSocket::sendText(const Context& ctx, std::string_view text) { return sendFrame(ctx, kText, text); }

Status WebSocket::sendBinary(const Context& ctx, std::string_view data) { return sendFrame(ctx, kBinary, data); }

// The control limit is checked here because sendFrame itself applies no size limit.
Status WebSocket::ping(const Context& ctx, std::string_view payload) {
    if (payload.size() > kMaxControlPayload) return Error("websocket ping payload exceeds 125 bytes");
    return sendFrame(ctx, kPing, payload);
}

// Sends the close frame once, cutting the reason so code plus reason fit in 125 bytes, then
// discards frames until the peer's close or a read error. The connection is always dropped. The
// status reports only the send, and it is OK when a close had already been sent.
Status WebSocket::close(const Context& ctx, std::uint16_t code, std::string_view reason) {
    if (closed_) return {};
    Status sent;
    if (!closeSent_) {
        closeSent_ = true;
        std::string payload{static_cast<char>(code >> 8), static_cast<char>(code & 0xFF)};
        payload += reason.substr(0, kMaxControlPayload - 2);
        sent = sendFrame(ctx, kClose, payload);
    }
    // Wait for the peer's close frame, skipping whatever data it still had in flight.
    while (!closed_) {
        auto frame = readFrame(ctx);
        // readFrame is used rather than receive, so pings in this phase go unanswered and data
        // frames are discarded.
        if (!frame.ok() || frame->opcode == kClose) break;
    }
    drop();
    return sent;
}

}  // namespace nb::source
