#pragma once

#include <filesystem>

#include "internal/base/result.h"

// Folder trees: creating, removing and asking after entries. Files themselves are read and
// written through system.h.
namespace nb::platform {

// Creates `path` and every missing folder above it. `ownerOnly` creates new folders for
// their owner only (mode 0700 here; on Windows no access rules are set, new folders inherit
// those of their parent). An existing folder is no error; an existing file is.
Status createFolders(const std::filesystem::path& path, bool ownerOnly);

// Removes `path` with everything in it. A path where nothing exists is no error.
Status removeTree(const std::filesystem::path& path);

// Lets the owner run a file written as data (mode 0700 here). Windows runs any file by its
// name, so there is nothing to do there.
Status makeOwnerExecutable(const std::filesystem::path& path);

// Asks the file system for the entry (following links). Succeeds for any kind of entry,
// a folder included; the error carries the system's text (a NotFound kind when absent).
Status statEntry(const std::filesystem::path& path);

}  // namespace nb::platform
