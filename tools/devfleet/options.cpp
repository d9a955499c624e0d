/*
 * Turns the command-line words into Options. parseArguments walks the words in order, and every
 * option except -plain and the help words takes the next word as its value. Numbers go through
 * number(), and -misbehave specs go through applyMisbehaviour, which uses refusal() for the
 * -refuse kinds. Help comes back as an Error whose message is exactly usage(), and main tells that
 * apart from a real error. The port range is checked only after all words are read.
 */
#include <charconv>

#include "internal/base/strings.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

// This text is also the help signal: main compares an error message with it to exit 0 instead of
// 2.
std::string usage() {
    return R"(usage: norbantis-devfleet [options]

Development fleet server: the fleet server's side of station enrollment, on loopback.

  -listen HOST                 address to listen on (default 127.0.0.1)
  -port N                      port (default 0: any free port)
  -port-file PATH              write the chosen port into this file
  -tls-dir DIR                 generate a development CA and a server certificate for
                               localhost/127.0.0.1 into DIR (ca.pem, server.pem, server-key.pem)
  -cert PATH -key PATH         use this certificate (chain) and key instead
  -plain                       plain HTTP instead of TLS
  -api-origin URL              the agent API origin written into the bootstrap bundle; must
                               equal the setup program's production origin (default: this
                               server's own origin)
  -polls-before-assignment N   answer N polls "pending" before handing over the envelope
                               (default 2; negative: only once /activate?code=... was opened)
  -interval N                  intervalSeconds of the start answer (default 3)
  -retry-after N               retryAfterSeconds of each "pending" answer (default 0: none)
  -code-lifetime N             seconds until a setup code expires (default 900)
  -device-token-prefix TEXT    prefix of issued device tokens (default nbdtk_)
  -location TEXT, -floor TEXT, -device-name TEXT
                               the assignment told to the station
  -state-file PATH             record what was issued and seen, as JSON (owner-only)
  -misbehave WHAT              misbehave for tests; may be repeated:
                                 start-refuse=CODE[:STATUS[:RETRY]]  (also poll-, ack-)
                                 start-oversized, poll-oversized, ack-oversized
                                 start-malformed, poll-malformed, ack-malformed
                                 wrong-session, tamper-envelope, expired-code,
                                 ack-state=TEXT
  -help                        show this text
)";
}

namespace {

Result<std::int64_t> number(const std::string& option, const std::string& text) {
    std::int64_t v = 0;
    // The whole text must be consumed, so "12x", "", " 3" and "+5" are all rejected, and so is a
    // value outside int64, which from_chars reports as result_out_of_range.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size()) {
        return Error("devfleet: " + option + " wants a whole number, got \"" + text + "\"");
    }
    return v;
}

// Parses CODE[:STATUS[:RETRY]], for example "busy:503:7" gives code "busy", status 503 and 7
// seconds; any part left out keeps Refusal's default.
Result<Refusal> refusal(const std::string& spec) {
    auto parts = str::split(spec, ':');
    Refusal r;
    r.code = parts[0];
    if (r.code.empty()) return Error("devfleet: a refusal needs a code");
    if (parts.size() > 1) {
        auto status = number("-misbehave", parts[1]);
        if (!status) return status.error();
        r.status = static_cast<int>(*status);
    }
    if (parts.size() > 2) {
        auto retry = number("-misbehave", parts[2]);
        if (!retry) return retry.error();
        r.retryAfterSeconds = *retry;
    }
    // This is checked after the first three parts are parsed, so "a:x:1:2" fails on "x" before it
    // fails on the count.
    if (parts.size() > 3) return Error("devfleet: too many parts in refusal \"" + spec + "\"");
    return r;
}

