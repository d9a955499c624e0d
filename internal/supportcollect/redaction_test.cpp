#include "internal/supportcollect/redaction.h"

#include <gtest/gtest.h>

namespace nb::supportcollect {
namespace {

TEST(StationRedactor, RemovesStoreSecretsAndTokenLikeValues) {
    std::vector<SecretString> secrets;
    secrets.emplace_back("device-token-123");
    secrets.emplace_back("pa\"ss<word");
    auto redact = makeStationRedactor(secrets);
    struct Case {
        std::string text;
        std::string want;
    };
    const Case cases[] = {
        {"token device-token-123 sent", "token [redacted] sent"},
        {R"({"password":"pa\"ss\u003cword"})", R"({"password":"[redacted]"})"},
        {"GET https://admin:pw1@fleet.example/api?access_token=abc&x=1", "GET https://[redacted]@fleet.example/api?access_token=[redacted]&x=1"},
        {"Authorization: Bearer eyJabc.def", "Authorization: [redacted]"},
        {"nothing secret here", "nothing secret here"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(redact(c.text), c.want);
    }
}

}  // namespace
}  // namespace nb::supportcollect
