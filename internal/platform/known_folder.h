#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/environment.h"

// The machine's shared folders as the system records them. Elevated and system code takes
// them from here, never from the variables "ProgramData" and "ProgramFiles" alone: whoever
// starts a process chooses its environment, and could point an elevated program at a folder
// of their own to read from or install into.
namespace nb::platform {

enum class KnownFolder {
    ProgramData,   // C:\ProgramData
    ProgramFiles,  // C:\Program Files (the native one of a 64-bit program)
};

// The folder's full path. `environment` is the environment the caller was given; the
// Windows layer asks the system (SHGetKnownFolderPath) and does not read it. A NotFound
// error when the folder is not known.
Result<std::filesystem::path> knownFolderPath(KnownFolder folder, const Environment& environment);

// The same as UTF-8 text, or nothing when the folder is not known.
std::optional<std::string> knownFolderText(KnownFolder folder, const Environment& environment);

}  // namespace nb::platform
