#include "internal/platform/station.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

constexpr wchar_t kCryptographyKey[] = L"SOFTWARE\\Microsoft\\Cryptography";

// The prefix's own MachineGuid in both registry views, put back when the test ends.
class StoredMachineGuid : public ::testing::Test {
protected:
    void SetUp() override {
        for (int i = 0; i < 2; ++i) saved_[i] = read(kViews[i]);
    }
    void TearDown() override {
        for (int i = 0; i < 2; ++i) {
            if (saved_[i]) {
                setString(kViews[i], *saved_[i]);
            } else {
                remove(kViews[i]);
            }
        }
    }

    static std::optional<std::wstring> read(REGSAM view) {
        wchar_t buffer[256];
        DWORD size = sizeof buffer;
        DWORD flags = RRF_RT_REG_SZ | (view == KEY_WOW64_64KEY ? RRF_SUBKEY_WOW6464KEY : RRF_SUBKEY_WOW6432KEY);
        if (RegGetValueW(HKEY_LOCAL_MACHINE, kCryptographyKey, L"MachineGuid", flags, nullptr, buffer, &size) !=
            ERROR_SUCCESS) {
            return std::nullopt;
        }
        return std::wstring(buffer);
    }

    static HKEY open(REGSAM view) {
        HKEY key = nullptr;
        EXPECT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kCryptographyKey, 0, nullptr, 0, KEY_SET_VALUE | view, nullptr,
                                  &key, nullptr),
                  ERROR_SUCCESS);
        return key;
    }

    static void setString(REGSAM view, const std::wstring& value) {
        HKEY key = open(view);
        EXPECT_EQ(RegSetValueExW(key, L"MachineGuid", 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void setExpandable(REGSAM view, const std::wstring& value) {
        HKEY key = open(view);
        EXPECT_EQ(RegSetValueExW(key, L"MachineGuid", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                                 static_cast<DWORD>((value.size() + 1) * sizeof(wchar_t))),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void setDword(REGSAM view, DWORD value) {
        HKEY key = open(view);
        EXPECT_EQ(RegSetValueExW(key, L"MachineGuid", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof value),
                  ERROR_SUCCESS);
        RegCloseKey(key);
    }

    static void remove(REGSAM view) {
        HKEY key = open(view);
        RegDeleteValueW(key, L"MachineGuid");
        RegCloseKey(key);
    }

    static constexpr REGSAM kViews[2] = {KEY_WOW64_64KEY, KEY_WOW64_32KEY};
    std::optional<std::wstring> saved_[2];
};

TEST_F(StoredMachineGuid, IsTheStringOfThe64BitViewExactlyAsStored) {
    ASSERT_TRUE(saved_[0].has_value()) << "a Windows prefix has a MachineGuid";
    auto original = systemStation().machineGuid();
    ASSERT_TRUE(original.ok()) << original.error().message();
    EXPECT_EQ(*original, win32::toUtf8(*saved_[0]));

    // What the 32-bit view holds does not count; the value is not trimmed or case-folded.
    setString(KEY_WOW64_32KEY, L"11111111-1111-1111-1111-111111111111");
    for (const std::wstring stored : {L"6F9619FF-8B86-D011-B42D-00C04FC964FF", L" {leerzeichen} ", L"Grüße"}) {
        setString(KEY_WOW64_64KEY, stored);
        auto guid = systemStation().machineGuid();
        ASSERT_TRUE(guid.ok()) << guid.error().message();
        EXPECT_EQ(*guid, win32::toUtf8(stored));
    }
    setExpandable(KEY_WOW64_64KEY, L"%SystemRoot%-{guid}");
    auto guid = systemStation().machineGuid();
    ASSERT_TRUE(guid.ok()) << guid.error().message();
    EXPECT_EQ(*guid, "%SystemRoot%-{guid}");
}

TEST_F(StoredMachineGuid, FailsWhenTheValueIsMissingOrNoString) {
    setString(KEY_WOW64_32KEY, L"11111111-1111-1111-1111-111111111111");
    setDword(KEY_WOW64_64KEY, 42);
    auto guid = systemStation().machineGuid();
    EXPECT_FALSE(guid.ok());

    remove(KEY_WOW64_64KEY);
    guid = systemStation().machineGuid();
    ASSERT_FALSE(guid.ok());
    EXPECT_TRUE(guid.error().is(ErrorKind::NotFound)) << guid.error().message();
}

// The build number as the registry records it, which no compatibility shim changes.
TEST(StationWin32, ReportsTheVersionTheRegistryRecords) {
    wchar_t build[32];
    DWORD size = sizeof build;
    ASSERT_EQ(RegGetValueW(HKEY_LOCAL_MACHINE, L"SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion", L"CurrentBuildNumber",
                           RRF_RT_REG_SZ, nullptr, build, &size),
              ERROR_SUCCESS);
    auto v = systemStation().osVersion();
    EXPECT_GE(v.major, 6u);
    EXPECT_EQ(std::to_wstring(v.build), build);
}

TEST(StationWin32, NamesTheProgramAndTheComputer) {
    auto program = systemStation().programPath();
    ASSERT_TRUE(program.ok()) << program.error().message();
    EXPECT_TRUE(program->is_absolute());
    EXPECT_EQ(program->filename(), L"nb_platform_win32_test.exe");

    auto name = systemStation().computerNameDnsPhysical();
    ASSERT_TRUE(name.ok()) << name.error().message();
    EXPECT_FALSE(name->empty());
    EXPECT_EQ(name->find('\0'), std::string::npos);
}

// Windows' other view of the same token: a split token is elevated in its full half only;
// a token that is not split (no UAC, or the built-in accounts) is elevated when it holds the
// Administrators group. Wine 8 runs with the full token, wine 10 with the limited one.
TEST(StationWin32, ElevationAgreesWithTheTokensElevationType) {
    HANDLE token = nullptr;
    ASSERT_TRUE(OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token));
    TOKEN_ELEVATION_TYPE type{};
    DWORD size = 0;
    BOOL typed = GetTokenInformation(token, TokenElevationType, &type, sizeof type, &size);
    CloseHandle(token);
    ASSERT_TRUE(typed);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    PSID administrators = nullptr;
    ASSERT_TRUE(AllocateAndInitializeSid(&nt, 2, SECURITY_BUILTIN_DOMAIN_RID, DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0,
                                         &administrators));
    BOOL member = FALSE;
    BOOL checked = CheckTokenMembership(nullptr, administrators, &member);
    FreeSid(administrators);
    ASSERT_TRUE(checked);
    bool expected = type == TokenElevationTypeFull || (type == TokenElevationTypeDefault && member);
    EXPECT_EQ(systemStation().isElevated(), expected) << "elevation type " << type << ", administrator " << member;
}

// A relaunch that cannot start shows no error dialog, which would hold the unattended run until
// someone closed it: the failure comes back as the system's text alone. A dialog that does
// show is closed again and named.
TEST(StationWin32, FailedRelaunchShowsNoDialogAndReturnsTheSystemsText) {
    wchar_t temp[MAX_PATH];
    ASSERT_GT(GetTempPathW(MAX_PATH, temp), 0u);
    std::filesystem::path missing =
        std::filesystem::path(temp) / (L"nb-no-such-setup-" + std::to_wstring(GetCurrentProcessId()) + L".exe");
    ASSERT_FALSE(std::filesystem::exists(missing));

    std::promise<DWORD> threadId;
    auto idKnown = threadId.get_future();
    auto launched = std::async(std::launch::async, [&] {
        threadId.set_value(GetCurrentThreadId());
        return systemStation().launchElevatedCopy(missing);
    });
    DWORD id = idKnown.get();
    std::vector<std::wstring> dialogs;
    auto closeDialogs = [](HWND window, LPARAM found) -> BOOL {
        if (!IsWindowVisible(window)) return TRUE;
        wchar_t title[256] = {};
        GetWindowTextW(window, title, 256);
        reinterpret_cast<std::vector<std::wstring>*>(found)->push_back(title);
        PostMessageW(window, WM_CLOSE, 0, 0);
        return TRUE;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (launched.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready &&
           std::chrono::steady_clock::now() < deadline) {
        EnumThreadWindows(id, closeDialogs, reinterpret_cast<LPARAM>(&dialogs));
    }
    ASSERT_EQ(launched.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "the relaunch never returned";
    EXPECT_TRUE(dialogs.empty()) << "a dialog showed: " << win32::toUtf8(dialogs.front());
    Status st = launched.get();
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().message(), win32::systemMessageText(ERROR_FILE_NOT_FOUND));
}

}  // namespace
}  // namespace nb::platform
