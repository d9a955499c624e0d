#include "internal/diagnosis/diagnosis.h"

#include <gtest/gtest.h>

namespace nb::diagnosis {
namespace {

TEST(Diagnosis, CleanDetailFlattensAndCutsWithoutSplittingACharacter) {
    const std::string umlaut = "\xc3\xbc";
    const struct {
        std::string name;
        std::string in;
        std::string out;
    } cases[] = {
        {"line breaks become blanks", "open:\r\nAccess denied\n", "open:  Access denied "},
        {"at the limit", std::string(kDetailLimit, 'x'), std::string(kDetailLimit, 'x')},
        {"over the limit", std::string(kDetailLimit + 7, 'x'), std::string(kDetailLimit, 'x')},
        {"a character across the limit is left out",
         std::string(kDetailLimit - 1, 'x') + umlaut + "y", std::string(kDetailLimit - 1, 'x')},
        {"a character ending at the limit stays",
         std::string(kDetailLimit - 2, 'x') + umlaut + "y", std::string(kDetailLimit - 2, 'x') + umlaut},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(cleanDetail(c.in), c.out);
    }
}

TEST(Diagnosis, ChecksRenderWithTheirStatusNames) {
    const std::vector<Check> checks = {
        {"dpapi", CheckStatus::Pass, "secret store opens"},
        {"clock_offset", CheckStatus::Warn, "90 s"},
        {"sqlite_wal", CheckStatus::Fail, "quick_check: \"x\""},
        {"dns_tcp_tls", CheckStatus::Skip, ""},
        {"disk_pressure", CheckStatus::Fail, "low"},
    };
    EXPECT_EQ(json::encode(checksJson(checks)),
              R"([{"key":"dpapi","status":"pass","detail":"secret store opens"},)"
              R"({"key":"clock_offset","status":"warn","detail":"90 s"},)"
              R"({"key":"sqlite_wal","status":"fail","detail":"quick_check: \"x\""},)"
              R"({"key":"dns_tcp_tls","status":"skip","detail":""},)"
              R"({"key":"disk_pressure","status":"fail","detail":"low"}])");
    EXPECT_EQ(countByStatus(checks), (std::array<int, 4>{1, 1, 2, 1}));
    EXPECT_EQ(statusLabel(CheckStatus::Warn), "WARN");
}

}  // namespace
}  // namespace nb::diagnosis
