// A simulated station has no known-folder store: its folders are the station's settings,
// which station.env gives every program on the station as the variables "ProgramData" and
// "ProgramFiles" (ROOT/ProgramData and ROOT/Program Files). They are read from the
// environment the caller was given, so a test can give a program a station of its own.
#include "internal/platform/known_folder.h"

#include "internal/base/utf8_path.h"

namespace nb::platform {

Result<std::filesystem::path> knownFolderPath(KnownFolder folder, const Environment& environment) {
    const char* variable = folder == KnownFolder::ProgramData ? "ProgramData" : "ProgramFiles";
    auto value = environment.get(variable);
    if (!value || value->empty()) {
        return Error(std::string("find the station's ") + variable + " folder: the variable is not set", ErrorKind::NotFound);
    }
    return pathFromUtf8(*value);
}

}  // namespace nb::platform
