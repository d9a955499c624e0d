#include "internal/platform/posix/spawn.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "internal/platform/posix/posix_io.h"

namespace nb::platform::posix {

void UniqueFd::reset(int fd) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
}

Result<Pipe> makePipe(const std::string& what) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError(what, errno);
    return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

namespace {

// Everything the child touches is made before the fork: between fork and exec only
// async-signal-safe calls are allowed (another thread may have held the allocator's lock).
struct Prepared {
    std::vector<std::string> argStore;
    std::vector<std::string> envStore;
    std::vector<char*> argv;
    std::vector<char*> envp;
};

Prepared prepare(const SpawnSpec& spec) {
    Prepared p{spec.argv, spec.environment, {}, {}};
    for (auto& a : p.argStore) p.argv.push_back(a.data());
    p.argv.push_back(nullptr);
    for (auto& e : p.envStore) p.envp.push_back(e.data());
    p.envp.push_back(nullptr);
    return p;
}

// Async-signal-safe. dup2 onto itself would keep the close-on-exec flag, so the stream
// would vanish at exec: clear the flag instead.
bool redirect(int from, int to) {
    if (from == to) {
        int flags = ::fcntl(to, F_GETFD);
        return flags >= 0 && ::fcntl(to, F_SETFD, flags & ~FD_CLOEXEC) == 0;
    }
    return ::dup2(from, to) == to;
}

// Runs in the forked child: never returns. Reports why it could not exec through
// `errorFd` (closed on a successful exec, so the parent then reads nothing).
[[noreturn]] void becomeProgram(const SpawnSpec& spec, const Prepared& p, int nullFd, int errorFd) {
    ::signal(SIGPIPE, SIG_DFL);
    int err = 0;
    const int streams[3] = {spec.standardInput, spec.standardOutput, spec.standardError};
    for (int target = 0; target < 3 && err == 0; ++target) {
        int source = streams[target] == SpawnSpec::kNullDevice ? nullFd : streams[target];
        if (source != SpawnSpec::kInherit && !redirect(source, target)) err = errno;
    }
    if (err == 0 && !spec.workingDirectory.empty() && ::chdir(spec.workingDirectory.c_str()) != 0) err = errno;
    if (err == 0) {
        ::execve(spec.path.c_str(), p.argv.data(), p.envp.data());
        err = errno;
    }
    (void)!::write(errorFd, &err, sizeof err);
    ::_exit(127);
}

// Reads one value the child side wrote, or nothing once every writer has closed its end.
template <typename T>
bool readValue(int fd, T& value) {
    ssize_t n;
    do {
        n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value);
}

void reap(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

Result<pid_t> spawn(const SpawnSpec& spec, const std::string& what) {
    Prepared p = prepare(spec);
    UniqueFd nullFd(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!nullFd) return errnoError("open null device", errno);
    auto errorPipe = makePipe("create pipe");
    if (!errorPipe.ok()) return errorPipe.error();
    auto pidPipe = spec.detached ? makePipe(what) : Result<Pipe>(Pipe{});
    if (!pidPipe.ok()) return pidPipe.error();

    pid_t pid = ::fork();
    if (pid < 0) return errnoError(what, errno);
    if (pid == 0) {
        if (!spec.detached) becomeProgram(spec, p, nullFd.get(), errorPipe->write.get());
        ::setsid();
        pid_t program = ::fork();
        if (program == 0) becomeProgram(spec, p, nullFd.get(), errorPipe->write.get());
        if (program < 0) {
            int err = errno;
            (void)!::write(errorPipe->write.get(), &err, sizeof err);
        }
        long reported = program;
        (void)!::write(pidPipe->write.get(), &reported, sizeof reported);
        ::_exit(0);
    }
    errorPipe->write.reset();
    pidPipe->write.reset();

    long started = pid;
    if (spec.detached) {
        reap(pid);
        if (!readValue(pidPipe->read.get(), started)) started = -1;
    }
    int childErr = 0;
    if (readValue(errorPipe->read.get(), childErr)) {
        if (!spec.detached) reap(pid);
        return errnoError(what, childErr);
    }
    if (started <= 0) return Error(what + ": the program did not start");
    return static_cast<pid_t>(started);
}

}  // namespace nb::platform::posix
