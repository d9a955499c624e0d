#include "internal/platform/station.h"

#include <gtest/gtest.h>

#include "internal/platform/system.h"
#include "internal/testsupport/sim_root.h"
#include "internal/platform/filesystem.h"

namespace nb::platform {
namespace {

TEST(PosixStation, MachineGuidComesFromTheSimulatorAsStored) {
    const std::pair<std::string, std::string> cases[] = {
        {"6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b\n", "6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b"},
        {"{6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B}\r\n", "{6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B}"},
        {" spaced ", " spaced "},
        {"", ""},
    };
    for (const auto& [file, value] : cases) {
        testsupport::ScopedSimRoot sim;
        std::filesystem::create_directories(sim.root() / "state");
        ASSERT_TRUE(writeFile(sim.root() / "state" / "machine-guid", file, Access::inherited).ok());
        auto guid = systemStation().machineGuid();
        ASSERT_TRUE(guid.ok()) << guid.error().message();
        EXPECT_EQ(*guid, value);
    }
}

TEST(PosixStation, MachineGuidFailsWithoutTheSimulatorValue) {
    {
        testsupport::ScopedSimRoot sim;
        EXPECT_FALSE(systemStation().machineGuid().ok()) << "no state/machine-guid";
    }
    {
        testsupport::ScopedSimRoot sim;
        sim.unset();
        EXPECT_FALSE(systemStation().machineGuid().ok()) << "no simulator root";
    }
}

TEST(PosixStation, RelaunchFailsHonestly) {
    auto st = systemStation().launchElevatedCopy("/opt/norbantis/norbantis-setup.exe");
    ASSERT_FALSE(st.ok());
    EXPECT_NE(st.error().message().find("/opt/norbantis/norbantis-setup.exe"), std::string::npos);
}

TEST(PosixStation, ReportsAHostNameAndVersion) {
    auto host = systemStation().computerNameDnsPhysical();
    ASSERT_TRUE(host.ok());
    EXPECT_FALSE(host->empty());
    EXPECT_GT(systemStation().osVersion().major, 0u);
}

}  // namespace
}  // namespace nb::platform
