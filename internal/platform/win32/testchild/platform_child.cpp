// A child for the Windows layer's own tests: a program built on the platform interfaces, so
// the tests see what a Norbantis program reads and writes. Like the programs, it limits DLL
// loading to the system folder first thing. Its first argument picks:
//
//   args ARG...         each argument from arguments() as "<UTF-8 length>:<bytes>", one line each
//   lines               two German lines: one to standard output, one to standard error
//   stdin LIMIT         standard input read through LIMIT bytes, echoed as one line
//   console FILE        exits with 3 unless standard output is a console; else writes a
//                       German line to it, reads that line back from the screen and writes
//                       its UTF-8 bytes to FILE
//   dll                 hashes through CNG, which loads the delay-loaded bcrypt.dll, then
//                       prints the full path bcrypt.dll was loaded from
//   listen FILE         listens on a free TCP port of 127.0.0.1, writes the port to FILE and
//                       keeps listening for up to 30 s
//   browser URL         plays the default browser: appends "elevated" or "not-elevated" (this
//                       process's token), a tab and URL as one line to browser.log beside
//                       the program
//   (none)              a window titled "Norbantis Testfenster" that waits up to 30 s for
//                       Alt+L, then writes "Alt+L" to keys.txt in its current folder
#include <windows.h>

#include <cstdlib>
#include <string>

#include "internal/platform/arguments.h"
#include "internal/platform/console.h"
#include "internal/platform/crypto.h"
#include "internal/platform/net.h"
#include "internal/platform/startup.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace {

using nb::platform::systemConsole;
using nb::platform::win32::OwnedHandle;
using nb::platform::win32::toUtf8;

constexpr char kGermanLine[] = "Prüfstand Süd: Messung läuft – Größe ≤ 5 µs";

void writeFile(const std::wstring& name, const std::string& bytes) {
    OwnedHandle f(CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return;
    DWORD written = 0;
    WriteFile(f.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

int consoleReadBack(const std::string& file) {
    HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
    DWORD mode = 0;
    CONSOLE_SCREEN_BUFFER_INFO info{};
    if (!GetConsoleMode(out, &mode) || !GetConsoleScreenBufferInfo(out, &info)) return 3;
    COORD start{0, info.dwCursorPosition.Y};
    systemConsole().out(kGermanLine);
    std::wstring shown(static_cast<std::size_t>(info.dwSize.X), L' ');
    DWORD n = 0;
    if (!ReadConsoleOutputCharacterW(out, shown.data(), static_cast<DWORD>(shown.size()), start, &n)) return 4;
    shown.resize(n);
    while (!shown.empty() && shown.back() == L' ') shown.pop_back();
    auto name = nb::platform::win32::toWide(file);
    if (!name.ok()) return 5;
    writeFile(*name, toUtf8(shown));
    return 0;
}

bool altL = false;

LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM w, LPARAM l) {
    // Alt held turns a key press into a system key press, with the context bit set.
    if (message == WM_SYSKEYDOWN && w == 'L' && (l & (1 << 29)) != 0) {
        altL = true;
        PostQuitMessage(0);
        return 0;
    }
    return DefWindowProcW(window, message, w, l);
}

int waitForAltL() {
    WNDCLASSW cls{};
    cls.lpfnWndProc = windowProc;
    cls.hInstance = GetModuleHandleW(nullptr);
    cls.lpszClassName = L"NorbantisTestWindow";
    if (RegisterClassW(&cls) == 0) return 3;
    HWND window = CreateWindowExW(0, cls.lpszClassName, L"Norbantis Testfenster", WS_OVERLAPPEDWINDOW | WS_VISIBLE,
                                  CW_USEDEFAULT, CW_USEDEFAULT, 300, 200, nullptr, nullptr, cls.hInstance, nullptr);
    if (window == nullptr) return 4;
    SetTimer(window, 1, 30000, nullptr);
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
        if (msg.message == WM_TIMER) break;
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
    }
    if (!altL) return 6;
    writeFile(L"keys.txt", "Alt+L");
    return 0;
}

// The path of the bcrypt.dll this process loaded, or an empty line when none is loaded.
int loadedDll() {
    auto digest = nb::platform::crypto::sha256({});
    HMODULE module = GetModuleHandleW(L"bcrypt.dll");
    std::wstring path(MAX_PATH, L'\0');
    DWORD n = module != nullptr ? GetModuleFileNameW(module, path.data(), MAX_PATH) : 0;
    path.resize(n);
    systemConsole().out(toUtf8(path));
    // SHA-256 of nothing begins with e3 b0.
    return digest[0] == 0xe3 && digest[1] == 0xb0 ? 0 : 3;
}

int listenOnAPort(const std::string& file) {
    auto listener = nb::platform::tcpListen("127.0.0.1", 0);
    if (!listener.ok()) return 3;
    auto name = nb::platform::win32::toWide(file);
    if (!name.ok()) return 5;
    // Written under another name first: the test reads the port once the file is complete.
    writeFile(*name + L".partial", std::to_string((*listener)->port()));
    if (!MoveFileExW((*name + L".partial").c_str(), name->c_str(), MOVEFILE_REPLACE_EXISTING)) return 4;
    Sleep(30000);
    return 0;
}

// The browser the desktop shell starts for a page: records whether it got an elevated token.
int recordPage(const std::string& url) {
    OwnedHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.put())) return 3;
    TOKEN_ELEVATION elevation{};
    DWORD size = 0;
    BOOL ok = GetTokenInformation(token.get(), TokenElevation, &elevation, sizeof elevation, &size);
    if (!ok) return 4;
    std::wstring log(MAX_PATH, L'\0');
    DWORD n = GetModuleFileNameW(nullptr, log.data(), MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return 5;
    log.resize(n);
    log = log.substr(0, log.find_last_of(L'\\') + 1) + L"browser.log";
    OwnedHandle f(
        CreateFileW(log.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!f) return 6;
    std::string line = std::string(elevation.TokenIsElevated != 0 ? "elevated" : "not-elevated") + "\t" + url + "\n";
    DWORD written = 0;
    ok = WriteFile(f.get(), line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
    return ok && written == line.size() ? 0 : 7;
}

}  // namespace

int main() {
    if (!nb::platform::hardenProcessStartup("nb_win32_platform_child")) return 1;
    auto args = nb::platform::arguments();
    if (args.empty()) return waitForAltL();
    const std::string& mode = args[0];
    if (mode == "args") {
        for (std::size_t i = 1; i < args.size(); ++i) systemConsole().out(std::to_string(args[i].size()) + ":" + args[i]);
        return 0;
    }
    if (mode == "lines") {
        systemConsole().out(kGermanLine);
        systemConsole().err("Fehler: Überlast – bitte prüfen");
        return 0;
    }
    if (mode == "stdin" && args.size() == 2) {
        auto data = nb::platform::readStandardInput(std::strtoull(args[1].c_str(), nullptr, 10));
        if (!data.ok()) {
            systemConsole().err(data.error().message());
            return 1;
        }
        systemConsole().out(*data);
        return 0;
    }
    if (mode == "console" && args.size() == 2) return consoleReadBack(args[1]);
    if (mode == "dll") return loadedDll();
    if (mode == "listen" && args.size() == 2) return listenOnAPort(args[1]);
    if (mode == "browser" && args.size() == 2) return recordPage(args[1]);
    return 2;
}
