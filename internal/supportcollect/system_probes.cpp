#include <chrono>

#include "internal/logging/logger.h"
#include "internal/platform/net.h"
#include "internal/secrets/secrets.h"
#include "internal/supportcollect/collector.h"
#include "internal/supportcollect/redaction.h"

namespace nb::supportcollect {

namespace {

using namespace std::chrono_literals;

// The health probe is a quick look, not a wait for a slow server.
constexpr auto kHealthRequestTimeout = 5s;

Result<std::vector<SecretString>> openStationSecretStore(const std::filesystem::path& store, std::string_view deviceId) {
    auto bundle = secrets::loadBundle(store, deviceId);
    if (!bundle.ok()) return bundle.error();
    std::vector<SecretString> values;
    for (const SecretString* s : {&bundle->deviceToken, &bundle->hmacSecret, &bundle->smaartApiPassword,
                                  &bundle->backupEncryptionKey, &bundle->updateRequestPrivateKey}) {
        if (!s->empty()) values.push_back(*s);
    }
    return values;
}

}  // namespace

Probes systemProbes() {
    Probes p;
    p.services = &platform::services::systemManager();
    p.eventLog = &platform::eventlog::applicationLog();
    p.http = platform::newHttpClient({.totalTimeout = kHealthRequestTimeout});
    p.connect = [](const Context& ctx, std::string_view host, std::uint16_t port) -> Status {
        auto connection = platform::tcpConnect(ctx, host, port);
        if (!connection.ok()) return connection.error();
        (*connection)->close();
        return {};
    };
    p.openSecretStore = openStationSecretStore;
    p.makeRedactor = makeStationRedactor;
    p.clock = &platform::systemClock();
    // Collection never fails, so missing randomness leaves the boot id empty instead.
    p.newBootId = [] {
        auto id = logging::newUuid();
        return id.ok() ? *id : std::string();
    };
    return p;
}

}  // namespace nb::supportcollect
