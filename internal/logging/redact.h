#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/secret.h"

// Redaction of texts that leave the agent (log, events, console, server, support reports):
// configured secrets, authorization and cookie values, bearer tokens, URL user information
// and token-like query values become "[redacted]".
namespace nb::logging {

inline constexpr std::string_view kRedacted = "[redacted]";

class Redactor {
public:
    Redactor() = default;
    Redactor(const Redactor& other);
    Redactor& operator=(const Redactor& other);

    // Adds a configured secret; blank texts are ignored. Safe to call while other threads
    // redact.
    void addSecret(std::string_view secret);

    std::string redact(std::string_view text) const;

private:
    mutable std::mutex mu_;
    std::vector<SecretString> secrets_;  // longest first, so that a secret inside another is not left half visible
};

}  // namespace nb::logging
