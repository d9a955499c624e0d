/*
 * Puts the development fleet server on a socket. start() picks plain HTTP or TLS, with a given or
 * generated certificate, and binds. It then builds the origin, the State and the RouteContext,
 * runs each route registrar and saves the first state. Last it writes the port file and serves on
 * a background thread. The RouteContext holds references to the server's own http_, state_,
 * options_ and origin_, so the Server must outlive its routes. stop(), also run by the destructor,
 * halts the listener and joins the thread.
 */
#include "tools/devfleet/devfleet.h"

#include "internal/platform/filesystem.h"

namespace nb::devfleet {

Result<std::unique_ptr<Server>> Server::start(const Options& options, std::vector<RouteRegistrar> routes) {
    std::unique_ptr<Server> s(new Server());
    s->options_ = options;
    const Options& o = s->options_;

    if (o.plainHttp) {
        s->http_ = std::make_unique<httplib::Server>();
    } else {
        std::filesystem::path cert = o.certFile, key = o.keyFile;
        if (!cert.empty() || !key.empty()) {
            if (cert.empty() || key.empty()) return Error("devfleet: -cert and -key go together");
            // With -cert, the certificate file itself is what main offers as the CA to trust.
            s->caFile_ = cert;
        } else if (!o.tlsDir.empty()) {
            auto files = generateTls(o.tlsDir);
            if (!files) return Error::wrap("devfleet: generate TLS files: %w", files.error());
            cert = files->certFile;
            key = files->keyFile;
            s->caFile_ = files->caFile;
        } else {
            return Error("devfleet: give -tls-dir, or -cert and -key, or -plain");
        }
        auto tls = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
        if (!tls->is_valid()) return Error("devfleet: cannot load the TLS certificate " + cert.string());
        s->http_ = std::move(tls);
    }
    // Request bodies are capped at 1 << 20 = 1,048,576 bytes.
    s->http_->set_payload_max_length(1 << 20);
    // httplib's default also sets SO_REUSEPORT, which lets a second server on the same fixed
    // port share its connections with the first. A taken port must fail here instead.
    s->http_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    });

    int port = o.port;
    if (port == 0) {
        // Port 0 lets the system choose, and the chosen port comes back; a failed fixed bind is
        // mapped to -1 so both cases meet the same check.
        port = s->http_->bind_to_any_port(o.host);
    } else if (!s->http_->bind_to_port(o.host, port)) {
        port = -1;
    }
    // The message shows the requested port, so a failed any-port bind reads as ":0".
    if (port <= 0) return Error("devfleet: cannot listen on " + o.host + ":" + std::to_string(o.port));
    s->port_ = port;
    const std::string host = o.host.find(':') != std::string::npos ? "[" + o.host + "]" : o.host;
    s->origin_ = std::string(o.plainHttp ? "http" : "https") + "://" + host + ":" + std::to_string(port);

    s->state_ = std::make_unique<State>(o.stateFile);
    s->state_->setOrigin(s->origin_);
    s->state_->setApiOrigin(o.apiOrigin.empty() ? s->origin_ : o.apiOrigin);
    s->routeContext_ = std::make_unique<RouteContext>(RouteContext{*s->http_, *s->state_, s->options_, s->origin_});
    for (auto& add : routes) add(*s->routeContext_);
    {
        // save() reads the state without locking, so the caller holds the mutex; this first save
        // writes the file before any request can arrive.
        std::lock_guard lock(s->state_->mutex());
        s->state_->save();
    }
    // Written after the bind, so the file holds the real port even when -port 0 was given.
    if (!o.portFile.empty()) NB_TRY(platform::writeFile(o.portFile, std::to_string(port) + "\n", platform::Access::inherited));

    httplib::Server* http = s->http_.get();
    // The socket is already bound above, so the thread only listens.
    s->thread_ = std::thread([http] { http->listen_after_bind(); });
    // stop() only reaches a server that is already running; wait for that.
    for (int i = 0; i < 500 && !http->is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    return s;
}

void Server::stop() {
    if (http_) http_->stop();
    if (thread_.joinable()) thread_.join();
}

Server::~Server() { stop(); }

void registerAdminRoutes(RouteContext& ctx) {
    State& state = ctx.state;
    // Everything issued and recorded, for scripts and the end-to-end audit. The server
    // listens on loopback only.
    ctx.http.Get("/devfleet/state", [&state](const httplib::Request&, httplib::Response& res) {
        // snapshot() takes the state's mutex itself.
        res.set_content(json::encode(state.snapshot(), {.indent = 2}), "application/json");
    });
}

}  // namespace nb::devfleet
