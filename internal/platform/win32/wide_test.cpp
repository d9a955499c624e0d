#include "internal/platform/win32/wide.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "internal/platform/system_message.h"

namespace nb::platform::win32 {
namespace {

constexpr LANGID kUsEnglish = MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US);

// The system's table in US English: the text a failure carries, with only its line break gone.
TEST(SystemMessageText, IsTheSystemsUsEnglishTextOnOneLine) {
    for (DWORD code : {DWORD{ERROR_CANCELLED}, DWORD{ERROR_ACCESS_DENIED}, DWORD{ERROR_FILE_NOT_FOUND}}) {
        SCOPED_TRACE(code);
        auto english = formatSystemMessage(code, kUsEnglish);
        ASSERT_TRUE(english.has_value()) << "the system has US English texts";
        std::string text = systemMessageText(code);
        EXPECT_EQ(text, systemMessageLine(toUtf8(*english)));
        EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
        EXPECT_EQ(text.back(), '.') << text;
        EXPECT_EQ(text.find(std::to_string(code)), std::string::npos) << text;
    }
}

TEST(SystemMessageText, FallsBackToTheDefaultLanguage) {
    struct Case {
        const char* name;
        std::optional<std::wstring> english;
        std::optional<std::wstring> fallback;
        std::string text;
        std::vector<LANGID> asked;
    };
    const Case cases[] = {
        {"US English where the system has it", L"The operation was canceled by the user.\r\n",
         L"Der Vorgang wurde vom Benutzer abgebrochen.\r\n", "The operation was canceled by the user.", {kUsEnglish}},
        {"the default language when US English is missing", std::nullopt,
         L"Der Vorgang wurde vom Benutzer abgebrochen.\r\n", "Der Vorgang wurde vom Benutzer abgebrochen.",
         {kUsEnglish, 0}},
        {"an empty English text counts as missing", L"\r\n", L"Zugriff verweigert.\r\n", "Zugriff verweigert.",
         {kUsEnglish, 0}},
        {"inner line breaks become spaces", L"First line\r\nsecond line.\r\n", std::nullopt,
         "First line second line.", {kUsEnglish}},
        {"the code alone when no language has a text", std::nullopt, std::nullopt, "error 1223", {kUsEnglish, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<LANGID> asked;
        auto lookup = [&](DWORD code, LANGID language) -> std::optional<std::wstring> {
            EXPECT_EQ(code, DWORD{ERROR_CANCELLED});
            asked.push_back(language);
            return language == kUsEnglish ? c.english : c.fallback;
        };
        EXPECT_EQ(systemMessageText(ERROR_CANCELLED, lookup), c.text);
        EXPECT_EQ(asked, c.asked);
    }
}

// The real look-up reports a code it has no text for as missing, in either language.
TEST(SystemMessageText, NamesTheCodeWhenTheSystemHasNoText) {
    constexpr DWORD kUnknown = 0x2000FFFF;  // customer bit: never a system code
    EXPECT_FALSE(formatSystemMessage(kUnknown, kUsEnglish).has_value());
    EXPECT_FALSE(formatSystemMessage(kUnknown, 0).has_value());
    EXPECT_EQ(systemMessageText(kUnknown), "error " + std::to_string(kUnknown));
}

}  // namespace
}  // namespace nb::platform::win32
