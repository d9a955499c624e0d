#include "internal/platform/win32/wide.h"

#include <climits>

#include "internal/platform/system_message.h"

namespace nb::platform::win32 {

Result<std::wstring> toWide(std::string_view utf8) {
    if (utf8.empty()) return std::wstring();
    if (utf8.size() > INT_MAX) return Error("text too long for Windows");
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    if (n <= 0) return Error("text is not valid UTF-8");
    std::wstring out(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string toUtf8(std::wstring_view wide) {
    if (wide.empty() || wide.size() > INT_MAX) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n, nullptr, nullptr);
    return out;
}

std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) out = toUtf8(std::wstring_view(text, n));
    if (text != nullptr) LocalFree(text);
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
        out.pop_back();
    }
    return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}

std::optional<std::wstring> formatSystemMessage(DWORD code, LANGID language) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, language, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::optional<std::wstring> out;
    if (n > 0 && text != nullptr) out = std::wstring(text, n);
    if (text != nullptr) LocalFree(text);
    return out;
}

std::string systemMessageText(DWORD code, const SystemMessageLookup& lookup) {
    // A station without the English language files answers the first look-up with
    // ERROR_RESOURCE_LANG_NOT_FOUND (or, for a text kept in a MUI file, its own code); any
    // failure there falls back to the default choice.
    const LANGID languages[] = {MAKELANGID(LANG_ENGLISH, SUBLANG_ENGLISH_US), 0};
    for (LANGID language : languages) {
        auto text = lookup(code, language);
        if (!text) continue;
        std::string line = systemMessageLine(toUtf8(*text));
        if (!line.empty()) return line;
    }
    return "error " + std::to_string(code);
}

std::string systemMessageText(DWORD code) { return systemMessageText(code, formatSystemMessage); }

}  // namespace nb::platform::win32
