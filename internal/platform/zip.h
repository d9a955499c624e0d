#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/result.h"

// ZIP archives, built in memory so that the caller writes the package whole in one step
// with the file permissions it chooses. Both builds use libzip.
namespace nb::platform::zip {

struct Entry {
    // A relative name with "/" between folders: not empty, not starting with "/", without
    // "\", ":" or ".." parts, so that no unpacker can be led outside its target folder.
    std::string name;
    std::string data;
    std::chrono::system_clock::time_point modified;
};

// The bytes of a ZIP archive holding the entries in the given order, compressed with
// deflate. Fails on an entry name that breaks the rule above or appears twice.
Result<std::string> build(const std::vector<Entry>& entries);

}  // namespace nb::platform::zip
