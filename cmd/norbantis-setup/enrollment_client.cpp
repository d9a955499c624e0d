#include "cmd/norbantis-setup/enrollment_client.h"

namespace nb::setup {

ClientEnrollment::ClientEnrollment(std::string baseUrl) : client_(std::move(baseUrl)) {}

Result<PendingEnrollment> ClientEnrollment::start(const Context& ctx, const Inventory& inventory) {
    return client_.start(ctx, inventory);
}

Result<Bootstrap> ClientEnrollment::wait(const Context& ctx, const PendingEnrollment& pending) {
    return client_.wait(ctx, pending);
}

Status ClientEnrollment::acknowledge(const Context& ctx, const PendingEnrollment& pending) {
    return client_.acknowledge(ctx, pending);
}

}  // namespace nb::setup
