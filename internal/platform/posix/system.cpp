#include "internal/platform/system.h"

#include <cstdlib>

namespace nb::platform {

std::optional<std::string> getEnv(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("locate program file: " + ec.message());
    return p;
}

std::filesystem::path tempDirectory() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        if (auto v = getEnv(name); v && !v->empty()) return *v;
    }
    return "/tmp";
}

}  // namespace nb::platform
