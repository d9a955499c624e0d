#include <httplib.h>

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/enrollmentclient/enrollmentclient.h"
#include "internal/enrollmentclient/internal.h"
#include "internal/enrollmentclient/protocol.h"
#include "internal/enrollmentclient/test_support.h"
#include "internal/testsupport/fake_clock.h"

namespace nb::enrollmentclient {
namespace {

using namespace std::chrono_literals;
using platform::HttpRequest;
using platform::HttpResponse;

const char kNet001Prefix[] = "NB-SETUP-NET-001 enrollment request failed: ";
const char kNet002[] = "NB-SETUP-NET-002 enrollment response is invalid";

// An HTTP client that records every request and answers from a script.
class FakeHttp final : public platform::HttpClient {
public:
    using Answer = std::function<Result<HttpResponse>(const HttpRequest&)>;

    Result<HttpResponse> send(const Context&, const HttpRequest& request, std::size_t bodyLimit) override {
        requests.push_back(request);
        limits.push_back(bodyLimit);
        if (!answers.empty()) {
            auto a = answers.front();
            if (answers.size() > 1) answers.pop_front();
            return a(request);
        }
        return HttpResponse{200, {}, "{}"};
    }

    void answer(long status, std::string body) {
        answers.push_back([=](const HttpRequest&) { return Result<HttpResponse>(HttpResponse{status, {}, body}); });
    }
    void refuse(const std::string& code, std::int64_t retryAfter = 0, long status = 428) {
        json::Value b = {{"code", code}, {"reason", "not yet"}, {"retryAfterSeconds", retryAfter}};
        answer(status, json::encode(b));
    }

