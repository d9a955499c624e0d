#include "cmd/norbantis-agent/server_link.h"

#include "internal/buildinfo/buildinfo.h"

namespace nb::agent {

std::string userAgent() { return "Norbantis-Agent/" + buildinfo::current().version; }

deviceapi::ClientSettings clientSettings(const config::BootstrapConfig& c) {
    deviceapi::ClientSettings s;
    s.serverUrl = c.serverUrl;
    s.deviceId = c.deviceId;
    s.deviceToken = c.deviceToken;
    s.hmacSecret = c.hmacSecret;
    s.responseTrust.currentKeyId = c.responseKeyCurrentId;
    s.responseTrust.nextKeyId = c.responseKeyNextId;
    s.responseTrust.revokedKeyIds = c.responseKeyRevokedIds;
    s.userAgent = userAgent();
    return s;
}

LinkEnvironment LinkEnvironment::system() {
    LinkEnvironment env;
    env.loadConfig = [](const std::filesystem::path& p) { return config::loadBootstrapConfig(p); };
    env.newHttpClient = [](std::chrono::milliseconds timeout) {
        return platform::newHttpClient({.totalTimeout = timeout});
    };
    env.clock = &platform::systemClock();
    return env;
}

}  // namespace nb::agent
