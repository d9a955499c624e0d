#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "internal/base/result.h"

// Child processes. Programs are started with a fixed argument list, never through a shell.
namespace nb::platform {

struct ProcessSpec {
    // A path, or a bare file name ("powershell.exe") looked up on the executable search path
    // the way Windows looks it up.
    std::string program;
    std::vector<std::string> args;
    // The whole environment as "NAME=value" entries; nothing means the caller's own.
    std::optional<std::vector<std::string>> environment;
    std::string workingDirectory;  // empty: the caller's

    enum class Input { Null, Pipe };
    enum class Output {
        Inherit,        // shares the caller's console
        Capture,        // standard output and error combined, read by output()
        CaptureStdout,  // standard output read by output(); standard error discarded
        Null,
    };
    Input input = Input::Null;
    Output output = Output::Inherit;
    // Windows: start the program with its window hidden. Nothing to hide elsewhere.
    bool hiddenWindow = false;
};

class ChildProcess {
public:
    virtual ~ChildProcess() = default;
    // Writes to the child's standard input (only with Input::Pipe).
    virtual Status writeInput(std::span<const std::uint8_t> data) = 0;
    // Closes the input pipe: the end of input for the child. Reports a failed close.
    virtual Status closeInput() = 0;
    // Waits for the child to end and returns its exit code.
    virtual Result<int> wait() = 0;
    // Ends the child at once.
    virtual void terminate() = 0;
    // With Output::Capture or CaptureStdout: what the child wrote, once wait() has returned.
    virtual std::string output() const = 0;
    virtual long pid() const = 0;
};

// Marks a start failure that happened while making the pipes for the child's standard
// streams, before any attempt to start it.
struct ProcessPipeFailure {};

class ProcessRunner {
public:
    virtual ~ProcessRunner() = default;
    virtual Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) = 0;
    // Starts a program and leaves it to itself (not waited for, no input or output).
    virtual Status startDetached(const ProcessSpec& spec) = 0;
};

ProcessRunner& systemProcessRunner();

// Where children of elevated code start: the system folder, with a search path of the
// system's own folders only (Windows: System32, the Windows folder, System32\Wbem and
// Windows PowerShell's folder).
struct SystemChildPlaces {
    std::string workingDirectory;
    std::string searchPath;
};
Result<SystemChildPlaces> systemChildPlaces();

// `spec` as a child of elevated code starts: in `places.workingDirectory` unless the spec
// names a folder, and with `places.searchPath` as its PATH in place of the one in its
// environment (`callerEnvironment` when the spec gives none). Every variable named PATH in
// any letter case gives way to one, under the name of the first.
ProcessSpec asSystemChild(const ProcessSpec& spec, const SystemChildPlaces& places,
                          const std::vector<std::string>& callerEnvironment);

// The runner for elevated code: systemProcessRunner with every child made asSystemChild.
// Neither the folder the program was started from (often a download folder, which Windows
// searches first for what a child loads by name) nor a folder a user put on PATH is then
// searched by the child. Fails to start anything when the system folder is not known.
ProcessRunner& systemChildRunner();

// Where the search path finds a program, or a NotFound error.
Result<std::string> findExecutable(const std::string& name);

struct ProcessOutcome {
    int exitCode = 0;
    std::string output;
};

// Starts the program, feeds it `input` (when its ProcessSpec asks for a pipe), waits and returns
// its exit code and captured output.
Result<ProcessOutcome> runProcess(ProcessRunner& runner, const ProcessSpec& spec, std::span<const std::uint8_t> input = {});

}  // namespace nb::platform