    std::deque<Answer> answers;  // the last one repeats
    std::vector<HttpRequest> requests;
    std::vector<std::size_t> limits;
};

// A plain HTTP server on loopback with one handler for every POST.
class LoopbackServer {
public:
    using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
    explicit LoopbackServer(Handler handler) {
        server_.Post(".*", [this, handler](const httplib::Request& req, httplib::Response& res) {
            ++requests;
            {
                std::lock_guard lock(mu_);
                last_ = req;
            }
            handler(req, res);
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // stop() only reaches a server that is already running.
        while (!server_.is_running()) std::this_thread::sleep_for(1ms);
    }
    ~LoopbackServer() {
        server_.stop();
        thread_.join();
    }
    std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
    httplib::Request last() {
        std::lock_guard lock(mu_);
        return last_;
    }
    std::atomic<int> requests{0};

private:
    httplib::Server server_;
    int port_ = 0;
    std::thread thread_;
    std::mutex mu_;
    httplib::Request last_;
};

Status postAck(const Client& client, const Context& ctx, std::string* state = nullptr) {
    std::string s;
    auto st = client.post(ctx, "/api/station-enrollment/ack", json::Value{{"b", 1}},
                          [&](const json::Value& v) { return detail::decodeAckResponse(v, s); });
    if (state != nullptr) *state = s;
    return st;
}

std::string upperHost(const std::string& origin) {
    std::string s = origin;
    for (auto i = s.find("://") + 3; i < s.size(); ++i) s[i] = static_cast<char>(std::toupper(s[i]));
    return s;
}

// --- post: where a request may go --------------------------------------------------------

TEST(Post, OriginRule) {
    const std::string po = productionOrigin();
    struct Case {
        std::string base;
        std::string url;  // empty: refused
    } cases[] = {
        {"", po + "/api/x"},
        {"/", po + "/api/x"},
        {"///", po + "/api/x"},
        {po, po + "/api/x"},
        {po + "/", po + "/api/x"},
        {po + "///", po + "/api/x"},
        {"http://127.0.0.1:8080", "http://127.0.0.1:8080/api/x"},
        {"http://127.0.0.1:8080/", "http://127.0.0.1:8080/api/x"},
        {po + "/api", ""},
        {po + "/a/", ""},
        {"HTTPS" + po.substr(5), ""},
        {upperHost(po), ""},
        {"https://127.0.0.1:8080", ""},
        {"http://127.0.0.1", ""},
        {"http://127.0.0.1/", ""},
        {"http://127.0.0.10:8080", ""},
        {"http://localhost:8080", ""},
        {"http://" + po.substr(8), ""},
        {" " + po, ""},
        // The loopback exception is decided on the parsed URL, not on its first characters.
        {"HTTP://127.0.0.1:8080", ""},
        {"http://127.0.0.1:08080", ""},
        {"http://127.0.0.1:65535", "http://127.0.0.1:65535/api/x"},
        {"http://127.0.0.1:8080@evil.example", ""},
        {"http://127.0.0.1:8080@evil.example:443", ""},
        {"http://user:pw@127.0.0.1:8080", ""},
        {"http://@127.0.0.1:8080", ""},
        {"http://127.0.0.1:8080.evil.example", ""},
        {"http://127.0.0.1.:8080", ""},
        {"http://127.0.0.1:8080/api", ""},
        {"http://127.0.0.1:8080?x=1", ""},
        {"http://127.0.0.1:8080#x", ""},
        {"http://127.0.0.1:0", ""},
        {"http://127.0.0.1:65536", ""},
        {"http://127.0.0.1:", ""},
        {"http://[::1]:8080", ""},
        {"http://[::ffff:127.0.0.1]:8080", ""},
        {"http://LOCALHOST:8080", ""},
        {"http://localhost.:8080", ""},
        {"https://localhost.evil.example", ""},
        {"https://localhost:47443@evil.example", ""},
        {"https://127.0.0.1:47443@evil.example", ""},
        {"http://127.0.0.1:8080\\@evil.example", ""},
        {"http:127.0.0.1:8080", ""},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        Client client(c.base, http);
        bool decoded = false;
        auto st = client.post(Context::background(), "/api/x", json::Value::object(), [&](const json::Value&) {
            decoded = true;
            return Status();
        });
        if (c.url.empty()) {
            ASSERT_FALSE(st.ok()) << c.base;
            EXPECT_EQ(st.error().message(), "NB-SETUP-SEC-001 server origin is not allowed") << c.base;
            EXPECT_TRUE(http->requests.empty()) << c.base;
            EXPECT_FALSE(decoded) << c.base;
        } else {
            EXPECT_TRUE(st.ok()) << c.base;
            ASSERT_EQ(http->requests.size(), 1u) << c.base;
            EXPECT_EQ(http->requests[0].url, c.url) << c.base;
        }
    }
}

// --- post: what goes over the wire -------------------------------------------------------

TEST(Post, SendsOneJsonPostWithTheTwoHeaders) {
    LoopbackServer server([](const httplib::Request&, httplib::Response& res) {
        res.set_content("{\"state\":\"consumed\"}", "application/json");
    });
    Client client(server.base() + "/");
    json::Value body = {{"codeVerifier", "v<&>"}, {"deviceCode", "d"}};
    std::string state;
    auto st = client.post(Context::background(), "/api/station-enrollment/ack", body,
                          [&](const json::Value& v) { return detail::decodeAckResponse(v, state); });
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_EQ(state, "consumed");
    auto req = server.last();
    EXPECT_EQ(req.method, "POST");
    EXPECT_EQ(req.path, "/api/station-enrollment/ack");
    EXPECT_EQ(req.body, R"({"codeVerifier":"v\u003c\u0026\u003e","deviceCode":"d"})");
    EXPECT_EQ(req.get_header_value_count("Content-Type"), 1u);
    EXPECT_EQ(req.get_header_value("Content-Type"), "application/json");
    EXPECT_EQ(req.get_header_value_count("User-Agent"), 1u);
    EXPECT_EQ(req.get_header_value("User-Agent"), "Norbantis-Setup/1");
}

TEST(Post, AnswersAreReadUpTo64KiBWhateverTheStatus) {
    // A JSON object of exactly `size` bytes.
    auto objectOf = [](std::size_t size) {
        std::string head = "{\"state\":\"consumed\",\"pad\":\"";
        return head + std::string(size - head.size() - 2, 'p') + "\"}";
    };
    struct Case {
        const char* name;
        int status;
        std::size_t size;
        const char* want;  // nullptr: success; "remote": a RemoteError
    } cases[] = {
        {"okAtLimit", 200, 65536, nullptr},
        {"okOneOver", 200, 65537, kNet002},
        {"okFarOver", 200, 1 << 20, kNet002},
        {"refusedAtLimit", 409, 65536, "remote"},
        {"refusedOneOver", 409, 65537, kNet002},
    };
    for (const auto& c : cases) {
        const std::string body = objectOf(c.size);
        ASSERT_EQ(body.size(), c.size);
        LoopbackServer server([&](const httplib::Request&, httplib::Response& res) {
            res.status = c.status;
            res.set_content(body, "application/json");
        });
        auto st = postAck(Client(server.base()), Context::background());
        if (c.want == nullptr) {
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
        } else if (std::string(c.want) == "remote") {
            ASSERT_FALSE(st.ok()) << c.name;
            ASSERT_NE(st.error().find<RemoteError>(), nullptr) << c.name << ": " << st.error().message();
            EXPECT_EQ(st.error().find<RemoteError>()->status, c.status);
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().message(), c.want) << c.name;
            EXPECT_EQ(st.error().find<RemoteError>(), nullptr) << c.name;
        }
    }
}

TEST(Post, AnEndedContextFailsTheRequestAndKeepsItsCause) {
    LoopbackServer server([](const httplib::Request&, httplib::Response& res) { res.set_content("{}", "application/json"); });
    auto [canceled, cancel] = Context::withCancel(Context::background());
    cancel();
    auto [expired, cancel2] = Context::withDeadline(Context::background(), Context::Clock::now() - 1s);
    struct Case {
        const char* name;
        Context ctx;
        ErrorKind kind;
    } cases[] = {{"canceled", canceled, ErrorKind::Canceled}, {"deadline", expired, ErrorKind::DeadlineExceeded}};
    for (const auto& c : cases) {
        auto st = postAck(Client(server.base()), c.ctx);
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_TRUE(st.error().message().starts_with(kNet001Prefix)) << st.error().message();
        EXPECT_TRUE(st.error().is(c.kind)) << c.name;
        ASSERT_NE(st.error().cause(), nullptr);
        EXPECT_EQ(st.error().message(), kNet001Prefix + st.error().cause()->message());
    }
    EXPECT_EQ(server.requests, 0);
    cancel2();
}

TEST(Post, NoAnswerIsARequestFailure) {
    int port;
    {
        LoopbackServer gone([](const httplib::Request&, httplib::Response&) {});
        port = std::stoi(gone.base().substr(17));
    }
    auto st = postAck(Client("http://127.0.0.1:" + std::to_string(port)), Context::background());
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().message().starts_with(kNet001Prefix)) << st.error().message();
    EXPECT_NE(st.error().cause(), nullptr);
}

// The loopback exception is decided on the parsed URL: a malformed one never reaches the HTTP
// layer.
TEST(Post, AMalformedLoopbackUrlIsRefusedBeforeAnythingIsSent) {
    auto st = postAck(Client("http://127.0.0.1:port"), Context::background());
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), "NB-SETUP-SEC-001 server origin is not allowed");
}

