#include "internal/platform/files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/platform/system.h"
#include "internal/testsupport/sim_root.h"

namespace nb::platform::files {
namespace {

TEST(Files, InspectTellsFoldersFilesAndMissingPaths) {
    testsupport::ScopedSimRoot dir;
    ASSERT_TRUE(writeFile(dir.root() / "f", "abc").ok());
    auto file = inspect(dir.root() / "f");
    ASSERT_TRUE(file.ok());
    EXPECT_FALSE(file->isDirectory);
    EXPECT_EQ(file->size, 3u);
    auto folder = inspect(dir.root());
    ASSERT_TRUE(folder.ok());
    EXPECT_TRUE(folder->isDirectory);
    auto missing = inspect(dir.root() / "nope");
    ASSERT_FALSE(missing.ok());
    EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST(Files, SaveViaTemporaryReplacesAndLeavesNoTemporaryFile) {
    testsupport::ScopedSimRoot dir;
    auto target = dir.root() / "store.json";
    ASSERT_TRUE(writeFile(target, "old content that is longer").ok());
    ASSERT_TRUE(saveViaTemporary(target, "new", {".x-", ".tmp", true}).ok());
    EXPECT_EQ(*readFile(target), "new");
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST(Files, SaveViaTemporaryFailsCleanlyWhenTheTargetIsAFolder) {
    testsupport::ScopedSimRoot dir;
    auto target = dir.root() / "sub";
    std::filesystem::create_directories(target / "inner");
    EXPECT_FALSE(saveViaTemporary(target, "x", {".x-", ".tmp", true}).ok());
    int entries = 0;
    for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir.root())) ++entries;
    EXPECT_EQ(entries, 1);  // the temporary file is gone again
}

TEST(Files, AppendAddsToTheEnd) {
    testsupport::ScopedSimRoot dir;
    auto f = dir.root() / "log";
    ASSERT_TRUE(append(f, "a\n").ok());
    ASSERT_TRUE(append(f, "b\n").ok());
    EXPECT_EQ(*readFile(f), "a\nb\n");
}

}  // namespace
}  // namespace nb::platform::files
