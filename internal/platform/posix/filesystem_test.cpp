/*
 * Tests for the POSIX file-system layer: folder creation and its access modes, listing with links,
 * the administrators-only folder chain below a base, file writers that refuse what is already
 * there, tree removal, path inspection, access-list inheritance, and the all-or-nothing behaviour
 * of replaceFile. Each test or case works in its own ScopedSimRoot, so no case sees another's
 * files. Tests that change ownership or set access lists skip themselves unless the effective user
 * is root. UsualMask fixes the creation mask wherever exact modes are compared.
 */
#include "internal/platform/filesystem.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/resource.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/platform/unprivileged_test_util.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform {
namespace {

using std::filesystem::perms;

// std::filesystem::status follows links, so a link reports its target's mode; masking with
// perms::all (0777) drops set-user-id, set-group-id and sticky bits before comparing.
perms modeOf(const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & perms::all; }

// A folder kept for its owner or the administrators still lets everyone pass through it (and
// nothing more), as Windows lets every account reach what lies below a folder it may not open.
TEST(Folders, CreatesMissingFoldersWithTheAskedMode) {
    testsupport::ScopedSimRoot dir;
    auto deep = dir.root() / "a" / "b" / "c";
    ASSERT_TRUE(createFolders(deep, Access::currentUserOnly).ok());
    // currentUserOnly gives 0701: the owner's rights plus execute for others and no group bits,
    // and the intermediate "a" gets the same mode as the leaf.
    EXPECT_EQ(modeOf(dir.root() / "a"), perms::owner_all | perms::others_exec);
    EXPECT_EQ(modeOf(deep), perms::owner_all | perms::others_exec);
    EXPECT_TRUE(createFolders(deep, Access::currentUserOnly).ok()) << "an existing folder is no error";
    ASSERT_TRUE(createFolders(dir.root() / "admins", Access::administratorsOnly).ok());
    EXPECT_EQ(modeOf(dir.root() / "admins"), perms::owner_all | perms::others_exec);
    ASSERT_TRUE(createFolders(dir.root() / "open", Access::inherited).ok());
    // Only the others' read bit is checked, since no fixed creation mask is set in this test and
    // the exact inherited mode depends on it.
    EXPECT_NE(modeOf(dir.root() / "open") & perms::others_read, perms::none);
    ASSERT_TRUE(writeFile(dir.root() / "file", "x", Access::inherited).ok());
    // A file in place of the last folder is an error, and so is a file standing in the middle of
    // the chain.
    EXPECT_FALSE(createFolders(dir.root() / "file", Access::currentUserOnly).ok());
    EXPECT_FALSE(createFolders(dir.root() / "file" / "below", Access::currentUserOnly).ok());
}

// Links are listed as what they lead to and marked, so a walk can keep out of them; one whose
// target is gone is "other". (wine makes no links, so this half of the contract is checked here.)
TEST(Folders, ListingFollowsLinksAndMarksThem) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(createFolders(dir.root() / "real", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / "real" / "data.bin", "1234", Access::inherited).ok());
    // Three links: one to a folder, one to a file, and one whose target never exists.
    std::filesystem::create_directory_symlink(dir.root() / "real", dir.root() / "to-folder");
    std::filesystem::create_symlink(dir.root() / "real" / "data.bin", dir.root() / "to-file");
    std::filesystem::create_symlink(dir.root() / "gone", dir.root() / "dangling");

    // Per name: the kind the listing reports, whether the entry is a link, and its size; folders
    // and the dangling link report 0, while to-file reports the 4 bytes of "1234" through the
    // link.
    struct Expected {
        EntryKind kind;
        bool isLink;
        std::uint64_t size;
    };
    const std::map<std::string, Expected> expected = {
        {"real", {EntryKind::folder, false, 0}},
        {"to-folder", {EntryKind::folder, true, 0}},
        {"to-file", {EntryKind::file, true, 4}},
        {"dangling", {EntryKind::other, true, 0}},
    };
    auto listed = listFolder(dir.root());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    // The exact count, together with the name lookup below, means no "." or "..", no duplicate and
    // no extra entry is listed.
    ASSERT_EQ(listed->size(), expected.size());
    for (const auto& entry : *listed) {
        SCOPED_TRACE(entry.name);
        auto want = expected.find(entry.name);
        ASSERT_NE(want, expected.end());
        EXPECT_EQ(entry.kind, want->second.kind);
        EXPECT_EQ(entry.isLink, want->second.isLink);
        EXPECT_EQ(entry.size, want->second.size);
    }
}

