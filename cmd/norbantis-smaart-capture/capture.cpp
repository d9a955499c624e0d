#include "cmd/norbantis-smaart-capture/capture.h"

#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/flags.h"

namespace nb::capture {

namespace {

// Every line this program writes for a person carries the program's code.
const char* const kCode = "NB-AGT-SMAART-CAPTURE-001";

const char* const kModes =
    "Commissioning tool for new Smaart builds. This build has one mode: -version.\n"
    "Recording Smaart API traffic and writing a wire fixture, station inventory and draft\n"
    "conformance profile are not part of this build.";

void usage(platform::Console& console, const cli::FlagSet& flags) {
    for (const auto& line : flags.usageLines()) console.err(line);
    console.err(kModes);
}

}  // namespace

int run(const std::vector<std::string>& args, platform::Console& console) {
    cli::FlagSet flags("norbantis-smaart-capture");
    bool version = false;
    flags.boolFlag("version", &version, false, "print the build metadata as one JSON object and exit");
    auto parsed = flags.parse(args);
    switch (parsed.outcome) {
        case cli::FlagSet::Outcome::Help:
            usage(console, flags);
            return 0;
        case cli::FlagSet::Outcome::Error:
            console.err(std::string(kCode) + " " + parsed.error);
            usage(console, flags);
            return 2;
        case cli::FlagSet::Outcome::Ok:
            break;
    }
    if (!parsed.rest.empty()) {
        console.err(std::string(kCode) + " unexpected argument: " + parsed.rest.front());
        usage(console, flags);
        return 2;
    }
    if (version) {
        console.out(buildinfo::versionJson());
        return 0;
    }
    console.err(std::string(kCode) + " Smaart capture is not available in this build");
    usage(console, flags);
    return 1;
}

}  // namespace nb::capture
