#include "internal/buildinfo/buildinfo.h"

#include <algorithm>

namespace nb::buildinfo {

std::array<std::pair<std::string_view, const std::string*>, 5> members(const BuildInfo& info) {
    return {{{"version", &info.version},
             {"repositoryCommit", &info.repositoryCommit},
             {"buildHash", &info.buildHash},
             {"buildTime", &info.buildTime},
             {"updateChannel", &info.updateChannel}}};
}

json::Value toJson(const BuildInfo& info, MemberOrder order) {
    auto list = members(info);
    if (order == MemberOrder::ByName) {
        std::sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    json::Value doc = json::Value::object();
    for (const auto& [name, value] : list) doc[std::string(name)] = *value;
    return doc;
}

std::string versionJson(const BuildInfo& info) { return json::encode(toJson(info, MemberOrder::Version)); }

}  // namespace nb::buildinfo
