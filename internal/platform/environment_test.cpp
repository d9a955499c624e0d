#include "internal/platform/environment.h"

#include <gtest/gtest.h>

namespace nb::platform {
namespace {

TEST(Environment, NamesAreComparedWithoutLetterCase) {
    struct Case {
        const char* name;
        std::vector<std::string> entries;
        std::string lookup;
        std::optional<std::string> value;
    };
    const Case cases[] = {
        {"exact name", {"PATH=/bin"}, "PATH", "/bin"},
        {"other case finds it", {"PATH=/bin"}, "path", "/bin"},
        {"mixed case finds it", {"ProgramData=C:\\ProgramData"}, "PROGRAMDATA", "C:\\ProgramData"},
        {"exact match wins over an earlier folded one", {"Path=first", "PATH=exact"}, "PATH", "exact"},
        {"first folded one when none is exact", {"Path=first", "PATH=second"}, "path", "first"},
        {"first of two exact ones", {"TEMP=a", "TEMP=b"}, "TEMP", "a"},
        {"missing", {"PATH=/bin"}, "HOME", std::nullopt},
        {"empty value is a value", {"EMPTY="}, "empty", ""},
        {"value keeps its own equals signs", {"A=b=c"}, "a", "b=c"},
        {"a longer name is another name", {"PATHEXT=.EXE"}, "PATH", std::nullopt},
        {"a shorter name is another name", {"PAT=x"}, "PATH", std::nullopt},
        {"entry without equals sign is skipped", {"PATH", "PATH=/bin"}, "PATH", "/bin"},
        // Windows keeps per-drive folders in names that begin with "=".
        {"empty name is skipped", {"=C:=C:\\"}, "", std::nullopt},
        {"non-ASCII letters are not folded", {"\xC3\x84=1"}, "\xC3\xA4", std::nullopt},
        {"non-ASCII name found exactly", {"\xC3\x84=1"}, "\xC3\x84", "1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(findVariable(c.entries, c.lookup), c.value);
        EXPECT_EQ(FixedEnvironment(c.entries).get(c.lookup), c.value);
    }
}

TEST(Environment, FixedEnvironmentFromVariablesHoldsOneEntryEach) {
    FixedEnvironment env(std::map<std::string, std::string>{{"ProgramData", "/pd"}, {"Empty", ""}});
    EXPECT_EQ(env.entries(), (std::vector<std::string>{"Empty=", "ProgramData=/pd"}));
    EXPECT_EQ(env.get("programdata"), "/pd");
    EXPECT_EQ(env.get("EMPTY"), "");
}

TEST(Environment, SystemEnvironmentIsTheProcessEnvironment) {
    // PATH is set for every test run; any letter case finds it.
    auto entries = systemEnvironment().entries();
    ASSERT_FALSE(entries.empty());
    auto exact = systemEnvironment().get("PATH");
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(systemEnvironment().get("pAtH"), exact);
    EXPECT_EQ(findVariable(entries, "PATH"), exact);
}

}  // namespace
}  // namespace nb::platform
