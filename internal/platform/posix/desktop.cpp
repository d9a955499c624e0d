// The host build has no desktop: processes come from /proc (on a simulated station only the
// processes of that station), and windows and key presses from the station simulator
// (tests/station-sim/README.md, "Desktop windows", which writes shortcuts as KeyChord::text
// does); without a simulated station the window calls fail. Listeners are read from
// /proc/net/tcp and tcp6, and their processes found by the descriptors that hold those
// sockets; every process on the host counts, also on a simulated station.
#include "internal/platform/desktop.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <system_error>

#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/posix/spawn.h"
#include "internal/platform/posix/window_sim.h"
#include "internal/platform/system.h"

namespace nb::platform {

namespace {

namespace fs = std::filesystem;

bool allDigits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The account of a process: its effective user id from the "Uid:" line of /proc/PID/status
// (real, effective, saved, file-system), which every user may read. Not the owner of the
// /proc entry: the kernel gives that to root when a process changed its user ids.
std::string processUser(long pid) {
    auto status = readFileLimited("/proc/" + std::to_string(pid) + "/status", 64 * 1024);
    if (!status.ok()) return {};
    for (const auto& line : str::split(*status, '\n')) {
        if (!line.starts_with("Uid:")) continue;
        std::vector<std::string> ids;
        for (const auto& f : str::split(line.substr(4), '\t')) {
            std::string id(str::trimSpace(f));
            if (!id.empty()) ids.push_back(id);
        }
        if (ids.size() >= 2 && allDigits(ids[1])) return ids[1];
        return {};
    }
    return {};
}

std::optional<RunningProcess> describeProcess(long pid) {
    if (!posix::processAlive(pid)) return std::nullopt;
    RunningProcess p;
    p.pid = pid;
    p.user = processUser(pid);
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
    if (!ec) {
        std::string text = exe.string();
        constexpr std::string_view kDeleted = " (deleted)";
        if (text.ends_with(kDeleted)) text.resize(text.size() - kDeleted.size());
        p.executablePath = text;
        p.imageName = fs::path(text).filename().string();
        return p;
    }
    // Another user's process: the kernel names the program but does not show its path.
    auto comm = readFileLimited("/proc/" + std::to_string(pid) + "/comm", 64);
    if (!comm.ok()) return std::nullopt;
    p.imageName = std::string(str::trimSpace(*comm));
    return p;
}

// On a simulated station only the station's own processes count: those started with the
// same NORBANTIS_SIM_ROOT. Stations side by side on one host are separate machines, and a
// Smaart stand-in of one must not be taken for Smaart running on another.
bool onThisStation(long pid, const std::string& simRoot) {
    if (simRoot.empty()) return true;
    auto env = readFileLimited("/proc/" + std::to_string(pid) + "/environ", 1 << 20);
    if (!env.ok()) return false;
    const std::string entry = "NORBANTIS_SIM_ROOT=" + simRoot;
    for (const auto& e : str::split(*env, '\0')) {
        if (e == entry) return true;
    }
    return false;
}

// The inodes of the listening TCP sockets on `port` in one of the kernel's socket tables
// ("sl local_address rem_address st ... inode", addresses as hex "ADDR:PORT", state 0A for
// LISTEN). A table that does not exist (no IPv6) holds none.
Status listeningInodes(const fs::path& table, std::uint16_t port, std::map<std::string, bool>& inodes) {
    std::error_code ec;
    if (!fs::exists(table, ec)) return {};
    auto text = readFileLimited(table, 64u << 20);
    if (!text.ok()) return Error::wrap("read " + table.string() + ": %w", text.error());
    const std::string wantPort = str::format(":%04X", static_cast<unsigned>(port));
    auto lines = str::split(*text, '\n');
    for (std::size_t i = 1; i < lines.size(); ++i) {
        std::vector<std::string> fields;
        for (const auto& f : str::split(lines[i], ' ')) {
            if (!f.empty()) fields.push_back(f);
        }
        if (fields.size() < 10) continue;
        if (fields[3] != "0A" || !fields[1].ends_with(wantPort)) continue;
        if (!allDigits(fields[9]) || fields[9] == "0") continue;
        inodes.emplace(fields[9], false);
    }
    return {};
}

class PosixDesktop final : public Desktop {
public:
    Result<std::vector<RunningProcess>> findTcpListeners(std::uint16_t port) override {
        const std::string what = str::format("find the processes listening on TCP port %u", static_cast<unsigned>(port));
        std::map<std::string, bool> inodes;  // inode -> a holder was found
        for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
            if (auto st = listeningInodes(table, port, inodes); !st.ok()) return Error::wrap(what + ": %w", st.error());
        }
        std::vector<RunningProcess> found;
        if (inodes.empty()) return found;
        std::error_code ec;
        fs::directory_iterator procs("/proc", ec);
        if (ec) return Error(what + ": list processes: " + ec.message());
        for (const auto& entry : procs) {
            std::string name = entry.path().filename().string();
            if (!allDigits(name) || name.size() > 9) continue;
            bool holds = false;
            std::error_code fdEc;
            // Another account's descriptors stay hidden; its listener is then reported
            // without a process below.
            for (fs::directory_iterator fds(entry.path() / "fd", fdEc), end; !fdEc && fds != end; fds.increment(fdEc)) {
                std::error_code linkEc;
                std::string target = fs::read_symlink(fds->path(), linkEc).string();
                if (linkEc || !target.starts_with("socket:[") || !target.ends_with("]")) continue;
                auto it = inodes.find(target.substr(8, target.size() - 9));
                if (it == inodes.end()) continue;
                it->second = true;
                holds = true;
            }
            if (!holds) continue;
            long pid = std::stol(name);
            auto p = describeProcess(pid);
            found.push_back(p ? std::move(*p) : RunningProcess{pid, "", {}});
            found.back().user = processUser(pid);
        }
        for (const auto& [inode, held] : inodes) {
            if (!held) found.push_back(RunningProcess{});
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return found;
    }

