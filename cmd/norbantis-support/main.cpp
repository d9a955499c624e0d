#include "cmd/norbantis-support/support.h"
#include "internal/platform/arguments.h"

int main() {
    nb::support::Environment environment{
        nb::platform::systemEnvironment(),
        [] { return nb::platform::tempDirectory(); },
    };
    nb::support::Collaborators collaborators{nb::supportcollect::systemProbes(), &nb::platform::systemProcessRunner()};
    return nb::support::run(nb::platform::arguments(), environment, nb::platform::systemConsole(), collaborators);
}
