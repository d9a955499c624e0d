// norbantis-devfleet: the development fleet server (see README.md).
#include <csignal>

#include "tools/devfleet/devfleet.h"

#include "internal/platform/console.h"

int main(int argc, char** argv) {
    using namespace nb;
    auto& console = platform::systemConsole();
    auto options = devfleet::parseArguments(std::vector<std::string>(argv + 1, argv + argc));
    if (!options) {
        bool help = options.error().message() == devfleet::usage();
        (help ? console.out(options.error().message()) : console.err(options.error().message()));
        return help ? 0 : 2;
    }
    // Block the stop signals before any thread starts, so that only the wait below sees them.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    auto server = devfleet::Server::start(*options);
    if (!server) {
        console.err(server.error().message());
        return 1;
    }
    console.out("norbantis-devfleet listening on " + (*server)->origin());
    if (!(*server)->caFile().empty()) console.out("trust this CA: " + (*server)->caFile().string());

    int sig = 0;
    sigwait(&stopSignals, &sig);
    (*server)->stop();
    return 0;
}
