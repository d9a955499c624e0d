#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "internal/base/result.h"

// File-system operations beyond the whole-file reads and writes of system.h: what the
// agent's state files and logs need (inspecting a path, appending, rotating, saving through
// a named temporary file).
namespace nb::platform::files {

struct FileInfo {
    bool isDirectory = false;
    std::uint64_t size = 0;
};

// Looks a path up without following anything but the path itself. A missing path is an
// error of kind NotFound; its text names the path and the system's reason.
Result<FileInfo> inspect(const std::filesystem::path& path);

// Creates a folder and every missing folder above it; an existing folder is success.
Status createDirectories(const std::filesystem::path& path);

// Appends to a file, creating it when missing (`ownerOnly`: a new file is readable and
// writable by its owner only).
Status append(const std::filesystem::path& path, std::string_view data, bool ownerOnly = true);

// Renames a file, replacing an existing target.
Status rename(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a file; a missing file is an error of kind NotFound.
Status remove(const std::filesystem::path& path);

struct TemporarySave {
    std::string_view prefix;  // the temporary file's name is prefix + random part + suffix
    std::string_view suffix;
    bool ownerOnly = true;
};

// Saves a file whole: creates a new temporary file named by `how` in the target's folder,
// writes the data, flushes it to disk and closes it, removes an existing target (a failure
// to remove is ignored: the rename then reports it) and renames the temporary file to the
// target. On any failure the temporary file is removed and the failure returned.
Status saveViaTemporary(const std::filesystem::path& path, std::string_view data, const TemporarySave& how);

}  // namespace nb::platform::files
