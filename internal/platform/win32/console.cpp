// A console shows UTF-16, whatever its code page: writing UTF-8 bytes to it would garble the
// German texts. A pipe or file gets the UTF-8 bytes unchanged, as the POSIX build writes them.
#include "internal/platform/console.h"

#include <windows.h>

#include <algorithm>
#include <climits>

#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace {

// Text that is not valid UTF-8 still reaches the console, with replacement characters:
// dropping a whole line for one bad byte would hide more than it protects.
std::wstring consoleText(std::string_view utf8) {
    if (utf8.empty() || utf8.size() > INT_MAX) return {};
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return {};
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

class Win32Console final : public Console {
public:
    void out(std::string_view line) override { write(STD_OUTPUT_HANDLE, line); }
    void err(std::string_view line) override { write(STD_ERROR_HANDLE, line); }

private:
    // One call per line where the system allows it, so that lines from threads or from a
    // child sharing the console do not interleave within a line.
    static void write(DWORD which, std::string_view line) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
        std::string text(line);
        text += '\n';
        DWORD mode = 0;
        if (GetConsoleMode(h, &mode)) {
            std::wstring wide = consoleText(text);
            std::wstring_view rest = wide;
            while (!rest.empty()) {
                DWORD written = 0;
                DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 15));
                if (!WriteConsoleW(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
                rest.remove_prefix(written);
            }
            return;
        }
        std::string_view rest = text;
        while (!rest.empty()) {
            DWORD written = 0;
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 1u << 20));
            if (!WriteFile(h, rest.data(), chunk, &written, nullptr) || written == 0) return;
            rest.remove_prefix(written);
        }
    }
};

}  // namespace

Console& systemConsole() {
    static Win32Console console;
    return console;
}

Result<std::string> readStandardInput(std::size_t limit) {
    std::string data;
    HANDLE h = GetStdHandle(STD_INPUT_HANDLE);
    if (h == INVALID_HANDLE_VALUE) return Error("read standard input: " + win32::systemErrorText(GetLastError()));
    // A program started without standard input (from the desktop, say) has none to read.
    if (h == nullptr) return data;
    char buf[65536];
    while (data.size() < limit) {
        DWORD want = static_cast<DWORD>(std::min(sizeof buf, limit - data.size()));
        DWORD n = 0;
        if (!ReadFile(h, buf, want, &n, nullptr)) {
            DWORD code = GetLastError();
            // The writer closed its end of the pipe: that is the end of the input.
            if (code == ERROR_BROKEN_PIPE) break;
            return Error("read standard input: " + win32::systemErrorText(code));
        }
        if (n == 0) break;
        data.append(buf, n);
    }
    return data;
}

}  // namespace nb::platform
