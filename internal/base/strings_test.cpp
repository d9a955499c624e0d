#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace nb::str {
namespace {

TEST(Strings, TrimSpaceTakesEveryUnicodeWhiteSpace) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    const Case cases[] = {
        {"ASCII blanks", " \t\r\n x y \v\f", "x y"},
        {"U+0085 and U+00A0", "\xC2\xA0x\xC2\x85", "x"},
        {"U+1680 ogham space mark", "\xE1\x9A\x80x\xE1\x9A\x80", "x"},
        {"U+2000 en quad", "\xE2\x80\x80x", "x"},
        {"U+2003 em space", "\xE2\x80\x83msg\xE2\x80\x83", "msg"},
        {"U+200A hair space", "x\xE2\x80\x8A", "x"},
        {"U+2028 and U+2029 separators", "\xE2\x80\xA8x\xE2\x80\xA9", "x"},
        {"U+202F narrow no-break space", "\xE2\x80\xAFx\xE2\x80\xAF", "x"},
        {"U+205F medium mathematical space", "\xE2\x81\x9Fx\xE2\x81\x9F", "x"},
        {"U+3000 ideographic space", "\xE3\x80\x80msg\xE3\x80\x80", "msg"},
        {"mixed runs at both ends", " \xE3\x80\x80\t\xC2\xA0m s g\xE2\x80\x83\n\xE3\x80\x80 ", "m s g"},
        {"inner white space kept", "a\xE3\x80\x80" "b", "a\xE3\x80\x80" "b"},
        // Look blank but are not white space.
        {"U+200B zero width space", "\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},
        {"U+FEFF byte-order mark", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
        {"U+180E Mongolian vowel separator", "\xE1\xA0\x8Ex", "\xE1\xA0\x8Ex"},
        // A character that merely ends in the same bytes as a space is not cut.
        {"U+3080 hiragana mu", "x\xE3\x82\x80", "x\xE3\x82\x80"},
        {"U+2080 subscript zero", "\xE2\x82\x80x\xE2\x82\x80", "\xE2\x82\x80x\xE2\x82\x80"},
        {"a lone continuation byte", "x\x80", "x\x80"},
        {"only white space", "\xE3\x80\x80 \xE2\x80\x83", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trimSpace(c.text), c.trimmed) << c.name;
        EXPECT_EQ(isBlank(c.text), c.trimmed.empty()) << c.name;
    }
    EXPECT_FALSE(isBlank(" . "));
}

TEST(Strings, FoldAndFormat) {
    EXPECT_TRUE(equalFoldAscii("DeviceId", "deviceID"));
    EXPECT_FALSE(equalFoldAscii("deviceId", "deviceIdx"));
    EXPECT_EQ(format("%s=%d", "n", 42), "n=42");
    EXPECT_EQ(replaceAll("a\r\nb\nc", "\n", " "), "a\r b c");
    EXPECT_EQ(join(split("a,b,,c", ','), "|"), "a|b||c");
}

TEST(Strings, WithoutControlsLeavesOnlyPrintableText) {
    const std::string r = "\xEF\xBF\xBD";
    const std::pair<std::string, std::string> cases[] = {
        {"Halle S\u00fcd / \u20ac \U0001F3A4", "Halle S\u00fcd / \u20ac \U0001F3A4"},
        {"a\r\nb\tc", "a" + r + r + "b" + r + "c"},
        {"\x1b[2J\x7f", r + "[2J" + r},
        {std::string("nul\0", 4), "nul" + r},
        // C1 controls U+0080 and U+009F; U+00A0 is no control.
        {"\xc2\x80\xc2\x9f\xc2\xa0", r + r + "\xc2\xa0"},
        // Bytes outside a valid sequence: a lone continuation (0x9B, the 8-bit CSI), a lead
        // byte cut off at the end, an overlong form, a surrogate.
        {"x\x9b" "1m", "x" + r + "1m"},
        {"cut \xc3", "cut " + r},
        {"\xc0\xaf", r + r},
        {"\xed\xa0\x80", r + r + r},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(withoutControls(in), out);
    }
}

TEST(Strings, Utf8ValidatorRejectsWhatTheStandardForbids) {
    struct Case {
        std::string text;
        bool valid;
    };
    for (const auto& c : std::vector<Case>{{"", true},
                                           {"plain", true},
                                           {"Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac \xf0\x9f\x8e\xb5", true},
                                           {"\xc3", false},             // cut sequence
                                           {"\xc0\xaf", false},         // overlong '/'
                                           {"\xe0\x80\xaf", false},     // overlong, 3 bytes
                                           {"\xf0\x80\x80\xaf", false}, // overlong, 4 bytes
                                           {"\xed\xa0\x80", false},     // surrogate
                                           {"\xf4\x90\x80\x80", false}, // above U+10FFFF
                                           {"\x80", false},             // lone continuation
                                           {"\xff", false}}) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(validUtf8(c.text), c.valid);
    }
    char32_t cp = 0;
    EXPECT_EQ(utf8Sequence("\xe2\x80\xa8 rest", &cp), 3u);
    EXPECT_EQ(cp, U'\u2028');
}

TEST(Strings, CutsByBytesOrByCharacters) {
    const std::string euro = "\xe2\x82\xac";
    const struct {
        std::string text;
        std::size_t limit;
        std::string bytes;      // cutBytes
        std::string characters;  // cutUtf8
    } cases[] = {
        {"short", 10, "short", "short"},
        {"exactly", 7, "exactly", "exactly"},
        {"abcdef", 3, "abc", "abc"},
        // The euro sign would be split: the byte cut keeps part of it, the other leaves it out.
        {"ab" + euro, 4, "ab\xe2\x82", "ab"},
        {"ab" + euro, 5, "ab" + euro, "ab" + euro},
        {"ab" + euro + "c", 5, "ab" + euro, "ab" + euro},
        {euro, 2, "\xe2\x82", ""},
        {"", 0, "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(cutBytes(c.text, c.limit), c.bytes);
        EXPECT_EQ(cutUtf8(c.text, c.limit), c.characters);
    }
}

}  // namespace
}  // namespace nb::str

namespace nb::str {
namespace {

TEST(Strings, PlainNamesCannotBeReadAsOptionsPathsOrQuotes) {
    for (std::string_view ok : {"dev-7f3c", "dev-link-0001", "9.1.6", "A", "v9.1.6_build-12"}) {
        EXPECT_TRUE(isPlainName(ok, 128)) << ok;
    }
    for (std::string_view bad : std::initializer_list<std::string_view>{"", "-RegisterService", ".hidden", "_x", "dev 1", "dev\"1", "dev'1", "dev;1",
                                 "dev/1", "dev\\1", "..", "dev:1", "dev$1", "dev`1", "dev\n", "d\xC3\xA9v", std::string_view("dev\0x", 5)}) {
        EXPECT_FALSE(isPlainName(bad, 128)) << bad;
    }
    EXPECT_TRUE(isPlainName(std::string(128, 'a'), 128));
    EXPECT_FALSE(isPlainName(std::string(129, 'a'), 128));
}

}  // namespace
}  // namespace nb::str
