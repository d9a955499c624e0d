// The shared folders from the shell's known-folder store, which only an administrator can
// change; the process environment plays no part.
#include "internal/platform/known_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include "internal/platform/win32/wide.h"

namespace nb::platform {

Result<std::filesystem::path> knownFolderPath(KnownFolder folder, const Environment&) {
    const KNOWNFOLDERID& id = folder == KnownFolder::ProgramData ? FOLDERID_ProgramData : FOLDERID_ProgramFiles;
    const char* name = folder == KnownFolder::ProgramData ? "ProgramData" : "Program Files";
    wchar_t* path = nullptr;
    HRESULT hr = SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path);
    if (FAILED(hr) || path == nullptr) {
        CoTaskMemFree(path);
        return Error(std::string("find the ") + name + " folder: " + win32::systemErrorText(static_cast<DWORD>(hr)),
                     ErrorKind::NotFound);
    }
    std::filesystem::path out(path);
    CoTaskMemFree(path);
    return out;
}

}  // namespace nb::platform
