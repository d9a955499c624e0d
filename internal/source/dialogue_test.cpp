/*
 * Tests path lookup, URL building and whole dialogues. The dialogue tests run against ScriptedApi,
 * an in-process WebSocket server on a loopback port that plays back canned answers. Each
 * runDialogue case uses testing::commissioningScript with a given password and checks the outcome,
 * the error text or the error kind. The failure cases also check that the password never appears
 * in the message and that an API which did answer is not marked DialogueUnreachable.
 */
#include "internal/source/dialogue.h"
#include "internal/source/test_support.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace nb::source {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(LookupPathTest, WalksObjectsAndArrays) {
    auto doc = json::Value::parse(R"({"response":{"devices":[{"ch":[{"ep":"ws://x"}]}],"n":null,"s":"t"}})");
    struct Case {
        std::string path;
        std::optional<json::Value> want;  // nothing: not found
    };
    // The cases cover each way a walk can stop: an index past the end, a non-numeric step on an
    // array, a step below a string, a missing key and a negative index. A member holding null is
    // found, not missing.
    for (const auto& c : std::vector<Case>{{"response.devices.0.ch.0.ep", json::Value("ws://x")},
                                           {"response.s", json::Value("t")},
                                           {"response.n", json::Value(nullptr)},
                                           {"response.devices.1.ch", std::nullopt},
                                           {"response.devices.x", std::nullopt},
                                           {"response.s.0", std::nullopt},
                                           {"response.missing", std::nullopt},
                                           {"response.devices.-1", std::nullopt}}) {
        const json::Value* got = lookupPath(doc, c.path);
        if (c.want) {
            ASSERT_NE(got, nullptr) << c.path;
            EXPECT_EQ(*got, *c.want) << c.path;
        } else {
            EXPECT_EQ(got, nullptr) << c.path;
        }
    }
}

TEST(DialogueUrlTest, AddsTheProfilePathUnlessTheUrlHasOne) {
    struct Case {
        std::string url, path, want;
    };
    // The first two cases show that a URL with no path and one with a bare "/" both take the
    // profile path; the third keeps the URL's own path.
    for (const auto& c : std::vector<Case>{{"ws://127.0.0.1:26000", "/api/v4/", "ws://127.0.0.1:26000/api/v4/"},
                                           {"ws://127.0.0.1:26000/", "/api/v4/", "ws://127.0.0.1:26000/api/v4/"},
                                           {"ws://127.0.0.1:26000/custom/", "/api/v4/", "ws://127.0.0.1:26000/custom/"}}) {
        auto got = dialogueUrl(c.url, c.path);
        ASSERT_TRUE(got.ok()) << c.url << ": " << got.error().message();
        EXPECT_EQ(*got, c.want);
    }
    // A path without a leading slash is refused before any URL is built.
    EXPECT_FALSE(dialogueUrl("ws://127.0.0.1:26000", "api/v4/").ok());
    // The space passes the leading-slash check and only fails when the joined URL is parsed again.
    EXPECT_FALSE(dialogueUrl("ws://127.0.0.1:26000", "/api v4/").ok());
    // The wss scheme makes parseWebSocketUrl fail.
    EXPECT_FALSE(dialogueUrl("wss://127.0.0.1:26000", "/api/v4/").ok());
}

// A WebSocket server that answers the n-th message with answers[n] (nothing: stays silent)
// and records what it received.
struct ScriptedApi {
    std::unique_ptr<platform::TcpListener> listener;
    std::thread thread;
    std::vector<std::string> received;

