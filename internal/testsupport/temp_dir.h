#pragma once

#include <filesystem>
#include <string_view>

namespace nb::testsupport {

// A new, empty folder (mode 0700) in the system's temporary folder, removed with everything in
// it when the object ends. The name starts with `prefix`; the rest is unique, so parallel runs
// of one test program never share a folder.
class ScopedTempDir {
public:
    explicit ScopedTempDir(std::string_view prefix = "nb-test");
    ~ScopedTempDir();
    ScopedTempDir(const ScopedTempDir&) = delete;
    ScopedTempDir& operator=(const ScopedTempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

}  // namespace nb::testsupport
