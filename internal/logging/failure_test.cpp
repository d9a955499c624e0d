#include "internal/logging/failure.h"

#include <gtest/gtest.h>

#include <string>

namespace nb::logging {
namespace {

TEST(ClassifyFailure, Table) {
    struct Case {
        const char* message;
        const char* code;
        std::uint32_t eventId;
    };
    const Case cases[] = {
        {"load local encrypted secret fallback: inspect private file: stat x: no such file", "NB-AGT-SECRET-001", 1101},
        {"Windows DPAPI protect failed: x", "NB-AGT-SECRET-001", 1101},
        {"init-secret-store-stdin conflicts with legacy secret-store flags or environment", "NB-AGT-SECRET-001", 1101},
        {"ENCRYPTED snapshot", "NB-AGT-SECRET-001", 1101},
        // secret words win over the others
        {"parse bootstrap config: bootstrap config must reference protected local secret storage instead of raw secrets",
         "NB-AGT-SECRET-001", 1101},
        {"config path is required via -config or NORBANTIS_AGENT_CONFIG", "NB-AGT-CFG-001", 1102},
        {"bootstrap config serverUrl must be an absolute URL", "NB-AGT-CFG-001", 1102},
        {"unsupported device Config schemaVersion: 2", "NB-AGT-CFG-001", 1102},
        // config wins over update
        {"auto-update requires a lowercase 64-hex Authenticode signer fingerprint", "NB-UPD-001", 1103},
        {"update config broken", "NB-AGT-CFG-001", 1102},
        {"local update request signing key is invalid", "NB-UPD-001", 1103},
        {"one or more diagnostic checks failed", "NB-AGT-RUNTIME-001", 1001},
        {"local backup encryption key is invalid", "NB-AGT-RUNTIME-001", 1001},
        {"", "NB-AGT-RUNTIME-001", 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        auto got = classifyFailure(c.message);
        EXPECT_EQ(got.code, c.code);
        EXPECT_EQ(got.eventId, c.eventId);
    }
}

}  // namespace
}  // namespace nb::logging