    explicit ScriptedApi(std::vector<std::optional<std::string>> answers) {
        // Port 0 lets the system pick a free port, which url() reads back from the listener.
        auto l = platform::tcpListen("127.0.0.1", 0);
        EXPECT_TRUE(l.ok());
        listener = std::move(*l);
        // The thread copies answers. It serves a single connection and gives up once its 5 second
        // context runs out, whether waiting to accept or to read.
        thread = std::thread([this, answers] {
            auto ctx = Context::withTimeout(Context::background(), 5s).first;
            auto conn = listener->accept(ctx);
            if (!conn.ok()) return;
            auto ws = WebSocket::accept(ctx, std::move(*conn), "/api/v4/");
            if (!ws.ok()) return;
            for (std::size_t i = 0;; ++i) {
                auto m = (*ws)->receive(ctx);
                // A failed read, such as the client closing, ends the thread; messages past the
                // end of answers, or whose slot is empty, get no reply.
                if (!m.ok()) return;
                received.push_back(m->data);
                if (i >= answers.size() || !answers[i]) continue;
                if (!(*ws)->sendText(ctx, *answers[i]).ok()) return;
            }
        });
    }
    // Joining waits for the client to close or for the 5 second context to run out.
    ~ScriptedApi() {
        if (thread.joinable()) thread.join();
    }
    // The URL already carries /api/v4/, the path WebSocket::accept expects, so dialogueUrl is not
    // involved.
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(listener->port()) + "/api/v4/"; }
};


const std::string kAuth = R"({"response":{"authenticationRequired":true}})";
const std::string kGood = R"({"response":{"status":"good to go"}})";