TEST(Folders, AdministratorsOnlyCreatesAndTakesBackTheChain) {
    if (::geteuid() != 0) GTEST_SKIP() << "administrators-only folders need root";
    testsupport::ScopedSimRoot dir;
    auto base = dir.root();
    ASSERT_TRUE(createFolders(base / "a", Access::inherited).ok());
    // "a" is opened to 0777 first, so the expected 0701 afterwards shows the call takes access
    // back on a folder that already existed, not only on the ones it makes.
    std::filesystem::permissions(base / "a", perms::all);
    ASSERT_TRUE(createFoldersBelow(base, "a/b/c", Access::administratorsOnly).ok());
    for (const auto& p : {base / "a", base / "a" / "b", base / "a" / "b" / "c"}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(modeOf(p), perms::owner_all | perms::others_exec);
    }
    // Running the same chain a second time must succeed and leave the modes as they are.
    EXPECT_TRUE(createFoldersBelow(base, "a/b/c", Access::administratorsOnly).ok()) << "an existing chain is no error";
    ASSERT_TRUE(createFoldersBelow(base, "open/x", Access::inherited).ok());
    // An inherited chain below the base stays readable by others.
    EXPECT_NE(modeOf(base / "open" / "x") & perms::others_read, perms::none);
}

TEST(Folders, AdministratorsOnlyRefusesWhatOthersControlAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "administrators-only folders need root";
    // One prepared obstacle per case; prepare builds it under the case's fresh root before the
    // call.
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string message;  // after "folder BASE/"
        bool untrusted = true;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::filesystem::path& b) {
             ASSERT_TRUE(createFolders(b / "a" / "b", Access::inherited).ok());
             // Hands a/b to a non-root user and group id, so the ownership check refuses it and
             // the message names that id.
             ASSERT_EQ(::chown((b / "a" / "b").c_str(), 65534, 65534), 0);
         },
         "a/b is owned by user id 65534, not by the administrators or the system"},
        {"a link to a folder of root's",
         [](const std::filesystem::path& b) {
             ASSERT_TRUE(createFolders(b / "a", Access::inherited).ok());
             ASSERT_TRUE(createFolders(b / "elsewhere", Access::currentUserOnly).ok());
             // a/b is a link to a folder root owns, so it would pass the ownership check; it must
             // still be refused for being a link.
             std::filesystem::create_directory_symlink(b / "elsewhere", b / "a" / "b");
         },
         "a/b is a symbolic link"},
        {"a dangling link",
         [](const std::filesystem::path& b) { std::filesystem::create_directory_symlink(b / "nowhere", b / "a"); },
         "a is a symbolic link"},
        {"a file", [](const std::filesystem::path& b) { ASSERT_TRUE(writeFile(b / "a", "x", Access::inherited).ok()); }, "a is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh root per case keeps one case's leftovers away from the next.
        testsupport::ScopedSimRoot dir;
        c.prepare(dir.root());
        std::error_code ec;
        // Only a real folder at "a" is opened up; std::filesystem::permissions follows links, so
        // doing this for a link would change its target instead.
        if (std::filesystem::is_directory(dir.root() / "a", ec) && !std::filesystem::is_symlink(dir.root() / "a")) {
            std::filesystem::permissions(dir.root() / "a", perms::all);
        }
        auto st = createFoldersBelow(dir.root(), "a/b/c", Access::administratorsOnly);
        ASSERT_FALSE(st.ok());
        // The message is the word folder, the full path of the refused entry, and the reason.
        EXPECT_EQ(st.error().message(), "folder " + dir.root().string() + "/" + c.message);
        EXPECT_NE(st.error().find<UntrustedFolder>(), nullptr);
        // Nothing changed: no folder made, no access taken back.
        EXPECT_FALSE(std::filesystem::exists(dir.root() / "a" / "b" / "c", ec));
        // Nothing may be created through the link in its target either.
        EXPECT_FALSE(std::filesystem::exists(dir.root() / "elsewhere" / "c", ec));
        if (std::filesystem::is_directory(dir.root() / "a", ec) && !std::filesystem::is_symlink(dir.root() / "a")) {
            // The mode stays 0777, so no access was taken back from the existing folders before
            // the refusal.
            EXPECT_EQ(modeOf(dir.root() / "a"), perms::all);
        }
    }
}

