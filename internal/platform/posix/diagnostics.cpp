/*
 * Reports free and total disk space for a path through statvfs. The Windows signature and
 * service-SID checks answer nullopt, meaning there is no answer on this platform.
 */
#include "internal/platform/diagnostics.h"

#include <sys/statvfs.h>

#include <cerrno>
#include <cstring>

namespace nb::platform::diagnostics {

Result<DiskSpace> diskSpace(const std::filesystem::path& path) {
    struct statvfs s {};
    if (::statvfs(path.c_str(), &s) != 0) {
        // errno is saved before the message is built, since those calls may change it. A missing
        // path maps to NotFound.
        int err = errno;
        return Error("disk space of " + path.string() + ": " + std::strerror(err),
                     err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
    }
    // Both sizes are block counts times the fragment size; for example, 1000 available blocks of
    // 4096 bytes give 4,096,000 bytes.
    return DiskSpace{static_cast<std::uint64_t>(s.f_bavail) * s.f_frsize,
                     static_cast<std::uint64_t>(s.f_blocks) * s.f_frsize};
}

// Program files here carry no Authenticode signature, and there are no service SIDs.
std::optional<Result<std::string>> authenticodeSigner(const std::filesystem::path&) { return std::nullopt; }

std::optional<Result<bool>> serviceSidHasAccess(std::string_view, const std::filesystem::path&, Access) {
    return std::nullopt;
}

}  // namespace nb::platform::diagnostics
