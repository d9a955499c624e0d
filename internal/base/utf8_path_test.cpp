#include "internal/base/utf8_path.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <random>

namespace nb {
namespace {

struct Name {
    const char* what;
    std::string text;
};

const Name kNames[] = {
    {"ASCII", "Agent"},
    {"Latin-1 letters", "Me\xC3\x9F" "pl\xC3\xA4tze"},
    {"CJK", "\xE6\xB8\xAC\xE5\xAE\x9A"},
    {"outside the BMP", "\xF0\x9F\x8E\xA4 stage"},
    {"combining mark", "Cafe\xCC\x81"},
};

TEST(Utf8Path, TextRoundTripsThroughAPath) {
    for (const auto& name : kNames) {
        SCOPED_TRACE(name.what);
        auto path = pathFromUtf8(name.text);
        EXPECT_EQ(pathToUtf8(path), name.text);
        // No narrow code page between the text and the path.
        EXPECT_TRUE(path.u8string() == std::u8string(name.text.begin(), name.text.end()));
        auto joined = pathFromUtf8("Norbantis") / pathFromUtf8(name.text) / "x.json";
        EXPECT_EQ(pathToUtf8(joined.parent_path().filename()), name.text);
        EXPECT_EQ(genericPathToUtf8(joined), "Norbantis/" + name.text + "/x.json");
    }
}

// What the file system hands back names the same file the text named.
TEST(Utf8Path, NonAsciiNamesRoundTripThroughTheFileSystem) {
    std::random_device random;
    auto root = std::filesystem::temp_directory_path() / ("nb-utf8-" + std::to_string(random()));
    ASSERT_TRUE(std::filesystem::create_directory(root));
    for (const auto& name : kNames) {
        SCOPED_TRACE(name.what);
        auto folder = root / pathFromUtf8(name.text);
        ASSERT_TRUE(std::filesystem::create_directory(folder));
        std::ofstream(folder / pathFromUtf8(name.text + ".txt")) << name.text;
    }
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(root)) {
        auto text = pathToUtf8(entry.path().filename());
        found.push_back(text);
        std::ifstream in(root / pathFromUtf8(text) / pathFromUtf8(text + ".txt"));
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(content, text);
    }
    std::vector<std::string> expected;
    for (const auto& name : kNames) expected.push_back(name.text);
    std::ranges::sort(found);
    std::ranges::sort(expected);
    EXPECT_EQ(found, expected);
    std::filesystem::remove_all(root);
}

}  // namespace
}  // namespace nb
