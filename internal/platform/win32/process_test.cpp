#include "internal/platform/win32/process.h"

#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/platform/environment.h"
#include "internal/platform/process.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform::win32 {
namespace {

using Args = std::vector<std::string>;

// What CommandLineToArgvW gives back for a command line, as UTF-8.
Args parsed(const std::wstring& commandLine) {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(commandLine.c_str(), &argc);
    Args out;
    for (int i = 0; i < argc; ++i) out.push_back(toUtf8(argv[i]));
    LocalFree(argv);
    return out;
}

std::string folderOf(const std::string& path) { return path.substr(0, path.find_last_of("\\/")); }

std::string testProgramFolder() {
    wchar_t buffer[MAX_PATH];
    DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return folderOf(toUtf8(std::wstring_view(buffer, n)));
}

std::string childPath() { return testProgramFolder() + "\\nb_win32_test_child.exe"; }

std::string systemFolder() {
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    return toUtf8(std::wstring_view(buffer, n));
}

// The child's "args" report: its arguments and how many bytes of input it read.
std::string argsReport(const Args& args, std::size_t inputBytes) {
    std::string out;
    for (const auto& a : args) out += std::to_string(a.size()) + ":" + a + "\n";
    return out + "stdin:" + std::to_string(inputBytes) + "\n";
}

const std::vector<Args> kArgumentCases = {
    {"plain"},
    {"two words", "tab\there", "new\nline"},
    {""},
    {"", "", "between empties", ""},
    {"say \"hi\""},
    {"\""},
    {"\"\""},
    {"a\\\"b"},            // a backslash before a quote
    {"a\\\\\"b c"},        // two backslashes before a quote
    {"C:\\path\\"},        // a trailing backslash, no quoting needed
    {"C:\\with space\\"},  // a trailing backslash inside quotes
    {"C:\\with space\\\\"},
    {"\\\\server\\share\\x y"},
    {"\\", "\\\\", "\\\"", "\" \\"},
    {"Grüße", "Prüfstand Süd", "€ 𝄞"},
    {"-Command", "& { Write-Output \"$env:NORBANTIS_SESSION_EXE\" }"},
};

TEST(QuoteArgument, RoundTripsThroughCommandLineToArgvW) {
    for (const auto& args : kArgumentCases) {
        auto line = buildCommandLine("C:\\Program Files\\Norbantis\\prog.exe", args);
        ASSERT_TRUE(line.ok()) << line.error().message();
        Args expected = {"C:\\Program Files\\Norbantis\\prog.exe"};
        expected.insert(expected.end(), args.begin(), args.end());
        EXPECT_EQ(parsed(*line), expected) << toUtf8(*line);
    }
}

TEST(QuoteArgument, QuotesOnlyWhatNeedsIt) {
    struct Case {
        std::string arg;
        std::string quoted;
    };
    const Case cases[] = {
        {"-NoProfile", "-NoProfile"},
        {"C:\\dir\\", "C:\\dir\\"},
        {"a\\b", "a\\b"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"x y\\", "\"x y\\\\\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoteArgument(c.arg), c.quoted) << c.arg;
}

TEST(BuildCommandLine, RefusesWhatACommandLineCannotCarry) {
    struct Case {
        std::string program;
        Args args;
    };
    const Case cases[] = {
        {"C:\\x.exe", {std::string("a\0b", 3)}},
        {"C:\\x\".exe", {}},
        {"C:\\x.exe", {"\xff\xfe"}},
        {"C:\\x.exe", {std::string(40000, 'a')}},
    };
    for (const auto& c : cases) EXPECT_FALSE(buildCommandLine(c.program, c.args).ok()) << c.program;
}

TEST(BuildEnvironmentBlock, SortsByNameWithoutRegardToCase) {
    auto block = buildEnvironmentBlock({"b=2", "PATH=C:\\Windows", "A=1", "=C:=C:\\", "Path2=x", "Äpfel=ja"});
    ASSERT_TRUE(block.ok()) << block.error().message();
    EXPECT_EQ(*block, std::wstring(L"=C:=C:\\\0A=1\0b=2\0PATH=C:\\Windows\0Path2=x\0Äpfel=ja\0\0", 50));
}

TEST(BuildEnvironmentBlock, EmptyEnvironmentIsTwoNuls) {
    auto block = buildEnvironmentBlock({});
    ASSERT_TRUE(block.ok());
    EXPECT_EQ(*block, std::wstring(L"\0\0", 2));
}

TEST(BuildEnvironmentBlock, RefusesMalformedEntriesWithoutShowingThem) {
    for (const std::string& entry : {std::string("NOVALUE"), std::string("=secret"), std::string("A=b\0c", 5),
                                     std::string("A=\xff")}) {
        auto block = buildEnvironmentBlock({"OK=1", entry});
        ASSERT_FALSE(block.ok()) << entry;
        EXPECT_EQ(block.error().message().find("secret"), std::string::npos);
    }
}

TEST(SystemPrograms, ResolveInTheSystemFolderWhateverTheCase) {
    const std::string system = systemFolder();
    struct Case {
        std::string name;
        std::string path;
    };
    const Case cases[] = {
        {"powershell.exe", system + "\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"PowerShell.EXE", system + "\\WindowsPowerShell\\v1.0\\powershell.exe"},
        {"certutil.exe", system + "\\certutil.exe"},
        {"rundll32.exe", system + "\\rundll32.exe"},
        {"sc.exe", system + "\\sc.exe"},
        {"icacls.exe", system + "\\icacls.exe"},
        {"powercfg.exe", system + "\\powercfg.exe"},
        {"clip.exe", system + "\\clip.exe"},
    };
    for (const auto& c : cases) {
        auto path = systemProgramPath(c.name);
        ASSERT_TRUE(path.ok()) << c.name;
        EXPECT_EQ(*path, c.path);
    }
    for (const char* other : {"cmd.exe", "powershell", "pwsh.exe", "sc"}) EXPECT_FALSE(systemProgramPath(other).ok());
}

// A program of the same name dropped beside the (elevated) program must never be the one run.
class PlantedProgram : public ::testing::Test {
protected:
    void plant(const std::string& name) {
        std::string path = testProgramFolder() + "\\" + name;
        ASSERT_TRUE(CopyFileW(toWide(childPath())->c_str(), toWide(path)->c_str(), FALSE)) << path;
        planted_.push_back(path);
    }
    void TearDown() override {
        for (const auto& p : planted_) DeleteFileW(toWide(p)->c_str());
    }
    std::vector<std::string> planted_;
};

TEST_F(PlantedProgram, BareSystemNameNeverFindsTheProgramsFolder) {
    plant("powershell.exe");
    plant("sc.exe");
    // The working folder is searched too, for a bare name.
    std::wstring before(MAX_PATH, L'\0');
    before.resize(GetCurrentDirectoryW(MAX_PATH, before.data()));
    ASSERT_TRUE(SetCurrentDirectoryW(toWide(testProgramFolder())->c_str()));

    auto powershell = findExecutable("powershell.exe");
    ASSERT_TRUE(powershell.ok()) << powershell.error().message();
    EXPECT_EQ(*powershell, systemFolder() + "\\WindowsPowerShell\\v1.0\\powershell.exe");

    // sc.exe exists in wine's system folder: what runs is not our planted child, which would
    // answer "args" with its report. (Not rundll32.exe: it loads wine's window code, which can
    // start wine's desktop process beside it, and the test then hung on a loaded machine.)
    ProcessSpec spec;
    spec.program = "sc.exe";
    spec.args = {"args", "planted"};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    SetCurrentDirectoryW(before.c_str());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->output.find("planted"), std::string::npos) << outcome->output;
}

TEST(ExecutableLookup, RefusesBareAndRelativeNames) {
    for (const char* name : {"", "nb_win32_test_child.exe", "cmd.exe", ".\\nb_win32_test_child.exe",
                             "sub/prog.exe", "C:prog.exe"}) {
        auto found = findExecutable(name);
        ASSERT_FALSE(found.ok()) << name;
        EXPECT_TRUE(found.error().is(ErrorKind::NotFound)) << name;
    }
    auto bare = findExecutable("nb_win32_test_child.exe");
    EXPECT_NE(bare.error().message().find("full path"), std::string::npos) << bare.error().message();
    EXPECT_EQ(*findExecutable(childPath()), childPath());
    EXPECT_FALSE(findExecutable(testProgramFolder()).ok()) << "a folder is not a program";
    EXPECT_FALSE(findExecutable(testProgramFolder() + "\\missing.exe").ok());
}

TEST(ProcessRunner, ArgumentsAndInputReachTheChildExactly) {
    for (const auto& args : kArgumentCases) {
        ProcessSpec spec;
        spec.program = childPath();
        spec.args = {"args"};
        spec.args.insert(spec.args.end(), args.begin(), args.end());
        spec.input = ProcessSpec::Input::Pipe;
        spec.output = ProcessSpec::Output::Capture;
        spec.hiddenWindow = true;
        const std::string input(100000, 'x');
        auto outcome = runProcess(systemProcessRunner(), spec, codec::asBytes(input));
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, 0);
        EXPECT_EQ(outcome->output, argsReport(args, input.size()));
    }
}

TEST(ProcessRunner, NullInputIsEmpty) {
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"args"};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->output, argsReport({}, 0));
}

