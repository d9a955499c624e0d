#pragma once

// The development fleet server: a small HTTPS server on loopback that speaks the fleet
// server's side of the station-enrollment protocol (and, through route hooks, other parts of
// the fleet API), for development and tests. It is not a product.

#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/result.h"

namespace nb::devfleet {

// A refusal the server is told to give instead of its normal answer.
struct Refusal {
    int status = 400;
    std::string code;
    std::string reason = "refused by the development fleet server";
    std::int64_t retryAfterSeconds = 0;
};

// Ways to make the server misbehave, per endpoint. Everything off by default.
struct Misbehaviour {
    std::optional<Refusal> startRefusal, pollRefusal, ackRefusal;
    // Answer the endpoint with a body of 65,537 bytes (valid JSON, over the station's limit).
    bool startOversized = false, pollOversized = false, ackOversized = false;
    // Answer the endpoint with 200 and a body that is not JSON.
    bool startMalformed = false, pollMalformed = false, ackMalformed = false;
    // Seal the envelope for another session id than the one issued.
    bool wrongSessionInEnvelope = false;
    // Flip one bit of the sealed envelope's ciphertext after sealing it.
    bool tamperedEnvelope = false;
    // Issue setup codes that have already expired.
    bool expiredCode = false;
    // The acknowledgement's "state" (normally "consumed").
    std::string ackState = "consumed";
};

struct Options {
    std::string host = "127.0.0.1";
    int port = 0;  // 0: any free port
    // TLS: either a certificate and key from files, or generated into `tlsDir` (ca.pem,
    // server.pem, server-key.pem). With neither, `plainHttp` must be set.
    std::filesystem::path certFile, keyFile;
    std::filesystem::path tlsDir;
    bool plainHttp = false;

    // The agent's API origin written into every bootstrap bundle: must equal the setup
    // program's production origin. Empty: this server's own origin.
    std::string apiOrigin;

    // Polls answered "pending" before the station counts as assigned; negative: only when
    // the verification page is opened (GET /activate?code=...).
    int pollsBeforeAssignment = 2;
    std::int64_t intervalSeconds = 3;
    // Sent with each "pending" refusal; 0 leaves the station at its interval.
    std::int64_t retryAfterSeconds = 0;
    std::chrono::seconds codeLifetime{900};
    std::string deviceTokenPrefix = "nbdtk_";

    // What the station is told about its place.
    std::string locationName = "Development Park";
    std::string floorName = "Main Stage";
    std::string deviceName = "Development Station";

    // Where the server records what it issued and saw (JSON, replaced on every change);
    // empty: nowhere. `portFile` receives the chosen port once the server listens.
    std::filesystem::path stateFile;
    std::filesystem::path portFile;

    Misbehaviour misbehave;
};

// Parses the command line of norbantis-devfleet (see README.md). A help request gives an
// error whose message is the usage text.
Result<Options> parseArguments(const std::vector<std::string>& args);
std::string usage();

// One enrollment as the server sees it.
struct Enrollment {
    std::string sessionId;
    std::string deviceCode;
    std::string userCode;
    std::string codeChallenge;
    std::string installerPublicKey;  // 65-byte uncompressed point, base64url
    json::Value inventory;           // the start request's members, as sent
    std::string expiresAt;
    std::chrono::system_clock::time_point expires;
    std::string status = "pending";  // pending, assigned, delivered, consumed
    int polls = 0;
    std::chrono::steady_clock::time_point lastPoll{};
    // Issued at the start; handed over in the envelope.
    std::string deviceId, deviceToken, hmacSecret, smaartPassword;
};

// What the server has issued and recorded, shared by every route. Route handlers run on
// the server's worker threads: take the lock for every access.
class State {
public:
    explicit State(std::filesystem::path file) : file_(std::move(file)) {}

    std::mutex& mutex() { return mu_; }
    // Under the lock:
    std::vector<Enrollment>& enrollments() { return enrollments_; }
    Enrollment* findByDeviceCode(const std::string& deviceCode);
    Enrollment* findByUserCode(const std::string& userCode);
    Enrollment* findByDeviceId(const std::string& deviceId);
    // Appends an event record ("time" is added) and saves.
    void record(json::Value event);
    // Writes the state file (when one is configured).
    void save();

    // A copy of everything, as written to the state file. Takes the lock itself.
    json::Value snapshot();

    // Other route files may keep their own records here, under a name of their own; they
    // appear in the state file under "extensions".
    json::Value& extension(const std::string& name) { return extensions_[name]; }

    void setOrigin(std::string origin) { origin_ = std::move(origin); }
    void setApiOrigin(std::string apiOrigin) { apiOrigin_ = std::move(apiOrigin); }

private:
    json::Value snapshotLocked() const;

    std::filesystem::path file_;
    std::mutex mu_;
    std::string origin_, apiOrigin_;
    std::vector<Enrollment> enrollments_;
    json::Value events_ = json::Value::array();
    json::Value extensions_ = json::Value::object();
};

// What a route file gets to add its routes.
struct RouteContext {
    httplib::Server& http;
    State& state;
    const Options& options;
    std::string origin;  // this server's own origin, e.g. "https://127.0.0.1:8443"
};
using RouteRegistrar = std::function<void(RouteContext&)>;

// The route files of this folder. A new file adds its function here and to the list in
// routes.cpp.
void registerEnrollmentRoutes(RouteContext& ctx);
void registerAdminRoutes(RouteContext& ctx);
// The device API (device_api.cpp).
void registerDeviceApiRoutes(RouteContext& ctx);
// Every route file's registrar, in order.
std::vector<RouteRegistrar> allRoutes();

// Files of a generated development CA and server certificate.
struct TlsFiles {
    std::filesystem::path caFile, certFile, keyFile;
};
// Makes a development CA and a server certificate for "localhost" and 127.0.0.1 signed by
// it, and writes them as PEM into `dir` (keys owner-only).
Result<TlsFiles> generateTls(const std::filesystem::path& dir);

// Seals a bootstrap bundle to an installer key (65-byte point, base64url) for a session the
// way the fleet server does; returns the poll answer object.
Result<json::Value> sealEnvelope(const std::string& installerPublicKeyB64, const std::string& sessionId,
                                 const std::string& plaintext);

class Server {
public:
    // Binds, writes the port file and starts serving on a thread of its own.
    static Result<std::unique_ptr<Server>> start(const Options& options,
                                                 std::vector<RouteRegistrar> routes = allRoutes());
    ~Server();

    int port() const { return port_; }
    // "https://127.0.0.1:PORT" (or http with plainHttp)
    const std::string& origin() const { return origin_; }
    // The CA file that a client must trust (generated or the given certificate); empty for
    // plain HTTP.
    const std::filesystem::path& caFile() const { return caFile_; }
    State& state() { return *state_; }
    void stop();

private:
    Server() = default;

    Options options_;
    std::unique_ptr<httplib::Server> http_;
    std::unique_ptr<RouteContext> routeContext_;
    std::unique_ptr<State> state_;
    std::thread thread_;
    int port_ = 0;
    std::string origin_;
    std::filesystem::path caFile_;
};

}  // namespace nb::devfleet
