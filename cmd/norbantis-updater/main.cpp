#include "cmd/norbantis-updater/updater.h"
#include "internal/platform/arguments.h"
#include "internal/platform/startup.h"

int main() {
    if (!nb::platform::hardenProcessStartup("norbantis-updater")) return 1;
    auto args = nb::platform::arguments();
    // Without arguments it is the service's command line; the dispatcher tells a start by the
    // service manager from one at a console.
    if (args.empty()) {
        auto service = nb::updater::ServiceEnvironment::system();
        if (auto exitCode = nb::updater::runAsService(service)) return *exitCode;
    }
    return nb::updater::run(args, nb::platform::systemEnvironment(), nb::platform::systemConsole());
}
