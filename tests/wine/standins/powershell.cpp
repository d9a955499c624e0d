// powershell.exe for a wine station, where no Windows PowerShell runs. It records every call
// (arguments, environment, the length and digest of its standard input) and plays the part of
// what the setup runs through it:
//   - the Smaart probe: no Smaart on this station, so it prints nothing;
//   - the session task and the power policy: recorded, and done;
//   - the installation script: what the script does to make the agent run, through the Windows
//     facilities that the agent itself uses. It installs the five programs and the profile,
//     writes the agent's configuration, hands the credentials it received on standard input to
//     the installed agent's "-init-secret-store-stdin", runs "-diagnose" and "-fetch-config",
//     and registers the agent service with the service manager and starts it. Like the script,
//     it registers the event source "Norbantis" before the first program runs.
// The scripts themselves are proven on the Linux station simulator.
#include <windows.h>

#include <chrono>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/json.h"
#include "internal/base/secret.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/arguments.h"
#include "internal/platform/console.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/process.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"
#include "tests/wine/standins/record.h"

namespace nb::winestation {
namespace {

using platform::win32::OwnedServiceHandle;
using platform::win32::systemErrorText;
namespace fs = std::filesystem;

// This is 65,536 bytes. Larger input is still recorded, by the length and digest of the chunks
// read before the one that would cross it, and the call then fails.
constexpr std::size_t kInputLimit = 64 * 1024;

platform::Console& console() { return platform::systemConsole(); }

void step(std::string_view text) { console().out("[norbantis-client] " + std::string(text)); }

// Thrown by every step that cannot go on. run catches it, wipes the input, prints `why` and exits
// with 1.
struct Failure {
    std::string why;
};

// The script's named parameters: "-Name value", "-Name:value" (one argument, as PowerShell
// binds it), or "-Name" alone for its switches.
class ScriptArguments {
public:
    // Parses from index `from` onward, and every argument there must begin with '-'. For example,
    // "-BuildVersion 7 -RegisterService -DeviceId:d1" yields BuildVersion=7, DeviceId=d1 and the
    // switch RegisterService. The value after a non-switch name is taken even when it starts with
    // '-'. A repeated name keeps its last value.
    ScriptArguments(const std::vector<std::string>& args, std::size_t from) {
        static const std::set<std::string> switches = {"ReadSecretJsonFromStdin", "ReleaseSetupMode",
                                                       "EnableSignedUpdates",     "FetchConfigAfterInstall",
                                                       "RegisterService",         "StartService"};
        for (std::size_t i = from; i < args.size(); ++i) {
            if (!args[i].starts_with('-')) throw Failure{"unexpected argument " + args[i]};
            std::string name = args[i].substr(1);
            // The colon form is checked first, so "-StartService:x" becomes a value named
            // StartService, not a switch.
            if (auto colon = name.find(':'); colon != std::string::npos) {
                values_[name.substr(0, colon)] = name.substr(colon + 1);
            } else if (switches.contains(name)) {
                switches_.insert(name);
            } else if (i + 1 < args.size()) {
                values_[name] = args[++i];
            } else {
                throw Failure{"-" + name + " has no value"};
            }
        }
    }
    // Only values are found here: asking for a switch name, or for a parameter that was not given,
    // throws Failure.
    const std::string& operator[](const std::string& name) const {
        auto it = values_.find(name);
        if (it == values_.end()) throw Failure{"-" + name + " is missing"};
        return it->second;
    }
    // True only for a switch given alone; the colon form of a switch lands in values_ instead.
    bool has(const std::string& name) const { return switches_.contains(name); }

private:
    std::map<std::string, std::string> values_;
    std::set<std::string> switches_;
};

fs::path pathOf(const std::string& utf8) { return pathFromUtf8(utf8); }

// An unset variable and an empty one fail alike, so no path is ever built from an empty folder.
std::string environmentFolder(const char* name) {
    auto value = platform::systemEnvironment().get(name);
    if (!value || value->empty()) throw Failure{std::string(name) + " is not set"};
    return *value;
}

std::string readText(const fs::path& path) {
    auto text = platform::readFile(path);
    if (!text.ok()) throw Failure{"cannot read " + pathToUtf8(path) + ": " + text.error().message()};
    return *text;
}

// Replaces the whole file, and a failure names the path and the platform's error message.
void writeText(const fs::path& path, const std::string& text) {
    auto written = platform::replaceFile(path, text, platform::Access::inherited);
    if (!written.ok()) throw Failure{"cannot write " + pathToUtf8(path) + ": " + written.error().message()};
}

// Copies the file whole through memory; std::string holds any bytes, so this also serves for the
// executables.
void copyFile(const fs::path& from, const fs::path& to) { writeText(to, readText(from)); }

// The process's environment less the variables from which the agent takes its legacy
// secret-store options: it refuses the standard-input initialisation while any is set.
std::vector<std::string> agentEnvironment() {
    // The names are compared without regard to ASCII case, as Windows treats environment names. An
    // entry with no '=' is taken whole as its name.
    constexpr std::string_view legacy[] = {"NORBANTIS_DEVICE_TOKEN", "NORBANTIS_HMAC_SECRET", "NORBANTIS_DEVICE_ID",
                                           "NORBANTIS_AGENT_SECRET_STORE", "NORBANTIS_SMAART_API_PASSWORD"};
    std::vector<std::string> out;
    for (auto& entry : platform::systemEnvironment().entries()) {
        std::string_view name = std::string_view(entry).substr(0, entry.find('='));
        bool isLegacy = false;
        for (auto l : legacy) isLegacy = isLegacy || str::equalFoldAscii(name, l);
        if (!isLegacy) out.push_back(entry);
    }
    return out;
}

// An empty `input` starts the agent with no standard input at all; otherwise its bytes go through
// a pipe. Only a failure to start throws, and the exit code is left for the caller to judge.
platform::ProcessOutcome runAgent(const fs::path& agent, std::vector<std::string> args,
                                  platform::ProcessSpec::Output output, std::span<const std::uint8_t> input = {}) {
    platform::ProcessSpec spec;
    spec.program = pathToUtf8(agent);
    spec.args = std::move(args);
    spec.environment = agentEnvironment();
    spec.input = input.empty() ? platform::ProcessSpec::Input::Null : platform::ProcessSpec::Input::Pipe;
    spec.output = output;
    auto outcome = platform::runProcess(platform::systemProcessRunner(), spec, input);
    if (!outcome.ok()) throw Failure{"norbantis-agent did not start: " + outcome.error().message()};
    return *outcome;
}

void registerAndStartService(const fs::path& agent, const fs::path& bootstrap) {
    step("Registering Windows service NorbantisAgent");
    OwnedServiceHandle manager(OpenSCManagerW(nullptr, nullptr, SC_MANAGER_ALL_ACCESS));
    if (!manager) throw Failure{"OpenSCManager: " + systemErrorText(GetLastError())};
    // Both paths are quoted so that spaces in them survive. The result looks like "<version
    // folder>\agent.exe" -service -config "<config folder>\bootstrap.json".
    std::wstring commandLine = L"\"" + agent.wstring() + L"\" -service -config \"" + bootstrap.wstring() + L"\"";
    // The service starts automatically with the system and runs in its own process. CreateServiceW
    // fails if a service by this name already exists.
    OwnedServiceHandle service(CreateServiceW(manager.get(), L"NorbantisAgent", L"Norbantis Smaart Agent", SERVICE_ALL_ACCESS,
                                    SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    commandLine.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr));
    if (!service) throw Failure{"CreateService: " + systemErrorText(GetLastError())};

    step("Starting Windows service NorbantisAgent");
    if (!StartServiceW(service.get(), 0, nullptr)) throw Failure{"StartService: " + systemErrorText(GetLastError())};
    // Polls every 200 ms for up to 60 s. The state checks come before the deadline check, so a
    // status read just after the deadline that shows RUNNING still counts.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    SERVICE_STATUS status{};
    while (true) {
        if (!QueryServiceStatus(service.get(), &status)) throw Failure{"QueryServiceStatus: " + systemErrorText(GetLastError())};
        if (status.dwCurrentState == SERVICE_RUNNING) break;
        if (status.dwCurrentState == SERVICE_STOPPED) {
            throw Failure{"the agent service stopped: win32 " + std::to_string(status.dwWin32ExitCode) + ", service " +
                          std::to_string(status.dwServiceSpecificExitCode)};
        }
        if (std::chrono::steady_clock::now() > deadline) throw Failure{"the agent service did not reach RUNNING"};
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    step("Windows service NorbantisAgent is running");
}

// The installation script's part, as far as the setup and the agent need it.
// The script's registration of the event source "Norbantis" in the Application log, before
// any program writes an event; a registration with a message file is left as it is.
void registerEventSource() {
    HKEY key = nullptr;
    LSTATUS st = RegCreateKeyExW(HKEY_LOCAL_MACHINE, L"SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\Norbantis",
                                 0, nullptr, 0, KEY_QUERY_VALUE | KEY_SET_VALUE, nullptr, &key, nullptr);
    if (st != ERROR_SUCCESS) throw Failure{"cannot create the event source's key: " + systemErrorText(static_cast<DWORD>(st))};
    DWORD size = 0;
    // The size is in bytes. An empty REG_EXPAND_SZ holds only its 2-byte wide terminator, so a
    // size above 2 means a file name is already set.
    bool registered = RegQueryValueExW(key, L"EventMessageFile", nullptr, nullptr, nullptr, &size) == ERROR_SUCCESS && size > 2;
    if (!registered) {
        step("Registering the event source Norbantis in the Application log");
        const std::wstring file = L"%SystemRoot%\\Microsoft.NET\\Framework64\\v4.0.30319\\EventLogMessages.dll";
        const DWORD types = EVENTLOG_ERROR_TYPE | EVENTLOG_WARNING_TYPE | EVENTLOG_INFORMATION_TYPE;
        // The size includes the terminator. TypesSupported is written only if this write
        // succeeded.
        st = RegSetValueExW(key, L"EventMessageFile", 0, REG_EXPAND_SZ, reinterpret_cast<const BYTE*>(file.c_str()),
                            static_cast<DWORD>((file.size() + 1) * sizeof(wchar_t)));
        if (st == ERROR_SUCCESS) {
            st = RegSetValueExW(key, L"TypesSupported", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&types), sizeof types);
        }
    }
    // `st` carries the first failure past RegCloseKey, so the key is always closed before the
    // throw.
    RegCloseKey(key);
    if (st != ERROR_SUCCESS) throw Failure{"cannot register the event source: " + systemErrorText(static_cast<DWORD>(st))};
}

// The steps run in this order: check the credentials, create the folders, register the event
// source, copy the programs and the profile, write the configuration, initialise the secret store,
// and diagnose. Fetching the configuration and the service depend on switches. Each failure throws
// at once and leaves earlier steps done.
void install(const ScriptArguments& a, std::vector<std::uint8_t>& input) {
    if (!a.has("ReadSecretJsonFromStdin")) throw Failure{"the credentials must come on standard input"};
    // The raw input is wiped right after this single parse, so from here on the credentials live
    // only in the parsed object.
    auto credentials = json::parseExact(std::string_view(reinterpret_cast<const char*>(input.data()), input.size()));
    wipe(input);
    if (!credentials.ok() || !credentials->is_object()) throw Failure{"standard input is not a JSON object"};
    // Each of the three credentials must be a JSON string; any other members of the object are
    // ignored.
    for (auto name : {"deviceToken", "hmacSecret", "smaartApiPassword"}) {
        if (!credentials->contains(name) || !(*credentials)[name].is_string()) {
            throw Failure{std::string("standard input lacks ") + name};
        }
    }

    const fs::path programFiles = pathOf(environmentFolder("ProgramFiles"));
    const fs::path programData = pathOf(environmentFolder("ProgramData"));
    // Each BuildVersion gets its own folder under ProgramFiles, and the agent is run from there.
    const fs::path versionDir = programFiles / "Norbantis" / "Agent" / "versions" / pathOf(a["BuildVersion"]);
    const fs::path agentData = programData / "Norbantis" / "Agent";
    const fs::path configDir = agentData / "config";
    const fs::path dataDir = agentData / "data";
    const fs::path logDir = agentData / "logs";
    step("Creating Norbantis agent directories");
    // Every folder exists before the first file is written, since replaceFile is given a path into
    // these folders.
    for (const auto& folder : {versionDir, configDir, dataDir, logDir, agentData / "backups"}) {
        auto made = platform::createFolders(folder, platform::Access::inherited);
        if (!made.ok()) throw Failure{"cannot create " + pathToUtf8(folder) + ": " + made.error().message()};
    }
    registerEventSource();

    const fs::path agent = versionDir / "norbantis-agent.exe";
    // Each parameter names a source file that is copied under a fixed name. A missing parameter
    // throws before its copy, and earlier copies stay in place.
    for (auto [parameter, name] : {std::pair{"BinaryPath", "norbantis-agent.exe"},
                                   {"SupportBinaryPath", "norbantis-support.exe"},
                                   {"CaptureBinaryPath", "norbantis-smaart-capture.exe"},
                                   {"UpdaterBinaryPath", "norbantis-updater.exe"},
                                   {"SessionBinaryPath", "norbantis-session.exe"}}) {
        step(std::string("Installing ") + name);
        copyFile(pathOf(a[parameter]), versionDir / name);
    }

    step("Installing validated Smaart conformance profile");
    const fs::path profileSource = pathOf(a["ConformanceProfilePath"]);
    auto profile = json::parseExact(readText(profileSource));
    if (!profile.ok() || !profile->contains("evidence")) throw Failure{"the conformance profile is not valid"};
    std::string fixture = (*profile)["evidence"].value("fixtureFile", "");
    // A bare file name only. For example, "fixture.json" passes, while "sub/f.json", "..\\f.json"
    // and "C:f.json" fail. The file is taken from beside the source profile.
    if (fixture.empty() || fixture.find_first_of("\\/:") != std::string::npos) {
        throw Failure{"evidence.fixtureFile must be a local file name"};
    }
    const fs::path profileTarget = configDir / "smaart-conformance-profile.json";
    copyFile(profileSource, profileTarget);
    copyFile(profileSource.parent_path() / pathOf(fixture), configDir / pathOf(fixture));

    const fs::path bootstrap = configDir / "bootstrap.json";
    const fs::path secretStore = configDir / "agent-secrets.json";
    // Reads the file named by the parameter and keeps its trimmed text, so the configuration
    // carries the key itself rather than a path.
    auto key = [&](const char* parameter) { return std::string(str::trimSpace(readText(pathOf(a[parameter])))); };
    json::Value config = json::Value::object();
    config["serverUrl"] = a["ServerUrl"];
    config["deviceId"] = a["DeviceId"];
    config["secretStorePath"] = pathToUtf8(secretStore);
    config["dataDirectory"] = pathToUtf8(dataDir);
    config["logDirectory"] = pathToUtf8(logDir);
    config["conformanceProfilePath"] = pathToUtf8(profileTarget);
    config["smaartApiUrl"] = a["SmaartApiUrl"];
    config["smaartBuild"] = a["SmaartBuild"];
    // These settings are fixed here: no production mode, no profile trust keys and no revoked ids.
    config["productionMode"] = false;
    config["profileTrustCurrentKey"] = "";
    config["profileTrustCurrentKeyId"] = "";
    config["profileTrustNextKey"] = "";
    config["profileTrustNextKeyId"] = "";
    config["profileTrustRevokedKeyIds"] = json::Value::array();
    config["releaseTrustCurrentKey"] = key("ReleaseTrustCurrentKeyPath");
    config["releaseTrustCurrentKeyId"] = a["ReleaseTrustCurrentKeyId"];
    config["releaseTrustNextKey"] = key("ReleaseTrustNextKeyPath");
    config["releaseTrustNextKeyId"] = a["ReleaseTrustNextKeyId"];
    config["releaseTrustRevokedKeyIds"] = json::Value::array();
    config["releaseTrustAuthenticodeSignerFingerprint"] = a["ReleaseTrustAuthenticodeSignerFingerprint"];
    config["allowNonLocalSmaartApi"] = false;
    // One switch sets both the automatic updates and their signature check.
    config["autoUpdateEnabled"] = a.has("EnableSignedUpdates");
    config["signedUpdateVerificationEnabled"] = a.has("EnableSignedUpdates");
    step("Writing bootstrap config without raw secrets");
    writeText(bootstrap, config.dump(2));

    step("Creating encrypted local secret store");
    // Besides the three credentials, the document names the device and the store's path, and it is
    // serialised once into `bytes`.
    json::Value document = json::Value::object();
    document["deviceId"] = a["DeviceId"];
    document["deviceToken"] = (*credentials)["deviceToken"];
    document["hmacSecret"] = (*credentials)["hmacSecret"];
    document["secretStorePath"] = pathToUtf8(secretStore);
    document["smaartApiPassword"] = (*credentials)["smaartApiPassword"];
    std::string bytes = document.dump();
    // Assignment copied the credentials into `document`, so both objects are wiped; after this
    // only `bytes` holds them.
    for (auto name : {"deviceToken", "hmacSecret", "smaartApiPassword"}) {
        wipe((*credentials)[name].get_ref<std::string&>());
        wipe(document[name].get_ref<std::string&>());
    }
    // The bytes are non-empty, so the agent receives them on a pipe, and its output goes straight
    // to this process's output.
    auto init = runAgent(agent, {"-init-secret-store-stdin"}, platform::ProcessSpec::Output::Inherit, codec::asBytes(bytes));
    wipe(bytes);
    if (init.exitCode != 0) {
        throw Failure{"norbantis-agent -init-secret-store-stdin failed with exit code " + std::to_string(init.exitCode)};
    }

    step("Running local buffer, secret and conformance diagnostics");
    auto diagnosis = runAgent(agent, {"-config", pathToUtf8(bootstrap), "-diagnose", "-format", "json"},
                              platform::ProcessSpec::Output::CaptureStdout);
    if (diagnosis.exitCode != 0) {
        std::string failed;
        // Output lines that are not JSON, or that lack "checks", are skipped. Each failed check
        // adds "key (detail)", so two failures read "a (x),b (y)".
        for (auto line : str::split(diagnosis.output, '\n')) {
            auto document = json::parseExact(str::trimSpace(line));
            if (!document.ok() || !document->contains("checks")) continue;
            for (const auto& check : (*document)["checks"]) {
                if (check.value("status", "") == "fail") {
                    // Appended piece by piece: GCC 12 at -O3 takes prepending the separator
                    // for an overlapping copy (-Wrestrict) that cannot happen.
                    if (!failed.empty()) failed += ',';
                    failed += check.value("key", "");
                    failed += " (";
                    failed += check.value("detail", "");
                    failed += ')';
                }
            }
        }
        throw Failure{"norbantis-agent -diagnose failed with exit code " + std::to_string(diagnosis.exitCode) +
                      " checks=" + failed};
    }

    if (a.has("FetchConfigAfterInstall")) {
        step("Fetching redacted server-owned device config");
        auto fetched = runAgent(agent, {"-config", pathToUtf8(bootstrap), "-fetch-config"}, platform::ProcessSpec::Output::Inherit);
        if (fetched.exitCode != 0) {
            throw Failure{"norbantis-agent -fetch-config failed with exit code " + std::to_string(fetched.exitCode)};
        }
    }
    // Both switches are needed; either one alone registers nothing.
    if (a.has("RegisterService") && a.has("StartService")) registerAndStartService(agent, bootstrap);
    step("Client preparation complete.");
}

// The call is recorded before any check of the input, so oversized and unplayable calls also
// appear in the record. A record that cannot be written stops the call before anything is played.
int run() {
    auto args = platform::arguments();
    auto record = callRecord("powershell.exe", args);
    std::vector<std::uint8_t> input;
    bool whole = readAllInput(input, kInputLimit);
    addInputDigest(record, input);
    if (!appendRecord(record)) {
        console().err("powershell stand-in: the harness record could not be written");
        return 1;
    }
    if (!whole) {
        console().err("powershell stand-in: standard input is larger than 64 KiB or could not be read");
        return 1;
    }

    // Which of the setup's calls this is, by what it runs.
    std::size_t file = args.size();
    std::string command;
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-File") file = i + 1;
        if (args[i] == "-Command") command = args[i + 1];
    }
    try {
        if (file < args.size()) {
            // Only the file name is compared, so the script matches from whatever folder the setup
            // gives.
            auto script = pathOf(args[file]).filename();
            if (script == L"install-windows-client.ps1") {
                // The arguments after the script path are the script's own parameters.
                install(ScriptArguments(args, file + 1), input);
                return 0;
            }
            if (script == L"configure-windows-power.ps1") return 0;
            throw Failure{"no part to play for the script " + args[file]};
        }
        // The command text is matched by substring. Exiting 0 with no output plays an empty probe
        // result.
        if (command.find("Register-ScheduledTask") != std::string::npos) return 0;
        if (command.find("Get-Process -Name Smaart") != std::string::npos) return 0;
        throw Failure{"no part to play for this command"};
    } catch (const Failure& failure) {
        // The input is wiped on every failure, whether or not install got as far as wiping it.
        wipe(input);
        console().err("powershell stand-in: " + failure.why);
        return 1;
    }
}

}  // namespace
}  // namespace nb::winestation

int main() { return nb::winestation::run(); }
