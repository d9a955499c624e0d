#include <algorithm>
#include <set>

#include "cmd/norbantis-setup/payload_archive.h"
#include "cmd/norbantis-setup/setup.h"
#include "internal/base/codec.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"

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

PayloadFS::PayloadFS(std::map<std::string, std::string> files) {
    auto owned = std::make_shared<const std::map<std::string, std::string>>(std::move(files));
    for (const auto& [path, data] : *owned) {
        files_.emplace(path, data);
        sha256_[path] = codec::hexEncode(platform::crypto::sha256(codec::asBytes(data)));
    }
    storage_ = std::move(owned);
}

Result<PayloadFS> PayloadFS::fromArchive(std::span<const std::uint8_t> bytes) {
    auto set = archive::unpack(bytes);
    if (!set.ok()) return set.error();
    PayloadFS fs;
    for (const auto& [path, file] : set->files) {
        fs.sha256_[path] = codec::hexEncode(file.sha256);
        fs.files_.emplace(path, file.data);
    }
    fs.storage_ = std::move(set->content);
    return fs;
}

PayloadFS PayloadFS::fromArchiveOrDamaged(std::span<const std::uint8_t> bytes) {
    auto fs = fromArchive(bytes);
    if (fs.ok()) return std::move(*fs);
    PayloadFS damaged;
    damaged.damage_ = fs.error();
    return damaged;
}

Result<std::vector<PayloadFS::Entry>> PayloadFS::list(std::string_view folder) const {
    if (damage_) return *damage_;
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
    auto data = view(path);
    if (!data.ok()) return data.error();
    return std::string(*data);
}

Result<std::string_view> PayloadFS::view(std::string_view path) const {
    if (damage_) return *damage_;
    auto it = files_.find(std::string(path));
    if (it == files_.end()) return Error("open " + std::string(path) + ": file does not exist", ErrorKind::NotFound);
    return it->second;
}

Result<std::string> PayloadFS::sha256(std::string_view path) const {
    if (damage_) return *damage_;
    auto it = sha256_.find(std::string(path));
    if (it == sha256_.end()) return Error(std::string(path) + " is not in the payload index", ErrorKind::NotFound);
    return it->second;
}

namespace {

// Whether Windows takes `name` (any letter case, with or without an extension, trailing
// blanks before the extension ignored) for a device rather than a file: CON, PRN, AUX,
// NUL, CONIN$, CONOUT$, and COM, LPT or NUL followed by one digit or superscript digit.
bool isDeviceName(std::string_view name) {
    std::string_view stem = name.substr(0, name.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view device : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"}) {
        if (str::equalFoldAscii(stem, device)) return true;
    }
    if (stem.size() < 4) return false;
    std::string_view prefix = stem.substr(0, 3);
    if (!str::equalFoldAscii(prefix, "COM") && !str::equalFoldAscii(prefix, "LPT") && !str::equalFoldAscii(prefix, "NUL")) {
        return false;
    }
    std::string_view number = stem.substr(3);
    if (number.size() == 1) return number[0] >= '0' && number[0] <= '9';
    return number == "\u00b9" || number == "\u00b2" || number == "\u00b3";
}

// One plain folder name that Windows keeps exactly as it is: nothing that could lead out of
// the Setup folder, name a device, drive or stream, or be changed on the way (Windows drops
// trailing dots and blanks, so "x." would be the folder "x").
Status checkSessionId(std::string_view id) {
    if (id.empty()) return Error("session id is empty");
    for (char c : id) {
        auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::string_view("\\/:*?\"<>|").find(c) != std::string_view::npos) {
            return Error("session id must be one plain folder name");
        }
    }
    if (id.back() == '.' || id.back() == ' ') {
        return Error("session id \"" + std::string(id) + "\" ends with a dot or a blank, which Windows drops");
    }
    if (isDeviceName(id)) return Error("session id \"" + std::string(id) + "\" is a device name on Windows");
    return {};
}

// One entry of the payload set as it is written: a folder, or a file with its bytes. The
// path is relative to "payload".
struct TreeEntry {
    std::filesystem::path relative;
    bool isFolder = false;
    std::string_view bytes;  // into the payload set
};

