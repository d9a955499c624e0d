#include "internal/platform/system.h"

#include "internal/platform/environment.h"

namespace nb::platform {

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("locate program file: " + ec.message());
    return p;
}

std::filesystem::path tempDirectory() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        if (auto v = systemEnvironment().get(name); v && !v->empty()) return *v;
    }
    return "/tmp";
}

}  // namespace nb::platform
