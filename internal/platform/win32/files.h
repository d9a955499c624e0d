#pragma once

// What the Windows file layer is built from, shared with the diagnostics and open to the
// Windows layer's tests.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/access.h"
#include "internal/platform/win32/handle.h"

namespace nb::platform::win32 {

// The path as Windows is handed it: made absolute and given the "\\?\" prefix, so that a
// path longer than MAX_PATH works whatever the machine's long-path setting says. A path that
// already carries a "\\?\" or "\\.\" prefix is passed on unchanged.
Result<std::wstring> extendedPath(const std::filesystem::path& path);

// A failed call on a path as an Error: "<what> <path>: <system text>", of kind NotFound when
// the file or a folder on its way does not exist.
Error fileError(const std::string& what, const std::filesystem::path& path, DWORD code);

// Opens a file or folder for reading its access rules and attributes, following links
// (`followLinks`) or opening a reparse point itself. With `holdName` the handle shares no
// delete access, so the entry cannot be renamed, removed or replaced while it is open. A
// failure reads "<what> <path>: ...".
Result<OwnedHandle> openForInspection(const std::filesystem::path& path, bool followLinks, const std::string& what,
                                     bool holdName = false);

// The security descriptor, in the security descriptor language, that a new file or folder
// with `access` is created with; empty for inherited access. `asAdministrators`: the process
// acts with the Administrators group and may make it the owner; `userSid`: the account the
// process runs as.
std::wstring creationDescriptorText(Access access, bool folder, bool asAdministrators, std::wstring_view userSid);

}  // namespace nb::platform::win32
