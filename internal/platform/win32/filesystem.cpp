// Files and folders through the Win32 file API. Access rules are given as a file or folder
// is created (its SECURITY_ATTRIBUTES), never patched on afterwards, so there is no moment
// in which it carries weaker rights than asked.
#include "internal/platform/filesystem.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <algorithm>
#include <cstddef>
#include <limits>
#include <vector>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/read_to_end.h"
#include "internal/platform/win32/files.h"
#include "internal/platform/win32/folder_owner.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace win32 {

Result<std::wstring> extendedPath(const std::filesystem::path& path) {
    const std::wstring& in = path.native();
    if (in.empty()) return Error("empty path");
    if (in.find(L'\0') != std::wstring::npos) return Error("path " + pathToUtf8(path) + " holds a NUL character");
    if (in.starts_with(L"\\\\?\\") || in.starts_with(L"\\\\.\\")) return in;
    // GetFullPathNameW resolves "." and "..", which the prefix would otherwise pass on to the
    // file system as names, and turns forward slashes into backslashes.
    DWORD want = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
    if (want == 0) return fileError("resolve", path, GetLastError());
    std::wstring full(want, L'\0');
    DWORD got = GetFullPathNameW(in.c_str(), want, full.data(), nullptr);
    if (got == 0 || got >= want) return fileError("resolve", path, got == 0 ? GetLastError() : ERROR_INSUFFICIENT_BUFFER);
    full.resize(got);
    if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
    if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
    if (full.size() >= 3 && full[1] == L':' && full[2] == L'\\') return L"\\\\?\\" + full;
    return full;
}

Error fileError(const std::string& what, const std::filesystem::path& path, DWORD code) {
    bool missing = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return Error(what + " " + pathToUtf8(path) + ": " + systemErrorText(code),
                 missing ? ErrorKind::NotFound : ErrorKind::Generic);
}

Result<OwnedHandle> openForInspection(const std::filesystem::path& path, bool followLinks, const std::string& what,
                                     bool holdName) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap(what + " " + pathToUtf8(path) + ": %w", wide.error());
    // Backup semantics let CreateFileW open folders.
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLinks ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (holdName ? 0 : FILE_SHARE_DELETE);
    OwnedHandle h(CreateFileW(wide->c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, share, nullptr, OPEN_EXISTING, flags,
                             nullptr));
    if (!h) return fileError(what, path, GetLastError());
    return h;
}

std::wstring creationDescriptorText(Access access, bool folder, bool asAdministrators, std::wstring_view userSid) {
    std::wstring inherit = folder ? L"OICI" : L"";
    auto allow = [&](std::wstring_view who) { return L"(A;" + inherit + L";FA;;;" + std::wstring(who) + L")"; };
    switch (access) {
        case Access::inherited: return std::wstring();
        case Access::administratorsOnly: {
            std::wstring dacl = L"D:P" + allow(L"SY") + allow(L"BA");
            if (asAdministrators) return L"O:BA" + dacl;
            // A process without the Administrators group (the agent under its service account,
            // a tool a user starts) cannot name that group as owner, and would lock itself out
            // of what it just made; it keeps its own entry, as the owner keeps its mode bits
            // on the host.
            if (!userSid.starts_with(L"S-1-5-80-")) return dacl + allow(userSid);
            // A service keeps it under its service SID. Its account stays the owner, shared
            // with every other service of that account; the OWNER RIGHTS entry takes the
            // owner's implicit right to rewrite the list, so that none of them can.
            return dacl + allow(userSid) + L"(A;" + inherit + L";RC;;;OW)";
        }
        case Access::currentUserOnly: return L"O:" + std::wstring(userSid) + L"D:P" + allow(userSid);
    }
    return std::wstring();
}

