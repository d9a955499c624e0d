#include "internal/platform/filesystem.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/read_to_end.h"

namespace nb::platform {

using posix::errnoError;
using posix::writeAll;

namespace {

// Access as POSIX modes and access lists (the station simulator's picture of Windows' rules):
// - inherited asks for everything (0777 for folders, 0666 for files) and lets the folder
//   decide: its default access list where it has one, else the umask. That way a file takes
//   what its folder's inheritable grants give, as a Windows file takes its folder's entries.
// - administratorsOnly and currentUserOnly are protected: 0700 and 0600 for the owner (root
//   where the creator is root, the stand-in for an elevated process), no access list entries
//   of any folder above, and the mark that keeps grants made later on a folder above from
//   reaching in (icacls.exe on the simulator respects it, as Windows stops at a protected
//   list). A protected folder passes to what is created in it only its owner's access.
// Only createFoldersBelow checks an existing folder's owner, and refuses to work unless it
// runs as root.
mode_t folderMode(Access access) { return access == Access::inherited ? 0777 : 0700; }

// Windows runs a file by its name; here a program needs its execute bit from the start.
mode_t fileMode(const std::filesystem::path& path, Access access) {
    std::string name = path.filename().string();
    bool program = name.size() > 4 && str::equalFoldAscii(std::string_view(name).substr(name.size() - 4), ".exe");
    mode_t mode = access == Access::inherited ? 0666 : 0600;
    if (program) mode |= (mode & 0444) >> 2;
    return mode;
}

// The extended attribute that marks a protected access list on the simulated station.
constexpr const char* kProtectedMark = "user.norbantis.protected";

bool unsupported(int err) { return err == ENODATA || err == ENOTSUP || err == EOPNOTSUPP; }

// The default access list of a protected folder: the owner's full access and nothing for the
// owning group or others (the kernel's xattr form: version 2, then tag, permissions and id).
std::vector<std::uint8_t> ownerOnlyDefaultAcl() {
    std::vector<std::uint8_t> out = {2, 0, 0, 0};
    auto entry = [&](std::uint16_t tag, std::uint16_t perm) {
        out.insert(out.end(), {static_cast<std::uint8_t>(tag), static_cast<std::uint8_t>(tag >> 8),
                               static_cast<std::uint8_t>(perm), static_cast<std::uint8_t>(perm >> 8), 0xff, 0xff, 0xff, 0xff});
    };
    entry(0x01, 7);  // ACL_USER_OBJ
    entry(0x04, 0);  // ACL_GROUP_OBJ
    entry(0x20, 0);  // ACL_OTHER
    return out;
}

// Gives a new (or newly protected) file or folder the protected form of `access`: its mode
// whole, no access list entries, the protection mark, and for a folder the owner-only default
// list. A protected folder still lets everyone pass through it (search, nothing else), as
// Windows lets every account reach what lies below a folder it may not open ("bypass traverse
// checking"); what lies below keeps its own rules. A file system without access lists or user
// attributes has only the mode to give.
Status protectOpened(int fd, bool folder, mode_t mode, const std::filesystem::path& shown) {
    if (folder) mode |= S_IXOTH;
    if (::fremovexattr(fd, "system.posix_acl_access") != 0 && !unsupported(errno)) {
        return errnoError("protect " + shown.string(), errno);
    }
    if (folder) {
        auto acl = ownerOnlyDefaultAcl();
        if (::fsetxattr(fd, "system.posix_acl_default", acl.data(), acl.size(), 0) != 0 && !unsupported(errno)) {
            return errnoError("protect folder " + shown.string(), errno);
        }
    }
    if (::fchmod(fd, mode) != 0) return errnoError("protect " + shown.string(), errno);
    if (::fsetxattr(fd, kProtectedMark, "1", 1, 0) != 0 && !unsupported(errno)) {
        return errnoError("protect " + shown.string(), errno);
    }
    return {};
}

// Opens `path` for writing with `flags`, creating it with `access` when it is missing; an
// existing file keeps its rules, as CreateFile leaves an existing file's security alone.
Result<int> openForWrite(const std::filesystem::path& path, int flags, Access access, const std::string& what) {
    int fd = ::open(path.c_str(), flags | O_CREAT | O_EXCL | O_CLOEXEC, fileMode(path, access));
    if (fd >= 0) {
        if (access != Access::inherited) {
            if (auto st = protectOpened(fd, false, fileMode(path, access), path); !st) {
                ::close(fd);
                return st.error();
            }
        }
        return fd;
    }
    if (errno != EEXIST) return errnoError(what + " " + path.string(), errno);
    fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0) return errnoError(what + " " + path.string(), errno);
    return fd;
}

Status writeThenClose(int fd, std::string_view data, const std::filesystem::path& path) {
    auto st = writeAll(fd, data, "write " + path.string());
    if (::close(fd) != 0 && st.ok()) return errnoError("close " + path.string(), errno);
    return st;
}

}  // namespace

