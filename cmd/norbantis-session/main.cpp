// norbantis-session: the action of the scheduled task Norbantis\SmaartSession.
#include <string>
#include <vector>

#include "cmd/norbantis-session/session.h"
#include "internal/source/profile.h"

using namespace nb;

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    session::Collaborators c{
        .console = platform::systemConsole(),
        .clock = platform::systemClock(),
        .sleeper = platform::systemSleeper(),
        .desktop = platform::systemDesktop(),
        .getEnv = [](std::string_view name) { return platform::getEnv(name); },
        .loadConfig = [](const std::filesystem::path& path) { return config::loadBootstrapConfig(path); },
        .loadDialogue = session::loadProfileDialogue,
        .timing = {},
        .events = &platform::eventlog::applicationLog(),
    };
    return session::run(args, c);
}
