#include "internal/platform/environment.h"

#include "internal/base/strings.h"

namespace nb::platform {

std::optional<std::string> findVariable(std::span<const std::string> entries, std::string_view name) {
    const std::string* folded = nullptr;
    for (const auto& entry : entries) {
        auto eq = entry.find('=');
        if (eq == std::string::npos || eq == 0) continue;
        std::string_view key(entry.data(), eq);
        if (key == name) return entry.substr(eq + 1);
        if (folded == nullptr && str::equalFoldAscii(key, name)) folded = &entry;
    }
    if (folded == nullptr) return std::nullopt;
    return folded->substr(folded->find('=') + 1);
}

FixedEnvironment::FixedEnvironment(const std::map<std::string, std::string>& variables) {
    for (const auto& [name, value] : variables) entries_.push_back(name + "=" + value);
}

std::optional<std::string> Environment::get(std::string_view name) const {
    auto all = entries();
    return findVariable(all, name);
}

}  // namespace nb::platform