// Splits at the first '=' into a name and a value, with an empty value when there is no '='; a
// refuse kind with no value then fails in refusal() for want of a code.
Status applyMisbehaviour(Misbehaviour& m, const std::string& what) {
    auto eq = what.find('=');
    std::string name = what.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : what.substr(eq + 1);
    auto setRefusal = [&](std::optional<Refusal>& slot) -> Status {
        auto r = refusal(value);
        if (!r) return r.error();
        slot = *r;
        return {};
    };
    // A repeated refuse kind replaces the earlier refusal in its slot.
    if (name == "start-refuse") return setRefusal(m.startRefusal);
    if (name == "poll-refuse") return setRefusal(m.pollRefusal);
    if (name == "ack-refuse") return setRefusal(m.ackRefusal);
    // Without '=' this falls through to the flag table and is rejected as unknown; "ack-state="
    // sets an empty state.
    if (name == "ack-state" && eq != std::string::npos) {
        m.ackState = value;
        return {};
    }
    const std::pair<const char*, bool*> flags[] = {
        {"start-oversized", &m.startOversized}, {"poll-oversized", &m.pollOversized},
        {"ack-oversized", &m.ackOversized},     {"start-malformed", &m.startMalformed},
        {"poll-malformed", &m.pollMalformed},   {"ack-malformed", &m.ackMalformed},
        {"wrong-session", &m.wrongSessionInEnvelope}, {"tamper-envelope", &m.tamperedEnvelope},
        {"expired-code", &m.expiredCode},
    };
    // Flags compare the whole word, so "wrong-session=1" is unknown, and repeating a flag only
    // sets it again.
    for (const auto& [flag, slot] : flags) {
        if (what == flag) {
            *slot = true;
            return {};
        }
    }
    return Error("devfleet: unknown misbehaviour \"" + what + "\"");
}

}  // namespace

Result<Options> parseArguments(const std::vector<std::string>& args) {
    Options o;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Help stops parsing at once, even when earlier words were bad or later ones are.
        if (a == "-help" || a == "-h" || a == "--help") return Error(usage());
        if (a == "-plain") {
            o.plainHttp = true;
            continue;
        }
        // The last word, if it is not -plain or a help word, lands here, whether or not it is a
        // known option.
        if (i + 1 >= args.size()) return Error("devfleet: unknown option or missing value: " + a + "\n\n" + usage());
        // The value is consumed unread as an option, so "-listen -plain" sets the host to
        // "-plain".
        const std::string& v = args[++i];
        auto integer = [&](auto& out) -> Status {
            auto n = number(a, v);
            if (!n) return n.error();
            // Parses with the option's own name in the message, then casts to the type of the
            // target field.
            out = static_cast<std::remove_reference_t<decltype(out)>>(*n);
            return {};
        };
        Status st;
        if (a == "-listen") o.host = v;
        else if (a == "-port") st = integer(o.port);
        else if (a == "-port-file") o.portFile = v;
        else if (a == "-tls-dir") o.tlsDir = v;
        else if (a == "-cert") o.certFile = v;
        else if (a == "-key") o.keyFile = v;
        else if (a == "-api-origin") o.apiOrigin = v;
        else if (a == "-polls-before-assignment") st = integer(o.pollsBeforeAssignment);
        else if (a == "-interval") st = integer(o.intervalSeconds);
        else if (a == "-retry-after") st = integer(o.retryAfterSeconds);
        else if (a == "-code-lifetime") {
            // codeLifetime is a duration, so the number goes through an int64 first.
            std::int64_t s = 0;
            st = integer(s);
            o.codeLifetime = std::chrono::seconds(s);
        }
        else if (a == "-device-token-prefix") o.deviceTokenPrefix = v;
        else if (a == "-location") o.locationName = v;
        else if (a == "-floor") o.floorName = v;
        else if (a == "-device-name") o.deviceName = v;
        else if (a == "-state-file") o.stateFile = v;
        else if (a == "-misbehave") st = applyMisbehaviour(o.misbehave, v);
        else return Error("devfleet: unknown option " + a + "\n\n" + usage());
        // The first bad value ends parsing.
        if (!st.ok()) return st.error();
    }
    // Checked after the loop, so only the last -port counts; 0 stays valid and means any free
    // port.
    if (o.port < 0 || o.port > 65535) return Error("devfleet: -port must be between 0 and 65535");
    return o;
}

}  // namespace nb::devfleet
