#include "internal/base/confined_path.h"

#include <gtest/gtest.h>

namespace nb::confined {
namespace {

struct Case {
    const char* name;
    Style style;
    const char* candidate;
    const char* expected;  // the accepted path, or nullptr when refused
};

constexpr const char* kWinRoot = R"(C:\ProgramData\Norbantis\Agent)";
constexpr const char* kPosixRoot = "/var/lib/station/ProgramData/Norbantis/Agent";

class BelowRoot : public ::testing::TestWithParam<Case> {};

TEST_P(BelowRoot, DecidesTheSameOnEveryBuild) {
    const Case& c = GetParam();
    auto got = belowRoot(c.candidate, c.style == Style::Windows ? kWinRoot : kPosixRoot, c.style);
    if (c.expected == nullptr) {
        ASSERT_FALSE(got.ok()) << c.candidate << " was accepted as " << *got;
        // The refusal says why without repeating the server's text.
        if (*c.candidate != '\0') {
            EXPECT_EQ(got.error().message().find(c.candidate), std::string::npos) << got.error().message();
        }
    } else {
        ASSERT_TRUE(got.ok()) << c.candidate << ": " << got.error().message();
        EXPECT_EQ(*got, c.expected);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Paths, BelowRoot,
    ::testing::Values(
        Case{"WinBackups", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\backups)", R"(C:\ProgramData\Norbantis\Agent\backups)"},
        Case{"WinOtherCaseAndSlashes", Style::Windows, "c:/programdata/NORBANTIS/agent/backups/", R"(C:\programdata\NORBANTIS\agent\backups)"},
        Case{"WinDeeper", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\data\snap)", R"(C:\ProgramData\Norbantis\Agent\data\snap)"},
        Case{"WinTheRootItself", Style::Windows, R"(C:\ProgramData\Norbantis\Agent)", nullptr},
        Case{"WinTheRootWithSlash", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\)", nullptr},
        Case{"WinSibling", Style::Windows, R"(C:\ProgramData\Norbantis\AgentX\backups)", nullptr},
        Case{"WinUnc", Style::Windows, R"(\\evil.example\share\backups)", nullptr},
        Case{"WinUncForwardSlashes", Style::Windows, "//evil.example/share", nullptr},
        Case{"WinUncMixed", Style::Windows, R"(\/evil.example\share)", nullptr},
        Case{"WinLongPathPrefix", Style::Windows, R"(\\?\C:\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinLongUnc", Style::Windows, R"(\\?\UNC\evil.example\share)", nullptr},
        Case{"WinDeviceNamespace", Style::Windows, R"(\\.\C:\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinNtNamespace", Style::Windows, R"(\??\C:\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinRootRelative", Style::Windows, R"(\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinDriveRelative", Style::Windows, R"(C:ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinRelative", Style::Windows, R"(backups)", nullptr},
        Case{"WinOtherDrive", Style::Windows, R"(D:\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"WinDotDotOut", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\..\..\..\Windows)", nullptr},
        Case{"WinDotDotBackIn", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\x\..\backups)", nullptr},
        Case{"WinDot", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\.\backups)", nullptr},
        Case{"WinEmptyComponent", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\\backups)", nullptr},
        Case{"WinStream", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\backups:evil)", nullptr},
        Case{"WinTrailingDot", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\backups.)", nullptr},
        Case{"WinTrailingSpace", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\backups )", nullptr},
        Case{"WinDotsOnly", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\...)", nullptr},
        Case{"WinDeviceName", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\NUL)", nullptr},
        Case{"WinDeviceNameWithExtension", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\com1.txt)", nullptr},
        Case{"WinSuperscriptDevice", Style::Windows, "C:\\ProgramData\\Norbantis\\Agent\\LPT\xC2\xB9", nullptr},
        Case{"WinWildcard", Style::Windows, R"(C:\ProgramData\Norbantis\Agent\back*)", nullptr},
        Case{"WinControl", Style::Windows, "C:\\ProgramData\\Norbantis\\Agent\\back\nups", nullptr},
        Case{"WinInvalidUtf8", Style::Windows, "C:\\ProgramData\\Norbantis\\Agent\\\xC3", nullptr},
        Case{"WinEmpty", Style::Windows, "", nullptr},
        Case{"WinPosixPath", Style::Windows, "/ProgramData/Norbantis/Agent/backups", nullptr},
        Case{"PosixBackups", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/backups", "/var/lib/station/ProgramData/Norbantis/Agent/backups"},
        Case{"PosixTrailingSlash", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/backups/", "/var/lib/station/ProgramData/Norbantis/Agent/backups"},
        Case{"PosixOtherCase", Style::Posix, "/var/lib/station/programdata/Norbantis/Agent/backups", nullptr},
        Case{"PosixTheRootItself", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent", nullptr},
        Case{"PosixSibling", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent2/backups", nullptr},
        Case{"PosixDotDot", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/../../../../../etc", nullptr},
        Case{"PosixDot", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/./backups", nullptr},
        Case{"PosixDoubleSlash", Style::Posix, "//var/lib/station/ProgramData/Norbantis/Agent/backups", nullptr},
        Case{"PosixEmptyComponent", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent//backups", nullptr},
        Case{"PosixRelative", Style::Posix, "var/lib/station/ProgramData/Norbantis/Agent/backups", nullptr},
        Case{"PosixBackslashIsAName", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/a\\b", "/var/lib/station/ProgramData/Norbantis/Agent/a\\b"},
        Case{"PosixWindowsPath", Style::Posix, R"(C:\ProgramData\Norbantis\Agent\backups)", nullptr},
        Case{"PosixControl", Style::Posix, "/var/lib/station/ProgramData/Norbantis/Agent/\x1b[2J", nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BelowRoot, ARootThatIsNotAbsoluteAdmitsNothing) {
    auto got = belowRoot(R"(C:\x\y)", R"(x)", Style::Windows);
    ASSERT_FALSE(got.ok());
    EXPECT_NE(got.error().message().find("station's own folder"), std::string::npos);
    EXPECT_FALSE(belowRoot("/x/y", "", Style::Posix).ok());
}

TEST(BelowRoot, AcceptsAnythingBelowADriveRoot) {
    auto got = belowRoot(R"(c:\Station)", R"(C:\)", Style::Windows);
    ASSERT_TRUE(got.ok()) << got.error().message();
    EXPECT_EQ(*got, R"(C:\Station)");
}

}  // namespace
}  // namespace nb::confined
