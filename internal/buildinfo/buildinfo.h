#pragma once

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/json.h"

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

// The five members with their JSON names, in the order version, repositoryCommit,
// buildHash, buildTime, updateChannel.
std::array<std::pair<std::string_view, const std::string*>, 5> members(const BuildInfo& info);

// The order of the members in a JSON object: as the -version line lists them, or by name
// (buildHash, buildTime, repositoryCommit, updateChannel, version) as the agent's records
// and the support report store them.
enum class MemberOrder { Version, ByName };

// The five members as one JSON object.
json::Value toJson(const BuildInfo& info, MemberOrder order);

// One compact JSON object with exactly the five members in the -version order (no line
// break).
std::string versionJson(const BuildInfo& info = current());

}  // namespace nb::buildinfo
