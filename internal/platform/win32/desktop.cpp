// The signed-in user's desktop through the process snapshot, CreateProcessW, the window list
// and SendInput. The session helper runs in the user's session, so what it starts and the
// windows it sees are the user's. Listeners are the owning processes of the IP helper's
// listener tables (GetExtendedTcpTable, TCP_TABLE_OWNER_PID_LISTENER, both address families),
// with their image paths from QueryFullProcessImageNameW.
#include "internal/platform/desktop.h"

#include <winsock2.h>
#include <windows.h>
#include <iphlpapi.h>
#include <sddl.h>
#include <tlhelp32.h>
#include <wtsapi32.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <set>
#include <thread>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/process.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace {

namespace fs = std::filesystem;

using win32::systemErrorText;
using win32::toUtf8;
using win32::toWide;

// The program file of a process, or an empty path when the system does not tell (a process
// of another account or a protected one).
fs::path imageOf(HANDLE process) {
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
    return path;
}


// A SID as text ("S-1-5-21-..."), or empty when it cannot be converted.
std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (sid == nullptr || !ConvertSidToStringSidW(sid, &text)) return {};
    std::string out = toUtf8(text);
    LocalFree(text);
    return out;
}

// The user of a process's access token, or empty when the caller may not read it.
std::string tokenUser(HANDLE process) {
    win32::OwnedHandle token;
    if (!OpenProcessToken(process, TOKEN_QUERY, token.put())) return {};
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) return {};
    std::vector<std::uint8_t> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) return {};
    return sidText(reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid);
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

// A process's program, session and account, with the handle they were read through (none
// when the caller may not open the process).
std::pair<RunningProcess, win32::OwnedHandle> describe(DWORD pid) {
    RunningProcess p;
    p.pid = static_cast<long>(pid);
    win32::OwnedHandle process(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
    if (process) {
        p.executablePath = imageOf(process.get());
        p.imageName = pathToUtf8(p.executablePath.filename());
        p.user = tokenUser(process.get());
        DWORD session = 0;
        if (ProcessIdToSessionId(pid, &session)) p.sessionId = session;
    }
    return {std::move(p), std::move(process)};
}

class Win32Desktop final : public Desktop {
public:
    Result<std::vector<RunningProcess>> findProcesses(std::string_view pattern) override {
        win32::OwnedHandle snapshot(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
        if (!snapshot) return Error("list processes: " + systemErrorText(GetLastError()));
        std::vector<RunningProcess> found;
        PROCESSENTRY32W entry{};
        entry.dwSize = sizeof entry;
        for (BOOL more = Process32FirstW(snapshot.get(), &entry); more; more = Process32NextW(snapshot.get(), &entry)) {
            std::string name = toUtf8(entry.szExeFile);
            if (!fileNameMatches(pattern, name)) continue;
            found.push_back(describe(entry.th32ProcessID).first);
            found.back().imageName = std::move(name);
        }
        DWORD code = GetLastError();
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
        win32::OwnedHandle thread(info.hThread), process(info.hProcess);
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
        auto first = listenerPids(port);
        if (!first.ok()) return Error::wrap(what + ": %w", first.error());
        // The handles stay open until the table has been read again: while a handle is open,
        // its process id cannot pass to a new process, so what was read about the process is
        // about the one that owned the listener.
        std::vector<std::pair<RunningProcess, win32::OwnedHandle>> inspected;
        for (DWORD pid : first->pids) inspected.push_back(describe(pid));
        auto second = listenerPids(port);
        if (!second.ok()) return Error::wrap(what + ": %w", second.error());
        // Listeners without an owner first: their pid 0 sorts before every other.
        std::vector<RunningProcess> found(std::max(first->unknown, second->unknown));
        for (DWORD pid : second->pids) {
            auto it = std::find_if(inspected.begin(), inspected.end(),
                                   [&](const auto& e) { return e.first.pid == static_cast<long>(pid); });
            // Without a handle taken at the first reading, the id may have passed to another
            // process in between: such a listener is told without details.
            if (it == inspected.end() || !it->second) {
                found.push_back(RunningProcess{static_cast<long>(pid), "", {}});
            } else {
                found.push_back(std::move(it->first));
            }
        }
        return found;
    }

    // The session attached to the console and its user's name turned into a SID: these need
    // only the query right on the session, which the signed-in user has on their own session
    // and LocalService on every session (WTSQueryUserToken would need LocalSystem).
    Result<ConsoleSession> consoleSession() override {
        DWORD session = WTSGetActiveConsoleSessionId();
        if (session == 0xFFFFFFFF) return Error("no session is attached to the console", ErrorKind::NotFound);
        auto query = [&](WTS_INFO_CLASS info) -> Result<std::wstring> {
            wchar_t* text = nullptr;
            DWORD bytes = 0;
            if (!WTSQuerySessionInformationW(WTS_CURRENT_SERVER_HANDLE, session, info, &text, &bytes)) {
                return Error(str::format("query console session %lu: ", static_cast<unsigned long>(session)) +
                             systemErrorText(GetLastError()));
            }
            std::wstring out = text == nullptr ? std::wstring() : std::wstring(text);
            WTSFreeMemory(text);
            return out;
        };
        auto user = query(WTSUserName);
        if (!user.ok()) return user.error();
        if (user->empty()) return Error("nobody is signed in at the console", ErrorKind::NotFound);
        auto domain = query(WTSDomainName);
        if (!domain.ok()) return domain.error();
        std::wstring account = domain->empty() ? *user : *domain + L"\\" + *user;
        // The name of a signed-in account resolves from the local security authority's own
        // records of the logon, also without a domain controller.
        std::vector<std::uint8_t> sid(SECURITY_MAX_SID_SIZE);
        DWORD sidSize = static_cast<DWORD>(sid.size());
        std::vector<wchar_t> referenced(256);
        DWORD referencedSize = static_cast<DWORD>(referenced.size());
        SID_NAME_USE use{};
        if (!LookupAccountNameW(nullptr, account.c_str(), sid.data(), &sidSize, referenced.data(), &referencedSize, &use)) {
            return Error("look up the console user " + toUtf8(account) + ": " + systemErrorText(GetLastError()));
        }
        std::string text = sidText(sid.data());
        if (text.empty()) return Error("look up the console user " + toUtf8(account) + ": " + systemErrorText(GetLastError()));
        return ConsoleSession{session, std::move(text)};
    }

private:
    struct ListenerPids {
        std::set<DWORD> pids;
        std::size_t unknown = 0;
    };

    static Result<ListenerPids> listenerPids(std::uint16_t port) {
        ListenerPids out;
        NB_TRY(addListeners<MIB_TCPTABLE_OWNER_PID>(AF_INET, port, out.pids, out.unknown));
        NB_TRY(addListeners<MIB_TCP6TABLE_OWNER_PID>(AF_INET6, port, out.pids, out.unknown));
        return out;
    }
};

}  // namespace

Desktop& systemDesktop() {
    static Win32Desktop desktop;
    return desktop;
}

long currentProcessId() { return static_cast<long>(GetCurrentProcessId()); }

}  // namespace nb::platform
