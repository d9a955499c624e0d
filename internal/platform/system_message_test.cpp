#include "internal/platform/system_message.h"

#include <gtest/gtest.h>

namespace nb::platform {
namespace {

TEST(SystemMessageLine, RemovesOnlyTheLineBreaks) {
    struct Case {
        const char* name;
        std::string text;
        std::string line;
    };
    const Case cases[] = {
        {"trailing CR LF", "The operation was canceled by the user.\r\n", "The operation was canceled by the user."},
        {"trailing LF", "Access is denied.\n", "Access is denied."},
        {"several trailing breaks", "Access is denied.\r\n\r\n", "Access is denied."},
        {"no break", "Access is denied.", "Access is denied."},
        {"the full stop stays", "Der Vorgang wurde vom Benutzer abgebrochen.\r\n",
         "Der Vorgang wurde vom Benutzer abgebrochen."},
        {"spaces stay as written", "  Trailing space. \r\n", "  Trailing space. "},
        {"inner break becomes one space", "The first line\r\nand the second.\r\n", "The first line and the second."},
        {"a blank line between is one break", "First part.\r\n\r\nSecond part.\r\n", "First part. Second part."},
        {"lone CR and LF inside", "a\rb\nc\r\n", "a b c"},
        {"UTF-8 untouched", "Zugriff verweigert: \xC3\xA4\xC3\xB6\xC3\xBC.\r\n", "Zugriff verweigert: \xC3\xA4\xC3\xB6\xC3\xBC."},
        {"only breaks", "\r\n", ""},
        {"empty", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(systemMessageLine(c.text), c.line);
    }
}

}  // namespace
}  // namespace nb::platform
