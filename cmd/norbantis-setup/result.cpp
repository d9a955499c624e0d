#include "cmd/norbantis-setup/setup.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {

namespace {

constexpr std::string_view kRedacted = "NB-SETUP-SEC-999 redacted setup failure";
constexpr std::size_t kMaxFailureBytes = 800;

}  // namespace

std::string safeError(const Error* error, const Settings& settings) {
    if (error == nullptr) return {};
    const std::string& message = error->message();
    // Sought in the untrimmed message, case-sensitively: the member names of the credential
    // line and the prefix every device token carries.
    for (std::string_view marker : {std::string_view(settings.deviceTokenPrefix), std::string_view("deviceToken"),
                                    std::string_view("hmacSecret"), std::string_view("smaartApiPassword")}) {
        if (!marker.empty() && message.find(marker) != std::string::npos) return std::string(kRedacted);
    }
    // A byte cut: a character spanning the limit is cut in two, and the result file's
    // encoder shows its broken bytes as U+FFFD.
    return str::cutBytes(str::trimSpace(message), kMaxFailureBytes);
}

std::string encodeResult(std::string_view state, std::string_view deviceId, const Error* error,
                         std::chrono::system_clock::time_point now, const Settings& settings) {
    json::Value record = json::Value::object();
    record["deviceId"] = std::string(deviceId);
    if (error != nullptr) record["error"] = safeError(error, settings);
    record["schemaVersion"] = 1;
    record["state"] = std::string(state);
    record["updatedAt"] = nb::formatUtcSeconds(now);
    record["version"] = settings.setupVersion;
    return json::encode(record, {.indent = 2, .escapeHtml = true});
}

Status writeResult(const Setup& setup, std::string_view state, std::string_view deviceId, const Error* error) {
    std::filesystem::path programData = sharedFolder(setup, platform::KnownFolder::ProgramData);
    std::filesystem::path relative = std::filesystem::path("Norbantis") / "Agent";
    // The first thing the elevated run writes: a user may have made these folders, or put a
    // link where the file goes, to have it written over something else. The folders become
    // the administrators' or the write is refused; the file inherits their access.
    NB_TRY(platform::createFoldersBelow(programData, relative, platform::Access::administratorsOnly));
    std::string bytes = encodeResult(state, deviceId, error, setup.clock.now(), setup.settings);
    // A new file renamed over the old one: a link in its place is replaced, not followed,
    // and a reader never finds the file half written.
    return platform::replaceFile(programData / relative / "setup-result.json", bytes, platform::Access::inherited);
}

}  // namespace nb::setup
