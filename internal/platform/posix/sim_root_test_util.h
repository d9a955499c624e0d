#pragma once

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>

#include <unistd.h>

// A throw-away station-simulator root for the stand-in tests: sets NORBANTIS_SIM_ROOT for
// the test's lifetime and restores the previous value afterwards.
class ScopedSimRoot {
public:
    ScopedSimRoot() {
        if (const char* old = std::getenv("NORBANTIS_SIM_ROOT")) previous_ = old;
        std::string templ = (std::filesystem::temp_directory_path() / "nb-sim-XXXXXX").string();
        root_ = ::mkdtemp(templ.data());
        ::setenv("NORBANTIS_SIM_ROOT", root_.c_str(), 1);
    }
    ~ScopedSimRoot() {
        if (previous_) {
            ::setenv("NORBANTIS_SIM_ROOT", previous_->c_str(), 1);
        } else {
            ::unsetenv("NORBANTIS_SIM_ROOT");
        }
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

    // Runs without a simulator root for the rest of the test.
    void unset() { ::unsetenv("NORBANTIS_SIM_ROOT"); }

private:
    std::filesystem::path root_;
    std::optional<std::string> previous_;
};
