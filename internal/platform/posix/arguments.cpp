#include "internal/platform/arguments.h"

#if !defined(__GLIBC__)
#error "the command line is captured through glibc's start-up hook"
#endif

namespace nb::platform {

namespace {

// Built on first use, so it exists whichever start-up code runs first.
std::vector<std::string>& captured() {
    static std::vector<std::string> args;
    return args;
}

// glibc calls the functions in .init_array with main's argc, argv and envp before main
// runs, so the command line is at hand without main passing it on. It is copied at once:
// code that runs later may rearrange argv in place. The bytes are kept as they come: the
// programs take UTF-8 on POSIX.
void captureCommandLine(int argc, char** argv, char**) {
    auto& args = captured();
    args.clear();
    for (int i = 1; i < argc && argv != nullptr && argv[i] != nullptr; ++i) args.emplace_back(argv[i]);
}

[[gnu::section(".init_array"), gnu::used]] void (*const captureAtStart)(int, char**, char**) = captureCommandLine;

}  // namespace

std::vector<std::string> arguments() { return captured(); }

}  // namespace nb::platform