std::wstring creatorIdentity(std::wstring_view userSid, const std::vector<std::wstring>& enabledGroupSids) {
    auto isServiceSid = [](const std::wstring& sid) {
        constexpr std::wstring_view prefix = L"S-1-5-80-";
        if (!sid.starts_with(prefix)) return false;
        // Five numbers after the authority; "S-1-5-80-0" (all services) has one.
        std::size_t numbers = 1;
        for (std::size_t i = prefix.size(); i < sid.size(); ++i) {
            if (sid[i] == L'-') {
                ++numbers;
            } else if (sid[i] < L'0' || sid[i] > L'9') {
                return false;
            }
        }
        return numbers == 5 && sid.back() != L'-' && sid.find(L"--") == std::wstring::npos;
    };
    const std::wstring* found = nullptr;
    for (const auto& sid : enabledGroupSids) {
        if (!isServiceSid(sid)) continue;
        if (found != nullptr && *found != sid) return std::wstring(userSid);
        found = &sid;
    }
    return found != nullptr ? *found : std::wstring(userSid);
}

}  // namespace win32

namespace {

using win32::extendedPath;
using win32::fileError;
using win32::OwnedFileSearch;
using win32::OwnedHandle;
using win32::systemErrorText;

namespace fs = std::filesystem;

// A security descriptor made by ConvertStringSecurityDescriptorToSecurityDescriptorW.
class LocalDescriptor {
public:
    LocalDescriptor() = default;
    explicit LocalDescriptor(PSECURITY_DESCRIPTOR sd) : sd_(sd) {}
    LocalDescriptor(const LocalDescriptor&) = delete;
    LocalDescriptor& operator=(const LocalDescriptor&) = delete;
    LocalDescriptor(LocalDescriptor&& o) noexcept : sd_(std::exchange(o.sd_, nullptr)) {}
    LocalDescriptor& operator=(LocalDescriptor&& o) noexcept {
        std::swap(sd_, o.sd_);
        return *this;
    }
    ~LocalDescriptor() {
        if (sd_ != nullptr) LocalFree(sd_);
    }
    PSECURITY_DESCRIPTOR get() const { return sd_; }

private:
    PSECURITY_DESCRIPTOR sd_ = nullptr;
};

Result<std::vector<std::uint8_t>> tokenInformation(HANDLE token, TOKEN_INFORMATION_CLASS which, const char* what) {
    DWORD size = 0;
    GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<std::uint8_t> buffer(size == 0 ? 64 : size);
    if (!GetTokenInformation(token, which, buffer.data(), static_cast<DWORD>(buffer.size()), &size)) {
        return Error(std::string("read the process token's ") + what + ": " + systemErrorText(GetLastError()));
    }
    return buffer;
}

Result<std::wstring> sidString(PSID sid, const char* what) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) {
        return Error(std::string("read the process token's ") + what + ": " + systemErrorText(GetLastError()));
    }
    std::wstring out(text);
    LocalFree(text);
    return out;
}

// The account the process runs as; with `ownIdentity`, the identity it keeps on what it
// creates (creatorIdentity: a service's own SID).
Result<std::wstring> currentUserSid(bool ownIdentity) {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) {
        return Error("read the process token: " + systemErrorText(GetLastError()));
    }
    OwnedHandle token(raw);
    auto user = tokenInformation(token.get(), TokenUser, "user");
    if (!user.ok()) return user.error();
    auto userSid = sidString(reinterpret_cast<TOKEN_USER*>(user->data())->User.Sid, "user");
    if (!userSid.ok() || !ownIdentity) return userSid;
    auto groups = tokenInformation(token.get(), TokenGroups, "groups");
    if (!groups.ok()) return groups.error();
    const DWORD count = reinterpret_cast<const TOKEN_GROUPS*>(groups->data())->GroupCount;
    // The entries run past the one that the structure declares.
    const auto* entries = reinterpret_cast<const SID_AND_ATTRIBUTES*>(groups->data() + offsetof(TOKEN_GROUPS, Groups));
    std::vector<std::wstring> enabled;
    for (DWORD i = 0; i < count; ++i) {
        const auto& group = entries[i];
        if ((group.Attributes & SE_GROUP_ENABLED) == 0 || (group.Attributes & SE_GROUP_USE_FOR_DENY_ONLY) != 0) continue;
        auto sid = sidString(group.Sid, "groups");
        if (!sid.ok()) return sid.error();
        enabled.push_back(std::move(*sid));
    }
    return win32::creatorIdentity(*userSid, enabled);
}

