#pragma once

#include <string>

// Build metadata, fixed when a program is built and never read from the station. Every
// program prints it for its -version option; the agent also reports it in its health record
// and diagnosis.
namespace nb::buildinfo {

struct BuildInfo {
    std::string version;           // e.g. "0.2.0"
    std::string repositoryCommit;  // the commit the build was made from
    std::string buildHash;
    std::string buildTime;         // RFC 3339, UTC
    std::string updateChannel;
};

// The values this build was made with.
const BuildInfo& current();

// One compact JSON object with exactly the five members, in the order version,
// repositoryCommit, buildHash, buildTime, updateChannel (no line break).
std::string versionJson(const BuildInfo& info = current());

}  // namespace nb::buildinfo
