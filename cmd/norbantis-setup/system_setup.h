#pragma once

#include "cmd/norbantis-setup/setup.h"
#include "internal/platform/certstore.h"

namespace nb::setup {

// The setup as the program runs it: the machine's own facilities, the settings and payload
// built into the program, and `environment`, the process environment fixed at start-up.
inline Setup systemSetup(const platform::Environment& environment) {
    return Setup{
        .console = platform::systemConsole(),
        .clock = platform::systemClock(),
        .sleeper = platform::systemSleeper(),
        .processes = platform::systemChildRunner(),
        .station = platform::systemStation(),
        .certificates = platform::certstore::systemStores(),
        .environment = environment,
        .settings = buildSettings(),
        .payload = embeddedPayload(),
    };
}

}  // namespace nb::setup
