#include "internal/logging/redact.h"

#include <gtest/gtest.h>

#include <thread>

namespace nb::logging {
namespace {

TEST(Redactor, Table) {
    Redactor r;
    r.addSecret("tok-123456");
    r.addSecret("pa\"ss");
    r.addSecret("  padded-secret  ");
    r.addSecret("   ");  // blank: ignored, or every blank would vanish
    struct Case {
        const char* name;
        std::string in;
        std::string want;
    };
    const Case cases[] = {
        {"plain text stays", "device_api_authentication category=auth code=device_config_incomplete",
         "device_api_authentication category=auth code=device_config_incomplete"},
        {"configured secret", "token tok-123456 refused", "token [redacted] refused"},
        {"secret twice", "tok-123456/tok-123456", "[redacted]/[redacted]"},
        {"secret escaped in JSON", R"({"p":"pa\"ss"})", R"({"p":"[redacted]"})"},
        {"secret trimmed form", "got padded-secret here", "got [redacted] here"},
        {"authorization header", "Authorization: HMAC abc:def\nnext line", "Authorization: [redacted]\nnext line"},
        {"proxy authorization", "proxy-authorization=xyz", "proxy-authorization=[redacted]"},
        {"cookie header", "Cookie: a=b; c=d", "Cookie: [redacted]"},
        {"set-cookie header", "set-cookie: sid=1; HttpOnly", "set-cookie: [redacted]"},
        {"authorization in JSON", R"({"Authorization":"Bearer x\"y","other":1})", R"({"Authorization":"[redacted]","other":1})"},
        {"bearer in text", "sent bearer eyJhbGciOi.J9.x then", "sent bearer [redacted] then"},
        {"URL user information", "GET https://user:pw@fleet.example/api failed", "GET https://[redacted]@fleet.example/api failed"},
        {"ws user information", "ws://admin@127.0.0.1:26000", "ws://[redacted]@127.0.0.1:26000"},
        {"token query", "https://h/p?access_token=abc&x=1#f", "https://h/p?access_token=[redacted]&x=1#f"},
        {"several token-like names", "?a=1&client_secret=s&sig=q&Password=p&apiKey=k",
         "?a=1&client_secret=[redacted]&sig=[redacted]&Password=[redacted]&apiKey=[redacted]"},
        {"ordinary query kept", "https://h/p?page=2&sort=name", "https://h/p?page=2&sort=name"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(r.redact(c.in), c.want);
    }
}

TEST(Redactor, LongerSecretWinsOverOneItContains) {
    Redactor r;
    r.addSecret("abc");
    r.addSecret("xxabcxx");
    EXPECT_EQ(r.redact("xxabcxx and abc"), "[redacted] and [redacted]");
}

TEST(Redactor, CopiesKeepTheirSecretsAndConcurrentUseIsSafe) {
    Redactor r;
    r.addSecret("s1-secret");
    Redactor copy = r;
    r.addSecret("s2-secret");
    EXPECT_EQ(copy.redact("s1-secret s2-secret"), "[redacted] s2-secret");

    std::thread adder([&r] {
        for (int i = 0; i < 200; ++i) r.addSecret("k" + std::to_string(i) + "-secret");
    });
    for (int i = 0; i < 200; ++i) EXPECT_EQ(r.redact("s1-secret"), "[redacted]");
    adder.join();
    EXPECT_EQ(r.redact("k199-secret"), "[redacted]");
}

}  // namespace
}  // namespace nb::logging
