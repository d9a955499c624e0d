#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/json.h"
#include "internal/base/result.h"
#include "internal/base/secret.h"
#include "internal/source/websocket.h"

// The request/answer part of a Smaart API dialogue as a conformance profile describes it:
// open the API's WebSocket, send each message in turn, check each answer against what the
// profile expects of it, and read the stream endpoint out of the last answer.
namespace nb::source {

// One message and the answer members it requires (dotted paths, array elements by index:
// "response.devices.0.name").
struct DialogueExchange {
    json::Value message;
    std::vector<std::pair<std::string, json::Value>> expected;
};

struct DialogueScript {
    std::string websocketPath;  // the API's path on the Smaart server, e.g. "/api/v4/"
    std::vector<DialogueExchange> exchanges;
    std::string streamEndpointField;  // path of the stream endpoint in the last answer
};

struct DialogueOptions {
    // How long one answer may take.
    std::chrono::milliseconds answerTimeout{10000};
    // Texts that must never appear in an error (the API password): replaced by "[redacted]".
    std::vector<std::string> redact;
    WebSocketOptions webSocket;
    // Runs once the connection is open, before the first message (which may carry the API
    // password) leaves; its failure ends the dialogue with that error and nothing sent.
    std::function<Status()> beforeFirstMessage;
};

struct DialogueOutcome {
    std::vector<json::Value> answers;
    // The stream endpoint named by the last answer; nothing when the answer names none (the
    // member or a step of its path is absent, null or an empty text).
    std::optional<std::string> streamEndpoint;
};

// The URL of the API's WebSocket: the configured Smaart API URL with the profile's path,
// unless the configured URL names a path of its own (anything but "" or "/"), which wins.
Result<std::string> dialogueUrl(std::string_view smaartApiUrl, std::string_view websocketPath);

// Runs the dialogue against the API at `url` and closes the connection. Failures name the
// step (connect, message N of M, which member differed); the connection error's kind is
// kept, so a caller can tell "nothing listens" from a refusal by Smaart.
Result<DialogueOutcome> runDialogue(const Context& ctx, std::string_view url, const DialogueScript& script,
                                    const DialogueOptions& options = {});

// The member at a dotted path, or null when a step is missing or of another kind.
const json::Value* lookupPath(const json::Value& value, std::string_view path);

// The detail of a failure to reach the API at all (no connection, failed handshake), as
// opposed to an API that answered wrongly: a caller may retry the first while Smaart starts.
struct DialogueUnreachable {};

}  // namespace nb::source
