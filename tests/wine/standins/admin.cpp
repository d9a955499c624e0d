// An elevated prompt for a wine station: its manifest asks for administrator rights, which wine
// grants without a prompt, and it runs the given program with them, on its own console streams,
// and ends with the program's exit code. The scenarios start the setup through it as an
// administrator does from an elevated command prompt.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t**) {
    if (argc < 2) return 2;
    // The command line as given, less this program's own name: the program's arguments keep
    // their quoting.
    std::wstring line = GetCommandLineW();
    std::size_t start = 0;
    if (!line.empty() && line[0] == L'"') {
        start = line.find(L'"', 1);
        start = start == std::wstring::npos ? line.size() : start + 1;
    } else {
        start = line.find_first_of(L" \t");
        if (start == std::wstring::npos) start = line.size();
    }
    while (start < line.size() && (line[start] == L' ' || line[start] == L'\t')) ++start;
    std::wstring rest = line.substr(start);

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, rest.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup, &process)) {
        return 3;
    }
    CloseHandle(process.hThread);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 1;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}
