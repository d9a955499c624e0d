#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/platform/crypto.h"
#include "cmd/norbantis-setup/setup.h"

namespace nb::setup {

namespace {

constexpr std::size_t kSmaartFieldBytes = 128;

}  // namespace

const std::string_view kSmaartProbeScript =
    "$p=Get-Process -Name Smaart* -ErrorAction SilentlyContinue|Select-Object -First 1 -ExpandProperty Path; "
    "if(-not $p){$p=Get-ChildItem \"$env:ProgramFiles\\Smaart*\" -Filter Smaart*.exe -Recurse -ErrorAction "
    "SilentlyContinue|Select-Object -First 1 -ExpandProperty FullName}; if($p){$i=(Get-Item $p).VersionInfo; "
    "\"$($i.ProductName)|$($i.ProductVersion)\"}";

std::string machineFingerprint(std::string_view machineGuid) {
    std::string input = "norbantis-machine-v1";
    input.push_back('\0');
    input.append(machineGuid);
    auto digest = platform::crypto::sha256(codec::asBytes(input));
    return codec::hexEncode(digest);
}

SmaartInfo parseSmaartProbe(std::string_view output) {
    std::string_view text = str::trimSpace(output);
    auto bar = text.find('|');
    if (bar == std::string_view::npos) return {};
    SmaartInfo info;
    info.product = str::cutBytes(str::trimSpace(text.substr(0, bar)), kSmaartFieldBytes);
    info.build = str::cutBytes(str::trimSpace(text.substr(bar + 1)), kSmaartFieldBytes);
    return info;
}

SmaartInfo detectSmaart(const Setup& setup) {
    platform::ProcessSpec spec;
    spec.program = "powershell.exe";
    spec.args = {"-NoProfile", "-NonInteractive", "-Command", std::string(kSmaartProbeScript)};
    spec.hiddenWindow = true;
    spec.input = platform::ProcessSpec::Input::Null;
    spec.output = platform::ProcessSpec::Output::CaptureStdout;
    auto outcome = platform::runProcess(setup.processes, spec);
    if (!outcome.ok() || outcome->exitCode != 0) return {};
    return parseSmaartProbe(outcome->output);
}

Result<Inventory> collectInventory(const Setup& setup) {
    auto hostname = setup.station.computerNameDnsPhysical();
    if (!hostname.ok()) return hostname.error();
    auto guid = setup.station.machineGuid();
    // The system's cause stays out of the message: it would only name registry internals.
    if (!guid.ok()) return Error("NB-SETUP-INV-002 MachineGuid nicht lesbar");
    auto os = setup.station.osVersion();
    auto smaart = detectSmaart(setup);

    Inventory inventory;
    inventory.agentVersion = setup.settings.setupVersion;
    inventory.architecture = "amd64";
    inventory.hostname = std::move(*hostname);
    inventory.machineFingerprintHash = machineFingerprint(*guid);
    inventory.networkMode = "unknown";
    inventory.osVersion = str::format("%u.%u.%u", os.major, os.minor, os.build);
    inventory.smaartBuild = std::move(smaart.build);
    inventory.smaartProduct = std::move(smaart.product);
    return inventory;
}

}  // namespace nb::setup