TEST(ProcessRunner, OutputModesAndExitCode) {
    struct Case {
        ProcessSpec::Output output;
        std::string captured;
    };
    const Case cases[] = {
        {ProcessSpec::Output::Capture, "out\nerr\n"},
        {ProcessSpec::Output::CaptureStdout, "out\n"},
        {ProcessSpec::Output::Null, ""},
    };
    for (const auto& c : cases) {
        ProcessSpec spec;
        spec.program = childPath();
        spec.args = {"streams"};
        spec.output = c.output;
        auto outcome = runProcess(systemProcessRunner(), spec);
        ASSERT_TRUE(outcome.ok()) << outcome.error().message();
        EXPECT_EQ(outcome->exitCode, 7);
        EXPECT_EQ(outcome->output, c.captured);
    }
}

TEST(ProcessRunner, ExplicitEnvironmentIsAllTheChildSees) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"NB_PARENT_ONLY", L"leaked"));
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"env", "NB_PROBE", "nb_probe", "NB_PARENT_ONLY"};
    spec.environment = std::vector<std::string>{"NB_PROBE=eins zwei Grüße", "SystemRoot=C:\\windows"};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    SetEnvironmentVariableW(L"NB_PARENT_ONLY", nullptr);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->output, "NB_PROBE=eins zwei Grüße\nnb_probe=eins zwei Grüße\nNB_PARENT_ONLY unset\n");
}