TEST(Folders, BelowTakesPlainRelativePathsOnly) {
    testsupport::ScopedSimRoot dir;
    // Empty, parent references, absolute, a trailing slash (which iterates to an empty last
    // element) and a leading "." are each refused, whatever the access.
    for (const char* relative : {"", "..", "a/../b", "/abs", "a/", "./a"}) {
        SCOPED_TRACE(relative);
        EXPECT_FALSE(createFoldersBelow(dir.root(), relative, Access::administratorsOnly).ok());
        EXPECT_FALSE(createFoldersBelow(dir.root(), relative, Access::inherited).ok());
    }
    EXPECT_FALSE(createFoldersBelow(dir.root(), "a", Access::currentUserOnly).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "a"));
}

TEST(Folders, WriteNewFileNeverWritesThroughWhatIsThere) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeNewFile(dir.root() / "admins", "x", Access::administratorsOnly).ok());
    // administratorsOnly gives the new file 0600.
    EXPECT_EQ(modeOf(dir.root() / "admins"), perms::owner_read | perms::owner_write);
    ASSERT_TRUE(writeNewFile(dir.root() / "shared", "y", Access::inherited).ok());
    EXPECT_NE(modeOf(dir.root() / "shared") & perms::others_read, perms::none);
    // readFile's result is dereferenced for the content it read.
    EXPECT_EQ(*readFile(dir.root() / "shared"), "y");

    // An existing file is refused and keeps its first content.
    EXPECT_FALSE(writeNewFile(dir.root() / "admins", "z", Access::administratorsOnly).ok());
    EXPECT_EQ(*readFile(dir.root() / "admins"), "x");
    std::filesystem::create_symlink(dir.root() / "admins", dir.root() / "link");
    // A link to an existing file is refused without writing through it.
    EXPECT_FALSE(writeNewFile(dir.root() / "link", "z", Access::administratorsOnly).ok());
    EXPECT_EQ(*readFile(dir.root() / "admins"), "x");
    std::filesystem::create_symlink(dir.root() / "target", dir.root() / "dangling");
    EXPECT_FALSE(writeNewFile(dir.root() / "dangling", "z", Access::administratorsOnly).ok());
    // A dangling link is refused and its target is not created.
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "target"));
}

TEST(Folders, RemovesTreesAndToleratesAbsence) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(createFolders(dir.root() / "t" / "sub", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / "t" / "sub" / "f", "x", Access::inherited).ok());
    EXPECT_TRUE(removeTree(dir.root() / "t").ok());
    // After removal the path cannot be inspected.
    EXPECT_FALSE(inspectPath(dir.root() / "t").ok());
    // Removing a path that never existed succeeds.
    EXPECT_TRUE(removeTree(dir.root() / "never-there").ok());
}

TEST(Files, InspectTellsFoldersFilesAndMissingPaths) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "f", "abc", Access::inherited).ok());
    auto file = inspectPath(dir.root() / "f");
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file->isDirectory);
    // Three bytes written as "abc", so size 3.
    EXPECT_EQ(file->size, 3u);
    auto folder = inspectPath(dir.root());
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->isDirectory);
    auto missing = inspectPath(dir.root() / "nope");
    ASSERT_FALSE(missing.ok());
    // A missing path fails with the NotFound kind, which callers can tell apart from other
    // failures.
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

// The modes below are what the process's creation mask leaves of the asked ones; the usual
// mask is set for the test's duration so the expectations hold wherever it runs.
class UsualMask {
public:
    // umask returns the mask it replaces; 022 clears write for group and others, and the
    // destructor puts the old one back.
    UsualMask() : previous_(::umask(022)) {}
    ~UsualMask() { ::umask(previous_); }
    // Copying is deleted so the old mask is restored exactly once.
    UsualMask(const UsualMask&) = delete;
    UsualMask& operator=(const UsualMask&) = delete;

private:
    mode_t previous_;
};

