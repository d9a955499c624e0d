#include "cmd/norbantis-agent/cli.h"
#include "internal/platform/arguments.h"
#include "internal/platform/environment.h"
#include "internal/platform/clock.h"
#include "internal/platform/console.h"
#include "internal/platform/eventlog.h"
#include "internal/platform/startup.h"
#include "internal/platform/system.h"

int main() {
    if (!nb::platform::hardenProcessStartup("norbantis-agent")) return 1;
    nb::agent::Collaborators with{
        .console = nb::platform::systemConsole(),
        .environment = nb::platform::systemEnvironment(),
        .readStandardInput = nb::platform::readStandardInput,
        .eventLog = nb::platform::eventlog::applicationLog(),
        .clock = nb::platform::systemClock(),
        .fetchConfig = nb::agent::runFetchConfig,
        .diagnose = nb::agent::runDiagnose,
        .service = nb::agent::runService,
    };
    return nb::agent::run(nb::platform::arguments(), with);
}
