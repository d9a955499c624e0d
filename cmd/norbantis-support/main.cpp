#include <string>
#include <vector>

#include "cmd/norbantis-support/support.h"

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    nb::support::Environment environment{
        [](std::string_view name) { return nb::platform::getEnv(name); },
        [] { return nb::platform::tempDirectory(); },
    };
    nb::support::Collaborators collaborators{nb::supportcollect::systemProbes(), &nb::platform::systemProcessRunner()};
    return nb::support::run(args, environment, nb::platform::systemConsole(), collaborators);
}
