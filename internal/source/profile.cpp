/*
 * Turns a profile document into a ConformanceProfile and guards its use. parseConformanceProfile
 * checks only the shape of members through json::ObjectReader. The loaders read the file, apply
 * the evidence rules, and then hash the fixture named by the evidence, which must sit in the
 * profile's own directory. The commissioning loader returns the profile once every check passes,
 * while the production loader runs the fixture checks and then always refuses. The password
 * placeholder stays in the stored exchanges and is filled in only when dialogueScript builds a
 * copy.
 */
#include "internal/source/profile.h"

#include <regex>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

namespace nb::source {

namespace {

namespace fs = std::filesystem;

// RFC 3339 date-time, as time stamps of the evidence are written.
bool isRfc3339(const std::string& text) {
    // Checks layout only: digits in place, an upper-case T, an optional fraction, then Z or a
    // ±hh:mm offset. Field ranges are not checked, and a lowercase t or z does not match.
    static const std::regex form(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d+)?(Z|[+-]\d{2}:\d{2}))");
    return std::regex_match(text, form);
}

// A time stamp counts as set unless it is empty or the zero instant that an unset time
// serializes to.
bool isSet(const std::string& time) { return !time.empty() && time != "0001-01-01T00:00:00Z"; }

// The last component of a path as Windows reads it (either slash, or a drive prefix).
std::string_view lastPathComponent(std::string_view name) {
    auto cut = name.find_last_of("/\\:");
    // Example: dir/sub\f.json gives f.json, and C:f.json gives f.json; a name equal to its own
    // last component contains no slash, backslash or colon.
    return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

void replacePlaceholder(json::Value& v, const std::string& password) {
    // Recurses through arrays and object values; object keys are never changed.
    if (v.is_string()) {
        auto& s = v.get_ref<std::string&>();
        if (s.find(kSmaartPasswordPlaceholder) != std::string::npos) {
            // Every occurrence in the string is replaced, and the old text is wiped before the
            // replacement takes its place.
            std::string replaced = str::replaceAll(s, kSmaartPasswordPlaceholder, password);
            wipe(s);
            s = std::move(replaced);
        }
    } else if (v.is_structured()) {
        for (auto& item : v) replacePlaceholder(item, password);
    }
}

Status decodeExchanges(const json::Value* list, std::vector<DialogueExchange>& out) {
    // An absent or null member means no entries and no error; each decode helper follows this
    // rule.
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return Error("connection.exchanges must be an array");
    for (const auto& item : *list) {
        if (!item.is_object()) return Error("connection.exchanges must hold objects");
        DialogueExchange e;
        json::ObjectReader r(item);
        const json::Value* message = r.member("message");
        const json::Value* expect = r.member("expect");
        if (message == nullptr || !message->is_object()) return Error("each exchange needs a message object");
        e.message = *message;
        if (expect != nullptr && !expect->is_null()) {
            if (!expect->is_object()) return Error("an exchange's expect must be an object");
            // Each expect member becomes a (dotted path, wanted value) pair, checked in the order
            // this iteration yields them.
            for (auto it = expect->begin(); it != expect->end(); ++it) e.expected.emplace_back(it.key(), it.value());
        }
        out.push_back(std::move(e));
    }
    return {};
}

Status decodeMessages(const json::Value* list, std::vector<json::Value>& out) {
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return Error("connection.streamConnectMessages must be an array");
    for (const auto& item : *list) {
        if (!item.is_object()) return Error("connection.streamConnectMessages must hold objects");
        out.push_back(item);
    }
    return {};
}

Status decodeMetrics(const json::Value* list, std::vector<ProfileMetric>& out) {
    if (list == nullptr || list->is_null()) return {};
    if (!list->is_array()) return Error("event.metrics must be an array");
    for (const auto& item : *list) {
        ProfileMetric m;
        json::ObjectReader r(item);
        r.text("normalizedKey", m.normalizedKey).text("sourceRawKey", m.sourceRawKey).text("jsonField", m.jsonField);
        if (!r.ok()) return r.status().error();
        out.push_back(std::move(m));
    }
    return {};
}

Result<ConformanceProfile> readProfile(const fs::path& path) {
    auto text = platform::readFile(path);
    if (!text.ok()) return Error::wrap("read Smaart conformance profile: %w", text.error());
    return parseConformanceProfile(*text);
}

// Reads the fixture named by the evidence beside the profile and compares its digest.
Status checkFixture(const fs::path& profilePath, const ProfileEvidence& evidence, std::string_view mismatch) {
    // The name is trimmed and resolved against the profile's directory; checkFixtureEvidence has
    // already required it to have no slash, backslash or colon.
    fs::path fixture = profilePath.parent_path() / pathFromUtf8(str::trimSpace(evidence.fixtureFile));
    auto bytes = platform::readFile(fixture);
    if (!bytes.ok()) return Error::wrap("read sanitized Smaart fixture: %w", bytes.error());
    auto digest = platform::crypto::sha256(codec::asBytes(*bytes));
    // The hex digest is compared with the evidence as exact text, so letter case matters.
    if (codec::hexEncode(digest) != evidence.fixtureSha256) return Error(std::string(mismatch));
    return {};
}

}  // namespace

DialogueScript ConformanceProfile::dialogueScript() const {
    DialogueScript script;
    script.websocketPath = websocketPath;
    script.streamEndpointField = streamEndpointField;
    script.exchanges = exchanges;
    // Only the copy receives the password; the profile's own exchanges keep the placeholder.
    for (auto& e : script.exchanges) replacePlaceholder(e.message, smaartApiPassword.str());
    return script;
}

Result<ConformanceProfile> parseConformanceProfile(std::string_view text) {
    auto wrap = [](const Error& e) { return Error::wrap("parse Smaart conformance profile: %w", e); };
    auto doc = json::parseExact(text);
    if (!doc.ok()) return wrap(doc.error());
    if (!doc->is_object()) return wrap(Error("the profile must be a JSON object"));

    ConformanceProfile p;
    const json::Value* exchanges = nullptr;
    const json::Value* streamConnect = nullptr;
    const json::Value* metrics = nullptr;
    std::string connectionWebsocketPath;
    json::ObjectReader r(*doc);
    r.integer("profileVersion", p.profileVersion)
        .text("profileId", p.profileId)
        .text("product", p.product)
        .textList("builds", p.builds)
        .text("websocketPath", p.websocketPath)
        .object("connection",
                [&](json::ObjectReader& c) {
                    // These pointers point into doc, which stays alive until the decode helpers
                    // below have used them.
                    exchanges = c.member("exchanges");
                    streamConnect = c.member("streamConnectMessages");
                    c.text("streamEndpointField", p.streamEndpointField).text("websocketPath", connectionWebsocketPath);
                })
        .object("event",
                [&](json::ObjectReader& e) {
                    e.text("timestampField", p.event.timestampField)
                        .text("meterIdField", p.event.meterIdField)
                        .text("channelIdField", p.event.channelIdField)
                        .text("metricCollectionField", p.event.metricCollectionField)
                        .boolean("loggingActiveWhenConnected", p.event.loggingActiveWhenConnected);
                    metrics = e.member("metrics");
                })
        .object("evidence", [&](json::ObjectReader& e) {
            e.text("approvedBy", p.evidence.approvedBy)
                .boolean("approvedForProduction", p.evidence.approvedForProduction)
                .text("capturedAt", p.evidence.capturedAt)
                .number("comparisonDurationMinutes", p.evidence.comparisonDurationMinutes)
                .text("fixtureSha256", p.evidence.fixtureSha256)
                .text("fixtureFile", p.evidence.fixtureFile)
                .text("interoperabilityApprovalReference", p.evidence.interoperabilityApprovalReference)
                .number("maxObservedDeltaDb", p.evidence.maxObservedDeltaDb);
        });
    if (!r.ok()) return wrap(r.status().error());
    // The top-level websocketPath wins; connection.websocketPath is used only when p.websocketPath
    // is still empty.
    if (p.websocketPath.empty()) p.websocketPath = connectionWebsocketPath;
    // An empty capturedAt passes here; checkCommissioningEvidence is where an unset time is
    // refused.
    if (!p.evidence.capturedAt.empty() && !isRfc3339(p.evidence.capturedAt)) {
        return wrap(Error("evidence.capturedAt must be an RFC 3339 time"));
    }
    if (auto st = decodeExchanges(exchanges, p.exchanges); !st.ok()) return wrap(st.error());
    if (auto st = decodeMessages(streamConnect, p.streamConnectMessages); !st.ok()) return wrap(st.error());
    if (auto st = decodeMetrics(metrics, p.event.metrics); !st.ok()) return wrap(st.error());
    return p;
}

Status checkCommissioningEvidence(const ProfileEvidence& e) {
    // A commissioning profile must not claim production approval, and it needs a non-blank
    // approver, a non-blank approval reference and a capture time that is set.
    if (e.approvedForProduction || str::isBlank(e.approvedBy) || str::isBlank(e.interoperabilityApprovalReference) ||
        !isSet(e.capturedAt)) {
        return Error("Smaart commissioning profile must be explicitly non-production and reviewed");
    }
    // The negated comparisons make NaN fail too. Example: 5 minutes with 0.1 dB passes, while 4.9
    // minutes, 0.11 dB or a negative delta fails.
    if (!(e.comparisonDurationMinutes >= 5) || !(e.maxObservedDeltaDb >= 0 && e.maxObservedDeltaDb <= 0.1)) {
        return Error("Smaart commissioning evidence does not meet the 5 minute and 0.1 dB pilot gate");
    }
    return {};
}

Status checkFixtureEvidence(const ProfileEvidence& e) {
    std::string_view name = str::trimSpace(e.fixtureFile);
    // 64 characters is the hex length of a SHA-256 digest (32 bytes); the name must be non-blank
    // and have no directory or drive part.
    if (e.fixtureSha256.size() != 64 || name.empty() || lastPathComponent(name) != name) {
        return Error("Smaart conformance fixture SHA-256 is invalid");
    }
    // After the length check, a digest holding any uppercase letter or other character fails here.
    if (e.fixtureSha256.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return Error("Smaart conformance fixture SHA-256 must be lowercase hexadecimal");
    }
    return {};
}

Result<ConformanceProfile> loadCommissioningProfile(const fs::path& path) {
    auto p = readProfile(path);
    if (!p.ok()) return p.error();
    // The evidence rules run before the fixture is read, so a rejected profile never touches its
    // fixture file.
    NB_TRY(checkCommissioningEvidence(p->evidence));
    NB_TRY(checkFixtureEvidence(p->evidence));
    NB_TRY(checkFixture(path, p->evidence, "sanitized Smaart fixture SHA-256 does not match commissioning evidence"));
    return p;
}

Result<ConformanceProfile> loadProductionProfile(const fs::path& path) {
    auto p = readProfile(path);
    if (!p.ok()) return p.error();
    NB_TRY(checkFixtureEvidence(p->evidence));
    // Fixture problems are reported before the refusal below, so a bad fixture is named first.
    NB_TRY(checkFixture(path, p->evidence, "sanitized Smaart fixture SHA-256 does not match conformance evidence"));
    // The rules for production profile signatures (canonical form, key ids, revocation) are
    // not settled yet; a production profile is never accepted unchecked.
    return Error("Smaart production conformance profile cannot be accepted: its signature cannot be verified by this build");
}

Result<ConformanceProfile> loadConformanceProfile(const fs::path& path, bool productionMode) {
    // In production mode every load ends in an error, because loadProductionProfile never returns
    // a profile.
    return productionMode ? loadProductionProfile(path) : loadCommissioningProfile(path);
}

}  // namespace nb::source
