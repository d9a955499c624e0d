#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/result.h"
#include "internal/platform/access.h"

// Files and folders. Every call that creates something states its Access. A file whose name
// ends in ".exe" is a program: it is created so that it can be run by its name.
namespace nb::platform {

// ---- Inspecting ----

struct PathInfo {
    bool isDirectory = false;
    std::uint64_t size = 0;
};

// Looks a path up, following links. A missing path is an error of kind NotFound; its text
// names the path and the system's reason.
Result<PathInfo> inspectPath(const std::filesystem::path& path);

// ---- Listing ----

enum class EntryKind { file, folder, other };

// One entry of a folder. Kind, size and time are those of what the entry leads to, as opening
// it would find; an entry whose target is gone or cannot be looked at is of kind other.
struct FolderEntry {
    std::string name;  // UTF-8, without the folder
    EntryKind kind = EntryKind::other;
    // A link or other redirection to elsewhere: a walk that must stay inside a folder, or
    // must not run in circles, does not enter it.
    bool isLink = false;
    std::uint64_t size = 0;  // bytes of a file; 0 for anything else
    std::chrono::system_clock::time_point modified{};  // last write
};

// The entries of one folder, without "." and "..", in no particular order. A missing folder is
// an error of kind NotFound; every failure reads "list <folder>: <reason>".
Result<std::vector<FolderEntry>> listFolder(const std::filesystem::path& folder);

// ---- Folders ----

// The detail record of a refusal by createFoldersBelow: a folder on the way exists but is
// not one that only the administrators and the system control.
struct UntrustedFolder {};

// Creates `path` and every missing folder above it; the new ones get `access`. Existing
// folders are taken as they are. An existing file on the way is an error.
Status createFolders(const std::filesystem::path& path, Access access);

// Makes the folders of `relative` exist below `base`, one after the other; `base` itself is
// taken as it is. `relative` names plain folders only (no "." or "..").
// - Access::inherited: missing folders are created with inherited access; existing ones are
//   accepted as they are.
// - Access::administratorsOnly: for folders that elevated code runs programs from or keeps
//   its records in. Each folder of `relative` that already exists must be a folder of its
//   own (no symbolic link, no reparse point) owned by the administrators or the system;
//   otherwise the call fails with an UntrustedFolder detail and changes nothing. Once all
//   existing ones have passed, each gets the administrators-only access again and the
//   missing ones are created with it. A process that cannot give that access (on Windows:
//   not elevated) fails without creating anything.
// - Access::currentUserOnly is refused: nothing elevated vouches for a user's folders.
Status createFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& relative, Access access);

// Removes `path` with everything in it. A path where nothing exists is no error.
Status removeTree(const std::filesystem::path& path);

// ---- Reading ----

Result<std::string> readFile(const std::filesystem::path& path);
// Reads at most `limit` bytes of a file.
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit);

// ---- Writing ----

// Writes a file whole in one step: created with `access`, or an existing one cut to zero
// length and written in place (its access stays).
Status writeFile(const std::filesystem::path& path, std::string_view data, Access access);

// Creates a new file with the data. Fails when anything exists at the path already (a file,
// a folder, a link: nothing is written through it).
Status writeNewFile(const std::filesystem::path& path, std::string_view data, Access access);

// Appends to a file, creating it with `access` when missing.
Status appendFile(const std::filesystem::path& path, std::string_view data, Access access);

// How replaceFile names its temporary file: prefix, a random part, suffix. Left empty, the
// name is "." + the target's name + "." + random part + ".tmp".
struct TemporaryName {
    std::string_view prefix;
    std::string_view suffix;
};

// Replaces a file whole: writes a new temporary file with `access` in the target's folder,
// flushes it to disk and moves it over the target in one step (on Windows MoveFileExW with
// replace-existing and write-through), so a reader finds the old content or the new one and
// never no file at all. The old file is never removed first. On any failure the temporary
// file is removed, the target is left as it was and the failure returned.
Status replaceFile(const std::filesystem::path& path, std::string_view data, Access access,
                   TemporaryName temporary = {});

// Moves a file to another name in the same volume, replacing an existing target.
Status renameFile(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing file is an error of kind NotFound.
Status removeFile(const std::filesystem::path& path);

}  // namespace nb::platform