TEST(Post, TransportOutcomesOfTheHttpClient) {
    struct Case {
        const char* name;
        FakeHttp::Answer answer;
        std::string want;
    } cases[] = {
        {"failedExchange", [](const HttpRequest&) { return Result<HttpResponse>(Error("connection reset")); },
         std::string(kNet001Prefix) + "connection reset"},
        {"bodyUnreadable",
         [](const HttpRequest&) {
             HttpResponse r{200, {}, "{}"};
             r.bodyError = Error("unexpected EOF");
             return Result<HttpResponse>(r);
         },
         kNet002},
        {"bodyUnreadableOnRefusal",
         [](const HttpRequest&) {
             HttpResponse r{500, {}, "{\"code\":\"X\"}"};
             r.bodyError = Error("unexpected EOF");
             return Result<HttpResponse>(r);
         },
         kNet002},
        {"bodyOverLimit",
         [](const HttpRequest&) {
             HttpResponse r{200, {}, "{}"};
             r.bodyOverLimit = true;
             return Result<HttpResponse>(r);
         },
         kNet002},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        http->answers.push_back(c.answer);
        auto st = postAck(Client("", http), Context::background());
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_EQ(st.error().message(), c.want) << c.name;
        ASSERT_EQ(http->limits.size(), 1u);
        EXPECT_EQ(http->limits[0], 65536u);
    }
}

// --- post: how answers are decoded ---------------------------------------------------------

