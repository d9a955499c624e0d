// The host build has no desktop windows: the station simulator keeps them as files under
// state/windows, HANDLE.json for a window and HANDLE.keys for the shortcuts typed into it
// (tests/station-sim/README.md, "Desktop windows").
#include "internal/platform/posix/window_sim.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <system_error>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/system.h"

namespace nb::platform::posix {

namespace {

namespace fs = std::filesystem;

// The simulated desktop's window registrations, when this is a simulated station.
Result<fs::path> windowsFolder() {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("this system has no desktop windows (no simulated station: NORBANTIS_SIM_ROOT is not set)");
    }
    return fs::path(*root) / "state" / "windows";
}

struct Registration {
    long pid = 0;
    std::string title;
    bool visible = true;
};

std::optional<Registration> readRegistration(const fs::path& file) {
    auto text = readFileLimited(file, 64 * 1024);
    if (!text.ok()) return std::nullopt;
    auto value = json::parseExact(*text);
    if (!value.ok() || !value->is_object()) return std::nullopt;
    Registration r;
    std::int64_t pid = 0;
    json::ObjectReader reader(*value);
    reader.integer("pid", pid).text("title", r.title).boolean("visible", r.visible);
    if (!reader.ok() || pid <= 0) return std::nullopt;
    r.pid = static_cast<long>(pid);
    return r;
}

bool plainName(std::string_view s) {
    return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
           s.find('\0') == std::string_view::npos;
}

}  // namespace

Result<DesktopWindow> findSimulatedMainWindow(long pid, std::string_view titlePart) {
    auto folder = windowsFolder();
    if (!folder.ok()) return folder.error();
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json") files.push_back(it->path());
    }
    std::sort(files.begin(), files.end());
    std::string wanted = str::toLowerAscii(titlePart);
    for (const auto& file : files) {
        auto r = readRegistration(file);
        if (!r || r->pid != pid || !r->visible) continue;
        if (str::toLowerAscii(r->title).find(wanted) == std::string::npos) continue;
        if (!processAlive(pid)) break;
        return DesktopWindow{file.stem().string(), pid, r->title};
    }
    return Error(str::format("process %ld has no visible window titled \"%s\"", pid, std::string(titlePart).c_str()),
                 ErrorKind::NotFound);
}

Status sendSimulatedShortcut(const DesktopWindow& window, const KeyChord& chord) {
    auto folder = windowsFolder();
    if (!folder.ok()) return folder.error();
    if (!plainName(window.handle)) return Error("send " + chord.text() + ": invalid window handle");
    auto r = readRegistration(*folder / (window.handle + ".json"));
    if (!r || r->pid != window.pid || !processAlive(r->pid)) {
        return Error(str::format("send %s: the window of process %ld no longer exists", chord.text().c_str(),
                                 window.pid));
    }
    // One line per chord, appended in one write so that the reading program never sees
    // half a line.
    std::string line = json::encode(json::Value{{"keys", chord.text()}}) + "\n";
    auto keys = *folder / (window.handle + ".keys");
    // No error kind: a vanished folder is a failed send, not a window still to come.
    auto failed = [&](int err) { return Error("send " + chord.text() + ": " + std::strerror(err)); };
    int fd = ::open(keys.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return failed(errno);
    ssize_t n = ::write(fd, line.data(), line.size());
    int err = errno;
    ::close(fd);
    if (n != static_cast<ssize_t>(line.size())) return failed(n < 0 ? err : EIO);
    return {};
}

}  // namespace nb::platform::posix