TEST(ProcessRunner, WithoutExplicitEnvironmentTheChildInheritsOurs) {
    ASSERT_TRUE(SetEnvironmentVariableW(L"NB_INHERITED", L"ja"));
    EXPECT_EQ(systemEnvironment().get("nb_inherited"), "ja");
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"env", "NB_INHERITED"};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    SetEnvironmentVariableW(L"NB_INHERITED", nullptr);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->output, "NB_INHERITED=ja\n");
}

TEST(ProcessRunner, TerminateEndsAChildWaitingForInput) {
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"args"};
    spec.input = ProcessSpec::Input::Pipe;
    spec.output = ProcessSpec::Output::Capture;
    auto child = systemProcessRunner().start(spec);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_GT((*child)->pid(), 0);
    // The input stays open: the child would wait for ever.
    std::thread killer([&] { (*child)->terminate(); });
    auto code = (*child)->wait();
    killer.join();
    ASSERT_TRUE(code.ok()) << code.error().message();
    EXPECT_EQ(*code, 1);
    EXPECT_EQ((*child)->output().find("stdin:"), std::string::npos) << "the child saw the end of its input";
    EXPECT_FALSE((*child)->writeInput(codec::asBytes(std::string("late"))).ok());
}

TEST(ProcessRunner, StartFailuresAreReported) {
    ProcessSpec missing;
    missing.program = testProgramFolder() + "\\missing.exe";
    EXPECT_FALSE(systemProcessRunner().start(missing).ok());

    ProcessSpec badFolder;
    badFolder.program = childPath();
    badFolder.args = {"args"};
    badFolder.workingDirectory = testProgramFolder() + "\\no such folder";
    EXPECT_FALSE(systemProcessRunner().start(badFolder).ok());

    ProcessSpec noInput;
    noInput.program = childPath();
    noInput.args = {"args"};
    noInput.output = ProcessSpec::Output::Null;
    auto child = systemProcessRunner().start(noInput);
    ASSERT_TRUE(child.ok()) << child.error().message();
    EXPECT_FALSE((*child)->writeInput(codec::asBytes(std::string("x"))).ok());
    EXPECT_EQ(*(*child)->wait(), 0);
}

TEST(ProcessRunner, WorkingDirectoryIsTheChildsCurrentFolder) {
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"cwd"};
    spec.workingDirectory = systemFolder();
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, 0);
    EXPECT_EQ(outcome->output, systemFolder() + "\n");
}