TEST(Post, RefusalsBecomeRemoteErrorsDecodedLeniently) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        RemoteError want;
    } cases[] = {
        {"full", 409, R"({"code":"NB-ENR-009","reason":"denied","retryAfterSeconds":7})", {"NB-ENR-009", "denied", 7, 409}},
        {"empty", 503, "", {"", "", 0, 503}},
        {"notJson", 502, "<html>Bad gateway</html>", {"", "", 0, 502}},
        {"retryAsText", 429, R"({"code":"C","reason":"R","retryAfterSeconds":"5"})", {"C", "R", 0, 429}},
        {"retryWithFraction", 429, R"({"code":"C","reason":"R","retryAfterSeconds":1.5})", {"C", "R", 0, 429}},
        {"codeAsNumber", 400, R"({"code":7,"reason":"R"})", {"", "R", 0, 400}},
        {"otherLetterCase", 400, R"({"CODE":"C","Reason":"R","RETRYAFTERSECONDS":2})", {"C", "R", 2, 400}},
        {"trailingData", 400, R"({"code":"C","reason":"R"} {})", {"", "", 0, 400}},
        {"whiteSpaceAround", 400, " \n{\"code\":\"C\",\"reason\":\"R\"}\n ", {"C", "R", 0, 400}},
        {"null", 404, "null", {"", "", 0, 404}},
        {"array", 404, "[1]", {"", "", 0, 404}},
        {"extraMembers", 403, R"({"code":"C","reason":"R","detail":{"a":1}})", {"C", "R", 0, 403}},
        {"redirect", 302, "", {"", "", 0, 302}},
        {"statusAbove299", 600, R"({"code":"C","reason":"R"})", {"C", "R", 0, 600}},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        http->answer(c.status, c.body);
        bool decoded = false;
        auto st = Client("", http).post(Context::background(), "/p", json::Value::object(), [&](const json::Value&) {
            decoded = true;
            return Status();
        });
        ASSERT_FALSE(st.ok()) << c.name;
        EXPECT_FALSE(decoded) << c.name;
        EXPECT_TRUE(st.error().is(ErrorKind::Remote)) << c.name;
        const RemoteError* re = st.error().find<RemoteError>();
        ASSERT_NE(re, nullptr) << c.name;
        EXPECT_EQ(re->code, c.want.code) << c.name;
        EXPECT_EQ(re->reason, c.want.reason) << c.name;
        EXPECT_EQ(re->retryAfterSeconds, c.want.retryAfterSeconds) << c.name;
        EXPECT_EQ(re->status, c.want.status) << c.name;
        EXPECT_EQ(st.error().message(), c.want.code + " " + c.want.reason) << c.name;
    }
}

TEST(Post, SuccessfulAnswersMustDecode) {
    struct Case {
        const char* name;
        long status;
        std::string body;
        bool ok;
        std::string state;
    } cases[] = {
        {"object", 200, R"({"state":"consumed"})", true, "consumed"},
        {"extraMembers", 201, R"({"state":"consumed","more":[1,{"x":null}]})", true, "consumed"},
        {"null", 200, "null", true, ""},
        {"nullMember", 200, R"({"state":null})", true, ""},
        {"otherLetterCase", 299, R"({"STATE":"consumed"})", true, "consumed"},
        {"empty", 200, "", false, ""},
        {"blank", 200, "  \n", false, ""},
        {"malformed", 200, R"({"state":)", false, ""},
        {"trailingData", 200, R"({"state":"consumed"}x)", false, ""},
        {"twoValues", 200, R"({} {})", false, ""},
        {"wrongType", 200, R"({"state":1})", false, ""},
        {"notAnObject", 204, R"("consumed")", false, ""},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        http->answer(c.status, c.body);
        std::string state;
        auto st = postAck(Client("", http), Context::background(), &state);
        if (c.ok) {
            ASSERT_TRUE(st.ok()) << c.name << ": " << st.error().message();
            EXPECT_EQ(state, c.state) << c.name;
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().message(), kNet002) << c.name;
        }
    }
}

// --- Start ---------------------------------------------------------------------------------

Inventory validInventory() {
    Inventory inv;
    inv.architecture = "amd64";
    inv.hostname = "STATION-1";
    inv.machineFingerprintHash = std::string(64, 'a');
    inv.osVersion = "10.0.19045";
    return inv;
}

std::string startAnswer(const std::function<void(json::Value&)>& change = nullptr) {
    json::Value a = {{"deviceCode", "dc-1"},
                     {"expiresAt", "2026-07-01T00:15:00Z"},
                     {"intervalSeconds", 5},
                     {"sessionId", "sess-1"},
                     {"userCode", "ABCD-EFGH"},
                     {"verificationUriComplete", "https://fleet.example/activate?code=ABCD-EFGH"}};
    if (change) change(a);
    return json::encode(a);
}

