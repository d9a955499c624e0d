#include <algorithm>
#include <set>

#include "internal/base/strings.h"
#include "internal/platform/folders.h"
#include "cmd/norbantis-setup/payload_archive.h"
#include "cmd/norbantis-setup/setup.h"

namespace nb::setup {

const std::vector<std::string_view> kRequiredBinaries = {
    "norbantis-agent.exe",   "norbantis-support.exe", "norbantis-smaart-capture.exe",
    "norbantis-updater.exe", "norbantis-session.exe",
};

const std::vector<std::string_view> kTrustFiles = {
    "fleet-root.cer",
    "trusted-publisher.cer",
    "release-current-public.pem",
    "release-next-public.pem",
};

Result<PayloadFS> PayloadFS::fromArchive(std::span<const std::uint8_t> bytes) {
    auto files = archive::unpack(bytes);
    if (!files.ok()) return files.error();
    return PayloadFS(std::move(*files));
}

Result<std::vector<PayloadFS::Entry>> PayloadFS::list(std::string_view folder) const {
    std::string prefix = std::string(folder) + "/";
    std::set<std::string> folders;
    std::vector<Entry> entries;
    bool found = false;
    for (auto it = files_.lower_bound(prefix); it != files_.end() && it->first.starts_with(prefix); ++it) {
        found = true;
        std::string rest = it->first.substr(prefix.size());
        auto slash = rest.find('/');
        if (slash == std::string::npos) {
            entries.push_back({rest, false});
        } else {
            folders.insert(rest.substr(0, slash));
        }
    }
    if (!found) {
        if (folder == "payload") return entries;  // an empty set still has its root
        return Error("open " + std::string(folder) + ": file does not exist", ErrorKind::NotFound);
    }
    for (const auto& name : folders) entries.push_back({name, true});
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return entries;
}

Result<std::string> PayloadFS::read(std::string_view path) const {
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Error("open " + std::string(path) + ": file does not exist", ErrorKind::NotFound);
    return it->second;
}

namespace {

// One plain folder name: nothing that could lead out of the Setup folder or name a device,
// drive or stream.
Status checkSessionId(std::string_view id) {
    if (id.empty()) return Error("session id is empty");
    if (id == "." || id == "..") return Error("session id \"" + std::string(id) + "\" is not a folder name");
    for (char c : id) {
        if (c == '\\' || c == '/' || c == ':' || c == '\0') {
            return Error("session id must be one plain folder name");
        }
    }
    return {};
}

bool isProgram(std::string_view name) {
    return name.size() > 4 && str::equalFoldAscii(name.substr(name.size() - 4), ".exe");
}

// Writes the entries of `folder` (a payload path) below `target`, folders before their next
// sibling.
Status writeTree(const Setup& setup, const std::string& folder, const std::filesystem::path& target) {
    auto entries = setup.payload.list(folder);
    if (!entries.ok()) return entries.error();
    for (const auto& entry : *entries) {
        std::string source = folder + "/" + entry.name;
        std::filesystem::path dest = target / entry.name;
        if (entry.isFolder) {
            NB_TRY(platform::createFolders(dest, true));
            NB_TRY(writeTree(setup, source, dest));
            continue;
        }
        auto bytes = setup.payload.read(source);
        if (!bytes.ok()) return bytes.error();
        NB_TRY(platform::createFolders(dest.parent_path(), true));
        NB_TRY(platform::writeFile(dest, *bytes, true));
        // The programs must stay runnable where the file system keeps an execute permission.
        if (isProgram(entry.name)) NB_TRY(platform::makeOwnerExecutable(dest));
    }
    return {};
}

}  // namespace

Result<std::filesystem::path> extractPayload(const Setup& setup, std::string_view sessionId) {
    auto idCheck = checkSessionId(sessionId);
    if (!idCheck.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", idCheck.error());
    std::string programData = setup.environment.get("ProgramData");
    // Without it the working folder would land wherever the program was started from.
    if (programData.empty()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", Error("ProgramData is not set"));
    std::filesystem::path workDir = std::filesystem::path(programData) / "Norbantis" / "Setup" / std::string(sessionId);

    // A folder left by an earlier attempt of the same session goes first, whole.
    NB_TRY(platform::removeTree(workDir));

    auto written = writeTree(setup, "payload", workDir);
    if (!written.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", written.error());

    std::vector<std::string_view> required = kRequiredBinaries;
    required.insert(required.end(), kTrustFiles.begin(), kTrustFiles.end());
    required.push_back("install-windows-client.ps1");
    required.push_back("configure-windows-power.ps1");
    for (auto name : required) {
        if (!platform::statEntry(workDir / std::string(name)).ok()) {
            return Error("NB-SETUP-PAYLOAD-002 fehlt: " + std::string(name));
        }
    }
    return workDir;
}

}  // namespace nb::setup
