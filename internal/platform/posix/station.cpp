// The host build answers from POSIX and the station simulator (NORBANTIS_SIM_ROOT).
#include "internal/platform/station.h"

#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "internal/platform/desktop_shell.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/posix/registry_sim.h"
#include "internal/platform/system.h"

namespace nb::platform {

namespace {

// Reads the leading decimal number of `text` from `pos`, moving past it and one dot.
std::uint32_t takeNumber(const char* text, std::size_t& pos) {
    std::uint64_t v = 0;
    while (text[pos] >= '0' && text[pos] <= '9') {
        v = v * 10 + static_cast<std::uint64_t>(text[pos] - '0');
        if (v > UINT32_MAX) v = UINT32_MAX;
        ++pos;
    }
    if (text[pos] == '.') ++pos;
    return static_cast<std::uint32_t>(v);
}

class PosixStation final : public Station {
public:
    // Elevated here means running as the superuser: what an administrator's elevated token
    // is on Windows.
    bool isElevated() override { return ::geteuid() == 0; }

    // Linux has no consent prompt that could start a program elevated in a console of its
    // own, so the relaunch fails and says how to start the program instead.
    Status launchElevatedCopy(const std::filesystem::path& program) override {
        return Error("The requested operation requires elevation: start " + program.string() +
                     " as root (this system offers no \"runas\" relaunch).");
    }

    Status openInDesktopShell(std::string_view url) override { return openUrlInDesktopShell(url); }

    Result<std::filesystem::path> programPath() override { return executablePath(); }

    Result<std::string> computerNameDnsPhysical() override {
        char buf[HOST_NAME_MAX + 1] = {};
        if (::gethostname(buf, sizeof buf - 1) != 0) {
            return Error(std::string("GetComputerNameExW: ") + std::strerror(errno));
        }
        return std::string(buf);
    }

    Result<std::string> machineGuid() override { return posix::simulatedMachineGuid(); }

    // The kernel release ("6.1.0-18-amd64") gives the three numbers.
    OsVersion osVersion() override {
        struct utsname u {};
        if (::uname(&u) != 0) return {};
        std::size_t pos = 0;
        OsVersion v;
        v.major = takeNumber(u.release, pos);
        v.minor = takeNumber(u.release, pos);
        v.build = takeNumber(u.release, pos);
        return v;
    }
};

}  // namespace

Station& systemStation() {
    static PosixStation station;
    return station;
}

}  // namespace nb::platform
