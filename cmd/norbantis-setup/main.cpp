#include "cmd/norbantis-setup/enrollment_client.h"
#include "cmd/norbantis-setup/setup.h"
#include "cmd/norbantis-setup/system_setup.h"
#include "internal/platform/startup.h"

int main() {
    using namespace nb;
    if (!platform::hardenProcessStartup("norbantis-setup")) return 1;
    const setup::Settings& settings = setup::buildSettings();
    platform::FixedEnvironment environment(platform::systemEnvironment().entries());
    setup::ClientEnrollment enrollment(settings.productionOrigin);
    return setup::setupMain(setup::systemSetup(environment), enrollment);
}