TEST(Start, InventoryRulesAreCheckedBeforeAnythingIsSent) {
    struct Case {
        const char* name;
        std::function<void(Inventory&)> change;
        bool valid;
    } cases[] = {
        {"valid", [](auto&) {}, true},
        {"architectureTrailingBlank", [](auto& i) { i.architecture = "amd64 "; }, false},
        {"architectureCapitals", [](auto& i) { i.architecture = "AMD64"; }, false},
        {"architectureOther", [](auto& i) { i.architecture = "arm64"; }, false},
        {"hostnameEmpty", [](auto& i) { i.hostname = ""; }, false},
        {"hostnameBlank", [](auto& i) { i.hostname = " "; }, true},
        {"osVersionEmpty", [](auto& i) { i.osVersion = ""; }, false},
        {"fingerprint63", [](auto& i) { i.machineFingerprintHash.pop_back(); }, false},
        {"fingerprint65", [](auto& i) { i.machineFingerprintHash += "a"; }, false},
        {"fingerprintNotHex", [](auto& i) { i.machineFingerprintHash = std::string(64, 'Z'); }, true},
        {"optionalAllEmpty", [](auto& i) { i.agentVersion = i.networkMode = i.smaartBuild = i.smaartProduct = ""; }, true},
    };
    for (const auto& c : cases) {
        auto inv = validInventory();
        c.change(inv);
        EXPECT_EQ(inv.validate().ok(), c.valid) << c.name;
        auto http = std::make_shared<FakeHttp>();
        http->answer(200, startAnswer());
        testsupport::FakeClock clock{std::chrono::sys_days(std::chrono::year(2026) / 7 / 1)};
        auto p = Client("", http, &clock).start(Context::background(), inv);
        EXPECT_EQ(p.ok(), c.valid) << c.name;
        if (!c.valid) {
            EXPECT_EQ(p.error().message(), "NB-SETUP-INV-001 invalid station inventory") << c.name;
            EXPECT_TRUE(http->requests.empty()) << c.name;
        }
    }
}

TEST(Start, SendsTheInventoryTheKeyAndTheChallenge) {
    auto http = std::make_shared<FakeHttp>();
    http->answer(200, startAnswer());
    auto inv = validInventory();
    inv.agentVersion = "  ";          // blank: left out
    inv.networkMode = " \t";          // blank: left out
    inv.smaartBuild = " 9.1.2 ";      // sent with its blanks
    inv.smaartProduct = "Smaart Suite";
    auto p = Client("", http).start(Context::background(), inv);
    ASSERT_TRUE(p.ok()) << p.error().message();
    ASSERT_EQ(http->requests.size(), 1u);
    const auto& req = http->requests[0];
    EXPECT_EQ(req.url, productionOrigin() + "/api/station-enrollment/start");

    auto body = json::parseExact(req.body);
    ASSERT_TRUE(body.ok());
    std::vector<std::string> names;
    for (auto it = body->begin(); it != body->end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"architecture", "codeChallenge", "hostname", "installerPublicKeyJwk",
                                               "machineFingerprintHash", "osVersion", "smaartBuild", "smaartProduct"}));
    EXPECT_EQ((*body)["smaartBuild"], " 9.1.2 ");
    EXPECT_EQ((*body)["hostname"], "STATION-1");
    EXPECT_EQ(p->codeVerifier.str().size(), 43u);
    EXPECT_EQ((*body)["codeChallenge"], detail::codeChallenge(p->codeVerifier.str()));
    EXPECT_EQ(req.body.find(p->codeVerifier.str()), std::string::npos);

    auto jwk = (*body)["installerPublicKeyJwk"];
    auto point = p->installerKey->publicUncompressed();
    EXPECT_EQ(json::encode(jwk), json::encode(*publicJWK(point)));

    EXPECT_EQ(p->deviceCode, "dc-1");
    EXPECT_EQ(p->sessionId, "sess-1");
    EXPECT_EQ(p->userCode, "ABCD-EFGH");
    EXPECT_EQ(p->verificationUriComplete, "https://fleet.example/activate?code=ABCD-EFGH");
    EXPECT_EQ(p->interval, 5s);
    EXPECT_EQ(p->expiresAt, std::chrono::sys_days(std::chrono::year(2026) / 7 / 1) + 15min);
}

