#include "internal/platform/folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>
#include <vector>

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

namespace {

// The open folders of one walk, closed whatever way the walk ends.
class OpenFolders {
public:
    OpenFolders() = default;
    OpenFolders(const OpenFolders&) = delete;
    OpenFolders& operator=(const OpenFolders&) = delete;
    ~OpenFolders() {
        for (int fd : fds_) ::close(fd);
    }
    void add(int fd) { fds_.push_back(fd); }
    int last() const { return fds_.back(); }
    std::size_t size() const { return fds_.size(); }
    int operator[](std::size_t i) const { return fds_[i]; }

private:
    std::vector<int> fds_;
};

Error untrusted(const std::filesystem::path& path, const std::string& why) {
    return Error::withDetail("folder " + path.string() + " " + why, ErrorKind::Generic, UntrustedFolder{});
}

// Opens the entry `name` of the open folder `parent` as a folder of its own: a link in its
// place is not followed. -1 with errno ENOENT when nothing is there.
int openOwnFolder(int parent, const std::string& name) {
    return ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

// Why an entry that could not be opened as a folder of its own is refused, or the system's
// error when it is something else.
Error notOwnFolder(int parent, const std::string& name, const std::filesystem::path& shown, int err) {
    struct stat st {};
    if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(st.st_mode)) return untrusted(shown, "is a symbolic link");
        if (!S_ISDIR(st.st_mode)) return untrusted(shown, "is not a folder");
    }
    return errnoError("open folder " + shown.string(), err);
}

Status checkAdministratorsOwn(int fd, const std::filesystem::path& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errnoError("stat " + shown.string(), errno);
    if (st.st_uid != 0) {
        return untrusted(shown, "is owned by user id " + std::to_string(st.st_uid) +
                                    ", not by the administrators or the system");
    }
    return {};
}

Status createAdministratorsOnly(const std::filesystem::path& base, const std::vector<std::string>& names) {
    if (::geteuid() != 0) {
        return Error("create " + (base / names.front()).string() +
                     ": administrators-only folders need an elevated process");
    }
    OpenFolders open;
    int baseFd = ::open(base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (baseFd < 0) return errnoError("open folder " + base.string(), errno);
    open.add(baseFd);

    // First every folder that exists is checked, changing nothing; the folders stay open, so
    // what was checked is what gets protected.
    std::filesystem::path shown = base;
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
        shown /= names[i];
        int fd = openOwnFolder(open.last(), names[i]);
        if (fd < 0) {
            if (errno == ENOENT) {
                shown = shown.parent_path();
                break;
            }
            return notOwnFolder(open.last(), names[i], shown, errno);
        }
        open.add(fd);
        NB_TRY(checkAdministratorsOwn(fd, shown));
    }

    // Protected from the top down before anything is created in them.
    std::filesystem::path protectedPath = base;
    for (std::size_t k = 1; k < open.size(); ++k) {
        protectedPath /= names[k - 1];
        if (::fchmod(open[k], 0700) != 0) return errnoError("protect folder " + protectedPath.string(), errno);
    }
    for (; i < names.size(); ++i) {
        shown /= names[i];
        if (::mkdirat(open.last(), names[i].c_str(), 0700) != 0) return errnoError("mkdir " + shown.string(), errno);
        int fd = openOwnFolder(open.last(), names[i]);
        if (fd < 0) return notOwnFolder(open.last(), names[i], shown, errno);
        open.add(fd);
        NB_TRY(checkAdministratorsOwn(fd, shown));
        // The creation mode passes through the umask; the access is set whole.
        if (::fchmod(fd, 0700) != 0) return errnoError("protect folder " + shown.string(), errno);
    }
    return {};
}

}  // namespace

Status createFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& relative, Access access) {
    std::vector<std::string> names;
    for (const auto& part : relative) {
        std::string name = part.string();
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
            return Error("create " + (base / relative).string() + ": not a plain folder path below " + base.string());
        }
        names.push_back(std::move(name));
    }
    if (names.empty() || relative.is_absolute()) {
        return Error("create " + (base / relative).string() + ": not a plain folder path below " + base.string());
    }
    if (access == Access::inherited) return createFolders(base / relative, false);
    return createAdministratorsOnly(base, names);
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
