// Times what a setup run does with its payload set between enrollment and the trust step:
// opening the set compiled into the program, writing it into a working folder under
// $ProgramData and checking every written file against the payload index, as the installer
// launch does before it runs anything. The folder is removed again, so runs repeat.
//
//   norbantis-setup-extract-bench [RUNS]
//
// Time it as a whole process (e.g. with /usr/bin/time -v); RUNS (default 1) repeats the
// extraction inside one process.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "cmd/norbantis-setup/setup.h"
#include "cmd/norbantis-setup/system_setup.h"
#include "internal/platform/filesystem.h"

int main(int argc, char** argv) {
    using namespace nb;
    int runs = argc > 1 ? std::atoi(argv[1]) : 1;
    if (runs < 1) {
        std::fprintf(stderr, "usage: norbantis-setup-extract-bench [RUNS]\n");
        return 2;
    }
    platform::FixedEnvironment environment(platform::systemEnvironment().entries());
    const setup::Setup deps = setup::systemSetup(environment);
    for (int i = 0; i < runs; ++i) {
        auto workDir = setup::extractPayload(deps, "extract-bench");
        if (!workDir.ok()) {
            std::fprintf(stderr, "%s\n", workDir.error().message().c_str());
            return 1;
        }
        auto verified = setup::verifyWorkingFolder(deps, *workDir);
        (void)platform::removeTree(*workDir);
        if (!verified.ok()) {
            std::fprintf(stderr, "%s\n", verified.error().message().c_str());
            return 1;
        }
    }
    return 0;
}