TEST(Start, AllOptionalFieldsInOrder) {
    auto http = std::make_shared<FakeHttp>();
    http->answer(200, startAnswer());
    auto inv = validInventory();
    inv.agentVersion = "0.2.0";
    inv.networkMode = "offline";
    inv.smaartBuild = "9.1";
    inv.smaartProduct = "Smaart";
    ASSERT_TRUE(Client("", http).start(Context::background(), inv).ok());
    auto body = *json::parseExact(http->requests[0].body);
    std::vector<std::string> names;
    for (auto it = body.begin(); it != body.end(); ++it) names.push_back(it.key());
    EXPECT_EQ(names, (std::vector<std::string>{"agentVersion", "architecture", "codeChallenge", "hostname",
                                               "installerPublicKeyJwk", "machineFingerprintHash", "networkMode",
                                               "osVersion", "smaartBuild", "smaartProduct"}));
}

TEST(Start, EveryStartMakesANewKeyAndVerifier) {
    auto http = std::make_shared<FakeHttp>();
    http->answer(200, startAnswer());
    Client client("", http);
    auto a = client.start(Context::background(), validInventory());
    auto b = client.start(Context::background(), validInventory());
    ASSERT_TRUE(a.ok() && b.ok());
    EXPECT_NE(a->codeVerifier.str(), b->codeVerifier.str());
    EXPECT_NE(a->installerKey->publicUncompressed(), b->installerKey->publicUncompressed());
}

TEST(Start, TheAnswerIsTested) {
    const char* kEnr002 = "NB-SETUP-ENR-002 invalid enrollment response";
    struct Case {
        const char* name;
        std::function<void(json::Value&)> change;
        const char* want;  // nullptr: accepted
    } cases[] = {
        {"interval3", [](auto& a) { a["intervalSeconds"] = 3; }, nullptr},
        {"interval2", [](auto& a) { a["intervalSeconds"] = 2; }, kEnr002},
        {"intervalMissing", [](auto& a) { a.erase("intervalSeconds"); }, kEnr002},
        {"intervalHuge", [](auto& a) { a["intervalSeconds"] = INT64_MAX; }, nullptr},
        {"intervalText", [](auto& a) { a["intervalSeconds"] = "5"; }, kNet002},
        {"expiresWithFraction", [](auto& a) { a["expiresAt"] = "2026-07-01T00:15:00.250+01:00"; }, nullptr},
        {"expiresInThePast", [](auto& a) { a["expiresAt"] = "2000-01-01T00:00:00Z"; }, nullptr},
        {"expiresWithoutZone", [](auto& a) { a["expiresAt"] = "2026-07-01T00:15:00"; }, kEnr002},
        {"expiresWithSpace", [](auto& a) { a["expiresAt"] = "2026-07-01 00:15:00Z"; }, kEnr002},
        {"expiresMissing", [](auto& a) { a.erase("expiresAt"); }, kEnr002},
        {"sessionIdEmpty", [](auto& a) { a["sessionId"] = ""; }, kEnr002},
        {"deviceCodeMissing", [](auto& a) { a.erase("deviceCode"); }, kEnr002},
        {"userCodeEmpty", [](auto& a) { a["userCode"] = ""; }, kEnr002},
        {"verificationUriMissing", [](auto& a) { a.erase("verificationUriComplete"); }, kEnr002},
        {"extraMembers", [](auto& a) { a["verificationUri"] = "x"; }, nullptr},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        http->answer(200, startAnswer(c.change));
        auto p = Client("", http).start(Context::background(), validInventory());
        if (c.want == nullptr) {
            EXPECT_TRUE(p.ok()) << c.name << ": " << p.error().message();
        } else {
            ASSERT_FALSE(p.ok()) << c.name;
            EXPECT_EQ(p.error().message(), c.want) << c.name;
        }
    }
}

TEST(Start, ARefusalIsReturnedAsItIsEvenAPollAgainCode) {
    for (const char* code : {"NB-ENR-003", "NB-ENR-004", "NB-ENR-001"}) {
        auto http = std::make_shared<FakeHttp>();
        http->refuse(code, 1);
        auto p = Client("", http).start(Context::background(), validInventory());
        ASSERT_FALSE(p.ok());
        ASSERT_NE(p.error().find<RemoteError>(), nullptr);
        EXPECT_EQ(p.error().find<RemoteError>()->code, code);
        EXPECT_EQ(http->requests.size(), 1u);
    }
}

