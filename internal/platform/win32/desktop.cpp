// The signed-in user's desktop through the process snapshot, CreateProcessW, the window list
// and SendInput. The session helper runs in the user's session, so what it starts and the
// windows it sees are the user's. Listeners are the owning processes of the IP helper's
// listener tables (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_LISTENER, both address families),
// with their image paths from QueryFullProcessImageNameW.
#include "internal/platform/desktop.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <tlhelp32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/win32/process_win32.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace {

namespace fs = std::filesystem;

using win32::systemErrorText;
using win32::toUtf8;
using win32::toWide;

// The program file of a process, or an empty path when the system does not tell (a process
// of another account or a protected one).
fs::path imagePath(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    std::vector<wchar_t> buffer(MAX_PATH);
    fs::path path;
    while (true) {
        DWORD n = static_cast<DWORD>(buffer.size());
        if (QueryFullProcessImageNameW(process, 0, buffer.data(), &n)) {
            path = fs::path(std::wstring(buffer.data(), n));
            break;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || buffer.size() >= 32768) break;
        buffer.resize(buffer.size() * 2);
    }
    CloseHandle(process);
    return path;
}

// Window handles travel as text: the handle's value in hexadecimal.
std::string handleText(HWND window) {
    return str::format("%llx", static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(window)));
}

HWND handleFromText(const std::string& text) {
    if (text.empty() || text.size() > 16 || text.find_first_not_of("0123456789abcdef") != std::string::npos) {
        return nullptr;
    }
    return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(std::strtoull(text.c_str(), nullptr, 16)));
}

std::string windowTitle(HWND window) {
    int length = GetWindowTextLengthW(window);
    if (length <= 0) return {};
    std::wstring title(static_cast<std::size_t>(length) + 1, L'\0');
    int n = GetWindowTextW(window, title.data(), length + 1);
    title.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    return toUtf8(title);
}

struct WindowSearch {
    DWORD pid;
    std::string titlePart;  // lower case
    HWND found = nullptr;
    std::string title;
};

BOOL CALLBACK visitWindow(HWND window, LPARAM param) {
    auto* search = reinterpret_cast<WindowSearch*>(param);
    DWORD owner = 0;
    GetWindowThreadProcessId(window, &owner);
    if (owner != search->pid || !IsWindowVisible(window)) return TRUE;
    std::string title = windowTitle(window);
    if (str::toLowerAscii(title).find(search->titlePart) == std::string::npos) return TRUE;
    search->found = window;
    search->title = std::move(title);
    return FALSE;
}

// The virtual-key code of a chord's key: Windows' codes for letters and digits are their
// upper-case ASCII codes.
WORD virtualKey(char key) {
    if ((key >= 'A' && key <= 'Z') || (key >= '0' && key <= '9')) return static_cast<WORD>(key);
    return 0;
}

INPUT keyInput(WORD key, bool up) {
    INPUT input{};
    input.type = INPUT_KEYBOARD;
    input.ki.wVk = key;
    input.ki.dwFlags = up ? KEYEVENTF_KEYUP : 0;
    return input;
}

// Windows lets a process take the foreground only under conditions it checks itself; the
// change may also take a moment to show. So the result is looked at, for up to a second.
bool bringToForeground(HWND window) {
    if (IsIconic(window)) ShowWindow(window, SW_RESTORE);
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (GetForegroundWindow() == window) return true;
        SetForegroundWindow(window);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return GetForegroundWindow() == window;
}

// Adds the owners of the listeners on `port` in one of the IP helper's owner tables to `pids`;
// `unknown` counts the listeners whose owner the table does not name (pid 0).
template <typename Table>
Status addListeners(ULONG family, std::uint16_t port, std::set<DWORD>& pids, std::size_t& unknown) {
    std::vector<unsigned char> buffer(16 * 1024);
    DWORD rc = NO_ERROR;
    for (int attempt = 0; attempt < 5; ++attempt) {
        DWORD size = static_cast<DWORD>(buffer.size());
        rc = GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_LISTENER, 0);
        if (rc != ERROR_INSUFFICIENT_BUFFER) break;
        // The table may grow between the two calls.
        buffer.resize(size + 4096);
    }
    // A system without IPv6 has no such table to read.
    if (rc == ERROR_NOT_SUPPORTED && family == AF_INET6) return {};
    if (rc != NO_ERROR) return Error("GetExtendedTcpTable: " + systemErrorText(rc));
    const auto* table = reinterpret_cast<const Table*>(buffer.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
        const auto& row = table->table[i];
        // The port is in network byte order in the low 16 bits.
        auto local = static_cast<std::uint16_t>(((row.dwLocalPort & 0xff) << 8) | ((row.dwLocalPort >> 8) & 0xff));
        if (local != port) continue;
        if (row.dwOwningPid == 0) {
            ++unknown;
        } else {
            pids.insert(row.dwOwningPid);
        }
    }
    return {};
}

