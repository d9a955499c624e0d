#include "internal/platform/desktop_shell.h"

#include <gtest/gtest.h>

namespace nb::platform {
namespace {

TEST(DesktopShellRefusal, OnlyTheConsoleUsersUnelevatedShellMayOpenAPage) {
    const std::string user = "S-1-5-21-1004336348-1177238915-682003330-1001";
    const std::string admin = "S-1-5-21-1004336348-1177238915-682003330-500";
    struct Case {
        std::string name;
        DesktopShellFacts facts;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"the console user's shell", {user, user, false, true}, std::nullopt},
        {"nobody signed in", {"", user, false, true}, "nobody is signed in at the console"},
        {"nobody signed in and no shell", {"", "", true, false}, "nobody is signed in at the console"},
        {"a shell of another session", {user, user, false, false}, "the desktop shell does not run in the console session"},
        {"a shell of the administrator", {user, admin, false, true},
         "the desktop shell runs as another account than the console user"},
        {"a shell whose account cannot be told", {user, "", false, true}, "the desktop shell's account cannot be told"},
        {"an elevated shell", {user, user, true, true}, "the desktop shell runs elevated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(desktopShellRefusal(c.facts), c.refusal);
    }
}

}  // namespace
}  // namespace nb::platform
