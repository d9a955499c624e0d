#include "internal/platform/http.h"

#include "internal/base/strings.h"
#include "internal/platform/http_syntax.h"

namespace nb::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (str::equalFoldAscii(k, name)) return v;
    }
    return std::nullopt;
}

namespace http {

bool isToken(std::string_view s) {
    if (s.empty()) return false;
    for (unsigned char c : s) {
        if (c <= 0x20 || c >= 0x7f) return false;
        if (std::string_view("()<>@,;:\\\"/[]?={}").find(static_cast<char>(c)) != std::string_view::npos) return false;
    }
    return true;
}

bool isHeaderValue(std::string_view s) {
    for (unsigned char c : s) {
        if (c == '\r' || c == '\n' || c == 0) return false;
    }
    return true;
}

}  // namespace http

}  // namespace nb::platform
