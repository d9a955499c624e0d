/*
 * Tests the simulator at two levels. The first calls answer() directly, without a socket, and
 * walks through the authentication and logging states. The second starts a real listener and runs
 * the shared dialogue client against it twice, before and after logging is switched on.
 */
#include "tools/smaart-sim/smaart_sim.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/source/dialogue.h"

namespace nb::smaartsim {
namespace {

using ::testing::HasSubstr;

// Parses one reply, flagging a non-JSON answer as a test failure and returning an empty value so
// the test can carry on.
json::Value answerOf(const Simulator& sim, std::string_view request, bool& authenticated) {
    auto v = json::parseExact(sim.answer(request, authenticated));
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
}

TEST(SmaartSimTest, AnswersTheDialogueAsSmaartDoes) {
    Options o;
    o.password = "s3cret";
    Simulator sim(o);
    bool auth = false;

    // The bare get needs no authentication and reports that a password is required, because
    // o.password is not empty.
    EXPECT_EQ(answerOf(sim, R"({"action":"get"})", auth)["response"]["authenticationRequired"], true);
    EXPECT_EQ(answerOf(sim, R"({"action":"get","target":"activeCalibratedInputs"})", auth)["response"]["error"],
              "authentication required");
    // A wrong password leaves auth false, and the next set with the right one sets it true.
    EXPECT_EQ(answerOf(sim, R"({"action":"set","properties":[{"password":"wrong"}]})", auth)["response"]["status"],
              "invalid password");
    EXPECT_FALSE(auth);
    EXPECT_EQ(answerOf(sim, R"({"action":"set","properties":[{"password":"s3cret"}]})", auth)["response"]["status"],
              "good to go");
    EXPECT_TRUE(auth);

    auto off = answerOf(sim, R"({"action":"get","target":"activeCalibratedInputs"})", auth);
    // Logging defaults to off, so the device is listed with no channels.
    EXPECT_TRUE(off["response"]["devices"][0]["activeCalibratedChannels"].empty()) << off.dump();

    sim.pressKeys("Alt+L");
    EXPECT_TRUE(sim.logging());
    auto on = answerOf(sim, R"({"action":"get","target":"activeCalibratedInputs"})", auth);
    EXPECT_THAT(on["response"]["devices"][0]["activeCalibratedChannels"][0]["streamEndpoint"].get<std::string>(),
                HasSubstr("/api/v4/stream/"));

    // Other keys leave logging alone; the shortcut is a toggle.
    sim.pressKeys("Alt+K");
    EXPECT_TRUE(sim.logging());
    // The chord match ignores case, so the lowercase shortcut flips logging back off.
    sim.pressKeys("alt+l");
    EXPECT_FALSE(sim.logging());

    // Non-JSON input gets an error reply rather than a dropped connection.
    EXPECT_EQ(answerOf(sim, "not json", auth)["response"]["error"], "request is not a JSON object");
}

// The commissioning dialogue over the wire, with the stream endpoint appearing once
// logging runs.
TEST(SmaartSimTest, ServesTheDialogueOverWebSocket) {
    // Port 0 lets the system choose, and sim.port() below reports the port actually bound.
    Options o;
    o.password = "pw";
    Simulator sim(o);
    ASSERT_TRUE(sim.start().ok());
    source::DialogueScript script;
    script.websocketPath = "/api/v4/";
    script.exchanges = {
        {json::Value{{"action", "get"}}, {{"response.authenticationRequired", true}}},
        {json::Value{{"action", "set"}, {"properties", json::Value::array({{{"password", "pw"}}})}},
         {{"response.status", "good to go"}}},
        {json::Value{{"action", "get"}, {"target", "activeCalibratedInputs"}}, {}},
    };
    // Dotted path into the reply of the last exchange; index 0 picks the first device and its
    // first channel.
    script.streamEndpointField = "response.devices.0.activeCalibratedChannels.0.streamEndpoint";
    auto url = "ws://127.0.0.1:" + std::to_string(sim.port()) + "/api/v4/";

    auto off = source::runDialogue(Context::background(), url, script);
    ASSERT_TRUE(off.ok()) << off.error().message();
    // With logging off, the channel array is empty, so the dialogue finds no endpoint.
    EXPECT_FALSE(off->streamEndpoint.has_value());

    // Each dialogue opens a new connection, which must authenticate again before it asks for the
    // inputs.
    sim.setLogging(true);
    auto on = source::runDialogue(Context::background(), url, script);
    ASSERT_TRUE(on.ok()) << on.error().message();
    ASSERT_TRUE(on->streamEndpoint.has_value());
    sim.stop();
}

}  // namespace
}  // namespace nb::smaartsim
