/*
 * Converts knownFolderPath's result to UTF-8 text, turning any error into an empty optional.
 */
#include "internal/platform/known_folder.h"

#include "internal/base/utf8_path.h"

namespace nb::platform {

std::optional<std::string> knownFolderText(KnownFolder folder, const Environment& environment) {
    auto path = knownFolderPath(folder, environment);
    if (!path.ok()) return std::nullopt;
    return pathToUtf8(*path);
}

}  // namespace nb::platform