// Whether the process acts with the Administrators group (elevated, or the system itself):
// only then may it name that group as the owner of what it creates.
bool actsAsAdministrators() {
    BYTE sid[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof sid;
    if (!CreateWellKnownSid(WinBuiltinAdministratorsSid, nullptr, sid, &size)) return false;
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, sid, &member) && member;
}

Result<std::wstring> descriptorText(Access access, bool folder) {
    if (access == Access::inherited) return std::wstring();
    bool asAdministrators = access == Access::administratorsOnly && actsAsAdministrators();
    std::wstring user;
    if (!asAdministrators) {
        auto sid = currentUserSid(access == Access::administratorsOnly);
        if (!sid.ok()) return sid.error();
        user = std::move(*sid);
    }
    return win32::creationDescriptorText(access, folder, asAdministrators, user);
}

// The security attributes for CreateFileW/CreateDirectoryW; `attributes()` is null for
// inherited access.
class CreationSecurity {
public:
    static Result<CreationSecurity> make(Access access, bool folder) {
        auto text = descriptorText(access, folder);
        if (!text.ok()) return text.error();
        CreationSecurity out;
        if (text->empty()) return out;
        PSECURITY_DESCRIPTOR sd = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(text->c_str(), SDDL_REVISION_1, &sd, nullptr)) {
            return Error("build access rules: " + systemErrorText(GetLastError()));
        }
        out.descriptor_ = LocalDescriptor(sd);
        out.attributes_ = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), sd, FALSE};
        return out;
    }
    SECURITY_ATTRIBUTES* attributes() { return descriptor_.get() == nullptr ? nullptr : &attributes_; }
    PSECURITY_DESCRIPTOR descriptor() const { return descriptor_.get(); }

private:
    LocalDescriptor descriptor_;
    SECURITY_ATTRIBUTES attributes_{};
};

Status writeAll(HANDLE h, std::string_view data, const fs::path& path) {
    while (!data.empty()) {
        DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
        DWORD written = 0;
        if (!WriteFile(h, data.data(), chunk, &written, nullptr)) return fileError("write", path, GetLastError());
        data.remove_prefix(written);
    }
    return {};
}

Status writeThenClose(OwnedHandle h, std::string_view data, const fs::path& path) {
    auto st = writeAll(h.get(), data, path);
    if (!h.close() && st.ok()) return fileError("close", path, GetLastError());
    return st;
}

// Opens or creates a file; a file it creates gets `access`. `code` receives the system's
// error code when CreateFileW fails.
Result<OwnedHandle> createFile(const fs::path& path, DWORD desiredAccess, DWORD share, DWORD disposition, DWORD flags,
                              Access access, const std::string& what, DWORD* code = nullptr) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap(what + " " + pathToUtf8(path) + ": %w", wide.error());
    auto security = CreationSecurity::make(access, false);
    if (!security.ok()) return Error::wrap(what + " " + pathToUtf8(path) + ": %w", security.error());
    OwnedHandle h(CreateFileW(wide->c_str(), desiredAccess, share, security->attributes(), disposition,
                             FILE_ATTRIBUTE_NORMAL | flags, nullptr));
    if (!h) {
        DWORD err = GetLastError();
        if (code != nullptr) *code = err;
        return fileError(what, path, err);
    }
    return h;
}

Error untrusted(const fs::path& path, const std::string& why) {
    return Error::withDetail("folder " + pathToUtf8(path) + " " + why, ErrorKind::Generic, UntrustedFolder{});
}

std::string sidText(PSID sid) {
    wchar_t* text = nullptr;
    if (!ConvertSidToStringSidW(sid, &text)) return "an unreadable account";
    std::string out = win32::toUtf8(text);
    LocalFree(text);
    return out;
}

bool isWellKnown(PSID sid, WELL_KNOWN_SID_TYPE type) {
    BYTE known[SECURITY_MAX_SID_SIZE];
    DWORD size = sizeof known;
    return CreateWellKnownSid(type, nullptr, known, &size) && EqualSid(sid, known);
}

