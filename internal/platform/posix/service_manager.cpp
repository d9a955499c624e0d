// The service control manager of the station simulator (tests/station-sim/README.md): a
// service is the folder state/services/NAME under NORBANTIS_SIM_ROOT, whose files the
// service host and sc.exe keep. A query reads them the way sc.exe query does, so a program
// and the command agree on every state.
#include <filesystem>
#include <system_error>

#include "internal/platform/posix/service_manager_sim.h"

#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/service_manager.h"
#include "internal/platform/system.h"

namespace nb::platform::services {

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kErrorServiceSpecific = 1066;
constexpr std::uint32_t kErrorProcessAborted = 1067;
constexpr std::uint32_t kErrorNeverStarted = 1077;

std::string readTrimmed(const fs::path& file) {
    auto text = readFileLimited(file, 4096);
    if (!text.ok()) return {};
    return std::string(str::trimSpace(*text));
}

bool parseNumber(const std::string& text, long long& out) {
    if (text.empty() || text.size() > 18) return false;
    long long v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + (c - '0');
    }
    out = v;
    return true;
}

// Whether the process recorded in the service folder still runs. A zombie, or a pid that
// now belongs to a process started at another time, counts as gone.
bool processAlive(const fs::path& dir, long& pidOut) {
    long long pid = 0;
    if (!parseNumber(readTrimmed(dir / "pid"), pid) || pid <= 0) return false;
    auto stat = readFileLimited(fs::path("/proc") / std::to_string(pid) / "stat", 4096);
    if (!stat.ok()) return false;
    // The command name in parentheses may hold blanks; the fields start after its ") ".
    auto close = stat->rfind(") ");
    if (close == std::string::npos) return false;
    auto fields = str::split(std::string_view(*stat).substr(close + 2), ' ');
    if (fields.empty() || fields[0] == "Z") return false;
    std::string start = readTrimmed(dir / "pid-start");
    // Field 22 of the stat line (the start time) is the 20th after the command name.
    if (!start.empty() && (fields.size() < 20 || fields[19] != start)) return false;
    pidOut = static_cast<long>(pid);
    return true;
}

class SimulatedManager final : public Manager {
public:
    // An empty root: the station that NORBANTIS_SIM_ROOT names when a query runs.
    explicit SimulatedManager(fs::path root) : root_(std::move(root)) {}

    Result<Status> queryStatus(std::string_view name) override {
        std::string serviceName(name);
        if (serviceName.empty() || serviceName == "." || serviceName == ".." ||
            serviceName.find_first_of("/\\") != std::string::npos) {
            return Error("query service \"" + serviceName + "\": The specified service name is invalid.");
        }
        fs::path root = root_;
        if (root.empty()) {
            auto env = systemEnvironment().get("NORBANTIS_SIM_ROOT");
            if (!env || env->empty()) {
                return Error("query service " + serviceName +
                             ": no service control manager on this host (NORBANTIS_SIM_ROOT is not set)");
            }
            root = *env;
        }
        auto dir = findServiceFolder(root / "state" / "services", serviceName);
        if (dir.empty()) return notInstalled(serviceName);

        Status status;
        std::string word = readTrimmed(dir / "state");
        bool hasState = !word.empty();
        bool died = fs::exists(dir / "died");
        if (word == "START_PENDING" || word == "RUNNING" || word == "STOP_PENDING") {
            long pid = 0;
            if (processAlive(dir, pid)) {
                status.state = word == "RUNNING"         ? State::Running
                               : word == "START_PENDING" ? State::StartPending
                                                         : State::StopPending;
                status.processId = pid;
                return status;
            }
            // The program is gone without saying so: the manager counts it as aborted.
            if (!fs::exists(dir / "exit-code")) died = true;
        }
        if (fs::exists(dir / "delete-pending")) return notInstalled(serviceName);

        status.state = State::Stopped;
        if (died) {
            status.win32ExitCode = kErrorProcessAborted;
        } else if (!hasState) {
            status.win32ExitCode = kErrorNeverStarted;
        } else if (fs::exists(dir / "exit-code")) {
            long long code = 0;
            if (!parseNumber(readTrimmed(dir / "exit-code"), code) || code > 0xFFFFFFFFLL) code = 1;
            status.serviceExitCode = static_cast<std::uint32_t>(code);
            if (code != 0) status.win32ExitCode = kErrorServiceSpecific;
        }
        return status;
    }

private:
    fs::path root_;

    static Error notInstalled(const std::string& name) {
        return Error("query service " + name + ": The specified service does not exist as an installed service.",
                     ErrorKind::NotFound);
    }

    // Service names compare without regard to letter case, as the manager's do.
    static fs::path findServiceFolder(const fs::path& services, const std::string& name) {
        std::error_code ec;
        fs::directory_iterator it(services, ec);
        if (ec) return {};
        for (const auto& entry : it) {
            std::error_code typeEc;
            if (entry.is_directory(typeEc) && str::equalFoldAscii(entry.path().filename().string(), name)) {
                return entry.path();
            }
        }
        return {};
    }
};

}  // namespace

Manager& systemManager() {
    static SimulatedManager manager{fs::path()};
    return manager;
}

std::unique_ptr<Manager> newSimulatedManager(const std::filesystem::path& stationRoot) {
    return std::make_unique<SimulatedManager>(stationRoot);
}

}  // namespace nb::platform::services
