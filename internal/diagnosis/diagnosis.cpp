#include "internal/diagnosis/diagnosis.h"

#include "internal/base/strings.h"
#include "internal/buffer/buffer.h"

namespace nb::diagnosis {

std::string_view statusName(CheckStatus status) {
    switch (status) {
        case CheckStatus::Pass: return "pass";
        case CheckStatus::Warn: return "warn";
        case CheckStatus::Fail: return "fail";
        case CheckStatus::Skip: return "skip";
    }
    return "skip";
}

std::string statusLabel(CheckStatus status) {
    std::string label(statusName(status));
    for (char& c : label) c = static_cast<char>(c - 'a' + 'A');
    return label;
}

std::string cleanDetail(std::string_view text) {
    std::string flat(text);
    for (char& c : flat) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return str::cutUtf8(flat, kDetailLimit);
}

std::array<int, 4> countByStatus(const std::vector<Check>& checks) {
    std::array<int, 4> counts{};
    for (const auto& c : checks) ++counts[static_cast<std::size_t>(c.status)];
    return counts;
}

json::Value checksJson(const std::vector<Check>& checks) {
    json::Value out = json::Value::array();
    for (const auto& c : checks) {
        json::Value item = json::Value::object();
        item["key"] = c.key;
        item["status"] = std::string(statusName(c.status));
        item["detail"] = c.detail;
        out.push_back(std::move(item));
    }
    return out;
}

std::filesystem::path bufferPath(const std::filesystem::path& dataDirectory) {
    return dataDirectory / std::string(buffer::kBufferFile);
}

}  // namespace nb::diagnosis