// A folder on the way of createFoldersBelow, opened as a folder of its own: a reparse point
// in its place is refused, not followed. The handle stays open without delete sharing, so
// what was checked cannot be renamed or swapped until the walk ends.
Result<OwnedHandle> openOwnFolder(const fs::path& path) {
    auto h = win32::openForInspection(path, false, "open folder", true);
    if (!h.ok()) return h.error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h->get(), &info)) return fileError("inspect folder", path, GetLastError());
    if (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return untrusted(path, "is a link or junction (a reparse point)");
    if (!(info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) return untrusted(path, "is not a folder");
    return std::move(*h);
}

// The owner that a build for wine accepts as well (folder_owner.h); never in a shipped build.
bool isExtraTrustedOwner(PSID owner) {
    const std::string_view extra = win32::kExtraTrustedFolderOwnerSid;
    if (extra.empty()) return false;
    std::wstring text(extra.begin(), extra.end());
    PSID sid = nullptr;
    if (!ConvertStringSidToSidW(text.c_str(), &sid)) return false;
    bool same = EqualSid(owner, sid) != FALSE;
    LocalFree(sid);
    return same;
}

// An existing folder must be owned by the administrators or the system: anyone else could
// change its rules back.
Status checkAdministratorsOwn(HANDLE folder, const fs::path& path) {
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(folder, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return fileError("read the owner of folder", path, rc);
    bool trusted = owner != nullptr && (isWellKnown(owner, WinBuiltinAdministratorsSid) ||
                                        isWellKnown(owner, WinLocalSystemSid) || isExtraTrustedOwner(owner));
    std::string who = owner != nullptr ? sidText(owner) : "no account";
    LocalFree(sd);
    if (!trusted) return untrusted(path, "is owned by " + who + ", not by the administrators or the system");
    return {};
}

// Gives an existing folder the administrators-only rules whole: owner and protected list.
Status protectFolder(const fs::path& path, const CreationSecurity& security) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap("protect folder " + pathToUtf8(path) + ": %w", wide.error());
    OwnedHandle h(CreateFileW(wide->c_str(), READ_CONTROL | WRITE_DAC | WRITE_OWNER, FILE_SHARE_READ | FILE_SHARE_WRITE,
                             nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h) return fileError("protect folder", path, GetLastError());
    PSID owner = nullptr;
    PACL dacl = nullptr;
    BOOL present = FALSE, defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(security.descriptor(), &owner, &defaulted) ||
        !GetSecurityDescriptorDacl(security.descriptor(), &present, &dacl, &defaulted)) {
        return fileError("protect folder", path, GetLastError());
    }
    DWORD rc = SetSecurityInfo(h.get(), SE_FILE_OBJECT,
                               OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION,
                               owner, nullptr, dacl, nullptr);
    if (rc != ERROR_SUCCESS) return fileError("protect folder", path, rc);
    return {};
}

Status createAdministratorsOnly(const fs::path& base, const std::vector<fs::path>& names) {
    if (!actsAsAdministrators()) {
        return Error("create " + pathToUtf8(base / names.front()) + ": administrators-only folders need an elevated process");
    }
    auto security = CreationSecurity::make(Access::administratorsOnly, true);
    if (!security.ok()) return security.error();

    std::vector<OwnedHandle> held;
    auto baseHandle = win32::openForInspection(base, true, "open folder", true);
    if (!baseHandle.ok()) return baseHandle.error();
    held.push_back(std::move(*baseHandle));

    // First every folder that exists is checked, changing nothing.
    fs::path shown = base;
    std::size_t i = 0;
    for (; i < names.size(); ++i) {
        fs::path next = shown / names[i];
        auto h = openOwnFolder(next);
        if (!h.ok()) {
            if (h.error().is(ErrorKind::NotFound) && h.error().find<UntrustedFolder>() == nullptr) break;
            return h.error();
        }
        NB_TRY(checkAdministratorsOwn(h->get(), next));
        held.push_back(std::move(*h));
        shown = next;
    }

    // Protected from the top down before anything is created in them.
    fs::path protectedPath = base;
    for (std::size_t k = 0; k < i; ++k) {
        protectedPath /= names[k];
        NB_TRY(protectFolder(protectedPath, *security));
    }
    CreationSecurity& made = *security;
    for (; i < names.size(); ++i) {
        shown /= names[i];
        auto wide = extendedPath(shown);
        if (!wide.ok()) return Error::wrap("mkdir " + pathToUtf8(shown) + ": %w", wide.error());
        // CreateDirectoryW fails on anything already there, so what it made is new and has the
        // owner its descriptor names.
        if (!CreateDirectoryW(wide->c_str(), made.attributes())) return fileError("mkdir", shown, GetLastError());
        auto h = openOwnFolder(shown);
        if (!h.ok()) return h.error();
        held.push_back(std::move(*h));
    }
    return {};
}

// Removes what `path` names; a reparse point is removed itself, never what it leads to.
Status removeEntry(const fs::path& path, const std::wstring& wide, DWORD attributes) {
    bool folder = attributes & FILE_ATTRIBUTE_DIRECTORY;
    if (folder && !(attributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
        WIN32_FIND_DATAW found{};
        HANDLE raw = FindFirstFileExW((wide + L"\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr, 0);
        if (raw == INVALID_HANDLE_VALUE) {
            DWORD err = GetLastError();
            if (err != ERROR_FILE_NOT_FOUND) return fileError("list", path, err);
        } else {
            OwnedFileSearch search(raw);
            do {
                std::wstring name = found.cFileName;
                if (name == L"." || name == L"..") continue;
                NB_TRY(removeEntry(path / name, wide + L"\\" + name, found.dwFileAttributes));
            } while (FindNextFileW(raw, &found));
            DWORD err = GetLastError();
            if (err != ERROR_NO_MORE_FILES) return fileError("list", path, err);
        }
    }
    if (attributes & FILE_ATTRIBUTE_READONLY) SetFileAttributesW(wide.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
    BOOL removed = folder ? RemoveDirectoryW(wide.c_str()) : DeleteFileW(wide.c_str());
    if (!removed) {
        DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND) return fileError("remove", path, err);
    }
    return {};
}

}  // namespace

Result<PathInfo> inspectPath(const std::filesystem::path& path) {
    auto h = win32::openForInspection(path, true, "stat");
    if (!h.ok()) return h.error();
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(h->get(), &info)) return fileError("stat", path, GetLastError());
    PathInfo out;
    out.isDirectory = info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY;
    out.size = out.isDirectory ? 0 : (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
    return out;
}

namespace {

// FILETIME counts 100-nanosecond steps from 1601; the system clock counts from 1970.
std::chrono::system_clock::time_point fromFileTime(const FILETIME& t) {
    constexpr std::int64_t kStepsFrom1601To1970 = 116444736000000000LL;
    std::int64_t steps = static_cast<std::int64_t>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
    using Steps = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Steps(steps - kStepsFrom1601To1970)));
}

}  // namespace

Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder) {
    auto wide = extendedPath(folder);
    if (!wide.ok()) return Error::wrap("list " + pathToUtf8(folder) + ": %w", wide.error());
    std::wstring pattern = *wide;
    if (!pattern.ends_with(L'\\')) pattern += L'\\';
    pattern += L'*';
    WIN32_FIND_DATAW data{};
    HANDLE found = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                    FIND_FIRST_EX_LARGE_FETCH);
    std::vector<FolderEntry> out;
    if (found == INVALID_HANDLE_VALUE) {
        DWORD err = GetLastError();
        // A folder with nothing in it, not even "." and "..", as the root of a drive may be.
        if (err == ERROR_FILE_NOT_FOUND) {
            DWORD attributes = GetFileAttributesW(wide->c_str());
            if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) return out;
        }
        return fileError("list", folder, err);
    }
    OwnedFileSearch search(found);
    do {
        std::wstring_view name(data.cFileName);
        if (name == L"." || name == L"..") continue;
        FolderEntry entry;
        entry.name = win32::toUtf8(name);
        DWORD attributes = data.dwFileAttributes;
        std::uint64_t size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
        FILETIME written = data.ftLastWriteTime;
        // The search reports a reparse point itself; what it leads to is read by opening it.
        if (attributes & FILE_ATTRIBUTE_REPARSE_POINT) {
            entry.isLink = true;
            auto target = win32::openForInspection(folder / std::filesystem::path(std::wstring(name)), true, "list");
            BY_HANDLE_FILE_INFORMATION info{};
            if (!target.ok() || !GetFileInformationByHandle(target->get(), &info)) {
                out.push_back(std::move(entry));
                continue;
            }
            attributes = info.dwFileAttributes;
            size = (static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
            written = info.ftLastWriteTime;
        }
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
            entry.kind = EntryKind::folder;
        } else {
            entry.kind = EntryKind::file;
            entry.size = size;
        }
        entry.modified = fromFileTime(written);
        out.push_back(std::move(entry));
    } while (FindNextFileW(search.get(), &data));
    DWORD err = GetLastError();
    if (err != ERROR_NO_MORE_FILES) return fileError("list", folder, err);
    return out;
}

