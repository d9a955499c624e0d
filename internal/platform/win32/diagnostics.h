#pragma once

// What the Windows diagnostics are built from, open to the Windows layer's tests.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <windows.h>

#include "internal/base/result.h"
#include "internal/platform/diagnostics.h"

namespace nb::platform::win32 {

// The SID of the service `name` (NT SERVICE\<name>) in binary form. Windows derives it from
// the name alone: S-1-5-80 followed by the SHA-1 of the upper-cased name in UTF-16LE as five
// 32-bit sub-authorities, so it exists whether or not the service is installed.
Result<std::vector<std::uint8_t>> serviceSid(std::string_view name);

// A SID in its text form, "S-1-5-80-...".
std::string sidText(const std::vector<std::uint8_t>& sid);

// Whether the access list holds an allow entry for `sid` that applies to the object itself
// (not inherit-only) and grants at least `access` (generic rights counted as what they stand
// for on a file). No list at all lets everyone do everything.
bool aclGrants(const ACL* dacl, const void* sid, diagnostics::Access access);

}  // namespace nb::platform::win32
