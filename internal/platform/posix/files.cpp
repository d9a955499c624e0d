#include "internal/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/posix/posix_io.h"

namespace nb::platform::files {

using posix::errnoError;
using posix::writeAll;

Result<FileInfo> inspect(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path.string(), errno);
    FileInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

Status createDirectories(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    if (ec) return Error("create folder " + path.string() + ": " + ec.message());
    return {};
}

Status append(const std::filesystem::path& path, std::string_view data, bool ownerOnly) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, ownerOnly ? 0600 : 0644);
    if (fd < 0) return errnoError("open " + path.string(), errno);
    auto st = writeAll(fd, data, "write " + path.string());
    if (::close(fd) != 0 && st.ok()) return errnoError("close " + path.string(), errno);
    return st;
}

Status rename(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errnoError("rename " + from.string() + " " + to.string(), errno);
    }
    return {};
}

Status remove(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return errnoError("remove " + path.string(), errno);
    return {};
}

Status saveViaTemporary(const std::filesystem::path& path, std::string_view data, const TemporarySave& how) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";

    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint8_t random[8];
        NB_TRY(crypto::randomBytes(random));
        tmp = dir / (std::string(how.prefix) + codec::hexEncode(random) + std::string(how.suffix));
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, how.ownerOnly ? 0600 : 0644);
        if (fd < 0 && errno != EEXIST) return errnoError("create temporary file in " + dir.string(), errno);
    }
    if (fd < 0) return Error("create temporary file in " + dir.string() + ": no free name");

    auto st = writeAll(fd, data, "write " + tmp.string());
    if (st.ok() && ::fsync(fd) != 0) st = errnoError("flush " + tmp.string(), errno);
    if (::close(fd) != 0 && st.ok()) st = errnoError("close " + tmp.string(), errno);
    if (st.ok()) {
        (void)::unlink(path.c_str());  // a failure shows in the rename
        if (::rename(tmp.c_str(), path.c_str()) != 0) st = errnoError("rename " + tmp.string() + " " + path.string(), errno);
    }
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

}  // namespace nb::platform::files
