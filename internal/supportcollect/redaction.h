#pragma once

#include <vector>

#include "internal/base/secret.h"
#include "internal/supportcollect/collector.h"

namespace nb::supportcollect {

// The station's redactor for support reports: the configured secrets plus everything the
// agent's log redactor removes (authorization and cookie values, URL user information,
// token-like query values).
Redactor makeStationRedactor(const std::vector<SecretString>& secrets);

}  // namespace nb::supportcollect
