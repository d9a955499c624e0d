/*
 * Checks that arguments() equals the kernel's /proc/self/cmdline without the program name. This
 * shows that the start-up capture ran and kept every argument unchanged.
 */
#include "internal/platform/arguments.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace nb::platform {
namespace {

// The kernel's copy of the command line, one NUL-ended argument after another.
std::vector<std::string> kernelCommandLine() {
    std::ifstream in("/proc/self/cmdline", std::ios::binary);
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    std::string::size_type start = 0;
    // Splits at each NUL. Any text after the last NUL (none in a well-formed file) is not added.
    for (auto end = all.find('\0'); end != std::string::npos; end = all.find('\0', start)) {
        args.push_back(all.substr(start, end - start));
        start = end + 1;
    }
    return args;
}

TEST(Arguments, AreTheCommandLineAfterTheProgramName) {
    auto kernel = kernelCommandLine();
    ASSERT_FALSE(kernel.empty());
    EXPECT_EQ(arguments(), std::vector<std::string>(kernel.begin() + 1, kernel.end()));
}

}  // namespace
}  // namespace nb::platform
