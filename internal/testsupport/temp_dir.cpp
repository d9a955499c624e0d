#include "internal/testsupport/temp_dir.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <system_error>

namespace nb::testsupport {

ScopedTempDir::ScopedTempDir(std::string_view prefix) {
    std::string templ = (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(templ.data()) == nullptr) {
        // A test that goes on without its folder would write somewhere it did not mean to.
        ADD_FAILURE() << "cannot create a temporary folder from " << templ << ": " << std::strerror(errno);
        std::abort();
    }
    path_ = templ;
}

ScopedTempDir::~ScopedTempDir() {
    std::error_code ec;
    // A test may have taken the rights away from something inside; give them back first.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(path_, ec);
}

}  // namespace nb::testsupport
