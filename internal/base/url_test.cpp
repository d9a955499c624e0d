#include "internal/base/url.h"

#include <gtest/gtest.h>

namespace nb::url {
namespace {

TEST(Url, SplitsTheParts) {
    auto u = parse("HTTPS://user:pw@Example.org:8443/a/b%20c?x=1&y=2#frag");
    ASSERT_TRUE(u.ok()) << u.error().message();
    EXPECT_EQ(u->scheme, "https");
    EXPECT_TRUE(u->hasUserInfo);
    EXPECT_EQ(u->userInfo, "user:pw");
    EXPECT_EQ(u->host, "Example.org");
    EXPECT_EQ(u->port, "8443");
    EXPECT_EQ(u->path, "/a/b%20c");
    EXPECT_TRUE(u->hasQuery);
    EXPECT_EQ(u->query, "x=1&y=2");
    EXPECT_TRUE(u->hasFragment);
    EXPECT_EQ(u->fragment, "frag");
}

TEST(Url, HostForms) {
    struct Case {
        const char* text;
        const char* host;
        const char* port;
        bool literal;
        bool hasPort;
    };
    const Case cases[] = {
        {"ws://127.0.0.1:26000", "127.0.0.1", "26000", false, true},
        {"ws://[::1]:26000/api/", "::1", "26000", true, true},
        {"ws://[::1]:/api/", "::1", "", true, true},
        {"http://[fe80::1%25eth0]/", "fe80::1%eth0", "", true, false},
        {"https://host:/", "host", "", false, true},
        {"https://@host", "host", "", false, false},
        {"https:///path", "", "", false, false},
        {"https://h%C3%A9st/", "h\xC3\xA9st", "", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = parse(c.text);
        ASSERT_TRUE(u.ok()) << u.error().message();
        EXPECT_EQ(u->host, c.host);
        EXPECT_EQ(u->port, c.port);
        EXPECT_EQ(u->hostIsIpLiteral, c.literal);
        EXPECT_EQ(u->hasPort, c.hasPort);
    }
}

TEST(Url, MarkersCountEvenWhenEmpty) {
    auto u = parse("ws://@h/?#");
    ASSERT_TRUE(u.ok());
    EXPECT_TRUE(u->hasUserInfo);
    EXPECT_TRUE(u->hasQuery);
    EXPECT_TRUE(u->hasFragment);
}

TEST(Url, WithoutSchemeOrAuthority) {
    struct Case {
        const char* text;
        const char* scheme;
        bool authority;
        const char* opaque;
    };
    const Case cases[] = {
        {"example.org/path", "", false, ""},
        {"//example.org/path", "", true, ""},
        {"mailto:someone@example.org", "mailto", false, "someone@example.org"},
        {"https:example.org", "https", false, "example.org"},
        {"1http://x", "", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto u = parse(c.text);
        if (std::string_view(c.text) == "1http://x") {
            EXPECT_FALSE(u.ok());  // no scheme, and a colon in the first segment
            continue;
        }
        ASSERT_TRUE(u.ok()) << u.error().message();
        EXPECT_EQ(u->scheme, c.scheme);
        EXPECT_EQ(u->hasAuthority, c.authority);
        EXPECT_EQ(u->opaque, c.opaque);
    }
}

TEST(Url, Refusals) {
    const char* cases[] = {
        "://host",
        "https://host:80a/",
        "https://[::1/",
        "https://[::1]x/",
        "https://[not-ip]/",
        "https://ho st/",
        "https://host/%zz",
        "https://host/#%",
        "https://host\n/",
        "https://ho%41st/",  // escapes in a host name only stand for non-ASCII bytes
        "https://us\"er@host/",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(parse(text).ok());
    }
}

TEST(Url, ErrorsDoNotRepeatTheUrl) {
    auto u = parse("https://user:hunter2@host:x/");
    ASSERT_FALSE(u.ok());
    EXPECT_EQ(u.error().message().find("hunter2"), std::string::npos);
}

TEST(Url, IpParsers) {
    struct Case {
        const char* text;
        bool v4;
        bool v6;
    };
    const Case cases[] = {
        {"127.0.0.1", true, false},     {"255.255.255.255", true, false}, {"256.0.0.1", false, false},
        {"127.0.0.01", false, false},   {"127.0.1", false, false},        {"127.0.0.1.", false, false},
        {"::", false, true},            {"::1", false, true},             {"1::", false, true},
        {"1:2:3:4:5:6:7:8", false, true}, {"1:2:3:4:5:6:7:8:9", false, false}, {"1::2::3", false, false},
        {"::ffff:127.0.0.1", false, true}, {"12345::", false, false},     {":1", false, false},
        {"1:", false, false},           {"1:2:3:4:5:6:7::8", false, false}, {"g::1", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parseIPv4(c.text).has_value(), c.v4);
        EXPECT_EQ(parseIPv6(c.text).has_value(), c.v6);
    }
    auto mapped = parseIPv6("::ffff:127.0.0.1");
    ASSERT_TRUE(mapped);
    EXPECT_EQ((*mapped)[10], 0xff);
    EXPECT_EQ((*mapped)[12], 127);
    EXPECT_EQ((*mapped)[15], 1);
    auto tail = parseIPv6("1::2");
    ASSERT_TRUE(tail);
    EXPECT_EQ((*tail)[1], 1);
    EXPECT_EQ((*tail)[15], 2);
}

TEST(Url, Loopback) {
    struct Case {
        const char* host;
        bool loopback;
    };
    const Case cases[] = {
        {"localhost", true},      {"LocalHost", true},     {"127.0.0.1", true},
        {"127.255.1.2", true},    {"::1", true},           {"0:0:0:0:0:0:0:1", true},
        {"::ffff:127.0.0.1", true}, {"128.0.0.1", false},  {"localhost.", false},
        {"localhost.example", false}, {"::2", false},      {"10.0.0.1", false},
        {"", false},              {"fe80::1%eth0", false}, {"0.0.0.0", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(isLoopbackHost(c.host), c.loopback);
    }
}

}  // namespace
}  // namespace nb::url
