#pragma once

#include <string_view>

namespace nb::platform::win32 {

// A build setting: the SID text of one more account whose folders the administrators-only
// checks accept as their owner, beside the administrators and the system. Empty in every
// build that ships. The end-to-end build that runs under wine sets it to wine's own user,
// because wine keeps no owners: it reports every file as owned by the user who runs it.
extern const std::string_view kExtraTrustedFolderOwnerSid;

}  // namespace nb::platform::win32
