#include "internal/platform/system.h"

#include <windows.h>

#include <string>

#include "internal/platform/win32/wide.h"

namespace nb::platform {

Result<std::filesystem::path> executablePath() {
    // GetModuleFileNameW cuts the path to the buffer without saying so but by filling it: a
    // full buffer is retried with a larger one, up to the longest path Windows has.
    for (DWORD size = MAX_PATH; size <= 32768; size *= 2) {
        std::wstring buffer(size, L'\0');
        DWORD n = GetModuleFileNameW(nullptr, buffer.data(), size);
        if (n == 0) return Error("locate program file: " + win32::systemErrorText(GetLastError()));
        if (n < size) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
    }
    return Error("locate program file: the path is longer than Windows allows");
}

std::filesystem::path tempDirectory() {
    DWORD want = GetTempPathW(0, nullptr);
    if (want > 0) {
        std::wstring buffer(want, L'\0');
        DWORD n = GetTempPathW(want, buffer.data());
        if (n > 0 && n < want) {
            buffer.resize(n);
            // The system ends it with a backslash; the host build's answer has none.
            if (buffer.size() > 3 && buffer.back() == L'\\') buffer.pop_back();
            return std::filesystem::path(buffer);
        }
    }
    // Only a broken environment gets here; the Windows folder's Temp is where the system
    // itself would put temporary files.
    wchar_t windows[MAX_PATH];
    UINT n = GetWindowsDirectoryW(windows, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return std::filesystem::path(L"C:\\Windows\\Temp");
    return std::filesystem::path(std::wstring(windows, n)) / L"Temp";
}

}  // namespace nb::platform