// Reads the entries below `folder` (a payload path) whole, in the order they are written:
// folders before their next sibling.
Status readTree(const PayloadFS& payload, const std::string& folder, const std::filesystem::path& below,
                std::vector<TreeEntry>& out) {
    auto entries = payload.list(folder);
    if (!entries.ok()) return entries.error();
    for (const auto& entry : *entries) {
        std::string source = folder + "/" + entry.name;
        std::filesystem::path relative = below / entry.name;
        if (entry.isFolder) {
            out.push_back({relative, true, {}});
            NB_TRY(readTree(payload, source, relative, out));
            continue;
        }
        auto bytes = payload.view(source);
        if (!bytes.ok()) return bytes.error();
        out.push_back({relative, false, *bytes});
    }
    return {};
}

// Writes the entries into the working folder `workDir`. Every file is new.
Status writeTree(const std::vector<TreeEntry>& tree, const std::filesystem::path& workDir) {
    for (const auto& entry : tree) {
        if (entry.isFolder) {
            NB_TRY(platform::createFoldersBelow(workDir, entry.relative, platform::Access::administratorsOnly));
        } else {
            NB_TRY(platform::writeNewFile(workDir / entry.relative, entry.bytes, platform::Access::administratorsOnly));
        }
    }
    return {};
}

// The paths of every file of the payload set below `folder`, relative to "payload".
Status collectFiles(const PayloadFS& payload, const std::string& folder, const std::string& relative,
                    std::vector<std::string>& out) {
    auto entries = payload.list(folder);
    if (!entries.ok()) return entries.error();
    for (const auto& entry : *entries) {
        std::string rel = relative.empty() ? entry.name : relative + "/" + entry.name;
        if (entry.isFolder) {
            NB_TRY(collectFiles(payload, folder + "/" + entry.name, rel, out));
        } else {
            out.push_back(std::move(rel));
        }
    }
    return {};
}

}  // namespace

Status verifyPayloadFile(const Setup& setup, std::string_view name, const std::filesystem::path& path) {
    auto expected = setup.payload.sha256("payload/" + std::string(name));
    if (!expected.ok()) return expected.error();
    auto bytes = platform::readFile(path);
    if (!bytes.ok()) return bytes.error();
    if (codec::hexEncode(platform::crypto::sha256(codec::asBytes(*bytes))) != *expected) {
        return Error(std::string(name) + ": SHA-256 does not match the payload index");
    }
    return {};
}

Status verifyWorkingFolder(const Setup& setup, const std::filesystem::path& workDir) {
    std::vector<std::string> files;
    NB_TRY(collectFiles(setup.payload, "payload", "", files));
    for (const auto& name : files) NB_TRY(verifyPayloadFile(setup, name, workDir / name));
    return {};
}

Result<std::filesystem::path> extractPayload(const Setup& setup, std::string_view sessionId) {
    auto idCheck = checkSessionId(sessionId);
    if (!idCheck.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", idCheck.error());
    std::filesystem::path programData = sharedFolder(setup, platform::KnownFolder::ProgramData);
    // Without it the working folder would land wherever the program was started from.
    if (programData.empty()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", Error("ProgramData is not set"));
    std::filesystem::path relative = std::filesystem::path("Norbantis") / "Setup" / pathFromUtf8(sessionId);
    std::filesystem::path workDir = programData / relative;

    // The set is read whole first: a damaged one (a damaged program file) stops here, before
    // a stale folder is removed or anything is written.
    std::vector<TreeEntry> tree;
    auto read = readTree(setup.payload, "payload", {}, tree);
    if (!read.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", read.error());

    // Any user may create folders in ProgramData and would own them: everything on the way
    // to the working folder must be the administrators' before the elevated run puts
    // programs and scripts there. A folder left by an earlier attempt of the same session
    // passes the same check, then goes whole.
    auto trusted = platform::createFoldersBelow(programData, relative, platform::Access::administratorsOnly);
    if (!trusted.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", trusted.error());
    NB_TRY(platform::removeTree(workDir));

    auto written = platform::createFoldersBelow(programData, relative, platform::Access::administratorsOnly);
    if (written.ok()) written = writeTree(tree, workDir);
    if (!written.ok()) return Error::wrap("NB-SETUP-PAYLOAD-001: %w", written.error());

    std::vector<std::string_view> required = kRequiredBinaries;
    required.insert(required.end(), kTrustFiles.begin(), kTrustFiles.end());
    required.push_back("install-windows-client.ps1");
    required.push_back("configure-windows-power.ps1");
    for (auto name : required) {
        if (!platform::inspectPath(workDir / std::string(name)).ok()) {
            return Error("NB-SETUP-PAYLOAD-002 fehlt: " + std::string(name));
        }
    }
    return workDir;
}

}  // namespace nb::setup
