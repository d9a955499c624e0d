#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

// The checks of the agent's -diagnose and of the support tool: their status, how a detail
// is made fit to leave the station, and the forms both programs write them in.
namespace nb::diagnosis {

enum class CheckStatus { Pass, Warn, Fail, Skip };

// "pass", "warn", "fail", "skip".
std::string_view statusName(CheckStatus status);
// "PASS", "WARN", "FAIL", "SKIP".
std::string statusLabel(CheckStatus status);

struct Check {
    std::string key;
    CheckStatus status = CheckStatus::Skip;
    std::string detail;  // cleaned: at most kDetailLimit bytes, no line breaks
};

inline constexpr std::size_t kDetailLimit = 500;

// A detail as a check shows it: line breaks become blanks, and the text is cut to
// kDetailLimit bytes without splitting a character. Redaction comes before it.
std::string cleanDetail(std::string_view text);

// How many checks have each status, indexed by CheckStatus.
std::array<int, 4> countByStatus(const std::vector<Check>& checks);

// The checks as a JSON array of {"key", "status", "detail"} objects, in their order.
json::Value checksJson(const std::vector<Check>& checks);

// The agent's buffer in its data folder.
std::filesystem::path bufferPath(const std::filesystem::path& dataDirectory);

}  // namespace nb::diagnosis
