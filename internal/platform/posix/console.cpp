#include "internal/platform/console.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>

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

}  // namespace

Console& systemConsole() {
    static PosixConsole console;
    return console;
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

}  // namespace nb::platform
