#pragma once

// For the Windows layer's tests: what wine, which runs them on the build machine, cannot do.
#include <windows.h>

namespace nb::platform::win32 {

// wine keeps no security descriptor of its own (it answers with one made up from the Unix
// file mode: owner the user, entries for SYSTEM and the user, whatever a program set), and it
// makes no symbolic links or junctions (CreateSymbolicLinkW answers TRUE and makes nothing;
// FSCTL_SET_REPARSE_POINT is not supported).
inline bool underWine() { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr; }

}  // namespace nb::platform::win32

#define NB_SKIP_UNDER_WINE_ACCESS_RULES()          \
    if (::nb::platform::win32::underWine())        \
    GTEST_SKIP() << "wine keeps no access lists or owners: it reports ones made from the Unix mode"
