// The console, standard input and the command line as a Norbantis program sees them: the
// tests start a child built on the platform interfaces and look at what it wrote.
#include "internal/platform/console.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/platform/arguments.h"
#include "internal/platform/process.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

using Args = std::vector<std::string>;

constexpr char kGermanLine[] = "Prüfstand Süd: Messung läuft – Größe ≤ 5 µs";
constexpr char kGermanError[] = "Fehler: Überlast – bitte prüfen";

std::string childPath() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    std::string self = win32::toUtf8(std::wstring_view(buffer, n));
    return self.substr(0, self.find_last_of('\\')) + "\\nb_win32_platform_child.exe";
}

std::string readWholeFile(const std::wstring& name) {
    HANDLE f = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    if (f == INVALID_HANDLE_VALUE) return "(cannot open " + win32::toUtf8(name) + ")";
    std::string out;
    char buf[4096];
    DWORD n = 0;
    while (ReadFile(f, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    CloseHandle(f);
    return out;
}

// Like runProcess, but input the child leaves unread is no failure: a child that reads only
// through its limit may end before the rest is written.
Result<ProcessOutcome> runChild(const Args& args, ProcessSpec::Output output, std::string_view input = {}) {
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = args;
    spec.input = ProcessSpec::Input::Pipe;
    spec.output = output;
    spec.hiddenWindow = true;
    auto child = systemProcessRunner().start(spec);
    if (!child.ok()) return child.error();
    (void)(*child)->writeInput(codec::asBytes(input));
    (void)(*child)->closeInput();
    auto code = (*child)->wait();
    if (!code.ok()) return code.error();
    return ProcessOutcome{*code, (*child)->output()};
}

TEST(ConsoleWin32, PipeGetsTheUtf8BytesOfEachLine) {
    struct Case {
        ProcessSpec::Output output;
        std::string expected;
    };
    const Case cases[] = {
        {ProcessSpec::Output::CaptureStdout, std::string(kGermanLine) + "\n"},
        {ProcessSpec::Output::Capture, std::string(kGermanLine) + "\n" + kGermanError + "\n"},
    };
    for (const auto& c : cases) {
        auto outcome = runChild({"lines"}, c.output);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, 0);
        EXPECT_EQ(outcome->output, c.expected);
    }
}

// A console of its own for the child: Windows makes one for CREATE_NEW_CONSOLE. The child
// reads back from the screen what the console shows for the line it wrote.
TEST(ConsoleWin32, ConsoleShowsTheGermanText) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    std::string report = win32::toUtf8(std::wstring_view(temp, n)) + "nb-console-readback.txt";
    auto reportWide = win32::toWide(report);
    ASSERT_TRUE(reportWide.ok());
    DeleteFileW(reportWide->c_str());
    auto application = win32::toWide(childPath());
    ASSERT_TRUE(application.ok());
    std::wstring commandLine = L"\"" + *application + L"\" console \"" + *reportWide + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    ASSERT_TRUE(CreateProcessW(application->c_str(), commandLine.data(), nullptr, nullptr, FALSE, CREATE_NEW_CONSOLE,
                               nullptr, nullptr, &startup, &info))
        << win32::systemErrorText(GetLastError());
    CloseHandle(info.hThread);
    DWORD waited = WaitForSingleObject(info.hProcess, 20000);
    if (waited != WAIT_OBJECT_0) TerminateProcess(info.hProcess, 1);
    DWORD code = 1;
    GetExitCodeProcess(info.hProcess, &code);
    CloseHandle(info.hProcess);
    ASSERT_EQ(waited, WAIT_OBJECT_0);
    ASSERT_EQ(code, 0u) << "3: no console; 4: the screen could not be read";
    EXPECT_EQ(readWholeFile(*reportWide), kGermanLine);
    DeleteFileW(reportWide->c_str());
}

TEST(StandardInputWin32, ReadsBinaryBytesToTheEndThroughTheLimit) {
    const std::string binary(std::string("Z\0\r\n\x1a\xff\xfe", 7) + "ende");
    const std::string large(200000, 'x');
    struct Case {
        const char* name;
        std::string input;
        std::size_t limit;
        std::string expected;
    };
    const Case cases[] = {
        {"binary bytes, no text translation", binary, 1000, binary},
        {"cut at the limit", binary, 4, binary.substr(0, 4)},
        {"limit zero", binary, 0, ""},
        {"empty input", "", 1000, ""},
        {"larger than one read", large, large.size() + 1, large},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto outcome = runChild({"stdin", std::to_string(c.limit)}, ProcessSpec::Output::CaptureStdout, c.input);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, 0);
        EXPECT_EQ(outcome->output, c.expected + "\n");
    }
}

TEST(ArgumentsWin32, ComeBackExactlyAsTheyWereGiven) {
    const std::vector<Args> cases = {
        {},
        {"plain", "two words", "tab\there"},
        {"", "between empties", ""},
        {"say \"hi\"", "\"", "a\\\"b"},
        {"C:\\path\\", "C:\\with space\\", "\\\\server\\share\\x y"},
        {"Grüße", "Prüfstand Süd", "€ 𝄞"},
    };
    for (const auto& args : cases) {
        Args given = {"args"};
        given.insert(given.end(), args.begin(), args.end());
        auto outcome = runChild(given, ProcessSpec::Output::CaptureStdout);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        std::string expected;
        for (const auto& a : args) expected += std::to_string(a.size()) + ":" + a + "\n";
        EXPECT_EQ(outcome->output, expected);
    }
}

TEST(ArgumentsWin32, TheTestProgramsOwnNameIsNotAnArgument) {
    for (const auto& a : arguments()) EXPECT_EQ(a.find("nb_platform_win32_test"), std::string::npos) << a;
}

}  // namespace
}  // namespace nb::platform
