#include "cmd/norbantis-setup/enrollment_client.h"
#include "cmd/norbantis-setup/setup.h"
#include "internal/platform/startup.h"

int main() {
    using namespace nb;
    if (!platform::hardenProcessStartup("norbantis-setup")) return 1;
    const setup::Settings& settings = setup::buildSettings();
    platform::FixedEnvironment environment(platform::systemEnvironment().entries());
    setup::ClientEnrollment enrollment(settings.productionOrigin);
    setup::Setup deps{
        .console = platform::systemConsole(),
        .clock = platform::systemClock(),
        .sleeper = platform::systemSleeper(),
        .processes = platform::systemProcessRunner(),
        .station = platform::systemStation(),
        .certificates = platform::certstore::systemStores(),
        .environment = environment,
        .settings = settings,
        .payload = setup::embeddedPayload(),
    };
    return setup::setupMain(deps, enrollment);
}
