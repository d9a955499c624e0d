#include "internal/platform/known_folder.h"

#include <gtest/gtest.h>

namespace nb::platform {
namespace {

// A simulated station's shared folders are its settings: the environment a program was given.
TEST(KnownFolder, AStationsFoldersAreItsSettings) {
    FixedEnvironment station(std::vector<std::string>{"ProgramData=/st/ProgramData", "ProgramFiles=/st/Program Files"});
    EXPECT_EQ(*knownFolderPath(KnownFolder::ProgramData, station), std::filesystem::path("/st/ProgramData"));
    EXPECT_EQ(*knownFolderPath(KnownFolder::ProgramFiles, station), std::filesystem::path("/st/Program Files"));
    EXPECT_EQ(knownFolderText(KnownFolder::ProgramFiles, station), "/st/Program Files");

    for (const auto& none : {FixedEnvironment(), FixedEnvironment(std::vector<std::string>{"ProgramData=", "ProgramFiles="})}) {
        auto missing = knownFolderPath(KnownFolder::ProgramData, none);
        ASSERT_FALSE(missing.ok());
        EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
        EXPECT_EQ(knownFolderText(KnownFolder::ProgramFiles, none), std::nullopt);
    }
}

}  // namespace
}  // namespace nb::platform
