// Child processes through CreateProcessW. The program is always handed over by its full
// path (lpApplicationName), so Windows never searches for it: the setup runs elevated from a
// download folder, and Windows would look there first for a bare name.
#include "internal/platform/process.h"

#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>
#include <thread>

#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/process.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace win32 {

namespace {

constexpr std::array<std::string_view, 7> kSystemPrograms = {
    "powershell.exe", "certutil.exe", "rundll32.exe", "sc.exe", "icacls.exe", "powercfg.exe", "clip.exe",
};

char asciiLower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool asciiEqualIgnoringCase(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return asciiLower(x) == asciiLower(y);
           });
}

}  // namespace

std::string quoteArgument(std::string_view arg) {
    if (!arg.empty() && arg.find_first_of(" \t\n\v\"") == std::string_view::npos) return std::string(arg);
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : arg) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        // Backslashes count as escapes only before a quote; elsewhere they are literal.
        out.append(c == '"' ? backslashes * 2 + 1 : backslashes, '\\');
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');
    out.push_back('"');
    return out;
}

Result<std::wstring> buildCommandLine(std::string_view programPath, const std::vector<std::string>& args) {
    if (programPath.find_first_of(std::string_view("\"\0", 2)) != std::string_view::npos) {
        return Error("the program path cannot be written on a command line: it holds a quote or NUL character");
    }
    // Built by appending: GCC 12 at -O3 takes the prepending "\"" + string for an
    // overlapping copy (-Wrestrict) that cannot happen.
    std::string line = "\"";
    line += programPath;
    line += '"';
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (args[i].find('\0') != std::string::npos) {
            return Error("argument " + std::to_string(i + 1) + " holds a NUL character, which a command line cannot carry");
        }
        line += ' ';
        line += quoteArgument(args[i]);
    }
    auto wide = toWide(line);
    if (!wide.ok()) return Error::wrap("command line: %w", wide.error());
    // CreateProcessW's limit, the closing NUL included.
    if (wide->size() >= 32767) return Error("the command line is longer than Windows allows (32767 characters)");
    return wide;
}

Result<std::wstring> buildEnvironmentBlock(const std::vector<std::string>& entries) {
    struct Entry {
        std::wstring text;
        std::size_t nameLength;
    };
    std::vector<Entry> sorted;
    sorted.reserve(entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        // Names of the per-drive folders start with "=" ("=C:=C:\\..."): the separator is the
        // first "=" after the first character. The entry is not quoted: its value may be secret.
        auto eq = e.find('=', 1);
        if (e.find('\0') != std::string::npos || eq == std::string::npos) {
            return Error("environment entry " + std::to_string(i + 1) + " is not of the form NAME=value");
        }
        auto wide = toWide(e);
        if (!wide.ok()) return Error::wrap("environment entry " + std::to_string(i + 1) + ": %w", wide.error());
        auto nameLength = wide->find(L'=', 1);
        sorted.push_back({std::move(*wide), nameLength});
    }
    std::stable_sort(sorted.begin(), sorted.end(), [](const Entry& a, const Entry& b) {
        return CompareStringOrdinal(a.text.data(), static_cast<int>(a.nameLength), b.text.data(),
                                    static_cast<int>(b.nameLength), TRUE) == CSTR_LESS_THAN;
    });
    std::wstring block;
    for (const auto& e : sorted) {
        block += e.text;
        block.push_back(L'\0');
    }
    // An empty block still needs its own terminator after the (absent) first entry's.
    if (sorted.empty()) block.push_back(L'\0');
    block.push_back(L'\0');
    return block;
}

Result<std::string> systemProgramPath(std::string_view name) {
    auto known = std::find_if(kSystemPrograms.begin(), kSystemPrograms.end(),
                              [&](std::string_view p) { return asciiEqualIgnoringCase(p, name); });
    if (known == kSystemPrograms.end()) {
        return Error("exec: \"" + std::string(name) + "\": not one of the system programs", ErrorKind::NotFound);
    }
    wchar_t buffer[MAX_PATH];
    UINT n = GetSystemDirectoryW(buffer, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Error("find the system folder: " + systemErrorText(GetLastError()));
    std::string folder = toUtf8(std::wstring_view(buffer, n));
    if (*known == "powershell.exe") return folder + "\\WindowsPowerShell\\v1.0\\powershell.exe";
    return folder + "\\" + std::string(*known);
}

Status hardenProcessStartup() {
    if (!SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32)) {
        return Error("limit DLL loading to the system folder: " + systemErrorText(GetLastError()));
    }
    return {};
}

}  // namespace win32