TEST(DialogueTest, SendsEachMessageAndReadsTheStreamEndpoint) {
    ScriptedApi api({kAuth, kGood,
                     R"({"response":{"devices":[{"activeCalibratedChannels":[{"streamEndpoint":"ws://127.0.0.1:1/s"}]}]}})"});
    // The password holds characters a JSON encoder could escape; the expected sent text below
    // shows them exactly as written.
    auto out = runDialogue(Context::background(), api.url(), testing::commissioningScript("p<&>w"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    ASSERT_TRUE(out->streamEndpoint.has_value());
    EXPECT_EQ(*out->streamEndpoint, "ws://127.0.0.1:1/s");
    EXPECT_EQ(out->answers.size(), 3u);
    // Joining before reading received keeps the test from reading the vector while the server
    // thread still appends to it; the destructor then finds nothing to join.
    api.thread.join();
    EXPECT_EQ(api.received, (std::vector<std::string>{R"({"action":"get"})",
                                                      R"({"action":"set","properties":[{"password":"p<&>w"}]})",
                                                      R"({"action":"get","target":"activeCalibratedInputs"})"}));
}

struct EndpointCase {
    std::string name;
    std::string lastAnswer;
    std::optional<std::string> endpoint;
};

void PrintTo(const EndpointCase& c, std::ostream* os) { *os << c.name; }

class StreamEndpointTest : public ::testing::TestWithParam<EndpointCase> {};

// Only a named, non-empty endpoint counts; every way of naming none reads as "none".
TEST_P(StreamEndpointTest, ReadsTheEndpointOrItsAbsence) {
    // Only the third answer varies; the first two satisfy the checks the script places on messages
    // 1 and 2.
    ScriptedApi api({kAuth, kGood, GetParam().lastAnswer});
    auto out = runDialogue(Context::background(), api.url(), testing::commissioningScript("pw"));
    ASSERT_TRUE(out.ok()) << out.error().message();
    EXPECT_EQ(out->streamEndpoint, GetParam().endpoint);
}

// NoChannels and NoDevices stop at an index step, Null and Empty name nothing, and only Named
// yields a value.
INSTANTIATE_TEST_SUITE_P(
    Cases, StreamEndpointTest,
    ::testing::Values(
        EndpointCase{"NoChannels", R"({"response":{"devices":[{"activeCalibratedChannels":[]}]}})", std::nullopt},
        EndpointCase{"NoDevices", R"({"response":{"devices":[]}})", std::nullopt},
        EndpointCase{"Null", R"({"response":{"devices":[{"activeCalibratedChannels":[{"streamEndpoint":null}]}]}})",
                     std::nullopt},
        EndpointCase{"Empty", R"({"response":{"devices":[{"activeCalibratedChannels":[{"streamEndpoint":""}]}]}})",
                     std::nullopt},
        EndpointCase{"Named", R"({"response":{"devices":[{"activeCalibratedChannels":[{"streamEndpoint":"e"}]}]}})",
                     std::optional<std::string>("e")}),
    [](const auto& info) { return info.param.name; });

struct FailureCase {
    std::string name;
    std::vector<std::optional<std::string>> answers;
    std::string error;
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DialogueFailureTest : public ::testing::TestWithParam<FailureCase> {};

TEST_P(DialogueFailureTest, NamesTheStepAndNeverThePassword) {
    ScriptedApi api(GetParam().answers);
    DialogueOptions options;
    // A short answer timeout keeps the Silent case from waiting the default 10 seconds.
    options.answerTimeout = 300ms;
    // The same text as the script's password, so any echo of it in an answer must show as
    // [redacted].
    options.redact = {"hunter2"};
    auto out = runDialogue(Context::background(), api.url(), testing::commissioningScript("hunter2"), options);
    ASSERT_FALSE(out.ok());
    EXPECT_THAT(out.error().message(), HasSubstr(GetParam().error));
    EXPECT_THAT(out.error().message(), Not(HasSubstr("hunter2")));
    // Every case here reaches the server, so none may carry the unreachable detail.
    EXPECT_EQ(out.error().find<DialogueUnreachable>(), nullptr);
}

// MemberMissing quotes an absent member, EchoedPassword checks redaction inside a quoted value,
// and EndpointNotText fails only after every exchange has passed.
INSTANTIATE_TEST_SUITE_P(
    Cases, DialogueFailureTest,
    ::testing::Values(
        FailureCase{"NoAuthentication", {R"({"response":{"authenticationRequired":false}})"},
                    R"(answer to Smaart API message 1 of 3: "response.authenticationRequired" is false, expected true)"},
        FailureCase{"WrongPassword", {kAuth, R"({"response":{"status":"invalid password"}})"},
                    R"(answer to Smaart API message 2 of 3: "response.status" is "invalid password", expected "good to go")"},
        FailureCase{"MemberMissing", {kAuth, R"({"response":{}})"}, R"("response.status" is absent)"},
        FailureCase{"EchoedPassword", {kAuth, R"({"response":{"status":"bad hunter2"}})"}, R"(is "bad [redacted]")"},
        FailureCase{"NotJson", {kAuth, "good to go"}, "answer to Smaart API message 2 of 3 is not JSON"},
        FailureCase{"Silent", {kAuth, kGood, std::nullopt}, "answer to Smaart API message 3 of 3: read from"},
        FailureCase{"EndpointNotText",
                    {kAuth, kGood, R"({"response":{"devices":[{"activeCalibratedChannels":[{"streamEndpoint":5}]}]}})"},
                    "stream endpoint \"response.devices.0.activeCalibratedChannels.0.streamEndpoint\" that is not a text"}),
    [](const auto& info) { return info.param.name; });

TEST(DialogueTest, SilentApiEndsWithTheDeadline) {
    // The server stays silent on the first message, so the 200 ms answer timeout must show up as
    // DeadlineExceeded through the wrapped receive error.
    ScriptedApi api({std::nullopt});
    DialogueOptions options;
    options.answerTimeout = 200ms;
    auto out = runDialogue(Context::background(), api.url(), testing::commissioningScript("pw"), options);
    ASSERT_FALSE(out.ok());
    EXPECT_TRUE(out.error().is(ErrorKind::DeadlineExceeded)) << out.error().message();
}

TEST(DialogueTest, UnreachableApiIsMarkedAsSuch) {
    std::uint16_t port;
    {
        // The listener closes at the end of this block, so its port is most likely free and a
        // connection to it is refused.
        auto l = platform::tcpListen("127.0.0.1", 0);
        ASSERT_TRUE(l.ok());
        port = (*l)->port();
    }
    auto out = runDialogue(Context::background(), "ws://127.0.0.1:" + std::to_string(port) + "/api/v4/",
                           testing::commissioningScript("pw"));
    ASSERT_FALSE(out.ok());
    // A refused connection fails inside WebSocket::dial, which is the only place runDialogue
    // attaches DialogueUnreachable.
    EXPECT_NE(out.error().find<DialogueUnreachable>(), nullptr);
    EXPECT_THAT(out.error().message(), HasSubstr("connect to the Smaart API at ws://127.0.0.1:"));
}

}  // namespace
}  // namespace nb::source
