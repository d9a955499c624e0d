#pragma once

// A throw-away station for the server-link mode tests: a station-simulator root (for the
// DPAPI stand-in and the event log), an installed configuration with its secret store, and
// the development fleet server over TLS that knows the station's credentials.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "cmd/norbantis-agent/server_link.h"
#include "internal/base/json.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/http.h"
#include "internal/platform/process.h"
#include "internal/platform/system.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/recording_console.h"
#include "internal/testsupport/sim_root.h"
#include "tools/devfleet/devfleet.h"

namespace nb::agent::testing {

inline constexpr const char* kDeviceId = "dev-link-0001";
inline constexpr const char* kDeviceToken = "nbdtk_link-test-token-0001";
inline constexpr const char* kHmacSecret = "link-test-hmac-secret-0001";

using testsupport::ScopedEnv;

class LinkStation {
public:
    // `simulatedStation`: lay the simulator root out with new-station.sh (its stand-in
    // commands included) instead of a bare state folder.
    explicit LinkStation(const std::string& name, bool simulatedStation = false) {
        root = platform::tempDirectory() / ("nb-link-" + std::to_string(::getpid()) + "-" + name);
        EXPECT_TRUE(platform::removeTree(root).ok());
        if (simulatedStation) {
            auto made = platform::runProcess(
                platform::systemProcessRunner(),
                {.program = "bash",
                 .args = {std::string(NB_SOURCE_DIR) + "/tests/station-sim/new-station.sh", (root / "sim").string()},
                 .output = platform::ProcessSpec::Output::Capture});
            EXPECT_TRUE(made.ok() && made->exitCode == 0) << (made.ok() ? made->output : made.error().message());
        }
        for (auto* dir : {"sim/state", "config", "data", "logs"}) {
            EXPECT_TRUE(platform::createFolders(root / dir, platform::Access::inherited).ok());
        }
        // The installation registers the event source before the agent first runs.
        testsupport::registerSimulatedEventSource(root / "sim");
        simRoot_.emplace("NORBANTIS_SIM_ROOT", (root / "sim").string());

        devfleet::Options o;
        o.tlsDir = root / "tls";
        auto s = devfleet::Server::start(o);
        EXPECT_TRUE(s.ok()) << (s.ok() ? "" : s.error().message());
        if (s.ok()) server = std::move(*s);
        // The platform's HTTP client trusts the development CA the way a station trusts its
        // fleet root: through the trust store it is told about.
        certFile_.emplace("SSL_CERT_FILE", server ? server->caFile().string() : "");
        EXPECT_EQ(control(json::Value{{"deviceId", kDeviceId}, {"deviceToken", kDeviceToken}, {"hmacSecret", kHmacSecret}}),
                  200);

        secrets::InitInput in;
        in.deviceId = kDeviceId;
        in.deviceToken = SecretString(kDeviceToken);
        in.hmacSecret = SecretString(kHmacSecret);
        in.secretStorePath = (root / "config" / "agent-secrets.json").string();
        auto st = secrets::initializeStore(in);
        EXPECT_TRUE(st.ok()) << (st.ok() ? "" : st.error().message());
        writeBootstrap([](json::Value&) {});
    }
    ~LinkStation() {
        server.reset();
        certFile_.reset();
        simRoot_.reset();
        (void)platform::removeTree(root);
    }

    std::filesystem::path bootstrapPath() const { return root / "config" / "bootstrap.json"; }
    std::filesystem::path dataDirectory() const { return root / "data"; }

    // Writes bootstrap.json the way the installer does, after `edit` changed it.
    void writeBootstrap(const std::function<void(json::Value&)>& edit) {
        json::Value b = json::Value::object();
        b["serverUrl"] = server ? server->origin() : "";
        b["deviceId"] = kDeviceId;
        b["secretStorePath"] = (root / "config" / "agent-secrets.json").string();
        b["dataDirectory"] = dataDirectory().string();
        b["logDirectory"] = (root / "logs").string();
        b["conformanceProfilePath"] = "";
        // Nothing listens on port 1: Smaart is "not running".
        b["smaartApiUrl"] = "ws://127.0.0.1:1";
        b["smaartBuild"] = "unknown";
        b["productionMode"] = false;
        b["allowNonLocalSmaartApi"] = false;
        b["autoUpdateEnabled"] = false;
        b["signedUpdateVerificationEnabled"] = false;
        edit(b);
        EXPECT_TRUE(platform::writeFile(bootstrapPath(), json::encode(b, {.indent = 4}), platform::Access::inherited).ok());
    }

    // The development fleet server's test control for this station.
    long control(json::Value body) {
        if (!server) return -1;
        if (!body.contains("deviceId")) body["deviceId"] = kDeviceId;
        auto http = platform::newHttpClient({.caFile = server->caFile()});
        platform::HttpRequest req{"POST", server->origin() + "/devfleet/device-api/devices",
                                  {{"Content-Type", "application/json"}}, json::encode(body)};
        auto r = http->send(Context::background(), req, 65536);
        return r ? r->status : -1;
    }

    // The application events written on this station.
    std::string events() const {
        auto r = platform::readFile(root / "sim" / "state" / "eventlog" / "Application.jsonl");
        return r ? *r : "";
    }

    ModeArgs args(std::string format = "human") const {
        return ModeArgs{bootstrapPath().string(), std::move(format), "6f1c1d2e-8a7b-4c3d-9e0f-112233445566"};
    }

    std::filesystem::path root;
    std::unique_ptr<devfleet::Server> server;

private:
    std::optional<ScopedEnv> simRoot_;
    std::optional<ScopedEnv> certFile_;
};

using testsupport::RecordingConsole;

}  // namespace nb::agent::testing
