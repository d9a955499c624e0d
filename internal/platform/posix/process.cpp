#include "internal/platform/process.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/posix/spawn.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"


namespace nb::platform {

namespace {

void ignoreSigpipeOnce() {
    static std::once_flag once;
    // A child that ends before reading its input must not kill us through SIGPIPE; the
    // write reports EPIPE instead.
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
}

bool isExecutableFile(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

class PosixChild final : public ChildProcess {
public:
    PosixChild(pid_t pid, int inputFd, int outputFd) : pid_(pid), inputFd_(inputFd) {
        if (outputFd >= 0) {
            reader_ = std::thread([this, outputFd] {
                char buf[8192];
                while (true) {
                    ssize_t n = ::read(outputFd, buf, sizeof buf);
                    if (n < 0 && errno == EINTR) continue;
                    if (n <= 0) break;
                    std::lock_guard lock(mu_);
                    output_.append(buf, static_cast<std::size_t>(n));
                }
                ::close(outputFd);
            });
        }
    }

    ~PosixChild() override {
        (void)closeInput();
        if (!reaped_) {
            ::kill(pid_, SIGKILL);
            (void)wait();
        }
        if (reader_.joinable()) reader_.join();
    }

    Status writeInput(std::span<const std::uint8_t> data) override {
        if (inputFd_ < 0) return Error("child process has no input pipe");
        std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
        return posix::writeAll(inputFd_, bytes, "write child input");
    }

    Status closeInput() override {
        if (inputFd_ < 0) return {};
        int fd = inputFd_;
        inputFd_ = -1;
        if (::close(fd) != 0 && errno != EINTR) return posix::errnoError("close child input", errno);
        return {};
    }

    Result<int> wait() override {
        if (reaped_) return exitCode_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return posix::errnoError("wait for child process", errno);
        }
        reaped_ = true;
        if (reader_.joinable()) reader_.join();
        if (WIFEXITED(status)) {
            exitCode_ = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            exitCode_ = 128 + WTERMSIG(status);
        } else {
            exitCode_ = 1;
        }
        return exitCode_;
    }

    void terminate() override {
        if (!reaped_) ::kill(pid_, SIGKILL);
    }

    std::string output() const override {
        std::lock_guard lock(mu_);
        return output_;
    }

    long pid() const override { return pid_; }

private:
    pid_t pid_;
    int inputFd_;
    std::thread reader_;
    mutable std::mutex mu_;
    std::string output_;
    bool reaped_ = false;
    int exitCode_ = 0;
};

class PosixRunner final : public ProcessRunner {
public:
    Result<std::unique_ptr<ChildProcess>> start(const ProcessSpec& spec) override {
        ignoreSigpipeOnce();
        auto path = findExecutable(spec.program);
        if (!path.ok()) return path.error();
        posix::SpawnSpec child;
        child.path = *path;
        child.argv.push_back(spec.program);
        child.argv.insert(child.argv.end(), spec.args.begin(), spec.args.end());
        child.environment = spec.environment ? *spec.environment : systemEnvironment().entries();
        child.workingDirectory = spec.workingDirectory;

        auto pipeFailure = [](const Error& e) {
            return Error::withDetail(e.message(), ErrorKind::Generic, ProcessPipeFailure{});
        };
        posix::Pipe input;
        posix::Pipe output;
        if (spec.input == ProcessSpec::Input::Pipe) {
            auto made = posix::makePipe("create input pipe");
            if (!made.ok()) return pipeFailure(made.error());
            input = std::move(*made);
            child.standardInput = input.read.get();
        }
        switch (spec.output) {
            case ProcessSpec::Output::Inherit:
                child.standardOutput = child.standardError = posix::SpawnSpec::kInherit;
                break;
            case ProcessSpec::Output::Null:
                break;
            case ProcessSpec::Output::Capture:
            case ProcessSpec::Output::CaptureStdout: {
                auto made = posix::makePipe("create output pipe");
                if (!made.ok()) return pipeFailure(made.error());
                output = std::move(*made);
                child.standardOutput = output.write.get();
                if (spec.output == ProcessSpec::Output::Capture) child.standardError = output.write.get();
                break;
            }
        }

        auto pid = posix::spawn(child, "start " + spec.program);
        if (!pid.ok()) return pid.error();
        return std::unique_ptr<ChildProcess>(new PosixChild(*pid, input.write.release(), output.read.release()));
    }

    Status startDetached(const ProcessSpec& spec) override {
        ProcessSpec detached = spec;
        detached.input = ProcessSpec::Input::Null;
        detached.output = ProcessSpec::Output::Null;
        auto child = start(detached);
        if (!child.ok()) return child.error();
        // Reap it in the background so that it does not linger as a zombie.
        std::thread([c = std::move(*child)]() mutable { (void)c->wait(); }).detach();
        return {};
    }
};

}  // namespace

ProcessRunner& systemProcessRunner() {
    static PosixRunner runner;
    return runner;
}

// A simulated station's system folder is its folder of stand-in commands, ROOT/bin, which is
// where the station's sc.exe, powershell.exe and the rest live; the search path puts it
// before the host's own program folders, which the stand-ins need (bash, jq, pwsh's runtime).
// The station root comes from the station's settings (NORBANTIS_SIM_ROOT); a program that
// runs on no station has no system folder.
Result<SystemChildPlaces> systemChildPlaces() {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty() || (*root)[0] != '/') {
        return Error("find the system folder: no simulated station (NORBANTIS_SIM_ROOT)", ErrorKind::NotFound);
    }
    std::string bin = *root + "/bin";
    return SystemChildPlaces{.workingDirectory = bin, .searchPath = bin + ":/usr/local/bin:/usr/bin:/bin"};
}

Result<std::string> findExecutable(const std::string& name) {
    if (name.empty()) return Error("empty program name", ErrorKind::NotFound);
    if (name.find('/') != std::string::npos) {
        if (isExecutableFile(name)) return name;
        return Error("exec: \"" + name + "\": file does not exist or is not executable", ErrorKind::NotFound);
    }
    auto path = systemEnvironment().get("PATH").value_or("/usr/local/bin:/usr/bin:/bin");
    for (const auto& dir : str::split(path, ':')) {
        std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
        if (isExecutableFile(candidate)) return candidate;
    }
    return Error("exec: \"" + name + "\": executable file not found in %PATH%", ErrorKind::NotFound);
}

}  // namespace nb::platform
