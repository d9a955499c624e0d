#pragma once

#include <cstdint>
#include <string_view>

// The code and Windows event id of a failure that leaves the agent, found from the words of
// its text before redaction (redaction hides values, and must not change the code): "dpapi", "secret" or "encrypted" make NB-AGT-SECRET-001 (event 1101);
// else "config" makes NB-AGT-CFG-001 (1102); else "update" makes NB-UPD-001 (1103); anything
// else is NB-AGT-RUNTIME-001 (1001). Letter case does not matter.
namespace nb::logging {

struct FailureClass {
    std::string_view code;
    std::uint32_t eventId;
};

FailureClass classifyFailure(std::string_view message);

}  // namespace nb::logging
