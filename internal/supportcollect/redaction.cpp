#include "internal/supportcollect/redaction.h"

#include <memory>

#include "internal/logging/redact.h"

namespace nb::supportcollect {

Redactor makeStationRedactor(const std::vector<SecretString>& secrets) {
    auto redactor = std::make_shared<logging::Redactor>();
    for (const auto& s : secrets) redactor->addSecret(s.str());
    return [redactor](std::string_view text) { return redactor->redact(text); };
}

}  // namespace nb::supportcollect