Result<PathInfo> inspectPath(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return errnoError("stat " + path.string(), errno);
    PathInfo info;
    info.isDirectory = S_ISDIR(st.st_mode);
    info.size = static_cast<std::uint64_t>(st.st_size);
    return info;
}

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
    const std::string what = "list " + folder.string();
    int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return errnoError(what, errno);
    DIR* opened = ::fdopendir(fd);
    if (opened == nullptr) {
        int err = errno;
        ::close(fd);
        return errnoError(what, err);
    }
    std::unique_ptr<DIR, int (*)(DIR*)> dir(opened, &::closedir);
    std::vector<FolderEntry> out;
    while (true) {
        errno = 0;
        const dirent* d = ::readdir(dir.get());
        if (d == nullptr) {
            if (errno != 0) return errnoError(what, errno);
            return out;
        }
        std::string_view name(d->d_name);
        if (name == "." || name == "..") continue;
        FolderEntry entry;
        entry.name = std::string(name);
        struct stat st {};
        // An entry may go between reading its name and looking at it: it stays, as "other".
        if (::fstatat(fd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
            out.push_back(std::move(entry));
            continue;
        }
        if (S_ISLNK(st.st_mode)) {
            entry.isLink = true;
            if (::fstatat(fd, d->d_name, &st, 0) != 0) {
                out.push_back(std::move(entry));
                continue;
            }
        }
        if (S_ISREG(st.st_mode)) {
            entry.kind = EntryKind::file;
            entry.size = static_cast<std::uint64_t>(st.st_size);
        } else if (S_ISDIR(st.st_mode)) {
            entry.kind = EntryKind::folder;
        }
        entry.modified = std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
            std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
        out.push_back(std::move(entry));
    }
}

Status createFolders(const std::filesystem::path& path, Access access) {
    if (path.empty()) return {};
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return {};
        return errnoError("mkdir " + path.string(), ENOTDIR);
    }
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) NB_TRY(createFolders(parent, access));
    if (::mkdir(path.c_str(), folderMode(access)) != 0) {
        if (errno == EEXIST) return {};
        return errnoError("mkdir " + path.string(), errno);
    }
    if (access == Access::inherited) return {};
    int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errnoError("open folder " + path.string(), errno);
    auto protectedNow = protectOpened(fd, true, folderMode(access), path);
    ::close(fd);
    return protectedNow;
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
        NB_TRY(protectOpened(open[k], true, 0700, protectedPath));
    }
    for (; i < names.size(); ++i) {
        shown /= names[i];
        if (::mkdirat(open.last(), names[i].c_str(), 0700) != 0) return errnoError("mkdir " + shown.string(), errno);
        int fd = openOwnFolder(open.last(), names[i]);
        if (fd < 0) return notOwnFolder(open.last(), names[i], shown, errno);
        open.add(fd);
        NB_TRY(checkAdministratorsOwn(fd, shown));
        // The creation mode passes through the umask and the folder's default list; the
        // access is set whole.
        NB_TRY(protectOpened(fd, true, 0700, shown));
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
    if (access == Access::inherited) return createFolders(base / relative, Access::inherited);
    if (access == Access::currentUserOnly) {
        return Error("create " + (base / relative).string() + ": only inherited or administrators-only folders are made below a base");
    }
    return createAdministratorsOnly(base, names);
}

