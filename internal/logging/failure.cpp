/*
 * Maps a failure message to a code and event id by searching its lower-cased text for words.
 */
#include "internal/logging/failure.h"

#include <string>

#include "internal/base/strings.h"

namespace nb::logging {

FailureClass classifyFailure(std::string_view message) {
    const std::string lower = str::toLowerAscii(message);
    auto has = [&lower](std::string_view word) { return lower.find(word) != std::string::npos; };
    // A plain substring search, so longer words match too: "configuration" counts as "config",
    // "updated" as "update".
    if (has("dpapi") || has("secret") || has("encrypted")) return {"NB-AGT-SECRET-001", 1101};
    if (has("config")) return {"NB-AGT-CFG-001", 1102};
    if (has("update")) return {"NB-UPD-001", 1103};
    return {"NB-AGT-RUNTIME-001", 1001};
}

}  // namespace nb::logging
