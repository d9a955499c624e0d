// A child for the process runner's tests under wine. It reports what it was given, read the
// way any Windows program reads it, in a form the tests parse exactly:
//
//   args ARG...        each ARG as "<UTF-8 length>:<UTF-8 bytes>\n", then "stdin:<bytes>\n"
//                      once its standard input has ended
//   env NAME...        "NAME=value\n" or "NAME unset\n" for each NAME
//   streams            "out\n" to standard output, "err\n" to standard error, exit code 7
//   cwd                its current folder and "\n"
//   signal HANDLE      sets the event whose handle value (decimal) it is given, if it has it
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cwchar>
#include <string>

namespace {

std::string utf8(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (n <= 1) return {};
    std::string out(static_cast<std::size_t>(n - 1), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
    return out;
}

void write(DWORD which, const std::string& text) {
    DWORD written = 0;
    WriteFile(GetStdHandle(which), text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
}

}  // namespace

int main() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr || argc < 2) return 2;
    std::wstring mode = argv[1];
    if (mode == L"args") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            std::string a = utf8(argv[i]);
            out += std::to_string(a.size()) + ":" + a + "\n";
        }
        write(STD_OUTPUT_HANDLE, out);
        unsigned long long total = 0;
        char buf[4096];
        DWORD n = 0;
        while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buf, sizeof buf, &n, nullptr) && n > 0) total += n;
        write(STD_OUTPUT_HANDLE, "stdin:" + std::to_string(total) + "\n");
        return 0;
    }
    if (mode == L"env") {
        std::string out;
        for (int i = 2; i < argc; ++i) {
            wchar_t value[4096];
            DWORD n = GetEnvironmentVariableW(argv[i], value, 4096);
            out += utf8(argv[i]) + (n == 0 || n >= 4096 ? std::string(" unset") : "=" + utf8(value)) + "\n";
        }
        write(STD_OUTPUT_HANDLE, out);
        return 0;
    }
    if (mode == L"streams") {
        write(STD_OUTPUT_HANDLE, "out\n");
        write(STD_ERROR_HANDLE, "err\n");
        return 7;
    }
    if (mode == L"cwd") {
        wchar_t folder[MAX_PATH];
        DWORD n = GetCurrentDirectoryW(MAX_PATH, folder);
        if (n == 0 || n >= MAX_PATH) return 2;
        write(STD_OUTPUT_HANDLE, utf8(folder) + "\n");
        return 0;
    }
    if (mode == L"signal" && argc == 3) {
        auto handle = reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(std::wcstoull(argv[2], nullptr, 10)));
        write(STD_OUTPUT_HANDLE, SetEvent(handle) ? "reached\n" : "not reached\n");
        return 0;
    }
    return 2;
}
