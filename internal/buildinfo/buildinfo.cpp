#include "internal/buildinfo/buildinfo.h"

#include "internal/base/json.h"

namespace nb::buildinfo {

std::string versionJson(const BuildInfo& info) {
    json::Value doc = json::Value::object();
    doc["version"] = info.version;
    doc["repositoryCommit"] = info.repositoryCommit;
    doc["buildHash"] = info.buildHash;
    doc["buildTime"] = info.buildTime;
    doc["updateChannel"] = info.updateChannel;
    return json::encode(doc);
}

}  // namespace nb::buildinfo