    Result<std::vector<RunningProcess>> findProcesses(std::string_view pattern) override {
        std::vector<RunningProcess> found;
        const std::string simRoot = systemEnvironment().get("NORBANTIS_SIM_ROOT").value_or("");
        std::error_code ec;
        fs::directory_iterator it("/proc", ec);
        if (ec) return Error("list processes: " + ec.message());
        for (const auto& entry : it) {
            std::string name = entry.path().filename().string();
            if (!allDigits(name) || name.size() > 9) continue;
            long pid = std::stol(name);
            auto p = describeProcess(pid);
            if (p && fileNameMatches(pattern, p->imageName) && onThisStation(pid, simRoot)) found.push_back(std::move(*p));
        }
        std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
        return found;
    }

    // The simulated station's console user (tests/station-sim/README.md, "The console user").
    Result<ConsoleSession> consoleSession() override {
        auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT").value_or("");
        if (root.empty()) {
            return Error("this system has no console session (no simulated station: NORBANTIS_SIM_ROOT is not set)");
        }
        const fs::path state = fs::path(root) / "state";
        auto name = readFileLimited(state / "console-user", 4096);
        if (!name.ok() && !name.error().is(ErrorKind::NotFound)) {
            return Error::wrap("read the console user: %w", name.error());
        }
        if (!name.ok() || str::isBlank(*name)) return Error("nobody is signed in at the console", ErrorKind::NotFound);
        auto uid = readFileLimited(state / "console-uid", 64);
        if (!uid.ok()) return Error::wrap("read the console user's account: %w", uid.error());
        std::string text(str::trimSpace(*uid));
        if (!allDigits(text) || text.size() > 10) return Error("the console user's account is not a user id: " + text);
        return ConsoleSession{std::nullopt, text};
    }

    Result<long> startProgram(const fs::path& program) override {
        posix::SpawnSpec spec;
        spec.path = program.string();
        spec.argv = {spec.path};
        spec.environment = systemEnvironment().entries();
        // Chosen as a path, not by assigning "." over the string: GCC 12 at -O3 takes that
        // assignment for an overlapping copy (-Wrestrict) that cannot happen.
        fs::path folder = program.parent_path();
        spec.workingDirectory = (folder.empty() ? fs::path(".") : folder).string();
        spec.detached = true;
        auto pid = posix::spawn(spec, "start " + program.string());
        if (!pid.ok()) return pid.error();
        return static_cast<long>(*pid);
    }

    Result<DesktopWindow> findMainWindow(long pid, std::string_view titlePart) override {
        return posix::findSimulatedMainWindow(pid, titlePart);
    }

    Status sendShortcut(const DesktopWindow& window, const KeyChord& chord) override {
        return posix::sendSimulatedShortcut(window, chord);
    }
};

}  // namespace

Desktop& systemDesktop() {
    static PosixDesktop desktop;
    return desktop;
}

long currentProcessId() { return static_cast<long>(::getpid()); }

}  // namespace nb::platform
