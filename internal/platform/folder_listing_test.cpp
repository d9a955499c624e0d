// The folder listing's contract, checked against both builds' file layers: the host's and,
// under wine, Windows'.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/scratch_folder_test_util.h"
#include "internal/platform/system.h"

namespace nb::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A fresh folder in the temporary folder, removed with everything in it at the end.
class Scratch : public testing::ScratchFolder {
public:
    Scratch() : ScratchFolder("nb-list-") {}
};

std::vector<FolderEntry> sortedListing(const fs::path& folder) {
    auto listed = listFolder(folder);
    EXPECT_TRUE(listed.ok()) << listed.error().message();
    if (!listed.ok()) return {};
    std::sort(listed->begin(), listed->end(), [](const auto& a, const auto& b) { return a.name < b.name; });
    return *listed;
}

TEST(FolderListing, TellsNamesKindsSizesAndTimes) {
    Scratch dir;
    auto before = std::chrono::system_clock::now();
    ASSERT_TRUE(writeFile(dir.root() / "a.log", "", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / pathFromUtf8("Gr\xC3\xBC\xC3\x9F" "e.txt"), "12345", Access::inherited).ok());
    ASSERT_TRUE(createFolders(dir.root() / "Sub" / "deeper", Access::inherited).ok());
    ASSERT_TRUE(writeFile(dir.root() / "Sub" / "inside.txt", "not listed above", Access::inherited).ok());

    struct Expected {
        const char* name;
        EntryKind kind;
        std::uint64_t size;
    };
    const Expected expected[] = {
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", EntryKind::file, 5},
        {"Sub", EntryKind::folder, 0},
        {"a.log", EntryKind::file, 0},
    };
    auto entries = sortedListing(dir.root());
    ASSERT_EQ(entries.size(), std::size(expected));
    for (std::size_t i = 0; i < entries.size(); ++i) {
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(entries[i].name, expected[i].name);
        EXPECT_EQ(entries[i].kind, expected[i].kind);
        EXPECT_EQ(entries[i].size, expected[i].size);
        EXPECT_FALSE(entries[i].isLink);
        // A wrong epoch or unit is off by years, not by the slack of a file system's clock.
        EXPECT_GT(entries[i].modified, before - 1h);
        EXPECT_LT(entries[i].modified, std::chrono::system_clock::now() + 1h);
    }

    auto inner = sortedListing(dir.root() / "Sub");
    ASSERT_EQ(inner.size(), 2u);
    EXPECT_EQ(inner[0].name, "deeper");
    EXPECT_EQ(inner[1].name, "inside.txt");
    EXPECT_EQ(inner[1].size, 16u);
}

TEST(FolderListing, AnEmptyFolderHasNoEntries) {
    Scratch dir;
    auto listed = listFolder(dir.root());
    ASSERT_TRUE(listed.ok()) << listed.error().message();
    EXPECT_TRUE(listed->empty());
}

TEST(FolderListing, FoldersBeyondTheOldPathLimitAreListed) {
    Scratch dir;
    fs::path deep = dir.root();
    for (int i = 0; i < 8; ++i) deep /= std::string(40, static_cast<char>('a' + i));
    ASSERT_TRUE(createFolders(deep, Access::inherited).ok());
    ASSERT_TRUE(writeFile(deep / "state.json", "{}", Access::inherited).ok());
    auto entries = sortedListing(deep);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].name, "state.json");
    EXPECT_EQ(entries[0].size, 2u);
}

TEST(FolderListing, WhatIsNoFolderIsAnError) {
    Scratch dir;
    ASSERT_TRUE(writeFile(dir.root() / "file.txt", "x", Access::inherited).ok());
    const fs::path missing = dir.root() / "missing";
    auto gone = listFolder(missing);
    ASSERT_FALSE(gone.ok());
    EXPECT_TRUE(gone.error().is(ErrorKind::NotFound)) << gone.error().message();
    EXPECT_TRUE(gone.error().message().starts_with("list " + pathToUtf8(missing) + ": ")) << gone.error().message();

    auto file = listFolder(dir.root() / "file.txt");
    ASSERT_FALSE(file.ok());
    EXPECT_TRUE(file.error().message().starts_with("list ")) << file.error().message();
}

}  // namespace
}  // namespace nb::platform
