#include "internal/platform/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "internal/platform/posix/posix_io.h"

namespace nb::platform {

using posix::errnoError;

Status createFolders(const std::filesystem::path& path, bool ownerOnly) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errnoError("mkdir " + path.string(), ENOTDIR);
    }
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) {
        auto st2 = createFolders(parent, ownerOnly);
        if (!st2.ok()) return st2;
    }
    if (::mkdir(path.c_str(), ownerOnly ? 0700 : 0755) != 0 && errno != EEXIST) {
        return errnoError("mkdir " + path.string(), errno);
    }
    return {};
}

Status removeTree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error("remove " + path.string() + ": " + ec.message());
    return {};
}

Status makeOwnerExecutable(const std::filesystem::path& path) {
    if (::chmod(path.c_str(), 0700) != 0) return errnoError("chmod " + path.string(), errno);
    return {};
}

Status statEntry(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path.string(), errno);
    return {};
}

}  // namespace nb::platform
