#include "internal/platform/station.h"

#include <windows.h>
#include <shellapi.h>

#include <vector>

#include "internal/platform/desktop_shell.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

using win32::systemErrorText;
using win32::toUtf8;
using win32::toWide;

namespace {

// RtlGetVersion fills RTL_OSVERSIONINFOEXW, whose layout OSVERSIONINFOEXW shares.
using RtlGetVersionFn = LONG(WINAPI*)(OSVERSIONINFOEXW*);

class Win32Station final : public Station {
public:
    bool isElevated() override {
        win32::OwnedHandle token;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return false;
        TOKEN_ELEVATION elevation{};
        DWORD size = 0;
        BOOL ok = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
        return ok && size == sizeof elevation && elevation.TokenIsElevated != 0;
    }

    Status launchElevatedCopy(const std::filesystem::path& program) override {
        SHELLEXECUTEINFOW info{};
        info.cbSize = sizeof info;
        // A failure comes back to the caller, which prints it on the console: the shell shows
        // no error dialog of its own (FLAG_NO_UI), which would hold the run until someone
        // closed it. NOASYNC because this program ends right after handing the launch over.
        info.fMask = SEE_MASK_NOASYNC | SEE_MASK_FLAG_NO_UI;
        info.lpVerb = L"runas";
        std::wstring file = program.wstring();
        info.lpFile = file.c_str();
        info.nShow = SW_SHOWNORMAL;
        if (!ShellExecuteExW(&info)) return Error(win32::systemMessageText(GetLastError()));
        return {};
    }

    Status openInDesktopShell(std::string_view url) override { return openUrlInDesktopShell(url); }

    Result<std::filesystem::path> programPath() override {
        std::vector<wchar_t> buffer(MAX_PATH);
        while (true) {
            DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
            if (n == 0) return Error("GetModuleFileNameW: " + systemErrorText(GetLastError()));
            // A path that fills the buffer may have been cut short.
            if (n < buffer.size()) return std::filesystem::path(std::wstring(buffer.data(), n));
            if (buffer.size() >= 32768) return Error("GetModuleFileNameW: the program path is too long");
            buffer.resize(buffer.size() * 2);
        }
    }

    Result<std::string> computerNameDnsPhysical() override {
        DWORD size = 0;
        GetComputerNameExW(ComputerNamePhysicalDnsHostname, nullptr, &size);
        while (true) {
            std::wstring name(size + 1, L'\0');
            DWORD n = static_cast<DWORD>(name.size());
            if (GetComputerNameExW(ComputerNamePhysicalDnsHostname, name.data(), &n)) {
                name.resize(n);
                return toUtf8(name);
            }
            DWORD code = GetLastError();
            if (code != ERROR_MORE_DATA || n <= size) return Error("GetComputerNameExW: " + systemErrorText(code));
            size = n;
        }
    }

    Result<std::string> machineGuid() override {
        // The 64-bit view also from a 32-bit process: the WOW64 view has no MachineGuid. An
        // expandable string counts as a string and is taken as stored.
        constexpr DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND | RRF_SUBKEY_WOW6464KEY;
        const wchar_t* key = L"SOFTWARE\\Microsoft\\Cryptography";
        const wchar_t* value = L"MachineGuid";
        DWORD size = 0;
        LSTATUS rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, nullptr, &size);
        for (int attempt = 0; attempt < 4 && rc == ERROR_SUCCESS; ++attempt) {
            std::wstring text(size / sizeof(wchar_t) + 1, L'\0');
            DWORD got = static_cast<DWORD>(text.size() * sizeof(wchar_t));
            rc = RegGetValueW(HKEY_LOCAL_MACHINE, key, value, flags, nullptr, text.data(), &got);
            if (rc == ERROR_MORE_DATA) {
                size = got;
                rc = ERROR_SUCCESS;
                continue;
            }
            if (rc != ERROR_SUCCESS) break;
            // The size counts the terminating NUL that RegGetValueW guarantees.
            text.resize(got / sizeof(wchar_t));
            while (!text.empty() && text.back() == L'\0') text.pop_back();
            return toUtf8(text);
        }
        if (rc == ERROR_FILE_NOT_FOUND) return Error("MachineGuid: " + systemErrorText(rc), ErrorKind::NotFound);
        return Error("MachineGuid: " + systemErrorText(rc == ERROR_SUCCESS ? ERROR_MORE_DATA : rc));
    }

    // GetVersionExW reports Windows 8 to a program whose manifest does not name the later
    // versions; RtlGetVersion tells the truth.
    OsVersion osVersion() override {
        HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        if (ntdll == nullptr) return {};
        auto address = GetProcAddress(ntdll, "RtlGetVersion");
        if (address == nullptr) return {};
        auto rtlGetVersion = reinterpret_cast<RtlGetVersionFn>(reinterpret_cast<void (*)()>(address));
        OSVERSIONINFOEXW info{};
        info.dwOSVersionInfoSize = sizeof info;
        // It cannot fail for this structure.
        (void)rtlGetVersion(&info);
        return OsVersion{info.dwMajorVersion, info.dwMinorVersion, info.dwBuildNumber};
    }
};

}  // namespace

Station& systemStation() {
    static Win32Station station;
    return station;
}

}  // namespace nb::platform
