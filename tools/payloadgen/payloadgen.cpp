// Build-time generator of the setup program's payload set.
//
//   norbantis-payloadgen fixture OUT
//       the sanitized wire fixture of the commissioning profile (deterministic)
//   norbantis-payloadgen profile FIXTURE OUT
//       the commissioning conformance profile, bound to FIXTURE by its digest
//   norbantis-payloadgen script SOURCE ORIGIN OUT
//       the installation script as the payload carries it: SOURCE with the default of its
//       ServerUrl parameter set to ORIGIN, the build's production origin, so that a run by
//       hand addresses the fleet this setup program enrolls with
//   norbantis-payloadgen pack OUT MANIFEST [--allow-missing]
//       the payload archive; MANIFEST holds one "NAME<TAB>PATH" line per file. A line with
//       an empty or missing PATH fails the build, or with --allow-missing is left out with
//       a warning (for a tree in which not every program exists yet).
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "cmd/norbantis-setup/payload_archive.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

namespace {

using nb::json::Value;

constexpr int kFixtureRecords = 1495;

// A small deterministic generator: the fixture must come out byte for byte the same on
// every build, so nothing here may depend on the platform's math library or clock.
class XorShift {
public:
    explicit XorShift(std::uint32_t seed) : s_(seed) {}
    std::uint32_t next() {
        s_ ^= s_ << 13;
        s_ ^= s_ >> 17;
        s_ ^= s_ << 5;
        return s_;
    }
    // A whole number in [lo, hi].
    int between(int lo, int hi) { return lo + static_cast<int>(next() % static_cast<std::uint32_t>(hi - lo + 1)); }

private:
    std::uint32_t s_;
};

// "2026-07-27T" + the time of day, with `digits` fraction digits and trailing zeros dropped
// (no fraction at all when it is zero).
std::string timestamp(std::int64_t microsOfDay, int digits) {
    std::int64_t secs = microsOfDay / 1000000;
    std::int64_t micros = microsOfDay % 1000000;
    std::string out = nb::str::format("2026-07-27T%02lld:%02lld:%02lld", static_cast<long long>(secs / 3600),
                                      static_cast<long long>(secs / 60 % 60), static_cast<long long>(secs % 60));
    std::string fraction = nb::str::format("%06lld", static_cast<long long>(micros)).substr(0, static_cast<std::size_t>(digits));
    while (!fraction.empty() && fraction.back() == '0') fraction.pop_back();
    if (!fraction.empty()) out += "." + fraction;
    return out + "Z";
}

// A level in tenths of a decibel as a JSON number (97.3, or 86 for 86.0).
Value decibels(int tenths) { return Value(static_cast<double>(tenths) / 10.0); }

std::string fixture() {
    // Five minutes of a pilot capture at five records a second, ending at the profile's
    // capture time: measured every 200 ms, captured 40 to 70 ms later.
    const std::int64_t firstMeasured = ((12LL * 60 + 36) * 60 + 12) * 1000000 + 300000;  // 12:36:12.3
    XorShift rng(0x4e425031);
    int slowA = 842;  // tenths of a decibel
    int drift = 0;
    std::string out;
    for (int i = 1; i <= kFixtureRecords; ++i) {
        std::int64_t measured = firstMeasured + static_cast<std::int64_t>(i - 1) * 200000;
        std::int64_t latency = i == kFixtureRecords ? 55050 : rng.between(40000, 70000);
        // A slowly wandering program level pulled back towards 84 dB, with louder passages.
        drift += rng.between(-3, 3) - (slowA - 842) / 40;
        if (drift > 12) drift = 12;
        if (drift < -12) drift = -12;
        slowA += drift / 4;
        if (slowA < 700) slowA = 700;
        if (slowA > 990) slowA = 990;
        int fastA = slowA + rng.between(-25, 25);
        int slowC = slowA + rng.between(38, 62);
        int fastC = slowC + rng.between(-20, 24);
        int peakC = (fastC > slowC ? fastC : slowC) + rng.between(80, 140);

        Value values = Value::object();
        values["peakC"] = decibels(peakC);
        values["splAFast"] = decibels(fastA);
        values["splASlow"] = decibels(slowA);
        values["splCFast"] = decibels(fastC);
        values["splCSlow"] = decibels(slowC);
        Value record = Value::object();
        record["capturedAt"] = timestamp(measured + latency, 6);
        record["measuredAt"] = timestamp(measured, 3);
        record["sample"] = i;
        record["values"] = std::move(values);
        out += nb::json::encode(record);
        out += '\n';
    }
    return out;
}

Value message(std::string action) {
    Value m = Value::object();
    m["action"] = std::move(action);
    return m;
}

std::string profile(const std::string& fixtureBytes) {
    Value exchanges = Value::array();
    {
        Value e = Value::object();
        e["message"] = message("get");
        e["expect"] = Value::object({{"response.authenticationRequired", true}});
        exchanges.push_back(std::move(e));
    }
    {
        Value m = message("set");
        m["properties"] = Value::array({Value::object({{"password", "${SMAART_API_PASSWORD}"}})});
        Value e = Value::object();
        e["message"] = std::move(m);
        e["expect"] = Value::object({{"response.status", "good to go"}});
        exchanges.push_back(std::move(e));
    }
    {
        Value m = message("get");
        m["target"] = "activeCalibratedInputs";
        Value e = Value::object();
        e["message"] = std::move(m);
        exchanges.push_back(std::move(e));
    }
    Value streamConnect = message("set");
    streamConnect["properties"] = Value::array({Value::object({{"targetFPS", 5}})});

    Value connection = Value::object();
    connection["exchanges"] = std::move(exchanges);
    connection["streamEndpointField"] = "response.devices.0.activeCalibratedChannels.0.streamEndpoint";
    connection["streamConnectMessages"] = Value::array({std::move(streamConnect)});

    auto digest = nb::platform::crypto::sha256(nb::codec::asBytes(fixtureBytes));
    Value evidence = Value::object();
    evidence["approvedBy"] = "Norbantis pilot observation 2026-07-27";
    evidence["approvedForProduction"] = false;
    evidence["capturedAt"] = "2026-07-27T12:41:11.15505Z";
    evidence["comparisonDurationMinutes"] = 5;
    evidence["fixtureSha256"] = nb::codec::hexEncode(digest);
    evidence["fixtureFile"] = "sanitized-wire-fixture.jsonl";
    evidence["interoperabilityApprovalReference"] = "NB-P16-014J1 commissioning pilot; production 30-minute gate remains open";
    evidence["maxObservedDeltaDb"] = 0.1;

    auto mapping = [](const char* key, const char* raw) {
        Value m = Value::object();
        m["normalizedKey"] = key;
        m["sourceRawKey"] = raw;
        m["jsonField"] = "";
        return m;
    };
    Value event = Value::object();
    event["timestampField"] = "timestamp";
    event["meterIdField"] = "deviceName";
    event["channelIdField"] = "channelName";
    event["metricCollectionField"] = "metrics";
    event["loggingActiveWhenConnected"] = true;
    event["metrics"] = Value::array({mapping("splAFast", "SPL A Fast"), mapping("splASlow", "SPL A Slow")});

    Value p = Value::object();
    p["profileVersion"] = 1;
    p["profileId"] = "smaart-suite-9.1.6-commissioning-20260727";
    p["product"] = "Smaart Suite";
    p["builds"] = Value::array({"9.1.6"});
    p["websocketPath"] = "/api/v4/";
    p["connection"] = std::move(connection);
    p["evidence"] = std::move(evidence);
    p["event"] = std::move(event);
    return nb::json::encode(p, {.indent = 2}) + "\n";
}

int fail(const std::string& text) {
    std::fprintf(stderr, "norbantis-payloadgen: %s\n", text.c_str());
    return 1;
}

// The declaration whose single-quoted default the build replaces; a script that declares it
// other than exactly once fails the build rather than ship a stale default.
constexpr std::string_view kServerUrlDefault = "[string]$ServerUrl = '";

int script(const std::string& sourcePath, const std::string& origin, const std::string& out) {
    // Only what an https origin can hold, and nothing a single-quoted PowerShell string would
    // read as its end (PowerShell also ends it at the typographic quotes, all outside ASCII).
    bool plain = !origin.empty() && std::all_of(origin.begin(), origin.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view(":/.-[]").find(c) != std::string_view::npos;
    });
    if (!plain || !origin.starts_with("https://")) return fail("production origin not usable in the script: " + origin);
    auto text = nb::platform::readFile(sourcePath);
    if (!text.ok()) return fail(text.error().message());
    auto at = text->find(kServerUrlDefault);
    if (at == std::string::npos || text->find(kServerUrlDefault, at + 1) != std::string::npos) {
        return fail(sourcePath + " must declare " + std::string(kServerUrlDefault) + "...' exactly once");
    }
    auto valueStart = at + kServerUrlDefault.size();
    auto valueEnd = text->find('\'', valueStart);
    if (valueEnd == std::string::npos || text->find('\n', valueStart) < valueEnd) {
        return fail(sourcePath + ": the ServerUrl default does not end on its line");
    }
    text->replace(valueStart, valueEnd - valueStart, origin);
    auto st = nb::platform::writeFile(out, *text, nb::platform::Access::inherited);
    return st.ok() ? 0 : fail(st.error().message());
}

