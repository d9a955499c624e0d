#include "cmd/norbantis-updater/updater.h"
#include "internal/platform/arguments.h"
#include "internal/platform/startup.h"

int main() {
    if (!nb::platform::hardenProcessStartup("norbantis-updater")) return 1;
    return nb::updater::run(nb::platform::arguments(), nb::platform::systemEnvironment(), nb::platform::systemConsole());
}
