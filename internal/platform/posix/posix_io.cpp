#include "internal/platform/posix/posix_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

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

}  // namespace nb::platform::posix
