#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

// Every route file of this folder. To add routes, write a `registerXxxRoutes(RouteContext&)`
// in a file of its own, declare it in devfleet.h and add it here.
std::vector<RouteRegistrar> allRoutes() {
    return {
        registerEnrollmentRoutes,
        registerAdminRoutes,
        registerDeviceApiRoutes,
    };
}

}  // namespace nb::devfleet
