#include "internal/platform/known_folder.h"

#include <windows.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <gtest/gtest.h>

#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

std::filesystem::path systemRecord(const KNOWNFOLDERID& id) {
    wchar_t* path = nullptr;
    EXPECT_EQ(SHGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path), S_OK);
    std::filesystem::path out(path == nullptr ? L"" : path);
    CoTaskMemFree(path);
    return out;
}

// Whoever starts an elevated program chooses its environment; the shared folders stay where
// the system records them, whatever the variables of the same name say.
TEST(KnownFolder, TheEnvironmentDoesNotMoveTheSharedFolders) {
    struct Case {
        KnownFolder folder;
        const KNOWNFOLDERID* id;
        const wchar_t* variable;
    };
    const Case cases[] = {
        {KnownFolder::ProgramData, &FOLDERID_ProgramData, L"ProgramData"},
        {KnownFolder::ProgramFiles, &FOLDERID_ProgramFiles, L"ProgramFiles"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(win32::toUtf8(c.variable));
        const auto want = systemRecord(*c.id);
        ASSERT_FALSE(want.empty());
        auto before = knownFolderPath(c.folder, systemEnvironment());
        ASSERT_TRUE(before.ok()) << before.error().message();
        EXPECT_EQ(*before, want);

        // The process's own variable pointed at a user's folder, and an environment given in.
        wchar_t saved[MAX_PATH];
        DWORD n = GetEnvironmentVariableW(c.variable, saved, MAX_PATH);
        ASSERT_TRUE(SetEnvironmentVariableW(c.variable, L"C:\\Users\\Public\\Downloads\\planted"));
        auto moved = knownFolderPath(c.folder, systemEnvironment());
        auto given = knownFolderPath(
            c.folder, FixedEnvironment(std::vector<std::string>{"ProgramData=C:\\Users\\Public\\x", "ProgramFiles=C:\\Users\\Public\\y"}));
        auto text = knownFolderText(c.folder, FixedEnvironment());
        SetEnvironmentVariableW(c.variable, n > 0 && n < MAX_PATH ? saved : nullptr);
        ASSERT_TRUE(moved.ok()) << moved.error().message();
        EXPECT_EQ(*moved, want);
        ASSERT_TRUE(given.ok()) << given.error().message();
        EXPECT_EQ(*given, want);
        EXPECT_EQ(text, win32::toUtf8(want.native()));
    }
}

}  // namespace
}  // namespace nb::platform