// --- Wait ----------------------------------------------------------------------------------

// Records the delays that Wait asks for; each advances the fake clock.
struct DelayRecorder {
    testsupport::FakeClock* clock = nullptr;
    std::vector<std::chrono::seconds> delays;
    std::optional<Error> endWith;

    Client::Delay fn() {
        return [this](const Context&, std::chrono::seconds d) -> std::optional<Error> {
            delays.push_back(d);
            if (clock != nullptr) clock->time += d;
            return endWith;
        };
    }
};

struct WaitFixture {
    WaitFixture() {
        recorder.clock = &clock;
        pending = testing::newPending("sess-1");
        pending.expiresAt = clock.time + 15min;
        pending.interval = 5s;
    }
    Client client() { return Client("", http, &clock, recorder.fn()); }
    void answerEnvelope(const std::string& plaintext) {
        auto env = testing::seal(pending, plaintext);
        json::Value v = {{"algorithm", env.algorithm},
                         {"authTag", env.authTag},
                         {"ciphertext", env.ciphertext},
                         {"ephemeralPublicKeyJwk",
                          {{"crv", env.ephemeralPublicKeyJwk.crv},
                           {"kty", env.ephemeralPublicKeyJwk.kty},
                           {"x", env.ephemeralPublicKeyJwk.x},
                           {"y", env.ephemeralPublicKeyJwk.y}}},
                         {"nonce", env.nonce},
                         {"salt", env.salt}};
        http->answer(200, json::encode(v));
    }

    std::shared_ptr<FakeHttp> http = std::make_shared<FakeHttp>();
    testsupport::FakeClock clock{std::chrono::sys_days(std::chrono::year(2026) / 7 / 1)};
    DelayRecorder recorder;
    PendingEnrollment pending;
};

TEST(Wait, PollsAgainAfterTheIntervalOrTheServersDelay) {
    WaitFixture f;
    f.http->refuse("NB-ENR-003", 0);
    f.http->refuse("NB-ENR-004", 1, 429);
    f.http->refuse("NB-ENR-003", -3, 428);
    f.http->refuse("NB-ENR-004", 30, 400);
    f.answerEnvelope(json::encode(testing::validBundle()));
    auto b = f.client().wait(Context::background(), f.pending);
    ASSERT_TRUE(b.ok()) << b.error().message();
    EXPECT_EQ(b->agent.deviceId, "dev-42");
    EXPECT_EQ(f.recorder.delays, (std::vector<std::chrono::seconds>{5s, 1s, 5s, 30s}));
    ASSERT_EQ(f.http->requests.size(), 5u);
    for (const auto& req : f.http->requests) {
        EXPECT_EQ(req.url, productionOrigin() + "/api/station-enrollment/poll");
        EXPECT_EQ(req.body, R"({"codeVerifier":")" + f.pending.codeVerifier.str() + R"(","deviceCode":"device-code-1"})");
    }
}

TEST(Wait, OtherRefusalsAndFailuresEndIt) {
    struct Case {
        const char* name;
        std::function<void(FakeHttp&)> script;
        std::string want;
    } cases[] = {
        {"lowerCase", [](auto& h) { h.refuse("nb-enr-003"); }, "nb-enr-003 not yet"},
        {"eleventhCharacter", [](auto& h) { h.refuse("NB-ENR-0031"); }, "NB-ENR-0031 not yet"},
        {"leadingBlank", [](auto& h) { h.refuse(" NB-ENR-004"); }, " NB-ENR-004 not yet"},
        {"otherCode", [](auto& h) { h.refuse("NB-ENR-005", 2); }, "NB-ENR-005 not yet"},
        {"noCode", [](auto& h) { h.answer(503, "busy"); }, " "},
        {"transport",
         [](auto& h) { h.answers.push_back([](const HttpRequest&) { return Result<HttpResponse>(Error("reset")); }); },
         std::string(kNet001Prefix) + "reset"},
        {"undecodableEnvelope",
         [](auto& h) { h.answer(200, R"({"algorithm":"x","ephemeralPublicKeyJwk":"key"})"); }, kNet002},
        {"envelopeRefused", [](auto& h) { h.answer(200, R"({"algorithm":"none"})"); },
         "NB-SETUP-SEC-002 unsupported bootstrap encryption"},
    };
    for (const auto& c : cases) {
        WaitFixture f;
        c.script(*f.http);
        auto b = f.client().wait(Context::background(), f.pending);
        ASSERT_FALSE(b.ok()) << c.name;
        EXPECT_EQ(b.error().message(), c.want) << c.name;
        EXPECT_EQ(f.http->requests.size(), 1u) << c.name;
        EXPECT_TRUE(f.recorder.delays.empty()) << c.name;
    }
}

