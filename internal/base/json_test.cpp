/*
 * Checks the JSON helpers against the system's decoding and encoding rules, mostly through a small
 * decoder that fills a Record from three members with ObjectReader in either mismatch mode.
 */
#include "internal/base/json.h"

#include <gtest/gtest.h>

#include <limits>

namespace nb::json {
namespace {

struct Record {
    std::string code;
    std::string reason;
    std::int64_t retry = 0;
};

// Parse errors and reader errors both come back as one Status, a parse error before any reading.
Status decode(std::string_view text, Record& r, OnMismatch mode = OnMismatch::Fail) {
    auto v = parseExact(text);
    if (!v.ok()) return v.error();
    ObjectReader reader(*v, mode);
    reader.text("code", r.code).text("reason", r.reason).integer("retryAfterSeconds", r.retry);
    return reader.status();
}

TEST(JsonParse, ExactlyOneValueWithWhiteSpaceAround) {
    EXPECT_TRUE(parseExact(" \n{\"a\":1}\t\r\n").ok());
    // Covers empty and blank input, trailing data, two values, an unclosed object, a truncated
    // literal and a trailing comment.
    for (const char* bad : {"", "   ", "{} x", "{}{}", "{\"a\":1", "nul", "{} //"}) {
        EXPECT_FALSE(parseExact(bad).ok()) << bad;
    }
}

TEST(JsonParse, FirstValueIgnoresWhatFollows) {
    auto v = parseFirst("{\"a\":\"}\"} garbage {");
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["a"], "}");
    EXPECT_FALSE(parseFirst("{\"a\":").ok());
    // Two leading spaces put the array at offsets 2 to 8, so its end is 9.
    EXPECT_EQ(firstValueEnd("  [1,[2]] x"), 9u);
    EXPECT_TRUE(onlyWhiteSpaceFrom("{} \n", 2));
    EXPECT_FALSE(onlyWhiteSpaceFrom("{} x", 2));
}

TEST(ObjectReader, NamesMatchExactlyFirstThenIgnoringCase) {
    Record r;
    ASSERT_TRUE(decode(R"({"CODE":"upper","Reason":"r"})", r).ok());
    EXPECT_EQ(r.code, "upper");
    EXPECT_EQ(r.reason, "r");
    Record exact;
    // The exact name wins over a match without letter case, whatever the member order.
    ASSERT_TRUE(decode(R"({"CODE":"upper","code":"exact"})", exact).ok());
    EXPECT_EQ(exact.code, "exact");
}

TEST(ObjectReader, AbsentAndNullLeaveFieldsEmpty) {
    Record r;
    // The unclaimed "other" member is ignored because decode never calls rejectUnknown.
    ASSERT_TRUE(decode(R"({"code":null,"other":[1,2]})", r).ok());
    EXPECT_EQ(r.code, "");
    EXPECT_EQ(r.retry, 0);
    Record n;
    EXPECT_TRUE(decode("null", n).ok());
}

TEST(ObjectReader, TypeMismatchesFail) {
    // 1.0 and 1e2 are floats, not integers, and 9223372036854775808 is one past the int64 maximum;
    // the minimum itself is accepted below.
    const char* cases[] = {
        R"({"code":1})",
        R"({"retryAfterSeconds":"5"})",
        R"({"retryAfterSeconds":1.0})",
        R"({"retryAfterSeconds":1e2})",
        R"({"retryAfterSeconds":9223372036854775808})",
        R"({"retryAfterSeconds":true})",
        R"([])",
        R"("text")",
    };
    for (const char* c : cases) {
        Record r;
        EXPECT_FALSE(decode(c, r).ok()) << c;
    }
    Record edge;
    ASSERT_TRUE(decode(R"({"retryAfterSeconds":-9223372036854775808})", edge).ok());
    EXPECT_EQ(edge.retry, std::numeric_limits<std::int64_t>::min());
}

TEST(ObjectReader, SkipModeKeepsTheOtherMembers) {
    Record r;
    // The string "5" does not fit the integer field, which stays 0 while code and reason are still
    // read.
    ASSERT_TRUE(decode(R"({"code":"NB-ENR-003","reason":"wait","retryAfterSeconds":"5"})", r, OnMismatch::Skip).ok());
    EXPECT_EQ(r.code, "NB-ENR-003");
    EXPECT_EQ(r.reason, "wait");
    EXPECT_EQ(r.retry, 0);
}

TEST(ObjectReader, StrictReaderRefusesUnknownMembersButNotOtherCase) {
    auto v = parseExact(R"({"DEVICEID":"d","extra":1})");
    ASSERT_TRUE(v.ok());
    std::string id;
    ObjectReader reader(*v);
    // Reading "deviceId" claims "DEVICEID" regardless of case, but "extra" stays unclaimed and the
    // error names it.
    reader.text("deviceId", id).rejectUnknown();
    EXPECT_FALSE(reader.ok());
    EXPECT_NE(reader.status().error().message().find("extra"), std::string::npos);

    auto w = parseExact(R"({"DEVICEID":"d"})");
    ObjectReader ok(*w);
    ok.text("deviceId", id).rejectUnknown();
    EXPECT_TRUE(ok.ok());
    EXPECT_EQ(id, "d");
}

TEST(ObjectReader, NestedObjects) {
    auto v = parseExact(R"({"agent":{"deviceId":"dev-1"},"smaart":"no"})");
    ASSERT_TRUE(v.ok());
    std::string id, pw;
    ObjectReader reader(*v);
    reader.object("agent", [&](ObjectReader& a) { a.text("deviceId", id); });
    EXPECT_TRUE(reader.ok());
    EXPECT_EQ(id, "dev-1");
    // A string where an object is expected fails the outer reader.
    reader.object("smaart", [&](ObjectReader& s) { s.text("password", pw); });
    EXPECT_FALSE(reader.ok());
}

TEST(JsonEncode, EscapesLikeTheSystemWriters) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"a<b>&c", R"("a\u003cb\u003e\u0026c")"},
        {"q\"\\", R"("q\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\x01\x1f", 2), R"("\u0001\u001f")"},
        {"\xE2\x80\xA8\xE2\x80\xA9", R"("\u2028\u2029")"},
        {"gr\xC3\xBC\xC3", R"("grü\ufffd")"},
        {"\xE2\x82", R"("\ufffd\ufffd")"},
        {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"\xC0\xAF", R"("\ufffd\ufffd")"},
        {"\x7f/", "\"\x7f/\""},
    };
    for (const auto& c : cases) EXPECT_EQ(encodeString(c.in), c.out) << c.in;
}

TEST(JsonEncode, CompactAndIndentedForms) {
    Value v = Value::object();
    v["state"] = "ready";
    v["n"] = 5;
    v["list"] = Value::array();
    v["obj"] = Value::object();
    v["f"] = 0.1;
    v["g"] = 94.0;
    // 94.0 encodes as 94 and 0.1 as 0.1, and members keep insertion order.
    EXPECT_EQ(encode(v), R"({"state":"ready","n":5,"list":[],"obj":{},"f":0.1,"g":94})");
    Value w = Value::object();
    w["a"] = Value::array({"x"});
    w["b"] = true;
    // Each level adds two spaces, ": " follows each name, and no line break ends the text.
    EXPECT_EQ(encode(w, {.indent = 2}), "{\n  \"a\": [\n    \"x\"\n  ],\n  \"b\": true\n}");
}

}  // namespace
}  // namespace nb::json
