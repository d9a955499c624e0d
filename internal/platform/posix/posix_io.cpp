#include "internal/platform/posix/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::platform::posix {

Error errnoError(const std::string& what, int err) {
    return Error(what + ": " + std::strerror(err), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Generic);
}

Status writeAll(int fd, std::string_view data, const std::string& what) {
    const char* p = data.data();
    std::size_t left = data.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errnoError(what, errno);
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
    return {};
}

bool processAlive(long pid) {
    auto stat = readFileLimited("/proc/" + std::to_string(pid) + "/stat", 4096);
    if (!stat.ok()) return false;
    // "pid (comm) S ...": the command may itself hold ") ", so look from the last one.
    auto close = stat->rfind(") ");
    if (close == std::string::npos || close + 2 >= stat->size()) return false;
    char state = (*stat)[close + 2];
    return state != 'Z' && state != 'X';
}

}  // namespace nb::platform::posix
