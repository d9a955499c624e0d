#include "cmd/norbantis-updater/updater.h"

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/flags.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/known_folder.h"
#include "internal/windowsupdate/failure.h"
#include "internal/windowsupdate/trust.h"

namespace nb::updater {

namespace {

namespace fs = std::filesystem;

const char* const kAbout =
    "Installs the signed release that the Norbantis agent staged. The service manager starts it\n"
    "as the service NorbantisUpdater; it reads everything from fixed places under ProgramData\n"
    "and ProgramFiles and accepts no path or network arguments.";

// Where an update comes from, all fixed: the station's folders as the installer made them.
struct Places {
    fs::path staging;  // ProgramData\Norbantis\Agent\data\update\staging
    fs::path config;   // ProgramData\Norbantis\Agent\config
};

Result<Places> fixedPlaces(const platform::Environment& environment) {
    auto programData = platform::knownFolderText(platform::KnownFolder::ProgramData, environment);
    auto programFiles = platform::knownFolderText(platform::KnownFolder::ProgramFiles, environment);
    if (!programData || programData->empty() || !programFiles || programFiles->empty()) {
        return Error("ProgramData and ProgramFiles are required");
    }
    fs::path agentData = pathFromUtf8(*programData) / "Norbantis" / "Agent";
    return Places{agentData / "data" / "update" / "staging", agentData / "config"};
}

// A staged document is read whole and must be one JSON object; what its members must say
// is judged when the release is verified.
Result<json::Value> readStagedDocument(const fs::path& file, const std::string& what) {
    auto text = platform::readFile(file);
    if (!text.ok()) return Error::wrap("read " + what + ": %w", text.error());
    auto doc = json::parseExact(*text);
    if (!doc.ok()) return Error::wrap("decode " + what + ": %w", doc.error());
    if (!doc->is_object()) return Error("decode " + what + ": JSON is not an object");
    return doc;
}

void usage(platform::Console& console, const cli::FlagSet& flags) {
    for (const auto& line : flags.usageLines()) console.err(line);
    console.err(kAbout);
}

}  // namespace

Status performUpdate(const platform::Environment& environment) {
    auto places = fixedPlaces(environment);
    if (!places.ok()) return places.error();
    auto request = readStagedDocument(places->staging / "update-request.json", "update request");
    if (!request.ok()) return request.error();
    auto manifest = readStagedDocument(places->staging / "release-manifest.json", "release manifest");
    if (!manifest.ok()) return manifest.error();
    auto trust = windowsupdate::loadTrust(places->config / "update-trust.json");
    if (!trust.ok()) return trust.error();

    // Verifying the request and the release and installing it are not part of this build;
    // nothing has been touched so far, and nothing will be.
    return Error("install update: this build of the updater has no release installation; no update can be performed");
}

int run(const std::vector<std::string>& args, const platform::Environment& environment, platform::Console& console) {
    cli::FlagSet flags("norbantis-updater");
    bool version = false;
    flags.boolFlag("version", &version, false, "print the build metadata as one JSON object and exit");
    auto parsed = flags.parse(args);
    switch (parsed.outcome) {
        case cli::FlagSet::Outcome::Help:
            usage(console, flags);
            return 0;
        case cli::FlagSet::Outcome::Error:
            console.err(parsed.error);
            usage(console, flags);
            return 2;
        case cli::FlagSet::Outcome::Ok:
            break;
    }
    if (!parsed.rest.empty()) {
        console.err(windowsupdate::failureLine("updater accepts no path or network arguments"));
        return 1;
    }
    if (version) {
        console.out(buildinfo::versionJson());
        return 0;
    }
    auto st = performUpdate(environment);
    if (!st.ok()) {
        console.err(windowsupdate::failureLine(st.error().message()));
        return 1;
    }
    return 0;
}

}  // namespace nb::updater
