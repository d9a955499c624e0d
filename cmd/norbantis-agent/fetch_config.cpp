// -fetch-config: one signed request for the device configuration, verified; nothing is
// stored. The installer runs it once after the diagnosis.
#include "cmd/norbantis-agent/modes.h"
#include "cmd/norbantis-agent/server_link.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/buildinfo/buildinfo.h"

namespace nb::agent {

Status runFetchConfigWith(const ModeArgs& args, platform::Console& console, LinkEnvironment& env) {
    auto cfg = env.loadConfig(pathFromUtf8(args.configPath));
    if (!cfg) return cfg.error();
    deviceapi::Client client(clientSettings(*cfg), env.newHttpClient(std::chrono::seconds(20)), *env.clock);
    auto got = client.fetchDeviceConfig(Context::background());
    if (!got) return got.error();
    const deviceapi::DeviceConfig& c = got->config;
    NB_TRY(deviceapi::checkStationPaths(c, deviceapi::agentFolderOf(pathFromUtf8(cfg->dataDirectory))));
    // The server's texts are printed as text only: no control character reaches the console.
    console.out(str::format("norbantis-agent %s fetched config: schemaVersion=%lld deviceId=%s expectedSource=%s hmacRequired=%s",
                            buildinfo::current().version.c_str(), static_cast<long long>(c.schemaVersion),
                            str::withoutControls(c.device.id).c_str(), str::withoutControls(c.source.expectedType).c_str(),
                            c.upload.hmacRequired ? "true" : "false"));
    return {};
}

Status runFetchConfig(const ModeArgs& args, platform::Console& console) {
    LinkEnvironment env = LinkEnvironment::system();
    return runFetchConfigWith(args, console, env);
}

}  // namespace nb::agent
