#pragma once

#include <filesystem>

#include "internal/base/result.h"
#include "internal/platform/access.h"

// Folder trees: creating, removing and asking after entries. Files themselves are read and
// written through system.h.
namespace nb::platform {

// The detail record of a refusal by createFoldersBelow: a folder on the way exists but is
// not one that only the administrators and the system control.
struct UntrustedFolder {};

// Creates `path` and every missing folder above it. `ownerOnly` creates new folders for
// their owner only (mode 0700 here; on Windows no access rules are set, new folders inherit
// those of their parent). An existing folder is no error; an existing file is.
Status createFolders(const std::filesystem::path& path, bool ownerOnly);

// Makes the folders of `relative` exist below `base`, one after the other; `base` itself is
// taken as it is. `relative` names plain folders only (no "." or "..").
// - Access::inherited: missing folders are created with inherited access (as createFolders
//   without ownerOnly); existing ones are accepted as they are.
// - Access::administratorsOnly: for folders that elevated code runs programs from or keeps
//   its records in. Each folder of `relative` that already exists must be a folder of its
//   own (no symbolic link, no reparse point) owned by the administrators or the system
//   (here: root); otherwise the call fails with an UntrustedFolder detail and changes
//   nothing. Once all existing ones have passed, each gets the administrators-only access
//   again and the missing ones are created with it. A process that cannot give that access
//   (here: not running as root; on Windows: not elevated) fails without creating anything.
Status createFoldersBelow(const std::filesystem::path& base, const std::filesystem::path& relative, Access access);

// Removes `path` with everything in it. A path where nothing exists is no error.
Status removeTree(const std::filesystem::path& path);

// Lets the owner run a file written as data (mode 0700 here). Windows runs any file by its
// name, so there is nothing to do there.
Status makeOwnerExecutable(const std::filesystem::path& path);

// Asks the file system for the entry (following links). Succeeds for any kind of entry,
// a folder included; the error carries the system's text (a NotFound kind when absent).
Status statEntry(const std::filesystem::path& path);

}  // namespace nb::platform