int pack(const std::string& out, const std::string& manifestPath, bool allowMissing) {
    auto manifest = nb::platform::readFile(manifestPath);
    if (!manifest.ok()) return fail(manifest.error().message());
    std::map<std::string, std::string> files;
    std::vector<std::string> missing;
    for (const auto& line : nb::str::split(*manifest, '\n')) {
        if (line.empty()) continue;
        auto tab = line.find('\t');
        if (tab == std::string::npos) return fail("manifest line without a tab: " + line);
        std::string name = line.substr(0, tab);
        std::string path = line.substr(tab + 1);
        auto bytes = path.empty() ? nb::Result<std::string>(nb::Error("not built by this tree"))
                                  : nb::platform::readFile(path);
        if (!bytes.ok()) {
            missing.push_back(name + " (" + bytes.error().message() + ")");
            continue;
        }
        files["payload/" + name] = std::move(*bytes);
    }
    if (!missing.empty()) {
        std::string list = nb::str::join(missing, ", ");
        if (!allowMissing) {
            return fail("payload files missing: " + list +
                        " (configure with -DNORBANTIS_PAYLOAD_ALLOW_MISSING=ON to build an incomplete setup program)");
        }
        std::fprintf(stderr, "norbantis-payloadgen: warning: payload left incomplete, missing: %s\n", list.c_str());
    }
    auto st = nb::platform::writeFile(out, nb::setup::archive::pack(files), nb::platform::Access::inherited);
    if (!st.ok()) return fail(st.error().message());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 2 && args[0] == "fixture") {
        auto st = nb::platform::writeFile(args[1], fixture(), nb::platform::Access::inherited);
        return st.ok() ? 0 : fail(st.error().message());
    }
    if (args.size() == 3 && args[0] == "profile") {
        auto bytes = nb::platform::readFile(args[1]);
        if (!bytes.ok()) return fail(bytes.error().message());
        auto st = nb::platform::writeFile(args[2], profile(*bytes), nb::platform::Access::inherited);
        return st.ok() ? 0 : fail(st.error().message());
    }
    if (args.size() == 4 && args[0] == "script") return script(args[1], args[2], args[3]);
    if ((args.size() == 3 || (args.size() == 4 && args[3] == "--allow-missing")) && args[0] == "pack") {
        return pack(args[1], args[2], args.size() == 4);
    }
    return fail(
        "usage: norbantis-payloadgen fixture OUT | profile FIXTURE OUT | script SOURCE ORIGIN OUT | pack OUT MANIFEST "
        "[--allow-missing]");
}
