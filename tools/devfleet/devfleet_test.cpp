/*
 * Tests the development fleet server: first its command-line parsing, then real servers started on
 * loopback and driven through the platform HTTP client. startBody builds a start request the
 * server accepts, with a fresh P-256 installer key and a code challenge derived from a fixed
 * verifier, and post sends a JSON body. The server tests cover trust in the generated TLS chain,
 * the proof-key checks and step order of the enrollment exchange, manual assignment through the
 * verification page, a port already in use and incomplete TLS settings. Servers listen on port 0,
 * so each test gets a free port of its own.
 */
#include <gtest/gtest.h>


#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/http.h"
#include "internal/platform/system.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {
namespace {

using platform::HttpRequest;

using testsupport::ScopedTempDir;

TEST(DevfleetOptions, ParsesTheCommandLine) {
    // "-misbehave" may repeat, each adding one misbehaviour; "poll-refuse=NB-ENR-010:410:7" is
    // code, status and retry-after seconds, as the expectations below trace.
    auto o = parseArguments({"-port", "8443", "-tls-dir", "/tmp/x", "-api-origin", "https://fleet.example", "-interval",
                             "4", "-retry-after", "1", "-polls-before-assignment", "-1", "-code-lifetime", "60",
                             "-state-file", "/tmp/s.json", "-misbehave", "poll-refuse=NB-ENR-010:410:7", "-misbehave",
                             "wrong-session", "-misbehave", "ack-state=pending", "-plain"});
    ASSERT_TRUE(o.ok()) << o.error().message();
    EXPECT_EQ(o->port, 8443);
    EXPECT_EQ(o->tlsDir, "/tmp/x");
    EXPECT_EQ(o->apiOrigin, "https://fleet.example");
    EXPECT_EQ(o->intervalSeconds, 4);
    EXPECT_EQ(o->retryAfterSeconds, 1);
    // -1 is kept as given; a negative count means only the verification page assigns the station.
    EXPECT_EQ(o->pollsBeforeAssignment, -1);
    EXPECT_EQ(o->codeLifetime, std::chrono::seconds(60));
    EXPECT_EQ(o->stateFile, "/tmp/s.json");
    EXPECT_TRUE(o->plainHttp);
    ASSERT_TRUE(o->misbehave.pollRefusal.has_value());
    EXPECT_EQ(o->misbehave.pollRefusal->code, "NB-ENR-010");
    EXPECT_EQ(o->misbehave.pollRefusal->status, 410);
    EXPECT_EQ(o->misbehave.pollRefusal->retryAfterSeconds, 7);
    EXPECT_TRUE(o->misbehave.wrongSessionInEnvelope);
    EXPECT_EQ(o->misbehave.ackState, "pending");
    // Only a poll refusal was asked for, so the start refusal stays unset.
    EXPECT_FALSE(o->misbehave.startRefusal.has_value());
}

TEST(DevfleetOptions, RefusesWhatItDoesNotKnow) {
    // Refused in turn: an unknown flag, a flag without a value, a non-numeric port, a port above
    // 65535, an unknown misbehaviour, a refusal with an empty spec, a non-numeric status, and an
    // interval with a unit suffix.
    const std::vector<std::vector<std::string>> cases = {
        {"-unknown", "1"}, {"-port"}, {"-port", "x"}, {"-port", "70000"}, {"-misbehave", "explode"},
        {"-misbehave", "start-refuse="}, {"-misbehave", "start-refuse=C:x"}, {"-interval", "3s"},
    };
    for (const auto& args : cases) {
        EXPECT_FALSE(parseArguments(args).ok()) << args[0] << " " << (args.size() > 1 ? args[1] : "");
    }
    // A help request comes back as an error carrying the usage text.
    auto help = parseArguments({"-help"});
    ASSERT_FALSE(help.ok());
    EXPECT_EQ(help.error().message(), usage());
}

// A start request the server accepts.
json::Value startBody(std::string* verifierOut = nullptr) {
    // A new key per call, so every start request carries a distinct installer key.
    auto key = platform::crypto::P256PrivateKey::generate();
    // The 65-byte uncompressed point is one prefix byte then 32 bytes of x and 32 of y, hence the
    // slices at offsets 1 and 33 below.
    auto point = key->publicUncompressed();
    // 43 characters; the challenge below is the base64url SHA-256 of it, and every poll and
    // acknowledgement must present this verifier.
    std::string verifier(43, 'a');
    if (verifierOut != nullptr) *verifierOut = verifier;
    return {{"architecture", "amd64"},
            {"codeChallenge", codec::base64UrlEncode(platform::crypto::sha256(codec::asBytes(verifier)))},
            {"hostname", "h"},
            {"installerPublicKeyJwk",
             {{"crv", "P-256"},
              {"kty", "EC"},
              {"x", codec::base64UrlEncode(std::span(point).subspan(1, 32))},
              {"y", codec::base64UrlEncode(std::span(point).subspan(33, 32))}}},
            {"machineFingerprintHash", std::string(64, 'f')},
            {"osVersion", "10"}};
}

Result<platform::HttpResponse> post(platform::HttpClient& http, const std::string& url, const json::Value& body) {
    // Response bodies are capped at 1 << 20 = 1,048,576 bytes.
    return http.send(Context::background(), HttpRequest{"POST", url, {{"Content-Type", "application/json"}}, json::encode(body)},
                     1 << 20);
}

TEST(DevfleetServer, ServesTlsThatOnlyItsOwnCaVouchesFor) {
    ScopedTempDir dir;
    Options o;
    o.tlsDir = dir.path() / "tls";
    o.portFile = dir.path() / "port";
    auto server = Server::start(o);
    ASSERT_TRUE(server.ok()) << server.error().message();
    // The origin already carries the port the system chose for port 0.
    const std::string url = (*server)->origin() + "/api/station-enrollment/start";
    EXPECT_TRUE((*server)->origin().starts_with("https://127.0.0.1:"));
    EXPECT_EQ((*server)->caFile(), dir.path() / "tls" / "ca.pem");
    // The port file holds the port number followed by a newline.
    EXPECT_EQ(*platform::readFile(o.portFile), std::to_string((*server)->port()) + "\n");

    // The system's trust store does not know the development CA.
    auto untrusted = post(*platform::newHttpClient(), url, startBody());
    // The generated CA is unknown to the system trust store, so the handshake fails and send
    // returns an error rather than a status.
    EXPECT_FALSE(untrusted.ok());

    auto trusted = post(*platform::newHttpClient({.caFile = (*server)->caFile()}), url, startBody());
    ASSERT_TRUE(trusted.ok()) << trusted.error().message();
    EXPECT_EQ(trusted->status, 200);

    // The certificate names localhost as well as the address.
    auto byName = post(*platform::newHttpClient({.caFile = (*server)->caFile()}),
                       "https://localhost:" + std::to_string((*server)->port()) + "/api/station-enrollment/start",
                       startBody());
    ASSERT_TRUE(byName.ok()) << byName.error().message();

    // The standard OpenSSL variable points the default client at the CA, as on a test station.
    auto viaEnvironment = [&] {
        testsupport::ScopedEnv certFile("SSL_CERT_FILE", (*server)->caFile().string());
        return post(*platform::newHttpClient(), url, startBody());
    }();
    ASSERT_TRUE(viaEnvironment.ok()) << viaEnvironment.error().message();
    EXPECT_EQ(viaEnvironment->status, 200);
}

TEST(DevfleetServer, ChecksTheProofKeyAndTheOrderOfTheExchange) {
    ScopedTempDir dir;
    Options o;
    o.plainHttp = true;
    // With 0, the first valid poll already delivers the envelope.
    o.pollsBeforeAssignment = 0;
    o.stateFile = dir.path() / "state.json";
    auto server = Server::start(o);
    ASSERT_TRUE(server.ok()) << server.error().message();
    auto http = platform::newHttpClient();
    const std::string base = (*server)->origin() + "/api/station-enrollment/";

    std::string verifier;
    auto started = post(*http, base + "start", startBody(&verifier));
    ASSERT_TRUE(started.ok());
    ASSERT_EQ(started->status, 200) << started->body;
    auto answer = *json::parseExact(started->body);
    const std::string deviceCode = answer["deviceCode"];

    // The steps share one enrollment and run in order: the malformed and wrong-verifier polls must
    // not advance it, an acknowledgement before delivery gets 409, then a valid poll delivers and
    // the acknowledgement consumes, and finally a start missing members is refused with the same
    // code as unparseable JSON.
    struct Step {
        const char* name;
        const char* endpoint;
        json::Value body;
        int status;
        const char* code;
    } steps[] = {
        {"badJson", "poll", "x", 400, "NB-ENR-001"},
        {"unknownDevice", "poll", {{"codeVerifier", verifier}, {"deviceCode", "nope"}}, 400, "NB-ENR-002"},
        {"wrongVerifier", "poll", {{"codeVerifier", std::string(43, 'b')}, {"deviceCode", deviceCode}}, 400, "NB-ENR-002"},
        {"ackTooEarly", "ack", {{"codeVerifier", verifier}, {"deviceCode", deviceCode}}, 409, "NB-ENR-006"},
        {"poll", "poll", {{"codeVerifier", verifier}, {"deviceCode", deviceCode}}, 200, nullptr},
        {"ack", "ack", {{"codeVerifier", verifier}, {"deviceCode", deviceCode}}, 200, nullptr},
        {"badStart", "start", {{"architecture", "amd64"}}, 400, "NB-ENR-001"},
    };
    for (const auto& s : steps) {
        auto res = post(*http, base + s.endpoint, s.body);
        ASSERT_TRUE(res.ok()) << s.name;
        EXPECT_EQ(res->status, s.status) << s.name << ": " << res->body;
        // A null code marks a success step, whose body is no error object.
        if (s.code != nullptr) {
            EXPECT_EQ((*json::parseExact(res->body))["code"], s.code) << s.name;
        }
    }

    // The state file and the admin endpoint tell what was issued.
    auto state = json::parseExact(*platform::readFile(o.stateFile));
    ASSERT_TRUE(state.ok());
    // The refused start added no enrollment.
    ASSERT_EQ((*state)["enrollments"].size(), 1u);
    const auto& e = (*state)["enrollments"][0];
    EXPECT_EQ(e["status"], "consumed");
    // "nbdtk_" is the default deviceTokenPrefix.
    EXPECT_TRUE(e["deviceToken"].get<std::string>().starts_with("nbdtk_"));
    EXPECT_FALSE(e["hmacSecret"].get<std::string>().empty());
    EXPECT_EQ(e["inventory"]["hostname"], "h");
    auto admin = http->send(Context::background(), HttpRequest{"GET", (*server)->origin() + "/devfleet/state", {}, ""},
                            1 << 20);
    ASSERT_TRUE(admin.ok());
    // The admin endpoint serves the same records as the state file.
    EXPECT_EQ((*json::parseExact(admin->body))["enrollments"][0]["deviceToken"], e["deviceToken"]);
}

TEST(DevfleetServer, ManualAssignmentThroughTheVerificationPage) {
    Options o;
    o.plainHttp = true;
    o.pollsBeforeAssignment = -1;
    o.intervalSeconds = 3;
    auto server = Server::start(o);
    ASSERT_TRUE(server.ok());
    auto http = platform::newHttpClient();
    const std::string base = (*server)->origin() + "/api/station-enrollment/";
    std::string verifier;
    auto started = post(*http, base + "start", startBody(&verifier));
    ASSERT_TRUE(started.ok());
    auto answer = *json::parseExact(started->body);
    json::Value poll = {{"codeVerifier", verifier}, {"deviceCode", answer["deviceCode"]}};

    auto pending = post(*http, base + "poll", poll);
    ASSERT_TRUE(pending.ok());
    // 428 with NB-ENR-003 is the "pending" answer.
    EXPECT_EQ(pending->status, 428);
    EXPECT_EQ((*json::parseExact(pending->body))["code"], "NB-ENR-003");
    // Polled again at once: too soon.
    auto tooSoon = post(*http, base + "poll", poll);
    ASSERT_TRUE(tooSoon.ok());
    EXPECT_EQ(tooSoon->status, 429);
    EXPECT_EQ((*json::parseExact(tooSoon->body))["code"], "NB-ENR-004");

    const std::string page = answer["verificationUriComplete"];
    EXPECT_TRUE(page.starts_with((*server)->origin() + "/activate?code=")) << page;
    // The page answer is capped at 4096 bytes.
    auto opened = http->send(Context::background(), HttpRequest{"GET", page, {}, ""}, 4096);
    ASSERT_TRUE(opened.ok());
    EXPECT_EQ(opened->status, 200);
    // Assigned now: the next poll, even a quick one, gets the envelope.
    auto delivered = post(*http, base + "poll", poll);
    ASSERT_TRUE(delivered.ok());
    EXPECT_EQ(delivered->status, 200) << delivered->body;
    // The delivered answer is the sealed envelope object, naming its sealing scheme.
    EXPECT_EQ((*json::parseExact(delivered->body))["algorithm"], "ECDH-P256-HKDF-SHA256-AES-256-GCM");
}

TEST(DevfleetServer, RefusesAPortThatIsAlreadyTaken) {
    ScopedTempDir dir;
    Options o;
    o.tlsDir = dir.path() / "tls";
    auto first = Server::start(o);
    ASSERT_TRUE(first.ok()) << first.error().message();
    // The first server still listens on this port, so binding it again fails.
    o.port = (*first)->port();
    auto second = Server::start(o);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error().message(), "devfleet: cannot listen on 127.0.0.1:" + std::to_string(o.port));
}

TEST(DevfleetServer, RefusesAnIncompleteTlsConfiguration) {
    // Defaults give no certificate, no tlsDir and no plainHttp; then a certificate without a key;
    // then both naming files that do not exist.
    Options o;
    EXPECT_FALSE(Server::start(o).ok());
    o.certFile = "/nonexistent/cert.pem";
    EXPECT_FALSE(Server::start(o).ok());
    o.keyFile = "/nonexistent/key.pem";
    EXPECT_FALSE(Server::start(o).ok());
}

}  // namespace
}  // namespace nb::devfleet