namespace {

using win32::OwnedHandle;
using win32::systemErrorText;
using win32::toWide;

bool isFullPath(std::string_view p) {
    auto separator = [](char c) { return c == '\\' || c == '/'; };
    bool drive = p.size() >= 3 && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) && p[1] == ':' &&
                 separator(p[2]);
    bool unc = p.size() >= 3 && separator(p[0]) && separator(p[1]);
    return drive || unc;
}

class Win32Child final : public ChildProcess {
public:
    Win32Child(OwnedHandle process, DWORD pid, OwnedHandle input, OwnedHandle output)
        : process_(std::move(process)), pid_(pid), input_(std::move(input)) {
        if (output) {
            reader_ = std::thread([this, out = std::move(output)] {
                char buf[8192];
                DWORD n = 0;
                // Ends when every copy of the pipe's write end is closed (the child and what it
                // passed the pipe on to have ended) or on any read failure.
                while (ReadFile(out.get(), buf, sizeof buf, &n, nullptr) && n > 0) {
                    std::lock_guard lock(mu_);
                    output_.append(buf, n);
                }
            });
        }
    }

    ~Win32Child() override {
        (void)closeInput();
        if (!waited_ && !detached_) {
            TerminateProcess(process_.get(), 1);
            WaitForSingleObject(process_.get(), INFINITE);
        }
        if (reader_.joinable()) reader_.join();
    }

    Status writeInput(std::span<const std::uint8_t> data) override {
        if (!input_) return Error("child process has no input pipe");
        while (!data.empty()) {
            DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 20));
            DWORD written = 0;
            if (!WriteFile(input_.get(), data.data(), chunk, &written, nullptr)) {
                return Error("write child input: " + systemErrorText(GetLastError()));
            }
            data = data.subspan(written);
        }
        return {};
    }

    Status closeInput() override {
        if (!input_) return {};
        if (!input_.close()) return Error("close child input: " + systemErrorText(GetLastError()));
        return {};
    }

    Result<int> wait() override {
        if (waited_) return exitCode_;
        if (WaitForSingleObject(process_.get(), INFINITE) != WAIT_OBJECT_0) {
            return Error("wait for child process: " + systemErrorText(GetLastError()));
        }
        DWORD code = 0;
        if (!GetExitCodeProcess(process_.get(), &code)) {
            return Error("read the child process's exit code: " + systemErrorText(GetLastError()));
        }
        if (reader_.joinable()) reader_.join();
        // Exit codes are 32-bit unsigned on Windows; status codes such as 0xC0000005 come out
        // negative, as they do for a C program's int.
        exitCode_ = static_cast<int>(code);
        waited_ = true;
        return exitCode_;
    }

    // May run while another thread waits: the process handle stays open until the child
    // object goes, and ending a process that has already ended does nothing.
    void terminate() override { TerminateProcess(process_.get(), 1); }

    std::string output() const override {
        std::lock_guard lock(mu_);
        return output_;
    }

    long pid() const override { return static_cast<long>(pid_); }

    // Leaves the child running when this object goes.
    void detach() { detached_ = true; }

private:
    OwnedHandle process_;
    DWORD pid_;
    OwnedHandle input_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string output_;
    std::atomic<bool> waited_ = false;
    bool detached_ = false;
    int exitCode_ = 0;
};

Error pipeError(const std::string& what) {
    return Error::withDetail(what + ": " + systemErrorText(GetLastError()), ErrorKind::Generic, ProcessPipeFailure{});
}

class Win32Runner final : public ProcessRunner {
public:
    Win32Runner() : hardened_(win32::hardenProcessStartup()) {}

    Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
        auto child = startChild(spec);
        if (!child.ok()) return child.error();
        return std::unique_ptr<ChildProcess>(std::move(*child));
    }

    Status startDetached(const ProcessSpec& spec) override {
        ProcessSpec detached = spec;
        detached.input = ProcessSpec::Input::Null;
        detached.output = ProcessSpec::Output::Null;
        auto child = startChild(detached);
        if (!child.ok()) return child.error();
        (*child)->detach();
        return {};
    }

