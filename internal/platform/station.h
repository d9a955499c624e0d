#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "internal/base/result.h"

// What the setup program asks of the Windows station it runs on: the process's elevation,
// the relaunch through "runas", a page opened by the desktop shell, the computer's names and
// identity, the Windows version.
namespace nb::platform {

struct OsVersion {
    std::uint32_t major = 0;
    std::uint32_t minor = 0;
    std::uint32_t build = 0;
};

class Station {
public:
    virtual ~Station() = default;

    // Whether the process's own access token is elevated (TokenElevation). A query that
    // fails counts as not elevated.
    virtual bool isElevated() = 0;

    // Starts `program` again without arguments through the "runas" verb, so that it runs
    // elevated in a console of its own, and does not wait for it; no error dialog shows. An
    // error's message is the system's text for why it could not be launched (ERROR_CANCELLED
    // when the consent prompt was declined), in US English where Windows has it, on one line
    // and without the code.
    virtual Status launchElevatedCopy(const std::filesystem::path& program) = 0;

    // Opens `url` for the user signed in at the console through the desktop shell
    // (openUrlInDesktopShell), so that the browser never runs with this process's token. An
    // error when the shell cannot or may not open it; this process has started nothing then.
    virtual Status openInDesktopShell(std::string_view url) = 0;

    // The full path of the running program file.
    virtual Result<std::filesystem::path> programPath() = 0;

    // The computer's physical DNS host name (ComputerNamePhysicalDnsHostname), as the
    // system returns it.
    virtual Result<std::string> computerNameDnsPhysical() = 0;

    // The registry value MachineGuid under HKLM\SOFTWARE\Microsoft\Cryptography, exactly as
    // stored. Fails when the key or value cannot be read or the value is not a string.
    virtual Result<std::string> machineGuid() = 0;

    // Major version, minor version and build number (RtlGetVersion).
    virtual OsVersion osVersion() = 0;
};

Station& systemStation();

}  // namespace nb::platform
