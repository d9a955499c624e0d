// norbantis-session: the action of the scheduled task Norbantis\SmaartSession.
#include "cmd/norbantis-session/session.h"
#include "internal/platform/arguments.h"
#include "internal/platform/startup.h"
#include "internal/source/profile.h"

using namespace nb;

int main() {
    if (!platform::hardenProcessStartup("norbantis-session")) return 1;
    session::Collaborators c{
        .console = platform::systemConsole(),
        .clock = platform::systemClock(),
        .sleeper = platform::systemSleeper(),
        .desktop = platform::systemDesktop(),
        .environment = platform::systemEnvironment(),
        .loadConfig = [](const std::filesystem::path& path) { return config::loadBootstrapConfig(path); },
        .loadDialogue = session::loadProfileDialogue,
        .timing = {},
        .events = &platform::eventlog::applicationLog(),
    };
    return session::run(platform::arguments(), c);
}
