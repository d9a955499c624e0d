#include "internal/platform/arguments.h"

#include <windows.h>
#include <shellapi.h>

#include "internal/platform/win32/wide.h"

namespace nb::platform {

std::vector<std::string> arguments() {
    std::vector<std::string> args;
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == nullptr) return args;
    for (int i = 1; i < argc; ++i) args.push_back(win32::toUtf8(argv[i]));
    LocalFree(argv);
    return args;
}

}  // namespace nb::platform