Status createFolders(const std::filesystem::path& path, Access access) {
    if (path.empty()) return {};
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap("mkdir " + pathToUtf8(path) + ": %w", wide.error());
    DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES) {
        if (attributes & FILE_ATTRIBUTE_DIRECTORY) return {};
        return fileError("mkdir", path, ERROR_DIRECTORY);
    }
    auto parent = path.parent_path();
    if (!parent.empty() && parent != path) NB_TRY(createFolders(parent, access));
    auto security = CreationSecurity::make(access, true);
    if (!security.ok()) return Error::wrap("mkdir " + pathToUtf8(path) + ": %w", security.error());
    if (!CreateDirectoryW(wide->c_str(), security->attributes())) {
        DWORD err = GetLastError();
        DWORD now = GetFileAttributesW(wide->c_str());
        if (err == ERROR_ALREADY_EXISTS && now != INVALID_FILE_ATTRIBUTES && (now & FILE_ATTRIBUTE_DIRECTORY)) return {};
        return fileError("mkdir", path, err);
    }
    return {};
}

Status createFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& relative, Access access) {
    auto refuse = [&] {
        return Error("create " + pathToUtf8(base / relative) + ": not a plain folder path below " + pathToUtf8(base));
    };
    std::vector<fs::path> names;
    if (relative.has_root_path()) return refuse();
    for (const auto& part : relative) {
        const std::wstring& name = part.native();
        // A colon would name a drive or an alternate data stream, not a folder.
        if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"/\\:") != std::wstring::npos) {
            return refuse();
        }
        names.push_back(part);
    }
    if (names.empty()) return refuse();
    if (access == Access::inherited) return createFolders(base / relative, Access::inherited);
    if (access == Access::currentUserOnly) {
        return Error("create " + pathToUtf8(base / relative) +
                     ": only inherited or administrators-only folders are made below a base");
    }
    return createAdministratorsOnly(base, names);
}

