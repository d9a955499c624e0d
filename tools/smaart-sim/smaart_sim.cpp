/*
 * Runs a local WebSocket server that answers the JSON request dialogue over loopback and keeps one
 * atomic logging switch. start() binds the listener and launches an acceptor thread, which spawns
 * one worker thread per connection; each worker does the handshake and then loops, passing every
 * text message to answer() with that connection's own authenticated flag. The logging switch is
 * shared by the workers and the caller: answer() reads it to decide whether a stream endpoint is
 * listed, and setLogging() or pressKeys() change it and run the registered callback. stop()
 * cancels the shared context and then joins the acceptor before the workers.
 */
#include "tools/smaart-sim/smaart_sim.h"

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/source/websocket.h"

namespace nb::smaartsim {

namespace {

// Wraps every reply body in a top-level "response" object, the shape all branches of answer()
// return.
json::Value response(json::Value body) { return json::Value{{"response", std::move(body)}}; }

}  // namespace

// ctx_ starts as the background context and is replaced by a cancellable one in start().
Simulator::Simulator(Options options)
    : options_(std::move(options)), logging_(options_.logging), ctx_(Context::background()) {}

// stop() only cancels and joins what start() created, so destroying a Simulator that was never
// started just closes nothing.
Simulator::~Simulator() { stop(); }

Status Simulator::start() {
    auto listener = platform::tcpListen("127.0.0.1", options_.port);
    if (!listener.ok()) return listener.error();
    listener_ = std::move(*listener);
    // Workers and the handshake timeout derive from ctx_, so the single cancel in stop() ends the
    // accept loop and every connection's receive.
    auto [ctx, cancel] = Context::withCancel(Context::background());
    ctx_ = ctx;
    cancel_ = cancel;
    acceptor_ = std::thread([this] {
        while (!ctx_.done()) {
            auto conn = listener_->accept(ctx_);
            // A failed accept, including one caused by cancellation, goes back to the loop
            // condition, which exits once ctx_ is done.
            if (!conn.ok()) continue;
            // mu_ guards workers_ against the swap in stop().
            std::lock_guard lock(mu_);
            workers_.emplace_back([this, c = std::move(*conn)]() mutable { serve(std::move(c)); });
        }
    });
    return {};
}

// Order matters: cancel first, then join the acceptor so no new worker can be added, then take and
// join the workers outside the lock, and only then close the listener.
void Simulator::stop() {
    if (cancel_) cancel_();
    if (acceptor_.joinable()) acceptor_.join();
    std::vector<std::thread> workers;
    {
        std::lock_guard lock(mu_);
        workers.swap(workers_);
    }
    for (auto& t : workers) t.join();
    if (listener_) listener_->close();
}

std::uint16_t Simulator::port() const { return listener_ ? listener_->port() : 0; }

// The callback is copied under mu_ and called after the lock is released, so it can run without
// holding mu_; it runs on the caller's thread.
void Simulator::setLogging(bool on) {
    logging_.store(on);
    std::function<void(bool)> fn;
    {
        std::lock_guard lock(mu_);
        fn = onChange_;
    }
    if (fn) fn(on);
}

void Simulator::pressKeys(std::string_view chord) {
    // Case-insensitive, so "alt+l" toggles too; any other chord is ignored.
    if (str::equalFoldAscii(chord, "Alt+L")) setLogging(!logging_.load());
}

void Simulator::onLoggingChange(std::function<void(bool)> fn) {
    std::lock_guard lock(mu_);
    onChange_ = std::move(fn);
}

std::string Simulator::answer(std::string_view request, bool& authenticated) const {
    auto parsed = json::parseExact(request);
    if (!parsed.ok() || !parsed->is_object()) return json::encode(response({{"error", "request is not a JSON object"}}));
    const auto& req = *parsed;
    std::string action = req.contains("action") && req["action"].is_string() ? req["action"].get<std::string>() : "";
    std::string target = req.contains("target") && req["target"].is_string() ? req["target"].get<std::string>() : "";
    // An empty configured password means the inputs query needs no authentication.
    const bool needsPassword = !options_.password.empty();

    // A bare get, with no target, is the opening question and needs no authentication.
    if (action == "get" && target.empty()) {
        return json::encode(response(
            {{"authenticationRequired", needsPassword}, {"product", options_.product}, {"version", options_.build}}));
    }
    if (action == "set" && req.contains("properties") && req["properties"].is_array()) {
        // Only the first property object that has a "password" key decides: a matching string sets
        // authenticated and a mismatch or non-string clears it. If no property has one, the reply
        // is "good to go" and the flag is left as it was.
        for (const auto& prop : req["properties"]) {
            if (!prop.is_object() || !prop.contains("password")) continue;
            const auto& pw = prop["password"];
            if (pw.is_string() && pw.get<std::string>() == options_.password) {
                authenticated = true;
                return json::encode(response({{"status", "good to go"}}));
            }
            authenticated = false;
            return json::encode(response({{"status", "invalid password"}}));
        }
        return json::encode(response({{"status", "good to go"}}));
    }
    if (action == "get" && target == "activeCalibratedInputs") {
        if (needsPassword && !authenticated) return json::encode(response({{"error", "authentication required"}}));
        json::Value channels = json::Value::array();
        // With logging off, the device is still listed but with an empty channel array.
        if (logging_.load()) {
            channels.push_back({{"channelName", "Input 1"},
                                {"streamEndpoint", "ws://127.0.0.1:" + std::to_string(port()) + options_.apiPath +
                                                       "stream/1"}});
        }
        json::Value device{{"deviceName", "Meter 1"}, {"activeCalibratedChannels", channels}};
        return json::encode(response({{"devices", json::Value::array({device})}}));
    }
    return json::encode(response({{"error", "unsupported request"}}));
}

void Simulator::serve(std::unique_ptr<platform::TcpConnection> conn) {
    // The five-second limit applies only to the handshake; later receives wait on ctx_ until
    // stop().
    auto handshake = Context::withTimeout(ctx_, std::chrono::seconds(5)).first;
    auto ws = source::WebSocket::accept(handshake, std::move(conn), options_.apiPath);
    if (!ws.ok()) return;
    // Authentication is per connection: a new connection starts unauthenticated.
    bool authenticated = false;
    while (true) {
        auto msg = (*ws)->receive(ctx_);
        // A receive or send error ends this connection only; the thread stays in workers_ until
        // stop() joins it.
        if (!msg.ok()) return;
        if (!(*ws)->sendText(ctx_, answer(msg->data, authenticated)).ok()) return;
    }
}

}  // namespace nb::smaartsim
