#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// What the agent's diagnosis asks of the station beyond files and the network: free disk
// space, the program file's Authenticode signer and the access a service's own SID holds.
// Where the platform has no such thing, the answer is "nothing" rather than a guess.
namespace nb::platform::diagnostics {

struct DiskSpace {
    std::uint64_t availableBytes = 0;  // to the calling process
    std::uint64_t totalBytes = 0;
};

// The space of the volume that holds `path` (GetDiskFreeSpaceExW).
Result<DiskSpace> diskSpace(const std::filesystem::path& path);

// The SHA-256 fingerprint (64 lower-case hex digits) of the certificate that signed the
// program file, after the signature was verified (WinVerifyTrust). An unsigned file or a
// broken signature is an error. Nothing when the platform has no Authenticode.
std::optional<Result<std::string>> authenticodeSigner(const std::filesystem::path& program);

enum class Access { Read, ReadExecute, Modify };

// Whether the service's own SID (NT SERVICE\<name>) holds an allow entry on `path` that
// grants at least `access`. Nothing when the platform has no service SIDs.
std::optional<Result<bool>> serviceSidHasAccess(std::string_view serviceName, const std::filesystem::path& path,
                                                Access access);

}  // namespace nb::platform::diagnostics
