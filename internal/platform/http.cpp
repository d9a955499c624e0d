#include "internal/platform/http.h"

#include "internal/base/strings.h"

namespace nb::platform {

std::optional<std::string> HttpResponse::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (str::equalFoldAscii(k, name)) return v;
    }
    return std::nullopt;
}

}  // namespace nb::platform
