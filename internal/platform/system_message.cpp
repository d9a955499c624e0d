// Text only, so that both builds share it and test it.
#include "internal/platform/system_message.h"

namespace nb::platform {

std::string systemMessageLine(std::string_view text) {
    auto isBreak = [](char c) { return c == '\r' || c == '\n'; };
    while (!text.empty() && isBreak(text.back())) text.remove_suffix(1);
    std::string line;
    line.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        if (!isBreak(text[i])) {
            line += text[i++];
            continue;
        }
        while (i < text.size() && isBreak(text[i])) ++i;
        line += ' ';
    }
    return line;
}

}  // namespace nb::platform