// A child of elevated code starts in the system folder with the system's own search path,
// whatever folder and PATH the parent was started with (a download folder, a user's tools).
TEST(ProcessRunner, SystemChildStartsInTheSystemFolderWithTheSystemPath) {
    wchar_t windows[MAX_PATH];
    UINT n = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    ASSERT_GT(n, 0u);
    const std::string system = systemFolder();
    const std::string want = system + ";" + toUtf8(std::wstring_view(windows, n)) + ";" + system + "\\Wbem;" + system +
                             "\\WindowsPowerShell\\v1.0\\";
    auto places = systemChildPlaces();
    ASSERT_TRUE(places.ok()) << places.error().message();
    EXPECT_EQ(places->workingDirectory, system);
    EXPECT_EQ(places->searchPath, want);

    wchar_t before[MAX_PATH];
    DWORD m = GetCurrentDirectoryW(MAX_PATH, before);
    ASSERT_GT(m, 0u);
    auto ownPath = systemEnvironment().get("PATH").value_or("");
    ASSERT_TRUE(SetCurrentDirectoryW(toWide(testProgramFolder())->c_str()));
    ASSERT_TRUE(SetEnvironmentVariableW(L"PATH", toWide(testProgramFolder() + ";" + ownPath)->c_str()));
    ProcessSpec spec;
    spec.program = childPath();
    spec.output = ProcessSpec::Output::Capture;
    spec.args = {"cwd"};
    auto folder = runProcess(systemChildRunner(), spec);
    spec.args = {"env", "PATH"};
    auto path = runProcess(systemChildRunner(), spec);
    SetEnvironmentVariableW(L"PATH", toWide(ownPath)->c_str());
    SetCurrentDirectoryW(before);
    ASSERT_TRUE(folder.ok()) << folder.error().message();
    EXPECT_EQ(folder->output, system + "\n");
    ASSERT_TRUE(path.ok()) << path.error().message();
    EXPECT_EQ(path->output, "PATH=" + want + "\n");
}

TEST(ProcessRunner, OtherInheritableHandlesStayWithUs) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE event = CreateEventW(&inheritable, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    ProcessSpec spec;
    spec.program = childPath();
    spec.args = {"signal", std::to_string(reinterpret_cast<std::uintptr_t>(event))};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT)) << outcome->output;
    CloseHandle(event);
}

TEST(ProcessRunner, StartupLimitsDllLoadingToTheSystemFolder) {
    ASSERT_TRUE(hardenProcessStartup().ok());
    const std::wstring planted = *toWide(testProgramFolder() + "\\nb_planted.dll");
    ASSERT_TRUE(CopyFileW(toWide(systemFolder() + "\\version.dll")->c_str(), planted.c_str(), FALSE));
    // Beside the program, a DLL is found by its full path only, never by its bare name.
    HMODULE byName = LoadLibraryW(L"nb_planted.dll");
    HMODULE byPath = LoadLibraryW(planted.c_str());
    for (HMODULE m : {byName, byPath}) {
        if (m != nullptr) FreeLibrary(m);
    }
    DeleteFileW(planted.c_str());
    EXPECT_EQ(byName, nullptr);
    EXPECT_NE(byPath, nullptr) << "the planted copy is no DLL: the test shows nothing";
}

// A program built like ours, copied to a folder of its own with a bcrypt.dll dropped beside
// it: its first hash loads bcrypt.dll, and that must be the system's. (Without the limit in
// main, or with bcrypt.dll among the regular imports, it is the planted one.)
TEST(ProcessRunner, DelayLoadedDllPlantedBesideAProgramIsNeverLoaded) {
    wchar_t temp[MAX_PATH];
    DWORD n = GetTempPathW(MAX_PATH, temp);
    ASSERT_GT(n, 0u);
    const std::string folder = toUtf8(std::wstring_view(temp, n)) + "nb planted dll";
    const std::string program = folder + "\\nb_win32_platform_child.exe";
    const std::string planted = folder + "\\bcrypt.dll";
    CreateDirectoryW(toWide(folder)->c_str(), nullptr);
    ASSERT_TRUE(CopyFileW(toWide(testProgramFolder() + "\\nb_win32_platform_child.exe")->c_str(),
                          toWide(program)->c_str(), FALSE));
    ASSERT_TRUE(CopyFileW(toWide(systemFolder() + "\\version.dll")->c_str(), toWide(planted)->c_str(), FALSE));

    ProcessSpec spec;
    spec.program = program;
    spec.args = {"dll"};
    spec.output = ProcessSpec::Output::Capture;
    auto outcome = runProcess(systemProcessRunner(), spec);
    DeleteFileW(toWide(program)->c_str());
    DeleteFileW(toWide(planted)->c_str());
    RemoveDirectoryW(toWide(folder)->c_str());
    ASSERT_TRUE(outcome.ok()) << outcome.error().message();
    EXPECT_EQ(outcome->exitCode, 0) << outcome->output;
    EXPECT_EQ(CompareStringOrdinal(toWide(outcome->output)->c_str(), -1,
                                   toWide(systemFolder() + "\\bcrypt.dll\n")->c_str(), -1, TRUE),
              CSTR_EQUAL)
        << outcome->output;
}

}  // namespace
}  // namespace nb::platform::win32
