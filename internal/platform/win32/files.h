#pragma once

// What the Windows file layer is built from, shared with the diagnostics and open to the
// Windows layer's tests.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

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
// acts with the Administrators group and may make it the owner; `userSid`: the identity the
// process keeps on what it creates (creatorIdentity for administrators only). A service SID
// there also gets an OWNER RIGHTS entry that leaves the owner, the service's shared account,
// no implicit right to change the list.
std::wstring creationDescriptorText(Access access, bool folder, bool asAdministrators, std::wstring_view userSid);

// The identity a process that does not act as the administrators keeps on what it creates
// "administrators only": its own service SID (S-1-5-80- and five numbers) when its token
// carries exactly one among `enabledGroupSids`, else `userSid`. A service's account
// (LocalService) is shared by many services; only the service SID is this one's alone.
std::wstring creatorIdentity(std::wstring_view userSid, const std::vector<std::wstring>& enabledGroupSids);

}  // namespace nb::platform::win32
