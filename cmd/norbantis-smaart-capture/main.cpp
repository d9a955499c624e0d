#include "cmd/norbantis-smaart-capture/capture.h"
#include "internal/platform/arguments.h"
#include "internal/platform/startup.h"

int main() {
    if (!nb::platform::hardenProcessStartup("norbantis-smaart-capture")) return 1;
    return nb::capture::run(nb::platform::arguments(), nb::platform::systemConsole());
}
