#include "internal/platform/folders.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "internal/platform/system.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform {
namespace {

using std::filesystem::perms;

perms modeOf(const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & perms::all; }

TEST(Folders, CreatesMissingFoldersWithTheAskedMode) {
    testsupport::ScopedSimRoot dir;
    auto deep = dir.root() / "a" / "b" / "c";
    ASSERT_TRUE(createFolders(deep, true).ok());
    EXPECT_EQ(modeOf(dir.root() / "a"), perms::owner_all);
    EXPECT_EQ(modeOf(deep), perms::owner_all);
    EXPECT_TRUE(createFolders(deep, true).ok()) << "an existing folder is no error";
    ASSERT_TRUE(createFolders(dir.root() / "open", false).ok());
    EXPECT_NE(modeOf(dir.root() / "open") & perms::others_read, perms::none);
    ASSERT_TRUE(writeFile(dir.root() / "file", "x").ok());
    EXPECT_FALSE(createFolders(dir.root() / "file", true).ok());
    EXPECT_FALSE(createFolders(dir.root() / "file" / "below", true).ok());
}

TEST(Folders, AdministratorsOnlyCreatesAndTakesBackTheChain) {
    if (::geteuid() != 0) GTEST_SKIP() << "administrators-only folders need root";
    testsupport::ScopedSimRoot dir;
    auto base = dir.root();
    ASSERT_TRUE(createFolders(base / "a", false).ok());
    std::filesystem::permissions(base / "a", perms::all);
    ASSERT_TRUE(createFoldersBelow(base, "a/b/c", Access::administratorsOnly).ok());
    for (const auto& p : {base / "a", base / "a" / "b", base / "a" / "b" / "c"}) {
        SCOPED_TRACE(p.string());
        EXPECT_EQ(modeOf(p), perms::owner_all);
    }
    EXPECT_TRUE(createFoldersBelow(base, "a/b/c", Access::administratorsOnly).ok()) << "an existing chain is no error";
    ASSERT_TRUE(createFoldersBelow(base, "open/x", Access::inherited).ok());
    EXPECT_NE(modeOf(base / "open" / "x") & perms::others_read, perms::none);
}

TEST(Folders, AdministratorsOnlyRefusesWhatOthersControlAndChangesNothing) {
    if (::geteuid() != 0) GTEST_SKIP() << "administrators-only folders need root";
    struct Case {
        std::string name;
        std::function<void(const std::filesystem::path&)> prepare;
        std::string message;  // after "folder BASE/"
        bool untrusted = true;
    };
    const Case cases[] = {
        {"owned by another user",
         [](const std::filesystem::path& b) {
             ASSERT_TRUE(createFolders(b / "a" / "b", false).ok());
             ASSERT_EQ(::chown((b / "a" / "b").c_str(), 65534, 65534), 0);
         },
         "a/b is owned by user id 65534, not by the administrators or the system"},
        {"a link to a folder of root's",
         [](const std::filesystem::path& b) {
             ASSERT_TRUE(createFolders(b / "a", false).ok());
             ASSERT_TRUE(createFolders(b / "elsewhere", true).ok());
             std::filesystem::create_directory_symlink(b / "elsewhere", b / "a" / "b");
         },
         "a/b is a symbolic link"},
        {"a dangling link",
         [](const std::filesystem::path& b) { std::filesystem::create_directory_symlink(b / "nowhere", b / "a"); },
         "a is a symbolic link"},
        {"a file", [](const std::filesystem::path& b) { ASSERT_TRUE(writeFile(b / "a", "x").ok()); }, "a is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testsupport::ScopedSimRoot dir;
        c.prepare(dir.root());
        std::error_code ec;
        if (std::filesystem::is_directory(dir.root() / "a", ec) && !std::filesystem::is_symlink(dir.root() / "a")) {
            std::filesystem::permissions(dir.root() / "a", perms::all);
        }
        auto st = createFoldersBelow(dir.root(), "a/b/c", Access::administratorsOnly);
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "folder " + dir.root().string() + "/" + c.message);
        EXPECT_NE(st.error().find<UntrustedFolder>(), nullptr);
        // Nothing changed: no folder made, no access taken back.
        EXPECT_FALSE(std::filesystem::exists(dir.root() / "a" / "b" / "c", ec));
        EXPECT_FALSE(std::filesystem::exists(dir.root() / "elsewhere" / "c", ec));
        if (std::filesystem::is_directory(dir.root() / "a", ec) && !std::filesystem::is_symlink(dir.root() / "a")) {
            EXPECT_EQ(modeOf(dir.root() / "a"), perms::all);
        }
    }
}

TEST(Folders, BelowTakesPlainRelativePathsOnly) {
    testsupport::ScopedSimRoot dir;
    for (const char* relative : {"", "..", "a/../b", "/abs", "a/", "./a"}) {
        SCOPED_TRACE(relative);
        EXPECT_FALSE(createFoldersBelow(dir.root(), relative, Access::administratorsOnly).ok());
        EXPECT_FALSE(createFoldersBelow(dir.root(), relative, Access::inherited).ok());
    }
}

TEST(Folders, WriteNewFileNeverWritesThroughWhatIsThere) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeNewFile(dir.root() / "admins", "x", Access::administratorsOnly).ok());
    EXPECT_EQ(modeOf(dir.root() / "admins"), perms::owner_read | perms::owner_write);
    ASSERT_TRUE(writeNewFile(dir.root() / "shared", "y", Access::inherited).ok());
    EXPECT_NE(modeOf(dir.root() / "shared") & perms::others_read, perms::none);
    EXPECT_EQ(*readFile(dir.root() / "shared"), "y");

    EXPECT_FALSE(writeNewFile(dir.root() / "admins", "z", Access::administratorsOnly).ok());
    EXPECT_EQ(*readFile(dir.root() / "admins"), "x");
    std::filesystem::create_symlink(dir.root() / "admins", dir.root() / "link");
    EXPECT_FALSE(writeNewFile(dir.root() / "link", "z", Access::administratorsOnly).ok());
    EXPECT_EQ(*readFile(dir.root() / "admins"), "x");
    std::filesystem::create_symlink(dir.root() / "target", dir.root() / "dangling");
    EXPECT_FALSE(writeNewFile(dir.root() / "dangling", "z", Access::administratorsOnly).ok());
    EXPECT_FALSE(std::filesystem::exists(dir.root() / "target"));
}

TEST(Folders, RemovesTreesAndToleratesAbsence) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(createFolders(dir.root() / "t" / "sub", false).ok());
    ASSERT_TRUE(writeFile(dir.root() / "t" / "sub" / "f", "x").ok());
    EXPECT_TRUE(removeTree(dir.root() / "t").ok());
    EXPECT_FALSE(statEntry(dir.root() / "t").ok());
    EXPECT_TRUE(removeTree(dir.root() / "never-there").ok());
}

TEST(Folders, StatEntryFindsAnyKindAndReportsAbsence) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "f", "x").ok());
    EXPECT_TRUE(statEntry(dir.root() / "f").ok());
    EXPECT_TRUE(statEntry(dir.root()).ok());
    auto missing = statEntry(dir.root() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(Folders, MakesAFileRunnableForItsOwner) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "prog", "#!/bin/sh\n", true).ok());
    ASSERT_TRUE(makeOwnerExecutable(dir.root() / "prog").ok());
    EXPECT_EQ(modeOf(dir.root() / "prog"), perms::owner_all);
}

}  // namespace
}  // namespace nb::platform
