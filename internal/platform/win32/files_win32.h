#pragma once

// What the Windows file layer is built from, shared with the diagnostics and open to the
// Windows layer's tests.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/result.h"
#include "internal/platform/access.h"

namespace nb::platform::win32 {

// A file or folder handle, closed when it goes out of scope.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    FileHandle(FileHandle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
    FileHandle& operator=(FileHandle&& o) noexcept {
        if (this != &o) {
            reset();
            h_ = std::exchange(o.h_, nullptr);
        }
        return *this;
    }
    ~FileHandle() { reset(); }
    explicit operator bool() const { return h_ != nullptr; }
    HANDLE get() const { return h_; }
    // Closes the handle and tells whether Windows took the close (a write may fail only then).
    bool close() { return h_ == nullptr || CloseHandle(std::exchange(h_, nullptr)); }
    void reset() { close(); }

private:
    HANDLE h_ = nullptr;
};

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
Result<FileHandle> openForInspection(const std::filesystem::path& path, bool followLinks, const std::string& what,
                                     bool holdName = false);

// The security descriptor, in the security descriptor language, that a new file or folder
// with `access` is created with; empty for inherited access. `asAdministrators`: the process
// acts with the Administrators group and may make it the owner; `userSid`: the account the
// process runs as.
std::wstring creationDescriptorText(Access access, bool folder, bool asAdministrators, std::wstring_view userSid);

}  // namespace nb::platform::win32
