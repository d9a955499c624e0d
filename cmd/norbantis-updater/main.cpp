#include "cmd/norbantis-updater/updater.h"
#include "internal/platform/arguments.h"

int main() {
    return nb::updater::run(nb::platform::arguments(), nb::platform::systemEnvironment(), nb::platform::systemConsole());
}
