#include "internal/platform/system.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <random>
#include <thread>

#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/posix/posix_io.h"

namespace nb::platform {

using posix::errnoError;
using posix::writeAll;

namespace {

class PosixConsole final : public Console {
public:
    void out(std::string_view line) override { write(STDOUT_FILENO, line); }
    void err(std::string_view line) override { write(STDERR_FILENO, line); }

private:
    static void write(int fd, std::string_view line) {
        std::string text(line);
        text += '\n';
        (void)writeAll(fd, text, "write console");
    }
};

class PosixClock final : public Clock {
public:
    std::chrono::system_clock::time_point now() override { return std::chrono::system_clock::now(); }
};

class PosixSleeper final : public Sleeper {
public:
    void sleep(std::chrono::milliseconds duration) override { std::this_thread::sleep_for(duration); }
};

}  // namespace

Result<std::filesystem::path> executablePath() {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return Error("locate program file: " + ec.message());
    return p;
}

std::filesystem::path tempDirectory() {
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        if (auto v = systemEnvironment().get(name); v && !v->empty()) return *v;
    }
    return "/tmp";
}

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open " + path.string(), errno);
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - data.size());
        ssize_t n = ::read(fd, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errnoError("read " + path.string(), err);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return data;
}

Result<std::string> readFile(const std::filesystem::path& path) {
    return readFileLimited(path, std::numeric_limits<std::size_t>::max());
}

Status writeFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) return errnoError("open " + path.string(), errno);
    auto st = writeAll(fd, data, "write " + path.string());
    if (::close(fd) != 0 && st.ok()) return errnoError("close " + path.string(), errno);
    return st;
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data, Access access) {
    // O_EXCL refuses any existing entry, a dangling link included, so nothing is written
    // through a link planted in its place.
    mode_t mode = access == Access::administratorsOnly ? 0600 : 0644;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) return errnoError("create " + path.string(), errno);
    auto st = writeAll(fd, data, "write " + path.string());
    if (::close(fd) != 0 && st.ok()) return errnoError("close " + path.string(), errno);
    return st;
}

Status replaceFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::random_device rd;
    std::string tmpName = "." + path.filename().string() + "." + std::to_string(rd()) + ".tmp";
    auto tmp = dir / tmpName;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) return errnoError("create temporary file in " + dir.string(), errno);
    auto st = writeAll(fd, data, "write " + tmp.string());
    if (st.ok() && ::fsync(fd) != 0) st = errnoError("flush " + tmp.string(), errno);
    if (::close(fd) != 0 && st.ok()) st = errnoError("close " + tmp.string(), errno);
    if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = errnoError("replace " + path.string(), errno);
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

Result<std::string> readStandardInput(std::size_t limit) {
    std::string data;
    char buf[65536];
    while (data.size() < limit) {
        std::size_t want = std::min(sizeof buf, limit - data.size());
        ssize_t n = ::read(STDIN_FILENO, buf, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError("read standard input", errno);
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
    }
    return data;
}

Console& systemConsole() {
    static PosixConsole console;
    return console;
}

Clock& systemClock() {
    static PosixClock clock;
    return clock;
}

Sleeper& systemSleeper() {
    static PosixSleeper sleeper;
    return sleeper;
}

std::string formatUtcSeconds(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(
        std::chrono::time_point_cast<std::chrono::seconds>(t));
    std::tm tm{};
    ::gmtime_r(&secs, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
}

}  // namespace nb::platform