private:
    Result<std::unique_ptr<Win32Child>> startChild(const ProcessSpec& spec) {
        // Nothing starts in a process that may still load DLLs from the program's folder.
        if (!hardened_.ok()) return Error::wrap("start " + spec.program + ": %w", hardened_.error());
        auto path = findExecutable(spec.program);
        if (!path.ok()) return path.error();
        auto application = toWide(*path);
        if (!application.ok()) return Error::wrap("start " + spec.program + ": %w", application.error());
        auto commandLine = win32::buildCommandLine(*path, spec.args);
        if (!commandLine.ok()) return Error::wrap("start " + spec.program + ": %w", commandLine.error());
        std::optional<std::wstring> environment;
        if (spec.environment) {
            auto block = win32::buildEnvironmentBlock(*spec.environment);
            if (!block.ok()) return Error::wrap("start " + spec.program + ": %w", block.error());
            environment = std::move(*block);
        }
        std::wstring workingDirectory;
        if (!spec.workingDirectory.empty()) {
            auto wide = toWide(spec.workingDirectory);
            if (!wide.ok()) return Error::wrap("start " + spec.program + ": working folder: %w", wide.error());
            workingDirectory = std::move(*wide);
        }

        // The child's ends are inheritable, ours are not; the handle list below keeps every
        // other inheritable handle of this process out of the child.
        SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        OwnedHandle inRead, inWrite, outRead, outWrite, nul, ownOut, ownErr;
        if (spec.input == ProcessSpec::Input::Pipe) {
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, &inheritable, 0)) return pipeError("create input pipe");
            inRead = OwnedHandle(r);
            inWrite = OwnedHandle(w);
            if (!SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0)) return pipeError("create input pipe");
        }
        bool capture = spec.output == ProcessSpec::Output::Capture || spec.output == ProcessSpec::Output::CaptureStdout;
        if (capture) {
            HANDLE r = nullptr, w = nullptr;
            if (!CreatePipe(&r, &w, &inheritable, 0)) return pipeError("create output pipe");
            outRead = OwnedHandle(r);
            outWrite = OwnedHandle(w);
            if (!SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0)) return pipeError("create output pipe");
        }
        auto nullDevice = [&]() -> Result<HANDLE> {
            if (!nul) {
                nul = OwnedHandle(CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                              &inheritable, OPEN_EXISTING, 0, nullptr));
                if (!nul) return Error("open null device: " + systemErrorText(GetLastError()));
            }
            return nul.get();
        };
        // Sharing our console: an inheritable copy of our own standard handle, so that our
        // handle's flags stay as they are. Without one the child writes to the null device.
        auto shared = [&](DWORD which, OwnedHandle& copy) -> Result<HANDLE> {
            HANDLE own = GetStdHandle(which);
            if (own == nullptr || own == INVALID_HANDLE_VALUE) return nullDevice();
            HANDLE dup = nullptr;
            if (!DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS)) {
                return Error("share the console with the child: " + systemErrorText(GetLastError()));
            }
            copy = OwnedHandle(dup);
            return dup;
        };

        Result<HANDLE> stdIn = inRead ? Result<HANDLE>(inRead.get()) : nullDevice();
        Result<HANDLE> stdOut = Error("");
        Result<HANDLE> stdErr = Error("");
        switch (spec.output) {
            case ProcessSpec::Output::Inherit:
                stdOut = shared(STD_OUTPUT_HANDLE, ownOut);
                stdErr = shared(STD_ERROR_HANDLE, ownErr);
                break;
            case ProcessSpec::Output::Capture:
                stdOut = stdErr = outWrite.get();
                break;
            case ProcessSpec::Output::CaptureStdout:
                stdOut = outWrite.get();
                stdErr = nullDevice();
                break;
            case ProcessSpec::Output::Null:
                stdOut = stdErr = nullDevice();
                break;
        }
        for (const auto* h : {&stdIn, &stdOut, &stdErr}) {
            if (!h->ok()) return Error::wrap("start " + spec.program + ": %w", h->error());
        }

        // The list must not name a handle twice.
        std::vector<HANDLE> handles = {*stdIn};
        for (HANDLE h : {*stdOut, *stdErr}) {
            if (std::find(handles.begin(), handles.end(), h) == handles.end()) handles.push_back(h);
        }
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<unsigned char> listBuffer(size);
        auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(listBuffer.data());
        if (!InitializeProcThreadAttributeList(list, 1, 0, &size)) {
            return Error("start " + spec.program + ": attribute list: " + systemErrorText(GetLastError()));
        }
        struct ListGuard {
            LPPROC_THREAD_ATTRIBUTE_LIST list;
            ~ListGuard() { DeleteProcThreadAttributeList(list); }
        } guard{list};
        if (!UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles.data(),
                                       handles.size() * sizeof(HANDLE), nullptr, nullptr)) {
            return Error("start " + spec.program + ": handle list: " + systemErrorText(GetLastError()));
        }

        STARTUPINFOEXW startup{};
        startup.StartupInfo.cb = sizeof startup;
        startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        if (spec.hiddenWindow) {
            startup.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
            startup.StartupInfo.wShowWindow = SW_HIDE;
        }
        startup.StartupInfo.hStdInput = *stdIn;
        startup.StartupInfo.hStdOutput = *stdOut;
        startup.StartupInfo.hStdError = *stdErr;
        startup.lpAttributeList = list;

        PROCESS_INFORMATION info{};
        if (!CreateProcessW(application->c_str(), commandLine->data(), nullptr, nullptr, TRUE,
                            CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                            environment ? environment->data() : nullptr,
                            workingDirectory.empty() ? nullptr : workingDirectory.c_str(), &startup.StartupInfo,
                            &info)) {
            return Error("start " + spec.program + ": " + systemErrorText(GetLastError()));
        }
        OwnedHandle thread(info.hThread);
        // Our copies of the child's ends go now: the reader sees the end of the output when the
        // child's copies close, and the child sees the end of its input when we close ours.
        return std::make_unique<Win32Child>(OwnedHandle(info.hProcess), info.dwProcessId, std::move(inWrite),
                                            std::move(outRead));
    }

    Status hardened_;
};

}  // namespace

