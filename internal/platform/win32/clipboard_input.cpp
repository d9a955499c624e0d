// clip.exe reads its input in the console's code page unless it starts with a byte-order
// mark; UTF-16 with the mark keeps every letter whatever that code page is.
#include "internal/platform/clipboard_input.h"

#include "internal/platform/win32/wide.h"

namespace nb::platform {

Result<std::string> clipExeInput(std::string_view text) {
    auto wide = win32::toWide(text);
    if (!wide.ok()) return wide.error();
    std::string bytes = "\xff\xfe";
    bytes.reserve(2 + wide->size() * 2);
    for (wchar_t c : *wide) {
        bytes.push_back(static_cast<char>(c & 0xff));
        bytes.push_back(static_cast<char>((c >> 8) & 0xff));
    }
    return bytes;
}

}  // namespace nb::platform
