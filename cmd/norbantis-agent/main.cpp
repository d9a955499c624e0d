#include "cmd/norbantis-agent/cli.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/system.h"

int main(int argc, char** argv) {
    nb::agent::Collaborators with{
        .console = nb::platform::systemConsole(),
        .getEnv = nb::platform::getEnv,
        .readStandardInput = nb::platform::readStandardInput,
        .eventLog = nb::platform::eventlog::applicationLog(),
        .clock = nb::platform::systemClock(),
        .fetchConfig = nb::agent::runFetchConfig,
        .diagnose = nb::agent::runDiagnose,
        .service = nb::agent::runService,
    };
    return nb::agent::run(std::vector<std::string>(argv + 1, argv + argc), with);
}
