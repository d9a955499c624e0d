#pragma once

#include <filesystem>

#include "internal/testsupport/environment.h"
#include "internal/testsupport/temp_dir.h"

namespace nb::testsupport {

// A throw-away station-simulator root: a new folder that NORBANTIS_SIM_ROOT names for the
// object's life; the variable's previous state comes back afterwards.
class ScopedSimRoot {
public:
    ScopedSimRoot() : dir_("nb-sim"), env_("NORBANTIS_SIM_ROOT", dir_.path().string()) {}

    const std::filesystem::path& root() const { return dir_.path(); }

    // Runs without a simulator root for the rest of the object's life.
    void unset() { env_.set(std::nullopt); }

private:
    ScopedTempDir dir_;
    ScopedEnv env_;
};

}  // namespace nb::testsupport