Status removeTree(const std::filesystem::path& path) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap("remove " + pathToUtf8(path) + ": %w", wide.error());
    DWORD attributes = GetFileAttributesW(wide->c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD err = GetLastError();
        if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return {};
        return fileError("remove", path, err);
    }
    return removeEntry(path, *wide, attributes);
}

Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap("open " + pathToUtf8(path) + ": %w", wide.error());
    OwnedHandle h(CreateFileW(wide->c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!h) return fileError("open", path, GetLastError());
    LARGE_INTEGER size{};
    std::size_t sizeHint = GetFileType(h.get()) == FILE_TYPE_DISK && GetFileSizeEx(h.get(), &size)
                               ? static_cast<std::size_t>(size.QuadPart)
                               : 0;
    return detail::readToEnd(sizeHint, limit, [&](char* into, std::size_t most) -> Result<std::size_t> {
        DWORD got = 0;
        DWORD want = static_cast<DWORD>(std::min<std::size_t>(most, 1u << 30));
        if (!ReadFile(h.get(), into, want, &got, nullptr)) return fileError("read", path, GetLastError());
        return static_cast<std::size_t>(got);
    });
}

Result<std::string> readFile(const std::filesystem::path& path) {
    return readFileLimited(path, std::numeric_limits<std::size_t>::max());
}

