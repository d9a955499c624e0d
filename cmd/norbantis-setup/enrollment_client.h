#pragma once

#include "cmd/norbantis-setup/setup.h"

namespace nb::setup {

// The run's enrollment through the real client: one client on the production origin, no
// HTTP client of its own, so every request carries the client's 20-second limit.
class ClientEnrollment final : public Enrollment {
public:
    explicit ClientEnrollment(std::string baseUrl);
    Result<PendingEnrollment> start(const Context& ctx, const Inventory& inventory) override;
    Result<Bootstrap> wait(const Context& ctx, const PendingEnrollment& pending) override;
    Status acknowledge(const Context& ctx, const PendingEnrollment& pending) override;

private:
    enrollmentclient::Client client_;
};

}  // namespace nb::setup