class Win32Desktop final : public Desktop {
public:
    Result<std::vector<RunningProcess>> findProcesses(std::string_view pattern) override {
        HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
        if (snapshot == INVALID_HANDLE_VALUE) return Error("list processes: " + systemErrorText(GetLastError()));
        std::vector<RunningProcess> found;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot, &entry); more; more = Process32NextW(snapshot, &entry)) {
            std::string name = toUtf8(entry.szExeFile);
            if (!fileNameMatches(pattern, name)) continue;
            found.push_back(RunningProcess{static_cast<long>(entry.th32ProcessID), std::move(name),
                                           imagePath(entry.th32ProcessID)});
        }
        DWORD code = GetLastError();
        CloseHandle(snapshot);
        if (code != ERROR_NO_MORE_FILES) return Error("list processes: " + systemErrorText(code));
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return found;
    }

    Result<long> startProgram(const fs::path& program) override {
        const std::string text = pathToUtf8(program);
        const std::string what = "start " + text;
        if (!program.is_absolute()) return Error(what + ": not a full path");
        auto application = toWide(text);
        if (!application.ok()) return Error::wrap(what + ": %w", application.error());
        auto commandLine = win32::buildCommandLine(text, {});
        if (!commandLine.ok()) return Error::wrap(what + ": %w", commandLine.error());
        std::wstring folder = program.parent_path().wstring();
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESHOWWINDOW;
        startup.wShowWindow = SW_SHOWNORMAL;
        PROCESS_INFORMATION info{};
        // Nothing of ours is inherited: the program lives on after the helper, on its own.
        if (!CreateProcessW(application->c_str(), commandLine->data(), nullptr, nullptr, FALSE,
                            CREATE_UNICODE_ENVIRONMENT | CREATE_NEW_PROCESS_GROUP, nullptr, folder.c_str(), &startup,
                            &info)) {
            return Error(what + ": " + systemErrorText(GetLastError()));
        }
        CloseHandle(info.hThread);
        CloseHandle(info.hProcess);
        return static_cast<long>(info.dwProcessId);
    }

    Result<DesktopWindow> findMainWindow(long pid, std::string_view titlePart) override {
        WindowSearch search{static_cast<DWORD>(pid), str::toLowerAscii(titlePart)};
        EnumWindows(visitWindow, reinterpret_cast<LPARAM>(&search));
        if (search.found == nullptr) {
            return Error(str::format("process %ld has no visible window titled \"%s\"", pid,
                                     std::string(titlePart).c_str()),
                         ErrorKind::NotFound);
        }
        return DesktopWindow{handleText(search.found), pid, std::move(search.title)};
    }

    Status sendShortcut(const DesktopWindow& window, const KeyChord& chord) override {
        const std::string what = "send " + chord.text();
        WORD key = virtualKey(chord.key);
        if (key == 0) return Error(what + ": the key is not a letter or digit");
        HWND hwnd = handleFromText(window.handle);
        if (hwnd == nullptr) return Error(what + ": invalid window handle");
        // A handle is reused once its window is gone: it must still be that process's window.
        DWORD owner = 0;
        if (!IsWindow(hwnd) || GetWindowThreadProcessId(hwnd, &owner) == 0 || static_cast<long>(owner) != window.pid) {
            return Error(str::format("%s: the window of process %ld no longer exists", what.c_str(), window.pid));
        }
        if (!bringToForeground(hwnd)) {
            return Error(what + ": the window did not come to the foreground, so the keys were not sent");
        }
        std::vector<WORD> keys;
        if (chord.control) keys.push_back(VK_CONTROL);
        if (chord.alt) keys.push_back(VK_MENU);
        if (chord.shift) keys.push_back(VK_SHIFT);
        keys.push_back(key);
        std::vector<INPUT> inputs;
        for (WORD k : keys) inputs.push_back(keyInput(k, false));
        for (auto it = keys.rbegin(); it != keys.rend(); ++it) inputs.push_back(keyInput(*it, true));
        UINT sent = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), sizeof(INPUT));
        // Fewer events than handed over: blocked, for example by a window of higher integrity.
        // Not looked at again afterwards: the program may already have acted on the keys and
        // opened or closed a window, which says nothing about where the keys went.
        if (sent != inputs.size()) return Error(what + ": " + systemErrorText(GetLastError()));
        return {};
    }

    Result<std::vector<RunningProcess>> findTcpListeners(std::uint16_t port) override {
        const std::string what = str::format("find the processes listening on TCP port %u", static_cast<unsigned>(port));
        std::set<DWORD> pids;
        std::size_t unknown = 0;
        if (auto st = addListeners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, pids, unknown); !st.ok()) {
            return Error::wrap(what + ": %w", st.error());
        }
        if (auto st = addListeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, pids, unknown); !st.ok()) {
            return Error::wrap(what + ": %w", st.error());
        }
        // Listeners without an owner first: their pid 0 sorts before every other.
        std::vector<RunningProcess> found(unknown);
        for (DWORD pid : pids) {
            RunningProcess p;
            p.pid = static_cast<long>(pid);
            p.executablePath = imagePath(pid);
            p.imageName = pathToUtf8(p.executablePath.filename());
            found.push_back(std::move(p));
        }
        return found;
    }
};

}  // namespace

Desktop& systemDesktop() {
    static Win32Desktop desktop;
    return desktop;
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace nb::platform