ProcessRunner& systemProcessRunner() {
    static Win32Runner runner;
    return runner;
}

Result<SystemChildPlaces> systemChildPlaces() {
    wchar_t system[MAX_PATH];
    UINT n = GetSystemDirectoryW(system, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) return Error("find the system folder: " + systemErrorText(GetLastError()));
    wchar_t windows[MAX_PATH];
    UINT w = GetSystemWindowsDirectoryW(windows, MAX_PATH);
    if (w == 0 || w >= MAX_PATH) return Error("find the Windows folder: " + systemErrorText(GetLastError()));
    std::string systemFolder = win32::toUtf8(std::wstring_view(system, n));
    std::string windowsFolder = win32::toUtf8(std::wstring_view(windows, w));
    return SystemChildPlaces{
        .workingDirectory = systemFolder,
        .searchPath = systemFolder + ";" + windowsFolder + ";" + systemFolder + "\\Wbem;" + systemFolder +
                      "\\WindowsPowerShell\\v1.0\\",
    };
}

Result<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return Error("empty program name", ErrorKind::NotFound);
    std::string path;
    if (name.find_first_of("\\/:") == std::string::npos) {
        auto system = win32::systemProgramPath(name);
        if (!system.ok()) {
            if (!system.error().is(ErrorKind::NotFound)) return system.error();
            return Error("exec: \"" + name + "\": not started by bare name: only the system programs are found by name, "
                         "any other program needs its full path",
                         ErrorKind::NotFound);
        }
        path = *system;
    } else if (!isFullPath(name)) {
        return Error("exec: \"" + name + "\": not a full path", ErrorKind::NotFound);
    } else {
        path = name;
    }
    auto wide = toWide(path);
    if (!wide.ok()) return Error::wrap("exec: program path: %w", wide.error());
    DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        return Error("exec: \"" + path + "\": file does not exist", ErrorKind::NotFound);
    }
    return path;
}

}  // namespace nb::platform
