#include <gtest/gtest.h>

#include "cmd/norbantis-setup/test_support.h"

#include "internal/platform/filesystem.h"

namespace nb::setup {
namespace {

using testing::FakeBehaviour;
using testing::Harness;
using testing::writeText;

TEST(WithoutSecretEnvironment, DropsTheEightNamesIgnoringCase) {
    const std::vector<std::string> in = {
        "PATH=/usr/bin",
        "NORBANTIS_SETUP_DEVICE_TOKEN=a",
        "NORBANTIS_SETUP_HMAC_SECRET=b",
        "NORBANTIS_SETUP_SMAART_PASSWORD=c",
        "Norbantis_Device_Token=d",
        "norbantis_hmac_secret=e",
        "NORBANTIS_SMAART_API_PASSWORD=f",
        "NORBANTIS_DEVICE_ID=g",
        "NORBANTIS_AGENT_SECRET_STORE=h",
        "NORBANTIS_AGENT_CONFIG=i",
        "NORBANTIS_SESSION_EXE=j",
        " NORBANTIS_DEVICE_TOKEN=k",
        "NORBANTIS_DEVICE_TOKEN =l",
        "NORBANTIS_DEVICE_TOKEN",
        "=C:=C:\\work",
        "ProgramData=C:\\ProgramData",
        "NORBANTIS_DEVICE_TOKEN_OLD=m",
        "X=NORBANTIS_DEVICE_TOKEN=n",
    };
    const std::vector<std::string> expected = {
        "PATH=/usr/bin",
        "NORBANTIS_AGENT_CONFIG=i",
        "NORBANTIS_SESSION_EXE=j",
        " NORBANTIS_DEVICE_TOKEN=k",
        "NORBANTIS_DEVICE_TOKEN =l",
        "NORBANTIS_DEVICE_TOKEN",
        "=C:=C:\\work",
        "ProgramData=C:\\ProgramData",
        "NORBANTIS_DEVICE_TOKEN_OLD=m",
        "X=NORBANTIS_DEVICE_TOKEN=n",
    };
    EXPECT_EQ(withoutSecretEnvironment(in), expected);
}

TEST(NormalizedVersion, KeepsDottedVersionsWithoutSlash) {
    const std::pair<std::string, std::string> cases[] = {
        {"0.2.0", "0.2.0"},   {"0.2", "0.0.0-dev"},        {"2", "0.0.0-dev"},   {"", "0.0.0-dev"},
        {"1.2.3.4", "1.2.3.4"}, {"0.2.0/x", "0.0.0-dev"}, {"1/2.3.4", "0.0.0-dev"}, {" 1.2.3 ", " 1.2.3 "},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(normalizedVersion(in), out) << in;
}

TEST(FirstExisting, ReturnsTheFirstEntryOfAnyKind) {
    Harness h;
    auto dir = h.dir.path();
    writeText(dir / "b.json", "{}");
    ASSERT_TRUE(platform::createFolders(dir / "c.json", platform::Access::inherited).ok());
    EXPECT_EQ(firstExisting(dir, {"a.json", "b.json", "c.json"}), dir / "b.json");
    EXPECT_EQ(firstExisting(dir, {"a.json", "c.json"}), dir / "c.json");
    EXPECT_EQ(firstExisting(dir, {"a.json"}), std::filesystem::path());
}

TEST(InstallerSecrets, LineIsCompactEscapedJsonWithLineFeed) {
    EXPECT_EQ(installerSecretsLine("nbdtk_abc", "s3cr<e>t&\"\\", ""),
              "{\"deviceToken\":\"nbdtk_abc\",\"hmacSecret\":\"s3cr\\u003ce\\u003et\\u0026\\\"\\\\\","
              "\"smaartApiPassword\":\"\"}\n");
    EXPECT_EQ(installerSecretsLine("t", "h", "p\u00e4\n"),
              "{\"deviceToken\":\"t\",\"hmacSecret\":\"h\",\"smaartApiPassword\":\"p\u00e4\\n\"}\n");
}

// A working folder with the commissioning profile, and an installation script that
// behaves as `installer` says.
struct InstallRun {
    Harness h;
    std::filesystem::path workDir;
    Bootstrap bundle = testing::sampleBundle();
    Inventory inventory;
    FakeBehaviour installer;

    InstallRun() {
        workDir = h.programData / "Norbantis" / "Setup" / "sess-1";
        writeText(workDir / "smaart-conformance-profile.json", "{}\n");
        inventory.smaartBuild = "9.1.6";
        h.processes.behave = [this](const platform::ProcessSpec&) { return installer; };
    }
    Status run() { return install(h.setup(), workDir, bundle, inventory); }
    bool credentialsCleared() const {
        return bundle.agent.deviceToken.empty() && bundle.agent.hmacSecret.empty() && bundle.smaart.password.empty();
    }
};

TEST(Install, StartsTheScriptWithItsCommandLineAndCredentialsOnStdin) {
    InstallRun r;
    r.h.setStationEnvironment({"nOrBaNtIs_DeViCe_ToKeN=leak", "NORBANTIS_SETUP_HMAC_SECRET=leak",
                               "NORBANTIS_AGENT_CONFIG=C:\\cfg.json"});
    auto st = r.run();
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_EQ(r.h.processes.calls.size(), 1u);
    const auto& call = r.h.processes.calls[0];
    auto w = [&](const char* name) { return (r.workDir / name).string(); };
    const std::vector<std::string> expected = {
        "-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
        "-File", w("install-windows-client.ps1"),
        "-ServerUrl", "https://fleet.norbantis.example",
        "-DeviceId:dev-7f3c",
        "-ReadSecretJsonFromStdin", "-ReleaseSetupMode",
        "-BinaryPath", w("norbantis-agent.exe"),
        "-SupportBinaryPath", w("norbantis-support.exe"),
        "-CaptureBinaryPath", w("norbantis-smaart-capture.exe"),
        "-UpdaterBinaryPath", w("norbantis-updater.exe"),
        "-SessionBinaryPath", w("norbantis-session.exe"),
        "-ReleaseTrustCurrentKeyPath", w("release-current-public.pem"),
        "-ReleaseTrustCurrentKeyId", "norbantis-release-2026-07-current",
        "-ReleaseTrustNextKeyPath", w("release-next-public.pem"),
        "-ReleaseTrustNextKeyId", "norbantis-release-2026-07-next",
        "-ReleaseTrustAuthenticodeSignerFingerprint", r.h.settings.authenticodeSignerFingerprint,
        "-EnableSignedUpdates",
        "-SmaartApiUrl", "ws://127.0.0.1:26000",
        "-SmaartBuild:9.1.6",
        "-NetworkMode", "unknown",
        "-BuildVersion", "0.2.0",
        "-FetchConfigAfterInstall", "-RegisterService", "-StartService",
        "-ConformanceProfilePath", w("smaart-conformance-profile.json"),
    };
    EXPECT_EQ(call.spec.program, "powershell.exe");
    EXPECT_EQ(call.spec.args.size(), 44u);
    EXPECT_EQ(call.spec.args, expected);
    EXPECT_EQ(call.spec.input, platform::ProcessSpec::Input::Pipe);
    EXPECT_EQ(call.spec.output, platform::ProcessSpec::Output::Inherit);
    EXPECT_FALSE(call.spec.hiddenWindow);
    EXPECT_EQ(*call.spec.environment,
              (std::vector<std::string>{"PATH=/usr/bin", "ProgramData=" + r.h.programData.string(),
                                        "ProgramFiles=" + r.h.programFiles.string(), "NORBANTIS_AGENT_CONFIG=C:\\cfg.json"}));
    EXPECT_EQ(call.input,
              "{\"deviceToken\":\"nbdtk_token-value\",\"hmacSecret\":\"hmac-secret-value\","
              "\"smaartApiPassword\":\"smaart-pass\"}\n");
    EXPECT_EQ(call.events, (std::vector<std::string>{"write", "close", "wait"}));
    for (const auto& arg : call.spec.args) {
        EXPECT_EQ(arg.find("token-value"), std::string::npos);
        EXPECT_EQ(arg.find("hmac-secret-value"), std::string::npos);
    }
    EXPECT_TRUE(r.credentialsCleared());
    // The bundle's other members stay.
    EXPECT_EQ(r.bundle.agent.deviceId, "dev-7f3c");
}

TEST(Install, SmaartBuildAndPasswordForms) {
    const std::pair<std::string, std::string> builds[] = {
        {"", "unknown"}, {" \t ", "unknown"}, {" 9.1.6 ", "9.1.6"}, {"9.1.6.1", "9.1.6.1"},
        // Anything else a station could report is not passed on.
        {"-RegisterService", "unknown"}, {"9.1 -StartService", "unknown"}, {"9.1\"; evil", "unknown"},
        {"9.1\r\n", "9.1"}, {"9.1\x1b[2J", "unknown"}, {std::string(65, '9'), "unknown"}};
    for (const auto& [in, out] : builds) {
        SCOPED_TRACE(in);
        InstallRun r;
        r.inventory.smaartBuild = in;
        r.bundle.smaart.password = SecretString();
        ASSERT_TRUE(r.run().ok());
        const auto& args = r.h.processes.calls[0].spec.args;
        EXPECT_EQ(args[34], "-SmaartBuild:" + out);
        EXPECT_EQ(args[35], "-NetworkMode");
        EXPECT_TRUE(r.h.processes.calls[0].input.ends_with(",\"smaartApiPassword\":\"\"}\n"));
    }
}

TEST(HandOverToInstaller, LeavesNoCredentialInTheRunsCopy) {
    Bootstrap run = testing::sampleBundle();
    Bootstrap installer = handOverToInstaller(run);
    EXPECT_EQ(installer.agent.deviceToken.str(), "nbdtk_token-value");
    EXPECT_EQ(installer.agent.hmacSecret.str(), "hmac-secret-value");
    EXPECT_EQ(installer.smaart.password.str(), "smaart-pass");
    EXPECT_TRUE(run.agent.deviceToken.empty());
    EXPECT_TRUE(run.agent.hmacSecret.empty());
    EXPECT_TRUE(run.smaart.password.empty());
    // The run still knows which station it installs.
    EXPECT_EQ(run.agent.deviceId, "dev-7f3c");
    EXPECT_EQ(installer.agent.deviceId, "dev-7f3c");
    EXPECT_EQ(run.assignment.deviceName, installer.assignment.deviceName);
}

TEST(Install, ProfileMustBeThereBeforeAnythingStarts) {
    {
        InstallRun r;
        std::filesystem::remove(r.workDir / "smaart-conformance-profile.json");
        auto st = r.run();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), "NB-SETUP-PROFILE-001 approved commissioning or production profile is absent");
        EXPECT_TRUE(r.h.processes.calls.empty());
        EXPECT_FALSE(r.credentialsCleared()) << "nothing was handed over";
    }
    {
        // Any entry of that name counts, a folder too.
        InstallRun r;
        std::filesystem::remove(r.workDir / "smaart-conformance-profile.json");
        ASSERT_TRUE(platform::createFolders(r.workDir / "smaart-conformance-profile.json", platform::Access::inherited).ok());
        EXPECT_TRUE(r.run().ok());
    }
}

TEST(Install, RunsAndHandsOverOnlyWhatThePayloadIndexNames) {
    struct Case {
        std::string name;
        std::function<void(InstallRun&)> change;
        std::string error;  // empty: the installation goes ahead
    };
    const Case cases[] = {
        {"unchanged", [](InstallRun&) {}, ""},
        {"script swapped", [](InstallRun& r) { writeText(r.workDir / "install-windows-client.ps1", "Start-Process evil\n"); },
         "NB-SETUP-INSTALL-001 Nutzlastdatei verändert: install-windows-client.ps1: SHA-256 does not match the payload index"},
        {"program swapped", [](InstallRun& r) { writeText(r.workDir / "norbantis-agent.exe", "another program"); },
         "NB-SETUP-INSTALL-001 Nutzlastdatei verändert: norbantis-agent.exe: SHA-256 does not match the payload index"},
        {"program gone", [](InstallRun& r) { std::filesystem::remove(r.workDir / "norbantis-updater.exe"); },
         "NB-SETUP-INSTALL-001 Nutzlastdatei verändert: open "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRun r;
        std::map<std::string, std::string> files;
        for (const char* name : {"install-windows-client.ps1", "norbantis-agent.exe", "norbantis-updater.exe",
                                 "smaart-conformance-profile.json", "configure-windows-power.ps1"}) {
            std::string content = std::string("content of ") + name + "\n";
            writeText(r.workDir / name, content);
            files["payload/" + std::string(name)] = content;
        }
        r.h.payload = PayloadFS(std::move(files));
        c.change(r);
        auto st = r.run();
        if (c.error.empty()) {
            EXPECT_TRUE(st.ok()) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st.ok());
        EXPECT_TRUE(st.error().message().starts_with(c.error)) << st.error().message();
        EXPECT_TRUE(r.h.processes.calls.empty()) << "nothing may start";
    }
}

TEST(Install, Failures) {
    struct Case {
        std::string name;
        FakeBehaviour installer;
        std::string message;
        std::vector<std::string> events;
        bool cleared;
    };
    const Case cases[] = {
        {"script cannot start", {.startError = Error("exec: \"powershell.exe\": executable file not found in %PATH%")},
         "NB-SETUP-INSTALL-001 Installer start fehlgeschlagen: exec: \"powershell.exe\": executable file not found in %PATH%",
         {}, false},
        {"input pipe cannot be made",
         {.startError = Error::withDetail("create input pipe: Too many open files", ErrorKind::Generic,
                                          platform::ProcessPipeFailure{})},
         "NB-SETUP-INSTALL-001 Installer-stdin fehlgeschlagen: create input pipe: Too many open files", {}, false},
        {"credential write fails", {.writeError = Error("write child input: Broken pipe")},
         "NB-SETUP-INSTALL-001 Secret-stdin fehlgeschlagen: write child input: Broken pipe",
         {"write", "close", "terminate", "wait"}, true},
        {"closing the input fails", {.closeError = Error("close child input: Input/output error")},
         "NB-SETUP-INSTALL-001 Secret-stdin schließen fehlgeschlagen: close child input: Input/output error",
         {"write", "close", "terminate", "wait"}, true},
        {"write and close fail: the write is reported",
         {.writeError = Error("write child input: Broken pipe"), .closeError = Error("close child input: Bad file descriptor")},
         "NB-SETUP-INSTALL-001 Secret-stdin fehlgeschlagen: write child input: Broken pipe",
         {"write", "close", "terminate", "wait"}, true},
        {"script fails", {.exitCode = 3},
         "NB-SETUP-INSTALL-001 Installer fehlgeschlagen: exit status 3", {"write", "close", "wait"}, true},
        {"wait fails", {.waitError = Error("wait for child process: No child processes")},
         "NB-SETUP-INSTALL-001 Installer fehlgeschlagen: wait for child process: No child processes",
         {"write", "close", "wait"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        InstallRun r;
        r.installer = c.installer;
        auto st = r.run();
        ASSERT_FALSE(st.ok());
        EXPECT_EQ(st.error().message(), c.message);
        ASSERT_EQ(r.h.processes.calls.size(), 1u);
        EXPECT_EQ(r.h.processes.calls[0].events, c.events);
        EXPECT_EQ(r.credentialsCleared(), c.cleared);
    }
}

}  // namespace
}  // namespace nb::setup
