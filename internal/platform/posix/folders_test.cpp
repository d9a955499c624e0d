#include "internal/platform/folders.h"

#include <gtest/gtest.h>

#include "internal/platform/posix/sim_root_test_util.h"
#include "internal/platform/system.h"

namespace nb::platform {
namespace {

using std::filesystem::perms;

perms modeOf(const std::filesystem::path& p) { return std::filesystem::status(p).permissions() & perms::all; }

TEST(Folders, CreatesMissingFoldersWithTheAskedMode) {
    ScopedSimRoot dir;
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

TEST(Folders, RemovesTreesAndToleratesAbsence) {
    ScopedSimRoot dir;
    ASSERT_TRUE(createFolders(dir.root() / "t" / "sub", false).ok());
    ASSERT_TRUE(writeFile(dir.root() / "t" / "sub" / "f", "x").ok());
    EXPECT_TRUE(removeTree(dir.root() / "t").ok());
    EXPECT_FALSE(statEntry(dir.root() / "t").ok());
    EXPECT_TRUE(removeTree(dir.root() / "never-there").ok());
}

TEST(Folders, StatEntryFindsAnyKindAndReportsAbsence) {
    ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "f", "x").ok());
    EXPECT_TRUE(statEntry(dir.root() / "f").ok());
    EXPECT_TRUE(statEntry(dir.root()).ok());
    auto missing = statEntry(dir.root() / "missing");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(Folders, MakesAFileRunnableForItsOwner) {
    ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "prog", "#!/bin/sh\n", true).ok());
    ASSERT_TRUE(makeOwnerExecutable(dir.root() / "prog").ok());
    EXPECT_EQ(modeOf(dir.root() / "prog"), perms::owner_all);
}

}  // namespace
}  // namespace nb::platform
