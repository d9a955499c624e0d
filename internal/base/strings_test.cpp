#include "internal/base/strings.h"

#include <gtest/gtest.h>

namespace nb::str {
namespace {

TEST(Strings, TrimSpaceTakesAsciiAndUnicodeBlanks) {
    EXPECT_EQ(trimSpace(" \t\r\n x y \v\f"), "x y");
    EXPECT_EQ(trimSpace("\xC2\xA0x\xC2\x85"), "x");
    EXPECT_TRUE(isBlank(" \n\t"));
    EXPECT_FALSE(isBlank(" . "));
}

TEST(Strings, FoldAndFormat) {
    EXPECT_TRUE(equalFoldAscii("DeviceId", "deviceID"));
    EXPECT_FALSE(equalFoldAscii("deviceId", "deviceIdx"));
    EXPECT_EQ(format("%s=%d", "n", 42), "n=42");
    EXPECT_EQ(replaceAll("a\r\nb\nc", "\n", " "), "a\r b c");
    EXPECT_EQ(join(split("a,b,,c", ','), "|"), "a|b||c");
}

}  // namespace
}  // namespace nb::str