TEST(Files, EveryWayOfCreatingAFileGivesTheModeOfItsAccess) {
    UsualMask mask;
    using Create = std::function<Status(const std::filesystem::path&, Access)>;
    // Every creator runs over every case, 4 × 9 = 36 files, each in its own root.
    const std::pair<const char*, Create> creators[] = {
        {"writeFile", [](const auto& p, Access a) { return writeFile(p, "x", a); }},
        {"writeNewFile", [](const auto& p, Access a) { return writeNewFile(p, "x", a); }},
        {"appendFile", [](const auto& p, Access a) { return appendFile(p, "x", a); }},
        {"replaceFile", [](const auto& p, Access a) { return replaceFile(p, "x", a); }},
    };
    struct Case {
        const char* name;
        Access access;
        perms want;
    };
    // 0600 for owner-only data; shared is 0644.
    const auto rw = perms::owner_read | perms::owner_write;
    const auto shared = rw | perms::group_read | perms::others_read;
    // 011, the execute bits for group and others.
    const auto runnable = perms::group_exec | perms::others_exec;
    const Case cases[] = {
        {"data", Access::inherited, shared},
        {"data", Access::administratorsOnly, rw},
        {"data", Access::currentUserOnly, rw},
        // A program is runnable by those who may read it, as Windows runs any .exe it can read.
        {"tool.exe", Access::inherited, shared | perms::owner_exec | runnable},
        {"TOOL.EXE", Access::administratorsOnly, perms::owner_all},
        {"tool.exe", Access::currentUserOnly, perms::owner_all},
        {"exe", Access::administratorsOnly, rw},
        {".exe", Access::administratorsOnly, rw},
    };
    for (const auto& [how, create] : creators) {
        for (const auto& c : cases) {
            testsupport::ScopedSimRoot dir;
            SCOPED_TRACE(std::string(how) + " " + c.name + " access " + std::to_string(static_cast<int>(c.access)));
            auto path = dir.root() / c.name;
            ASSERT_TRUE(create(path, c.access).ok());
            EXPECT_EQ(modeOf(path), c.want);
            EXPECT_EQ(*readFile(path), "x");
        }
    }
}

// A POSIX access list in the kernel's attribute form: the owner's, a named user's, the owning
// group's, the mask and other entries (version 2; tag, permissions, id per entry).
std::string aclGranting(unsigned user, unsigned perm) {
    // The explicit length of 4 keeps the embedded zero bytes, which a C-string constructor would
    // stop at.
    std::string out("\x02\0\0\0", 4);
    // Each entry is written low byte first: 2 bytes tag, 2 bytes bits, 4 bytes id, so the five
    // entries plus header make 4 + 5 × 8 = 44 bytes.
    auto entry = [&](std::uint16_t tag, std::uint16_t bits, std::uint32_t id) {
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((tag >> (8 * i)) & 0xff));
        for (int i = 0; i < 2; ++i) out.push_back(static_cast<char>((bits >> (8 * i)) & 0xff));
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((id >> (8 * i)) & 0xff));
    };
    entry(0x01, 7, 0xffffffff);  // ACL_USER_OBJ
    entry(0x02, perm, user);     // ACL_USER
    entry(0x04, 0, 0xffffffff);  // ACL_GROUP_OBJ
    entry(0x10, 7, 0xffffffff);  // ACL_MASK
    entry(0x20, 0, 0xffffffff);  // ACL_OTHER
    return out;
}

