#include "internal/platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"


namespace nb::platform {

namespace {

Error errnoError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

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

struct Prepared {
    std::string path;
    std::vector<std::string> argStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Result<Prepared> prepare(const ProcessSpec& spec) {
    auto path = findExecutable(spec.program);
    if (!path.ok()) return path.error();
    Prepared p;
    p.path = *path;
    p.argStore.push_back(spec.program);
    for (const auto& a : spec.args) p.argStore.push_back(a);
    for (auto& a : p.argStore) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    p.envStore = spec.environment ? *spec.environment : systemEnvironment().entries();
    for (auto& e : p.envStore) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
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
        if (::close(fd) != 0 && errno != EINTR) return errnoError("close child input", errno);
        return {};
    }

    Result<int> wait() override {
        if (reaped_) return exitCode_;
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) return errnoError("wait for child process", errno);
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
        auto prepared = prepare(spec);
        if (!prepared.ok()) return prepared.error();
        auto& p = *prepared;

        int inPipe[2] = {-1, -1};
        int outPipe[2] = {-1, -1};
        auto closeAll = [&] {
            for (int fd : {inPipe[0], inPipe[1], outPipe[0], outPipe[1]}) {
                if (fd >= 0) ::close(fd);
            }
        };
        auto pipeError = [](const std::string& what, int err) {
            return Error::withDetail(what + ": " + std::strerror(err), ErrorKind::Generic, ProcessPipeFailure{});
        };
        bool capture = spec.output == ProcessSpec::Output::Capture || spec.output == ProcessSpec::Output::CaptureStdout;
        if (spec.input == ProcessSpec::Input::Pipe && ::pipe2(inPipe, O_CLOEXEC) != 0) {
            return pipeError("create input pipe", errno);
        }
        if (capture && ::pipe2(outPipe, O_CLOEXEC) != 0) {
            int err = errno;
            closeAll();
            return pipeError("create output pipe", err);
        }
        int devNull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
        if (devNull < 0) {
            int err = errno;
            closeAll();
            return errnoError("open null device", err);
        }
        // A pipe to report exec failures from the child.
        int errPipe[2];
        if (::pipe2(errPipe, O_CLOEXEC) != 0) {
            int err = errno;
            closeAll();
            ::close(devNull);
            return errnoError("create pipe", err);
        }
        const char* workDir = spec.workingDirectory.empty() ? nullptr : spec.workingDirectory.c_str();

        pid_t pid = ::fork();
        if (pid < 0) {
            int err = errno;
            closeAll();
            ::close(devNull);
            ::close(errPipe[0]);
            ::close(errPipe[1]);
            return errnoError("start " + spec.program, err);
        }
        if (pid == 0) {
            // Child: only async-signal-safe calls from here on.
            ::signal(SIGPIPE, SIG_DFL);
            ::dup2(spec.input == ProcessSpec::Input::Pipe ? inPipe[0] : devNull, STDIN_FILENO);
            if (spec.output == ProcessSpec::Output::Capture) {
                ::dup2(outPipe[1], STDOUT_FILENO);
                ::dup2(outPipe[1], STDERR_FILENO);
            } else if (spec.output == ProcessSpec::Output::CaptureStdout) {
                ::dup2(outPipe[1], STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            } else if (spec.output == ProcessSpec::Output::Null) {
                ::dup2(devNull, STDOUT_FILENO);
                ::dup2(devNull, STDERR_FILENO);
            }
            int err = 0;
            if (workDir != nullptr && ::chdir(workDir) != 0) {
                err = errno;
            } else {
                ::execve(p.path.c_str(), p.argv.data(), p.envp.data());
                err = errno;
            }
            (void)!::write(errPipe[1], &err, sizeof err);
            ::_exit(127);
        }
        ::close(errPipe[1]);
        ::close(devNull);
        if (inPipe[0] >= 0) ::close(inPipe[0]);
        if (outPipe[1] >= 0) ::close(outPipe[1]);
        int childErr = 0;
        ssize_t n;
        do {
            n = ::read(errPipe[0], &childErr, sizeof childErr);
        } while (n < 0 && errno == EINTR);
        ::close(errPipe[0]);
        if (n == static_cast<ssize_t>(sizeof childErr)) {
            int status;
            ::waitpid(pid, &status, 0);
            if (inPipe[1] >= 0) ::close(inPipe[1]);
            if (outPipe[0] >= 0) ::close(outPipe[0]);
            return errnoError("start " + spec.program, childErr);
        }
        return std::unique_ptr<ChildProcess>(new PosixChild(pid, inPipe[1], outPipe[0]));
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
