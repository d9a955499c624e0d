#include "internal/enrollmentclient/enrollmentclient.h"

#ifndef NB_PRODUCTION_ORIGIN
#error "NB_PRODUCTION_ORIGIN must be defined by the build (NORBANTIS_PRODUCTION_ORIGIN)"
#endif

namespace nb::enrollmentclient {

#ifdef NB_ENROLLMENT_SETTABLE_ORIGIN
// Compiled only into the test variant of this library (see testing.h); the shipped library
// has no way to change the origin.
namespace {
std::string& originSlot() {
    static std::string origin = NB_PRODUCTION_ORIGIN;
    return origin;
}
}  // namespace

const std::string& productionOrigin() { return originSlot(); }

namespace testing {
void setProductionOrigin(std::string origin) { originSlot() = std::move(origin); }
}  // namespace testing
#else
const std::string& productionOrigin() {
    static const std::string origin = NB_PRODUCTION_ORIGIN;
    return origin;
}
#endif

}  // namespace nb::enrollmentclient
