#include <algorithm>
#include <array>
#include <utility>

#include "cmd/norbantis-setup/setup.h"
#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "cmd/norbantis-setup/setup.h"
#include "internal/platform/filesystem.h"

namespace nb::setup {

namespace {

// Names, in upper case, of the variables that carry credentials or the agent's secret-store
// options. The agent refuses its stdin initialisation when it finds any of its five, and
// the three NORBANTIS_SETUP_ ones are credentials an administrator might have left around.
constexpr std::array<std::string_view, 8> kSecretEnvironmentNames = {
    "NORBANTIS_SETUP_DEVICE_TOKEN", "NORBANTIS_SETUP_HMAC_SECRET", "NORBANTIS_SETUP_SMAART_PASSWORD",
    "NORBANTIS_DEVICE_TOKEN",       "NORBANTIS_HMAC_SECRET",       "NORBANTIS_SMAART_API_PASSWORD",
    "NORBANTIS_DEVICE_ID",          "NORBANTIS_AGENT_SECRET_STORE",
};

constexpr std::string_view kSmaartApiUrl = "ws://127.0.0.1:26000";
constexpr std::size_t kMaxSmaartBuildLength = 64;

std::string toUpperAscii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

}  // namespace

std::vector<std::string> withoutSecretEnvironment(const std::vector<std::string>& environment) {
    std::vector<std::string> out;
    out.reserve(environment.size());
    for (const auto& entry : environment) {
        auto eq = entry.find('=');
        if (eq != std::string::npos) {
            std::string name = toUpperAscii(std::string_view(entry).substr(0, eq));
            bool secret = false;
            for (auto s : kSecretEnvironmentNames) secret = secret || name == s;
            if (secret) continue;
        }
        out.push_back(entry);
    }
    return out;
}

std::vector<std::string> childEnvironment(const Setup& setup) {
    std::vector<std::string> out = withoutSecretEnvironment(setup.environment.entries());
    for (auto [folder, name] : {std::pair{platform::KnownFolder::ProgramData, std::string_view("ProgramData")},
                                std::pair{platform::KnownFolder::ProgramFiles, std::string_view("ProgramFiles")}}) {
        auto path = sharedFolder(setup, folder);
        if (path.empty()) continue;
        std::string entry = std::string(name) + "=" + pathToUtf8(path);
        bool replaced = false;
        for (auto it = out.begin(); it != out.end();) {
            auto eq = it->find('=');
            if (eq == std::string::npos || !str::equalFoldAscii(std::string_view(*it).substr(0, eq), name)) {
                ++it;
            } else if (!replaced) {
                *it++ = entry;
                replaced = true;
            } else {
                it = out.erase(it);
            }
        }
        if (!replaced) out.push_back(std::move(entry));
    }
    return out;
}

platform::ProcessSpec auxiliaryPowerShell(std::vector<std::string> args, std::vector<std::string> environment) {
    platform::ProcessSpec spec;
    spec.program = "powershell.exe";
    spec.args = std::move(args);
    spec.environment = std::move(environment);
    spec.hiddenWindow = true;
    spec.input = platform::ProcessSpec::Input::Null;
    spec.output = platform::ProcessSpec::Output::Capture;
    return spec;
}

std::optional<std::string> auxiliaryFailureOutput(const Setup& setup, const platform::ProcessSpec& spec) {
    constexpr std::size_t kOutputBytes = 200;
    auto outcome = platform::runProcess(setup.processes, spec);
    if (outcome.ok() && outcome->exitCode == 0) return std::nullopt;
    std::string output = outcome.ok() ? outcome->output : std::string();
    return str::cutBytes(str::trimSpace(output), kOutputBytes);
}

std::string normalizedVersion(std::string_view version) {
    auto dots = std::count(version.begin(), version.end(), '.');
    if (dots < 2 || version.find('/') != std::string_view::npos) return "0.0.0-dev";
    return std::string(version);
}

std::filesystem::path firstExisting(const std::filesystem::path& folder, const std::vector<std::string_view>& names) {
    for (auto name : names) {
        auto candidate = folder / std::string(name);
        if (platform::inspectPath(candidate).ok()) return candidate;
    }
    return {};
}

std::string installerSecretsLine(std::string_view deviceToken, std::string_view hmacSecret,
                                 std::string_view smaartApiPassword) {
    std::string line;
    line.reserve(64 + 6 * (deviceToken.size() + hmacSecret.size() + smaartApiPassword.size()));
    auto member = [&line](std::string_view name, std::string_view value, bool last) {
        line += '"';
        line += name;
        line += "\":";
        std::string encoded = json::encodeString(value, true);
        line += encoded;
        wipe(encoded);
        if (!last) line += ',';
    };
    line += '{';
    member("deviceToken", deviceToken, false);
    member("hmacSecret", hmacSecret, false);
    member("smaartApiPassword", smaartApiPassword, true);
    line += "}\n";
    return line;
}

Status install(const Setup& setup, const std::filesystem::path& workDir, Bootstrap& bundle, const Inventory& inventory) {
    const Settings& s = setup.settings;
    auto path = [&workDir](std::string_view name) { return pathToUtf8(workDir / std::string(name)); };

    // What the station reported about Smaart is informational: a text that is no plain
    // version name is not passed on at all.
    std::string smaartBuild(str::trimSpace(inventory.smaartBuild));
    if (!str::isPlainName(smaartBuild, kMaxSmaartBuildLength)) smaartBuild = "unknown";
    std::string buildVersion = normalizedVersion(s.setupVersion);
    auto profile = firstExisting(workDir, {"smaart-conformance-profile.json"});
    if (profile.empty()) return Error("NB-SETUP-PROFILE-001 approved commissioning or production profile is absent");
    // The script runs elevated and installs the programs it is handed: each must still be
    // what this program carries.
    if (auto st = verifyWorkingFolder(setup, workDir); !st.ok()) {
        return Error::wrap("NB-SETUP-INSTALL-001 Nutzlastdatei verändert: %w", st.error());
    }

    platform::ProcessSpec spec;
    spec.program = "powershell.exe";
    spec.args = {
        "-NoProfile",
        "-NonInteractive",
        "-ExecutionPolicy", "Bypass",
        "-File", path("install-windows-client.ps1"),
        "-ServerUrl", s.productionOrigin,
        // Values from outside are bound to their parameter in one argument, so that none
        // can be taken for a parameter or a switch of its own.
        "-DeviceId:" + bundle.agent.deviceId,
        "-ReadSecretJsonFromStdin",
        "-ReleaseSetupMode",
        "-BinaryPath", path("norbantis-agent.exe"),
        "-SupportBinaryPath", path("norbantis-support.exe"),
        "-CaptureBinaryPath", path("norbantis-smaart-capture.exe"),
        "-UpdaterBinaryPath", path("norbantis-updater.exe"),
        "-SessionBinaryPath", path("norbantis-session.exe"),
        "-ReleaseTrustCurrentKeyPath", path("release-current-public.pem"),
        "-ReleaseTrustCurrentKeyId", s.releaseCurrentKeyId,
        "-ReleaseTrustNextKeyPath", path("release-next-public.pem"),
        "-ReleaseTrustNextKeyId", s.releaseNextKeyId,
        "-ReleaseTrustAuthenticodeSignerFingerprint", s.authenticodeSignerFingerprint,
        "-EnableSignedUpdates",
        "-SmaartApiUrl", std::string(kSmaartApiUrl),
        "-SmaartBuild:" + smaartBuild,
        "-NetworkMode", "unknown",
        "-BuildVersion", buildVersion,
        "-FetchConfigAfterInstall",
        "-RegisterService",
        "-StartService",
        "-ConformanceProfilePath", pathToUtf8(profile),
    };
    // The script shares the setup console; credentials reach it only on standard input.
    spec.environment = childEnvironment(setup);
    spec.input = platform::ProcessSpec::Input::Pipe;
    spec.output = platform::ProcessSpec::Output::Inherit;
    spec.hiddenWindow = false;

    auto started = setup.processes.start(spec);
    if (!started.ok()) {
        if (started.error().find<platform::ProcessPipeFailure>() != nullptr) {
            return Error::wrap("NB-SETUP-INSTALL-001 Installer-stdin fehlgeschlagen: %w", started.error());
        }
        return Error::wrap("NB-SETUP-INSTALL-001 Installer start fehlgeschlagen: %w", started.error());
    }
    auto& child = **started;

    std::string line = installerSecretsLine(bundle.agent.deviceToken.str(), bundle.agent.hmacSecret.str(),
                                            bundle.smaart.password.str());
    auto written = child.writeInput(codec::asBytes(line));
    // Whatever the write did, no copy of the credentials outlives the hand-over.
    wipe(line);
    bundle.agent.deviceToken.clear();
    bundle.agent.hmacSecret.clear();
    bundle.smaart.password.clear();
    auto closed = child.closeInput();
    if (!written.ok()) {
        child.terminate();
        (void)child.wait();
        return Error::wrap("NB-SETUP-INSTALL-001 Secret-stdin fehlgeschlagen: %w", written.error());
    }
    if (!closed.ok()) {
        child.terminate();
        (void)child.wait();
        return Error::wrap("NB-SETUP-INSTALL-001 Secret-stdin schließen fehlgeschlagen: %w", closed.error());
    }

    auto exitCode = child.wait();
    if (!exitCode.ok()) return Error::wrap("NB-SETUP-INSTALL-001 Installer fehlgeschlagen: %w", exitCode.error());
    if (*exitCode != 0) {
        return Error::wrap("NB-SETUP-INSTALL-001 Installer fehlgeschlagen: %w",
                           Error("exit status " + std::to_string(*exitCode)));
    }
    return {};
}

}  // namespace nb::setup