Status removeTree(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (ec) return Error("remove " + path.string() + ": " + ec.message());
    return {};
}

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("open " + path.string(), errno);
    struct stat st {};
    std::size_t sizeHint = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? static_cast<std::size_t>(st.st_size) : 0;
    auto data = detail::readToEnd(sizeHint, limit, [&](char* into, std::size_t most) -> Result<std::size_t> {
        for (;;) {
            ssize_t n = ::read(fd, into, most);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) return errnoError("read " + path.string(), errno);
        }
    });
    ::close(fd);
    return data;
}

Result<std::string> readFile(const std::filesystem::path& path) {
    return readFileLimited(path, std::numeric_limits<std::size_t>::max());
}

Status writeFile(const std::filesystem::path& path, std::string_view data, Access access) {
    auto fd = openForWrite(path, O_WRONLY | O_TRUNC, access, "open");
    if (!fd.ok()) return fd.error();
    return writeThenClose(*fd, data, path);
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data, Access access) {
    // O_EXCL refuses any existing entry, a dangling link included, so nothing is written
    // through a link planted in its place.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(path, access));
    if (fd < 0) return errnoError("create " + path.string(), errno);
    if (access != Access::inherited) {
        if (auto st = protectOpened(fd, false, fileMode(path, access), path); !st) {
            ::close(fd);
            return st;
        }
    }
    return writeThenClose(fd, data, path);
}

Status appendFile(const std::filesystem::path& path, std::string_view data, Access access) {
    auto fd = openForWrite(path, O_WRONLY | O_APPEND, access, "open");
    if (!fd.ok()) return fd.error();
    return writeThenClose(*fd, data, path);
}

Status replaceFile(const std::filesystem::path& path, std::string_view data, Access access, TemporaryName temporary) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix(temporary.prefix), suffix(temporary.suffix);
    if (prefix.empty() && suffix.empty()) {
        prefix = "." + path.filename().string() + ".";
        suffix = ".tmp";
    }

    std::filesystem::path tmp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        std::uint8_t random[8];
        NB_TRY(crypto::randomBytes(random));
        tmp = dir / (prefix + codec::hexEncode(random) + suffix);
        fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, fileMode(path, access));
        if (fd < 0 && errno != EEXIST) return errnoError("create temporary file in " + dir.string(), errno);
    }
    if (fd < 0) return Error("create temporary file in " + dir.string() + ": no free name");

    Status st;
    if (access != Access::inherited) st = protectOpened(fd, false, fileMode(path, access), tmp);
    if (st.ok()) st = writeAll(fd, data, "write " + tmp.string());
    if (st.ok() && ::fsync(fd) != 0) st = errnoError("flush " + tmp.string(), errno);
    if (::close(fd) != 0 && st.ok()) st = errnoError("close " + tmp.string(), errno);
    // rename(2) swaps the name over to the new file in one step: the old file stays in place
    // until then, so a crash at any moment leaves one of the two whole.
    if (st.ok() && ::rename(tmp.c_str(), path.c_str()) != 0) st = errnoError("replace " + path.string(), errno);
    if (!st.ok()) ::unlink(tmp.c_str());
    return st;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        return errnoError("rename " + from.string() + " " + to.string(), errno);
    }
    return {};
}

Status removeFile(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) != 0) return errnoError("remove " + path.string(), errno);
    return {};
}

}  // namespace nb::platform