Status writeFile(const std::filesystem::path& path, std::string_view data, Access access) {
    // OPEN_ALWAYS and an explicit cut keep an existing file's access rules and attributes,
    // which CREATE_ALWAYS would reset.
    auto h = createFile(path, GENERIC_WRITE, FILE_SHARE_READ, OPEN_ALWAYS, 0, access, "open");
    if (!h.ok()) return h.error();
    if (!SetEndOfFile(h->get())) return fileError("truncate", path, GetLastError());
    return writeThenClose(std::move(*h), data, path);
}

Status writeNewFile(const std::filesystem::path& path, std::string_view data, Access access) {
    // CREATE_NEW refuses any existing entry, a link included; the flag makes sure nothing is
    // ever opened through one.
    auto h = createFile(path, GENERIC_WRITE, FILE_SHARE_READ, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, access, "create");
    if (!h.ok()) return h.error();
    return writeThenClose(std::move(*h), data, path);
}

Status appendFile(const std::filesystem::path& path, std::string_view data, Access access) {
    // Append-only access: each write lands at the end, whoever else writes to the file.
    auto h = createFile(path, FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE, OPEN_ALWAYS, 0, access,
                        "open");
    if (!h.ok()) return h.error();
    return writeThenClose(std::move(*h), data, path);
}

Status replaceFile(const std::filesystem::path& path, std::string_view data, Access access, TemporaryName temporary) {
    auto dir = path.parent_path();
    if (dir.empty()) dir = ".";
    std::string prefix(temporary.prefix), suffix(temporary.suffix);
    if (prefix.empty() && suffix.empty()) {
        prefix = "." + pathToUtf8(path.filename()) + ".";
        suffix = ".tmp";
    }
    auto targetWide = extendedPath(path);
    if (!targetWide.ok()) return Error::wrap("replace " + pathToUtf8(path) + ": %w", targetWide.error());

    fs::path tmp;
    OwnedHandle h;
    for (int attempt = 0; attempt < 16 && !h; ++attempt) {
        std::uint8_t random[8];
        NB_TRY(crypto::randomBytes(random));
        tmp = dir / pathFromUtf8(prefix + codec::hexEncode(random) + suffix);
        DWORD err = ERROR_SUCCESS;
        auto created = createFile(tmp, GENERIC_WRITE, 0, CREATE_NEW, FILE_FLAG_OPEN_REPARSE_POINT, access, "create", &err);
        if (created.ok()) {
            h = std::move(*created);
            break;
        }
        if (err != ERROR_FILE_EXISTS && err != ERROR_ALREADY_EXISTS) {
            return Error::wrap("create temporary file in " + pathToUtf8(dir) + ": %w", created.error());
        }
    }
    if (!h) return Error("create temporary file in " + pathToUtf8(dir) + ": no free name");

    auto st = writeAll(h.get(), data, tmp);
    if (st.ok() && !FlushFileBuffers(h.get())) st = fileError("flush", tmp, GetLastError());
    if (!h.close() && st.ok()) st = fileError("close", tmp, GetLastError());
    auto tmpWide = extendedPath(tmp);
    if (!tmpWide.ok()) return tmpWide.error();
    // The move swaps the name over to the new file in one step: the old file stays in place
    // until then, so a crash at any moment leaves one of the two whole.
    if (st.ok() && !MoveFileExW(tmpWide->c_str(), targetWide->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        st = fileError("replace", path, GetLastError());
    }
    if (!st.ok()) DeleteFileW(tmpWide->c_str());
    return st;
}

Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to) {
    auto a = extendedPath(from);
    auto b = extendedPath(to);
    if (!a.ok() || !b.ok()) {
        return Error::wrap("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": %w", a.ok() ? b.error() : a.error());
    }
    if (!MoveFileExW(a->c_str(), b->c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        DWORD err = GetLastError();
        return Error("rename " + pathToUtf8(from) + " " + pathToUtf8(to) + ": " + systemErrorText(err),
                     err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Generic);
    }
    return {};
}

Status removeFile(const std::filesystem::path& path) {
    auto wide = extendedPath(path);
    if (!wide.ok()) return Error::wrap("remove " + pathToUtf8(path) + ": %w", wide.error());
    if (!DeleteFileW(wide->c_str())) return fileError("remove", path, GetLastError());
    return {};
}

}  // namespace nb::platform