// What the simulator makes of a grant to a service on a folder: an access and a default list.
// A file that inherits takes the grant whole (the creation mode must not cut it down); a file
// or folder with a protected rule takes nothing of it and carries the mark that keeps later
// grants out. The account without rights plays the service.
TEST(Files, AnInheritedFileTakesTheFoldersGrantAndAProtectedOneDoesNot) {
    auto uid = unprivilegedUserId();
    if (!uid || ::geteuid() != 0) GTEST_SKIP() << "needs root and an account without rights";
    testsupport::ScopedSimRoot dir;
    // 0711 lets the unprivileged account pass through the root to reach logs without listing it.
    std::filesystem::permissions(dir.root(), perms::owner_all | perms::group_exec | perms::others_exec);
    auto folder = dir.root() / "logs";
    ASSERT_TRUE(createFolders(folder, Access::inherited).ok());
    // Bits 7 give the named user read, write and execute.
    auto grant = aclGranting(static_cast<unsigned>(*uid), 7);
    // The access list governs the folder itself, the default list is what new entries inherit; if
    // either cannot be set the test skips.
    if (::setxattr(folder.c_str(), "system.posix_acl_access", grant.data(), grant.size(), 0) != 0 ||
        ::setxattr(folder.c_str(), "system.posix_acl_default", grant.data(), grant.size(), 0) != 0) {
        GTEST_SKIP() << "the file system keeps no access lists";
    }
    // Made after the grant, so this folder would inherit it unless its protected rule keeps it
    // out.
    ASSERT_TRUE(createFolders(folder / "closed", Access::administratorsOnly).ok());

    struct Case {
        const char* name;
        std::function<Status(const std::filesystem::path&)> create;
        // Whether the unprivileged account may append to the created file.
        bool serviceMayWrite;
        // Whether the file carries the protected-mark extended attribute.
        bool marked;
    };
    const Case cases[] = {
        {"inherited.log", [](const auto& p) { return appendFile(p, "x\n", Access::inherited); }, true, false},
        {"replaced.json", [](const auto& p) { return replaceFile(p, "x\n", Access::inherited); }, true, false},
        {"written.json", [](const auto& p) { return writeFile(p, "x\n", Access::inherited); }, true, false},
        {"admins.log", [](const auto& p) { return appendFile(p, "x\n", Access::administratorsOnly); }, false, true},
        {"admins.json", [](const auto& p) { return replaceFile(p, "x\n", Access::administratorsOnly); }, false, true},
        {"own.log", [](const auto& p) { return appendFile(p, "x\n", Access::currentUserOnly); }, false, true},
        {"closed/inherited.log", [](const auto& p) { return appendFile(p, "x\n", Access::inherited); }, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto path = folder / c.name;
        ASSERT_TRUE(c.create(path).ok());
        // The lambda's result comes back wrapped; has_value is checked before its value is
        // compared.
        auto wrote = runWithoutRights([&] {
            // No O_CREAT, so only the file just created is opened; failure to open counts as not
            // allowed.
            int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
            if (fd < 0) return false;
            // Allowed only if both bytes are written.
            bool ok = ::write(fd, "y\n", 2) == 2;
            ::close(fd);
            return ok;
        });
        ASSERT_TRUE(wrote.has_value());
        EXPECT_EQ(*wrote, c.serviceMayWrite);
        // getxattr with a null buffer and size 0 returns the value's length, or a negative number
        // when the attribute is absent.
        EXPECT_EQ(::getxattr(path.c_str(), "user.norbantis.protected", nullptr, 0) > 0, c.marked);
        if (c.marked) {
            // Negative means the file has no access-list attribute at all, so nothing of the
            // folder's grant remains.
            EXPECT_LT(::getxattr(path.c_str(), "system.posix_acl_access", nullptr, 0), 0) << "no entry of the folder's list is left";
        }
    }
    // The protected folder itself carries the mark as well.
    EXPECT_GT(::getxattr((folder / "closed").c_str(), "user.norbantis.protected", nullptr, 0), 0);
}

TEST(Files, ReplaceFileSwapsTheContentAndLeavesNoTemporaryFile) {
    struct Case {
        const char* name;
        // Left empty the call picks its own temporary name; otherwise a prefix and suffix are
        // given.
        TemporaryName temporary;
    };
    const Case cases[] = {
        {"its own temporary name", {}},
        {"a temporary name given", {".store-", ".tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedSimRoot dir;
        auto target = dir.root() / "store.json";
        // The old content is longer than the new one, so any bytes kept from an in-place overwrite
        // would show up in the read.
        ASSERT_TRUE(writeFile(target, "old content that is longer", Access::inherited).ok());
        ASSERT_TRUE(replaceFile(target, "new", Access::administratorsOnly, c.temporary).ok());
        EXPECT_EQ(*readFile(target), "new");
        // The mode follows the new access, 0600, although the old file was created inherited.
        EXPECT_EQ(modeOf(target), perms::owner_read | perms::owner_write);
        int entries = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
        // One entry means only the target remains and no temporary file is left.
        EXPECT_EQ(entries, 1);
    }
}

TEST(Files, ReplaceFileFailsCleanlyWhenTheTargetIsAFolder) {
    testsupport::ScopedSimRoot dir;
    auto target = dir.root() / "sub";
    std::filesystem::create_directories(target / "inner");
    EXPECT_FALSE(replaceFile(target, "x", Access::administratorsOnly, {".x-", ".tmp"}).ok());
    // The folder and its content are untouched by the failed replace.
    EXPECT_TRUE(std::filesystem::is_directory(target / "inner"));
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
    EXPECT_EQ(entries, 1);  // the temporary file is gone again
}

// A write that fails half way (here: the file size limit, as a full disk would) must leave
// the old file whole, not a cut one and not none.
TEST(Files, ReplaceFileKeepsTheOldFileWhenWritingTheNewOneFails) {
    testsupport::ScopedSimRoot dir;
    auto target = dir.root() / "agent-secrets.json";
    ASSERT_TRUE(writeFile(target, "old", Access::administratorsOnly).ok());

    struct rlimit previous {};
    // The current limit is saved so it can be restored right after the call.
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &previous), 0);
    // With SIGXFSZ ignored, going past the size limit fails the write instead of ending the
    // process.
    auto oldHandler = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = previous;
    // 1024 bytes against 4096 written, so the write fails partway through.
    small.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = replaceFile(target, std::string(4096, 'n'), Access::administratorsOnly, {".x-", ".tmp"});
    ::setrlimit(RLIMIT_FSIZE, &previous);
    ::signal(SIGXFSZ, oldHandler);

    EXPECT_FALSE(st.ok());
    EXPECT_EQ(*readFile(target), "old");
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
    EXPECT_EQ(entries, 1);
}

// The folder's change events show whether the target's name was ever without a file: a
// removal of it before the new file is moved in would show as a delete event.
TEST(Files, ReplaceFileNeverLeavesTheNameWithoutAFile) {
    testsupport::ScopedSimRoot dir;
    auto target = dir.root() / "agent-secrets.json";
    ASSERT_TRUE(writeFile(target, "old", Access::administratorsOnly).ok());

    // Non-blocking, so the read below returns at once with whatever events are queued.
    int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    // Deletes and both kinds of move are watched; only deletes and moves-in are recorded below.
    ASSERT_GE(::inotify_add_watch(watch, dir.root().c_str(), IN_DELETE | IN_MOVED_TO | IN_MOVED_FROM), 0);
    ASSERT_TRUE(replaceFile(target, "new", Access::administratorsOnly, {".norbantis-secrets-", ".tmp"}).ok());

    std::vector<std::string> events;
    // Aligned so the records can be read in place as inotify_event.
    alignas(struct inotify_event) char buf[8192];
    ssize_t n = ::read(watch, buf, sizeof buf);
    ::close(watch);
    // Records vary in length: each header is followed by len name bytes; if the read fails, n is
    // negative and the loop does not run.
    for (ssize_t at = 0; at < n;) {
        const auto* e = reinterpret_cast<const struct inotify_event*>(buf + at);
        // The name is present only when len is non-zero, and it is zero-terminated within its
        // padding.
        std::string name = e->len > 0 ? std::string(e->name) : std::string();
        if (e->mask & IN_DELETE) events.push_back("delete " + name);
        if (e->mask & IN_MOVED_TO) events.push_back("moved to " + name);
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
    // Exactly one move onto the target and no delete: the temporary file was renamed over the old
    // one, so the name always held a file.
    EXPECT_EQ(events, std::vector<std::string>{"moved to agent-secrets.json"});
    EXPECT_EQ(*readFile(target), "new");
}

TEST(Files, AppendAddsToTheEnd) {
    testsupport::ScopedSimRoot dir;
    auto f = dir.root() / "log";
    ASSERT_TRUE(appendFile(f, "a\n", Access::currentUserOnly).ok());
    ASSERT_TRUE(appendFile(f, "b\n", Access::currentUserOnly).ok());
    // The second append lands after the first, not over it.
    EXPECT_EQ(*readFile(f), "a\nb\n");
}

}  // namespace
}  // namespace nb::platform
