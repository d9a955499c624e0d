#include "cmd/norbantis-support/support.h"
#include "internal/platform/arguments.h"
#include "internal/platform/startup.h"

int main() {
    if (!nb::platform::hardenProcessStartup("norbantis-support")) return 1;
    nb::support::Environment environment{
        nb::platform::systemEnvironment(),
        [] { return nb::platform::tempDirectory(); },
    };
    nb::support::Collaborators collaborators{nb::supportcollect::systemProbes(), &nb::platform::systemProcessRunner()};
    return nb::support::run(nb::platform::arguments(), environment, nb::platform::systemConsole(), collaborators);
}
