#include <gtest/gtest.h>

#include "cmd/norbantis-setup/test_support.h"
#include "internal/base/codec.h"
#include "internal/platform/crypto.h"

namespace nb::setup {
namespace {

using testing::FakeBehaviour;
using testing::Harness;

TEST(SmaartProbe, ScriptIsTheFixedText) {
    EXPECT_EQ(kSmaartProbeScript.size(), 348u);
    EXPECT_EQ(codec::hexEncode(platform::crypto::sha256(codec::asBytes(kSmaartProbeScript))),
              "53b973f4dd1f9e27bb81eca2577c6ac032bd5ecf1b49bd1a48642bf457169480");
}

TEST(SmaartProbe, SplitsProductAndBuild) {
    struct Case {
        std::string output, product, build;
    };
    const Case cases[] = {
        {"Smaart Suite|9.1.6\r\n", "Smaart Suite", "9.1.6"},
        {"|9.1.6", "", "9.1.6"},
        {"A|B|C", "A", "B|C"},
        {"  Smaart Suite  |  9.1.6  ", "Smaart Suite", "9.1.6"},
        {"WARNING: stray line\nSmaart Suite|9.1.6\n", "WARNING: stray line\nSmaart Suite", "9.1.6"},
        {"no separator", "", ""},
        {"", "", ""},
        {std::string(200, 'p') + "|" + std::string(200, 'b'), std::string(128, 'p'), std::string(128, 'b')},
        // A byte cut: the third two-byte character is split.
        {std::string(127, 'p') + "ü|x", std::string(127, 'p') + "\xc3", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.output);
        auto info = parseSmaartProbe(c.output);
        EXPECT_EQ(info.product, c.product);
        EXPECT_EQ(info.build, c.build);
    }
}

TEST(SmaartProbe, RunsPowerShellHiddenWithTheFourArguments) {
    Harness h;
    h.processes.behave = [](const platform::ProcessSpec&) { return FakeBehaviour{.output = "Smaart Suite|9.1.6\n"}; };
    auto info = detectSmaart(h.setup());
    EXPECT_EQ(info.product, "Smaart Suite");
    EXPECT_EQ(info.build, "9.1.6");
    ASSERT_EQ(h.processes.calls.size(), 1u);
    const auto& spec = h.processes.calls[0].spec;
    EXPECT_EQ(spec.program, "powershell.exe");
    EXPECT_EQ(spec.args, (std::vector<std::string>{"-NoProfile", "-NonInteractive", "-Command", std::string(kSmaartProbeScript)}));
    EXPECT_TRUE(spec.hiddenWindow);
    EXPECT_EQ(spec.input, platform::ProcessSpec::Input::Null);
    // Only standard output is read: a warning on standard error must not become the build.
    EXPECT_EQ(spec.output, platform::ProcessSpec::Output::CaptureStdout);
    // The probe inherits the environment unchanged.
    EXPECT_FALSE(spec.environment.has_value());
}

TEST(SmaartProbe, AnyFailureGivesEmptyTexts) {
    const FakeBehaviour cases[] = {
        {.exitCode = 1, .output = "Smaart Suite|9.1.6"},
        {.startError = Error("exec: \"powershell.exe\": executable file not found in %PATH%")},
        {.waitError = Error("wait failed")},
    };
    for (const auto& behaviour : cases) {
        Harness h;
        h.processes.behave = [&](const platform::ProcessSpec&) { return behaviour; };
        auto info = detectSmaart(h.setup());
        EXPECT_EQ(info.product, "");
        EXPECT_EQ(info.build, "");
    }
}

TEST(MachineFingerprint, HashesLabelZeroByteAndGuidAsStored) {
    EXPECT_EQ(machineFingerprint("6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b"),
              "a4f3141ca1eaee06da71a75a092ca7f4de6145b8573f96a82a7e276066ac9feb");
    EXPECT_EQ(machineFingerprint(""), "b0f8a371d3aef4699ef8be4ded95ad280debea06887f8e1cc36939127b24a247");
    // Taken as stored: braces and letter case change the fingerprint.
    EXPECT_NE(machineFingerprint("{6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b}"),
              machineFingerprint("6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b"));
    EXPECT_NE(machineFingerprint("6F1E2D3C-4B5A-4978-8A9B-0C1D2E3F4A5B"),
              machineFingerprint("6f1e2d3c-4b5a-4978-8a9b-0c1d2e3f4a5b"));
}

TEST(CollectInventory, FillsEveryMember) {
    Harness h;
    h.processes.behave = [](const platform::ProcessSpec&) { return FakeBehaviour{.output = "Smaart Suite|9.1.6"}; };
    auto inv = collectInventory(h.setup());
    ASSERT_TRUE(inv.ok()) << inv.error().message();
    EXPECT_EQ(inv->agentVersion, "0.2.0");
    EXPECT_EQ(inv->architecture, "amd64");
    EXPECT_EQ(inv->hostname, "STATION-07");
    EXPECT_EQ(inv->machineFingerprintHash, "a4f3141ca1eaee06da71a75a092ca7f4de6145b8573f96a82a7e276066ac9feb");
    EXPECT_EQ(inv->networkMode, "unknown");
    EXPECT_EQ(inv->osVersion, "10.0.19045");
    EXPECT_EQ(inv->smaartProduct, "Smaart Suite");
    EXPECT_EQ(inv->smaartBuild, "9.1.6");
}

TEST(CollectInventory, Failures) {
    {
        // The host name's error passes unchanged and nothing else is asked.
        Harness h;
        h.station.hostname = Error("GetComputerNameExW: The RPC server is unavailable.");
        auto inv = collectInventory(h.setup());
        ASSERT_FALSE(inv.ok());
        EXPECT_EQ(inv.error().message(), "GetComputerNameExW: The RPC server is unavailable.");
        EXPECT_TRUE(h.processes.calls.empty());
    }
    {
        // MachineGuid: one German text, the system's cause left out.
        Harness h;
        h.station.guid = Error("MachineGuid: open /sim/state/machine-guid: No such file or directory");
        auto inv = collectInventory(h.setup());
        ASSERT_FALSE(inv.ok());
        EXPECT_EQ(inv.error().message(), "NB-SETUP-INV-002 MachineGuid nicht lesbar");
        EXPECT_EQ(inv.error().cause(), nullptr);
    }
    {
        // An empty host name passes here; the enrollment start refuses it.
        Harness h;
        h.station.hostname = std::string();
        EXPECT_TRUE(collectInventory(h.setup()).ok());
    }
}

}  // namespace
}  // namespace nb::setup
