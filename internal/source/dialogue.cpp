/*
 * Connects to the API's WebSocket, runs the scripted exchanges one at a time, and returns every
 * parsed answer plus the stream endpoint read from the last one. dialogueUrl builds the address
 * that runDialogue dials. lookupPath resolves the dotted paths used both to check expected answer
 * members and to find the endpoint. Failures come back as errors naming the step, with configured
 * secret texts replaced before any answer value is quoted.
 */
#include "internal/source/dialogue.h"

#include "internal/base/strings.h"

namespace nb::source {

namespace {

constexpr std::size_t kShownValueBytes = 120;
constexpr auto kCloseTimeout = std::chrono::seconds(2);

std::string redacted(std::string text, const std::vector<std::string>& secrets) {
    for (const auto& s : secrets) {
        // Secrets are replaced one after another, in list order; empty entries are skipped.
        if (!s.empty()) text = str::replaceAll(text, s, "[redacted]");
    }
    return text;
}

// How an answer member is shown in an error: its JSON text, short, with secrets removed
// (Smaart has no reason to echo the password, but the error ends up in a log).
std::string shown(const json::Value* v, const std::vector<std::string>& secrets) {
    if (v == nullptr) return "absent";
    std::string text = redacted(json::encode(*v, {0, false}), secrets);
    // Redaction runs before the cut, so a secret that straddles the 120-byte limit is still
    // removed; a longer value is cut by str::cutBytes and ends in "...".
    if (text.size() > kShownValueBytes) text = str::cutBytes(text, kShownValueBytes) + "...";
    return text;
}

bool isIndex(std::string_view s) {
    // At most 9 digits, so std::stoul in lookupPath cannot overflow: the largest accepted step,
    // 999999999, fits any unsigned long. Signs and spaces are refused, so "-1" or " 1" never index
    // an array.
    if (s.empty() || s.size() > 9) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

ErrorKind contextKind(const Error& e) {
    // Prefers the context's outcome when the error reports one, so a dial stopped by answerTimeout
    // reads as DeadlineExceeded whatever its own kind.
    if (e.is(ErrorKind::Canceled)) return ErrorKind::Canceled;
    if (e.is(ErrorKind::DeadlineExceeded)) return ErrorKind::DeadlineExceeded;
    return e.kind();
}

}  // namespace

const json::Value* lookupPath(const json::Value& value, std::string_view path) {
    const json::Value* cur = &value;
    for (const auto& step : str::split(path, '.')) {
        // On an object every step is a key, even a numeric one; on an array only a digit step
        // indexes; a string, number or null ends the walk with null.
        if (cur->is_object()) {
            auto it = cur->find(step);
            if (it == cur->end()) return nullptr;
            cur = &*it;
        } else if (cur->is_array() && isIndex(step)) {
            std::size_t i = std::stoul(step);
            if (i >= cur->size()) return nullptr;
            cur = &(*cur)[i];
        } else {
            return nullptr;
        }
    }
    return cur;
}

Result<std::string> dialogueUrl(std::string_view smaartApiUrl, std::string_view websocketPath) {
    auto parsed = parseWebSocketUrl(smaartApiUrl);
    if (!parsed.ok()) return parsed.error();
    // Any other target means the configured URL names its own path, so it is returned untouched.
    if (parsed->target != "/") return std::string(smaartApiUrl);
    if (websocketPath.empty() || websocketPath.front() != '/') {
        return Error("conformance profile websocketPath must begin with \"/\"");
    }
    std::string base(smaartApiUrl);
    if (!base.empty() && base.back() == '/') base.pop_back();
    std::string url = base + std::string(websocketPath);
    // The path comes from a file: make sure it still forms a URL we would send.
    auto check = parseWebSocketUrl(url);
    if (!check.ok()) return check.error();
    return url;
}

Result<DialogueOutcome> runDialogue(const Context& ctx, std::string_view url, const DialogueScript& script,
                                    const DialogueOptions& options) {
    const std::size_t total = script.exchanges.size();
    std::unique_ptr<WebSocket> ws;
    {
        auto [dialCtx, cancel] = Context::withTimeout(ctx, options.answerTimeout);
        auto dialed = WebSocket::dial(dialCtx, url, options.webSocket);
        if (!dialed.ok()) {
            return Error::withDetail("connect to the Smaart API at " + std::string(url) + ": " + dialed.error().message(),
                                     contextKind(dialed.error()), DialogueUnreachable{});
        }
        ws = std::move(*dialed);
    }
    if (options.beforeFirstMessage) {
        if (auto st = options.beforeFirstMessage(); !st.ok()) return st.error();
    }

    DialogueOutcome outcome;
    for (std::size_t i = 0; i < total; ++i) {
        const auto& exchange = script.exchanges[i];
        // Numbered from 1, so the second of three exchanges is named as message 2 of 3.
        const std::string step = str::format("Smaart API message %zu of %zu", i + 1, total);
        // A fresh timeout per exchange: answerTimeout bounds each send and its answer, not the
        // whole dialogue.
        auto [msgCtx, cancel] = Context::withTimeout(ctx, options.answerTimeout);

        // The message may carry the API password: its text lives no longer than the send.
        std::string text = json::encode(exchange.message, {0, false});
        auto sent = ws->sendText(msgCtx, text);
        wipe(text);
        if (!sent.ok()) return Error::wrap("send " + step + ": %w", sent.error());

        auto answer = ws->receive(msgCtx);
        if (!answer.ok()) return Error::wrap("answer to " + step + ": %w", answer.error());
        if (answer->type != WebSocketMessage::Type::Text) {
            (void)ws->close(Context::withTimeout(ctx, kCloseTimeout).first, 1003);
            return Error("answer to " + step + " is not a text message");
        }
        auto parsed = json::parseExact(answer->data);
        if (!parsed.ok()) {
            (void)ws->close(Context::withTimeout(ctx, kCloseTimeout).first, 1003);
            return Error("answer to " + step + " is not JSON");
        }
        // Every expected member must be present and equal; the first mismatch closes the
        // connection and is quoted with secrets redacted, with an absent member shown as "absent".
        for (const auto& [path, want] : exchange.expected) {
            const json::Value* got = lookupPath(*parsed, path);
            if (got == nullptr || *got != want) {
                (void)ws->close(Context::withTimeout(ctx, kCloseTimeout).first);
                return Error(str::format("answer to %s: \"%s\" is %s, expected %s", step.c_str(), path.c_str(),
                                         shown(got, options.redact).c_str(), shown(&want, options.redact).c_str()));
            }
        }
        outcome.answers.push_back(std::move(*parsed));
    }
    (void)ws->close(Context::withTimeout(ctx, kCloseTimeout).first);

    // Only the last answer is searched; a script with no exchanges or no streamEndpointField
    // yields no endpoint.
    if (!outcome.answers.empty() && !script.streamEndpointField.empty()) {
        const json::Value* endpoint = lookupPath(outcome.answers.back(), script.streamEndpointField);
        if (endpoint != nullptr && !endpoint->is_null()) {
            if (!endpoint->is_string()) {
                return Error(str::format("Smaart API answer holds a stream endpoint \"%s\" that is not a text: %s",
                                         script.streamEndpointField.c_str(), shown(endpoint, options.redact).c_str()));
            }
            // An empty text names no endpoint, just like an absent or null member.
            if (!endpoint->get<std::string>().empty()) outcome.streamEndpoint = endpoint->get<std::string>();
        }
    }
    return outcome;
}

}  // namespace nb::source
