#include "internal/logging/redact.h"

#include <algorithm>
#include <regex>

#include "internal/base/json.h"
#include "internal/base/strings.h"

namespace nb::logging {

namespace {

using std::regex_constants::icase;
using std::regex_constants::ECMAScript;

// "Authorization": "..." and the cookie headers inside JSON text.
const std::regex& jsonHeaderValue() {
    static const std::regex re(R"re(("(?:proxy-)?authorization"|"(?:set-)?cookie")(\s*:\s*)"(?:[^"\\]|\\.)*")re", ECMAScript | icase);
    return re;
}
// Authorization: ..., Cookie: ..., authorization=...: everything to the end of the line.
const std::regex& plainHeaderValue() {
    static const std::regex re(R"re(\b((?:proxy-)?authorization|(?:set-)?cookie)(\s*[:=]\s*)[^\r\n"]+)re", ECMAScript | icase);
    return re;
}
const std::regex& bearerToken() {
    static const std::regex re(R"re(\b(bearer)(\s+)[A-Za-z0-9._~+/=-]+)re", ECMAScript | icase);
    return re;
}
// scheme://user:password@host
const std::regex& urlUserInfo() {
    static const std::regex re(R"re(([A-Za-z][A-Za-z0-9+.-]*://)[^/?#@\s"'<>]+@)re", ECMAScript);
    return re;
}
// ?token=..., &client_secret=..., &sig=...
const std::regex& tokenQueryValue() {
    static const std::regex re(
        R"re(([?&;])([^=&#\s"']*(?:token|secret|password|passwd|pwd|signature|sig|key|auth|credential|session)[^=&#\s"']*)=[^&#\s"'<>]*)re",
        ECMAScript | icase);
    return re;
}

}  // namespace

Redactor::Redactor(const Redactor& other) {
    std::lock_guard lock(other.mu_);
    secrets_ = other.secrets_;
}

Redactor& Redactor::operator=(const Redactor& other) {
    if (this == &other) return *this;
    std::vector<SecretString> copy;
    {
        std::lock_guard lock(other.mu_);
        copy = other.secrets_;
    }
    std::lock_guard lock(mu_);
    secrets_ = std::move(copy);
    return *this;
}

void Redactor::addSecret(std::string_view secret) {
    if (str::isBlank(secret)) return;
    std::vector<std::string> forms{std::string(secret)};
    std::string_view trimmed = str::trimSpace(secret);
    if (trimmed.size() != secret.size()) forms.emplace_back(trimmed);
    // The form a secret takes inside JSON text, when escaping changes it.
    for (std::size_t i = 0, n = forms.size(); i < n; ++i) {
        std::string quoted = json::encodeString(forms[i]);
        std::string inner = quoted.substr(1, quoted.size() - 2);
        wipe(quoted);
        if (inner != forms[i]) forms.push_back(std::move(inner));
    }
    std::lock_guard lock(mu_);
    for (auto& f : forms) {
        bool known = std::any_of(secrets_.begin(), secrets_.end(), [&](const SecretString& s) { return s.str() == f; });
        if (!known) secrets_.emplace_back(std::move(f));
        wipe(f);
    }
    std::stable_sort(secrets_.begin(), secrets_.end(),
                     [](const SecretString& a, const SecretString& b) { return a.str().size() > b.str().size(); });
}

std::string Redactor::redact(std::string_view text) const {
    std::string out(text);
    {
        std::lock_guard lock(mu_);
        for (const auto& s : secrets_) {
            if (out.find(s.str()) != std::string::npos) out = str::replaceAll(out, s.str(), kRedacted);
        }
    }
    const std::string r(kRedacted);
    out = std::regex_replace(out, jsonHeaderValue(), "$1$2\"" + r + "\"");
    out = std::regex_replace(out, plainHeaderValue(), "$1$2" + r);
    out = std::regex_replace(out, bearerToken(), "$1$2" + r);
    out = std::regex_replace(out, urlUserInfo(), "$1" + r + "@");
    out = std::regex_replace(out, tokenQueryValue(), "$1$2=" + r);
    return out;
}

}  // namespace nb::logging
