#include <string>
#include <vector>

#include "cmd/norbantis-updater/updater.h"

#include "internal/platform/system.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    return nb::updater::run(
        args, [](std::string_view name) { return nb::platform::getEnv(name); }, nb::platform::systemConsole());
}