TEST(Wait, ExpiryIsCheckedBeforeEveryPoll) {
    const char* kExpired = "NB-SETUP-ENR-005 setup code expired";
    {
        // Already past: no poll at all.
        WaitFixture f;
        f.pending.expiresAt = f.clock.time - 1s;
        auto b = f.client().wait(Context::background(), f.pending);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), kExpired);
        EXPECT_TRUE(f.http->requests.empty());
    }
    {
        // Exactly at the expiry is not yet expired; the delay then runs past it.
        WaitFixture f;
        f.pending.expiresAt = f.clock.time;
        f.http->refuse("NB-ENR-003");
        auto b = f.client().wait(Context::background(), f.pending);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), kExpired);
        EXPECT_EQ(f.http->requests.size(), 1u);
        EXPECT_EQ(f.recorder.delays.size(), 1u);
    }
    {
        // Several polls fit before the expiry.
        WaitFixture f;
        f.pending.expiresAt = f.clock.time + 12s;
        f.http->refuse("NB-ENR-003");
        auto b = f.client().wait(Context::background(), f.pending);
        ASSERT_FALSE(b.ok());
        EXPECT_EQ(b.error().message(), kExpired);
        EXPECT_EQ(f.http->requests.size(), 3u);  // at 0, 5 and 10 seconds
    }
}

TEST(Wait, AContextEndingDuringADelayIsReturnedUnwrapped) {
    WaitFixture f;
    f.http->refuse("NB-ENR-003");
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 100ms);
    // The real delay of the client, so the test also covers waking on the deadline.
    Client client("", f.http, &f.clock);
    auto b = client.wait(ctx, f.pending);
    cancel();
    ASSERT_FALSE(b.ok());
    EXPECT_EQ(b.error().message(), "context deadline exceeded");
    EXPECT_EQ(b.error().kind(), ErrorKind::DeadlineExceeded);
    EXPECT_EQ(f.http->requests.size(), 1u);

    WaitFixture g;
    g.http->refuse("NB-ENR-004");
    g.recorder.endWith = canceledError();
    auto c = g.client().wait(Context::background(), g.pending);
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().message(), "context canceled");
    EXPECT_EQ(c.error().kind(), ErrorKind::Canceled);
}

// --- Acknowledge ---------------------------------------------------------------------------

TEST(Acknowledge, WantsExactlyConsumed) {
    const char* kEnr007 = "NB-SETUP-ENR-007 enrollment acknowledgment failed";
    struct Case {
        const char* name;
        long status;
        std::string body;
        std::string want;  // empty: success
    } cases[] = {
        {"consumed", 200, R"({"state":"consumed"})", ""},
        {"otherCase", 200, R"({"state":"Consumed"})", kEnr007},
        {"otherState", 200, R"({"state":"pending"})", kEnr007},
        {"noState", 200, R"({})", kEnr007},
        {"null", 200, "null", kEnr007},
        {"refused", 409, R"({"code":"NB-ENR-003","reason":"again"})", "NB-ENR-003 again"},
        {"undecodable", 200, R"({"state":true})", kNet002},
    };
    for (const auto& c : cases) {
        auto http = std::make_shared<FakeHttp>();
        http->answer(c.status, c.body);
        auto pending = testing::newPending();
        auto st = Client("", http).acknowledge(Context::background(), pending);
        if (c.want.empty()) {
            EXPECT_TRUE(st.ok()) << c.name << ": " << st.error().message();
        } else {
            ASSERT_FALSE(st.ok()) << c.name;
            EXPECT_EQ(st.error().message(), c.want) << c.name;
        }
        ASSERT_EQ(http->requests.size(), 1u) << c.name;
        EXPECT_EQ(http->requests[0].url, productionOrigin() + "/api/station-enrollment/ack");
        EXPECT_EQ(http->requests[0].body,
                  R"({"codeVerifier":")" + pending.codeVerifier.str() + R"(","deviceCode":"device-code-1"})");
    }
}

}  // namespace
}  // namespace nb::enrollmentclient
