// -diagnose: sixteen cheap checks of the station, one signed device API request among them.
// The installer runs it with "-format json" as its gate: one JSON line on standard output,
// and the exit code says whether any check failed.
#include <algorithm>
#include <array>

#include "cmd/norbantis-agent/modes.h"
#include "cmd/norbantis-agent/server_link.h"
#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/base/utf8_path.h"
#include "internal/buffer/buffer.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/diagnosis/checks.h"
#include "internal/diagnosis/diagnosis.h"
#include "internal/logging/logger.h"
#include "internal/logging/redact.h"
#include "internal/platform/console.h"
#include "internal/platform/diagnostics.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/known_folder.h"
#include "internal/platform/sqlite.h"
#include "internal/platform/system.h"
#include "internal/runtimehealth/runtimehealth.h"
#include "internal/secrets/secrets.h"
#include "internal/smaartapi/guard.h"
#include "internal/source/profile.h"
#include "internal/source/websocket.h"

namespace nb::agent {

namespace {

using namespace std::chrono_literals;

// Queried by checkAcl as the service whose SID needs grants, alongside the updater service name
// queried by checkUpdater.
constexpr std::string_view kAgentServiceName = "NorbantisAgent";
constexpr std::string_view kUpdaterServiceName = "NorbantisUpdater";
// A refusal to talk to what holds the Smaart API port.
constexpr std::string_view kSmaartRefusedCode = "NB-AGT-SMAART-001 ";

// Thresholds of the judgements below.
constexpr std::chrono::seconds kClockWarn{60};
constexpr std::chrono::seconds kClockFail{300};  // the signing window: beyond it requests are refused
// 256 << 20 bytes is 256 MiB; less free space than this fails the disk check.
constexpr std::uint64_t kDiskFailBytes = 256ull << 20;
// 1 << 30 bytes is 1 GiB; less free space than this, or under 5% free, makes the disk check warn.
constexpr std::uint64_t kDiskWarnBytes = 1ull << 30;
// Outbox entries due for longer than this count as overdue and make the outbox check warn.
constexpr std::chrono::seconds kOutboxOverdue{3600};

using diagnosis::CheckStatus;
using diagnosis::Outcome;
using diagnosis::fail;
using diagnosis::pass;
using diagnosis::skip;
using diagnosis::warn;

// Converts to binary gigabytes with one decimal; for example, 1610612736 bytes gives "1.5 GiB".
std::string bytesText(std::uint64_t n) {
    return str::format("%.1f GiB", static_cast<double>(n) / static_cast<double>(1ull << 30));
}

// What the checks share: the configuration as written and as loaded, and the one signed
// device API exchange.
struct Station {
    std::filesystem::path configPath;
    std::optional<config::BootstrapConfig> written;  // bootstrap.json decoded, folder defaults applied
    // After readStation, exactly one of written and writtenError is set, including when the path
    // is empty.
    std::optional<Error> writtenError;
    std::optional<config::BootstrapConfig> loaded;  // with the secret store
    std::optional<Error> loadError;
    // Taken from written and replaced by the loaded value when loading succeeds. It stays empty
    // when both fail, and then the data-folder checks skip.
    std::filesystem::path dataDirectory;

    // Left unset when no loaded configuration exists, because then no request is made.
    std::optional<Result<deviceapi::FetchedConfig>> fetch;
    std::optional<deviceapi::DeviceConfig> deviceConfig;  // fetched, else the cached copy
    // Either "server" or "cache". It is recorded even when the configuration is refused, so
    // reports still say where it came from.
    std::string deviceConfigOrigin;
    std::optional<Error> deviceConfigRefused;  // a configuration that asks for files outside the station's folder

    // Makes the profile load at most once, whichever check asks for it first.
    bool profileTried = false;
    std::optional<source::ConformanceProfile> profile;
    std::optional<Error> profileError;
};

void readStation(Station& st, const ModeArgs& args, DiagnoseEnvironment& env) {
    st.configPath = pathFromUtf8(args.configPath);
    if (args.configPath.empty()) {
        st.writtenError = Error("config path is required via -config or NORBANTIS_AGENT_CONFIG");
        st.loadError = st.writtenError;
        return;
    }
    if (auto decoded = diagnosis::readBootstrap(st.configPath, config::decodeBootstrapConfig); !decoded) {
        st.writtenError = decoded.error();
    } else {
        st.written = std::move(*decoded);
        auto folder = st.configPath.parent_path();
        if (str::isBlank(st.written->dataDirectory)) st.written->dataDirectory = pathToUtf8(folder / "data");
        if (str::isBlank(st.written->logDirectory)) st.written->logDirectory = pathToUtf8(folder / "logs");
        st.dataDirectory = pathFromUtf8(st.written->dataDirectory);
    }
    // The loaded form also reads the secret store through the link, and its data folder takes
    // precedence over the written one.
    auto loaded = env.link.loadConfig(st.configPath);
    if (loaded) {
        st.loaded = std::move(*loaded);
        st.dataDirectory = pathFromUtf8(st.loaded->dataDirectory);
    } else {
        st.loadError = loaded.error();
    }
}

// Takes a configuration only when every path in it stays below the agent's folder: this
// mode runs elevated, and the checks below open what the configuration names.
void acceptDeviceConfig(Station& st, deviceapi::DeviceConfig config, std::string origin) {
    // A refusal leaves deviceConfig unset, so later checks find no configuration, and checkBackup
    // fails with the refusal message.
    if (auto refused = deviceapi::checkStationPaths(config, deviceapi::agentFolderOf(st.dataDirectory)); !refused) {
        st.deviceConfigRefused = refused.error();
        st.deviceConfigOrigin = std::move(origin);
        return;
    }
    st.deviceConfig = std::move(config);
    st.deviceConfigOrigin = std::move(origin);
}

// The one signed device-configuration request.
void fetchDeviceConfig(Station& st, DiagnoseEnvironment& env) {
    if (st.loaded) {
        // This is the only device API request of the run, with a 20-second client.
        deviceapi::Client client(clientSettings(*st.loaded), env.link.newHttpClient(20s), *env.link.clock);
        st.fetch = client.fetchDeviceConfig(Context::background());
        if (st.fetch->ok()) {
            // After a successful fetch the cache is not consulted.
            acceptDeviceConfig(st, st.fetch->value().config, "server");
            return;
        }
    }
    // The cached copy is used when there is no loaded configuration or the request failed,
    // provided a data folder is known.
    if (!st.dataDirectory.empty()) {
        if (auto cached = deviceapi::loadCachedDeviceConfig(st.dataDirectory); cached) {
            acceptDeviceConfig(st, std::move(*cached), "cache");
        }
    }
}

const source::ConformanceProfile* profileOf(Station& st) {
    // profileTried flips only when a profile path is written, so without one every call returns
    // null and tries nothing.
    if (!st.profileTried && st.written && !str::isBlank(st.written->conformanceProfilePath)) {
        st.profileTried = true;
        auto p = source::loadConformanceProfile(pathFromUtf8(st.written->conformanceProfilePath), st.written->productionMode);
        if (p) {
            st.profile = std::move(*p);
        } else {
            st.profileError = p.error();
        }
    }
    // The pointer refers into st and stays valid only as long as st does.
    return st.profile ? &*st.profile : nullptr;
}

Outcome checkBuild(Station& st, DiagnoseEnvironment& env) {
    const auto& b = buildinfo::current();
    std::vector<std::string> missing;
    // Every build metadata member must be non-blank; all blank ones are listed together.
    for (const auto& [name, value] : buildinfo::members(b)) {
        if (str::isBlank(*value)) missing.emplace_back(name);
    }
    if (!missing.empty()) return fail("build metadata incomplete: missing " + str::join(missing, ", "));
    std::string meta = "build metadata complete: version=" + b.version + " channel=" + b.updateChannel +
                       " commit=" + b.repositoryCommit.substr(0, 12);
    auto program = env.programPath();
    if (!program) return fail(meta + "; locate program file: " + program.error().message());
    auto signer = platform::diagnostics::authenticodeSigner(*program);
    // The signer result has two layers: an empty outer layer means the platform cannot check and
    // the check skips, while an inner error fails.
    if (!signer) return skip(meta + "; Authenticode signatures cannot be verified on this platform");
    if (!*signer) return fail(meta + "; Authenticode: " + signer->error().message());
    // Only the configured fingerprint is lowercased before the exact comparison with the signer
    // value.
    std::string expected = st.written ? str::toLowerAscii(st.written->releaseTrustAuthenticodeSignerFingerprint) : "";
    if (expected.empty()) return warn(meta + "; signed by " + signer->value() + ", no expected signer configured");
    if (signer->value() != expected) return fail(meta + "; signed by " + signer->value() + ", expected " + expected);
    return pass(meta + "; Authenticode signer matches");
}

Outcome checkBootstrap(Station& st) {
    if (!st.written) return fail(st.writtenError->message());
    // The configuration's rules, with what the secret store provides taken as present: the
    // store itself is the dpapi check's.
    config::BootstrapConfig& w = *st.written;
    // Placeholders stand in for what the secret store would provide, so validate judges only the
    // fields bootstrap.json itself holds.
    w.deviceToken = SecretString("present");
    w.hmacSecret = SecretString("present");
    w.updateRequestSigningKey = SecretBytes(64);
    Status valid = w.validate();
    // They are cleared right after validation, so no placeholder reaches later checks that read
    // st.written.
    w.deviceToken.clear();
    w.hmacSecret.clear();
    w.updateRequestSigningKey = SecretBytes();
    if (!valid) return fail(valid.error().message());
    // A load that fails although the store opens fails on the configuration itself.
    if (st.loadError && secrets::loadBundle(pathFromUtf8(w.secretStorePath), w.deviceId).ok()) return fail(st.loadError->message());
    return pass("bootstrap.json is valid: deviceId=" + w.deviceId + " serverUrl=" + w.serverUrl);
}

Outcome checkAcl(Station& st) {
    if (!st.written) return skip("bootstrap.json could not be read");
    using platform::diagnostics::Access;
    const auto& w = *st.written;
    // Each entry pairs a path with the least access the service needs on it.
    std::vector<std::pair<std::filesystem::path, Access>> wanted = {
        {st.configPath.parent_path(), Access::ReadExecute},
        {st.configPath, Access::Read},
        {pathFromUtf8(w.secretStorePath), Access::Read},
        {pathFromUtf8(w.dataDirectory), Access::Modify},
        {pathFromUtf8(w.logDirectory), Access::Modify},
    };
    std::vector<std::string> lacking, unreadable;
    for (const auto& [path, access] : wanted) {
        auto has = platform::diagnostics::serviceSidHasAccess(kAgentServiceName, path, access);
        // An empty outer result means the platform has no such rules, so the whole check skips.
        if (!has) return skip("Windows access rules and service SIDs do not exist on this platform");
        if (!*has) {
            unreadable.push_back(pathToUtf8(path) + ": " + has->error().message());
        } else if (!has->value()) {
            lacking.push_back(pathToUtf8(path));
        }
    }
    // Paths whose rules cannot be read are reported in preference to missing grants.
    if (!unreadable.empty()) return warn("access rules could not be read: " + str::join(unreadable, "; "));
    if (!lacking.empty()) {
        return warn("NT SERVICE\\NorbantisAgent lacks its grant on: " + str::join(lacking, ", ") +
                    " (the installer grants it when it registers the service)");
    }
    return pass("NT SERVICE\\NorbantisAgent holds its grants on the configuration, data and log folders");
}

Outcome checkSecretStore(Station& st) {
    if (!st.written) return skip("bootstrap.json could not be read");
    return diagnosis::checkSecretStore(st.written->secretStorePath, st.written->deviceId,
                                       [](const std::filesystem::path& store, std::string_view deviceId) -> Status {
                                           auto bundle = secrets::loadBundle(store, deviceId);
                                           if (!bundle) return bundle.error();
                                           return {};
                                       });
}

Outcome checkNetwork(Station& st, DiagnoseEnvironment& env) {
    if (!st.written || str::isBlank(st.written->serverUrl)) return skip("no server URL configured");
    std::string base = st.written->serverUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    auto http = env.link.newHttpClient(10s);
    platform::HttpRequest req{"GET", base + std::string(deviceapi::kHealthPath), {{"User-Agent", userAgent()}}, ""};
    // The response is capped at 64 KiB and only its status is used.
    auto r = http->send(Context::background(), req, 64 * 1024);
    if (!r) return fail("server " + base + " unreachable: " + r.error().message());
    // A 5xx answer warns. Any other status, 4xx included, passes, because this check is about
    // reaching the server.
    if (r->status >= 500) return warn(str::format("server %s answered HTTP %ld on its health endpoint", base.c_str(), r->status));
    // TLS is named when the scheme, in any letter case, is https.
    bool tls = str::toLowerAscii(base.substr(0, 8)) == "https://";
    return pass(str::format("name resolution, TCP%s to %s work (HTTP %ld)", tls ? " and TLS" : "", base.c_str(),
                            r->status));
}

const deviceapi::ApiFailure* failureOf(const Station& st) {
    if (!st.fetch || st.fetch->ok()) return nullptr;
    // Also returns null when the error carries no ApiFailure.
    return st.fetch->error().find<deviceapi::ApiFailure>();
}

Outcome checkAuthentication(Station& st) {
    if (!st.loaded) return skip("bootstrap identity is unavailable");
    // st.fetch exists whenever st.loaded does, because fetchDeviceConfig makes the request for
    // every loaded configuration.
    if (st.fetch->ok()) return pass("Device API authentication accepted");
    const auto* f = failureOf(st);
    // A 2xx failure means the credentials were accepted and a later step failed, which the
    // signed-response check judges.
    if (f != nullptr && f->status >= 200 && f->status <= 299) return pass("Device API authentication accepted");
    // A non-zero status means the server answered with a refusal; status 0 means no HTTP answer
    // came back.
    if (f != nullptr && f->status != 0) return fail("category=" + f->category + " code=" + f->code);
    return fail("Device API authentication probe failed");
}

Outcome checkSignedResponse(Station& st) {
    if (!st.loaded) return skip("bootstrap identity is unavailable");
    if (st.fetch->ok()) {
        return pass("server answer verified: key id " + st.fetch->value().verified.keyId + ", bound to the request");
    }
    const auto* f = failureOf(st);
    // A signature failure, or a protocol failure on a 2xx answer, fails this check. Anything else
    // means nothing signed arrived, so it skips.
    if (f != nullptr && f->category == deviceapi::category::kSignature) return fail(st.fetch->error().message());
    if (f != nullptr && f->category == deviceapi::category::kProtocol && f->status >= 200 && f->status <= 299) {
        return fail("signed device configuration is invalid: " + st.fetch->error().message());
    }
    return skip("no signed answer to verify: the request was not accepted");
}

Outcome checkClock(Station& st, DiagnoseEnvironment& env) {
    if (!st.fetch || !st.fetch->ok()) return skip("no signed server time available");
    // The offset is server time minus the station clock, so it is positive when the station is
    // behind.
    auto offset =
        std::chrono::duration_cast<std::chrono::seconds>(st.fetch->value().verified.serverTime - env.link.clock->now());
    auto magnitude = offset < 0s ? -offset : offset;
    std::string d = str::format("station clock differs from the server's signed time by %lld s",
                                static_cast<long long>(offset.count()));
    // Both limits are strict. An offset of 60 s passes and 90 s warns; 300 s still warns, and 301
    // s fails.
    if (magnitude > kClockFail) return fail(d);
    if (magnitude > kClockWarn) return warn(d);
    return pass(d);
}

// The Smaart API is the station's own: its address comes from bootstrap.json alone, whatever
// the server's device configuration names, and the password goes only to the console user's
// installed Smaart.
Outcome checkSmaart(Station& st, DiagnoseEnvironment& env) {
    // An empty configuration stands in when bootstrap.json is unreadable, so endpointOf still gets
    // its defaults.
    const config::BootstrapConfig none;
    const config::BootstrapConfig& fromFile = st.written ? *st.written : none;
    // Only an explicitly written URL is validated; a blank one leaves the choice to endpointOf.
    if (!str::isBlank(fromFile.smaartApiUrl)) {
        if (auto valid = config::validateEffectiveSmaartApiUrl(fromFile.smaartApiUrl, fromFile.productionMode,
                                                               fromFile.allowNonLocalSmaartApi);
            !valid) {
            return fail(valid.error().message());
        }
    }
    const source::ConformanceProfile* profile = profileOf(st);
    // The WebSocket path comes from the profile when one is loaded, otherwise "/".
    auto endpoint = smaartapi::endpointOf(fromFile, profile != nullptr ? std::string_view(profile->websocketPath) : "/");
    if (!endpoint) {
        if (endpoint.error().find<smaartapi::ListenerRefused>()) return fail(std::string(kSmaartRefusedCode) + endpoint.error().message());
        return fail(endpoint.error().message());
    }
    smaartapi::Guard guard(*env.desktop, env.programFiles());
    // One 5-second deadline covers the handshake or the whole dialogue.
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 5s);
    if (profile == nullptr) {
        // Without a profile there is no dialogue to run: the handshake only, which carries
        // nothing of the station's, behind the same check.
        auto checked = guard.check(endpoint->port);
        std::optional<Error> failure;
        if (checked) {
            auto ws = source::WebSocket::dial(ctx, endpoint->url);
            if (ws) {
                (void)(*ws)->close(ctx);
            } else {
                failure = ws.error();
            }
        } else {
            failure = checked.error();
        }
        // cancel runs before every return of this branch.
        cancel();
        if (!failure) return pass("Smaart API answers the WebSocket handshake at " + endpoint->url + " (no profile to run its dialogue)");
        if (failure->find<smaartapi::ListenerRefused>()) return fail(std::string(kSmaartRefusedCode) + failure->message());
        // A refusal by the guard fails with the code prefix; any other failure only warns, since
        // the program may simply not be running.
        return warn("Smaart API not reachable at " + endpoint->url + " (is Smaart running?): " + failure->message());
    }
    source::DialogueOptions options;
    options.answerTimeout = 5s;
    // The password is redacted from dialogue output, and it is set only on a copy, so the profile
    // shared through st stays unchanged.
    if (st.loaded && !st.loaded->smaartApiPassword.empty()) options.redact.push_back(st.loaded->smaartApiPassword.str());
    source::ConformanceProfile withPassword = *profile;
    if (st.loaded) withPassword.setSmaartApiPassword(st.loaded->smaartApiPassword);
    auto outcome = guard.runDialogue(ctx, *endpoint, withPassword.dialogueScript(), options);
    cancel();
    if (!outcome) {
        // A refused listener fails, an unreachable endpoint warns, and any other dialogue error
        // fails as a deviation from the profile.
        if (outcome.error().find<smaartapi::ListenerRefused>() != nullptr) {
            return fail(std::string(kSmaartRefusedCode) + outcome.error().message());
        }
        if (outcome.error().find<source::DialogueUnreachable>() != nullptr) {
            return warn("Smaart API not reachable at " + endpoint->url + " (is Smaart running?): " + outcome.error().message());
        }
        return fail("Smaart API at " + endpoint->url + " does not follow the profile's dialogue: " + outcome.error().message());
    }
    return pass("Smaart API at " + endpoint->url + " answered the profile's dialogue");
}

Outcome checkProfile(Station& st) {
    if (!st.written) return skip("bootstrap.json could not be read");
    // A missing profile path warns rather than fails.
    if (str::isBlank(st.written->conformanceProfilePath)) return warn("no conformance profile is installed");
    const source::ConformanceProfile* profile = profileOf(st);
    // profileError is set here, because the path is non-blank and profileOf already tried and
    // failed.
    if (profile == nullptr) return fail(st.profileError->message());
    const std::string& build = st.written->smaartBuild;
    std::string builds = str::join(profile->builds, ", ");
    // A blank or "unknown" build only warns and lists the builds the profile covers.
    if (str::isBlank(build) || build == "unknown") {
        return warn("the installed Smaart build is unknown; profile " + profile->profileId + " covers " + builds);
    }
    // Coverage means an exact string match against one of the profile's builds.
    if (std::find(profile->builds.begin(), profile->builds.end(), build) == profile->builds.end()) {
        return fail("Smaart build " + build + " is not covered by profile " + profile->profileId + " (" + builds + ")");
    }
    return pass("Smaart build " + build + " is covered by profile " + profile->profileId);
}

Outcome checkRequiredMetrics(Station& st) {
    if (!st.deviceConfig) return skip("no device configuration available");
    const source::ConformanceProfile* profile = profileOf(st);
    if (profile == nullptr) return skip("no conformance profile loaded");
    const auto& src = st.deviceConfig->source;
    std::vector<std::string> unmapped;
    // Each required metric needs a profile metric with the identical normalizedKey.
    for (const auto& metric : src.requiredMetrics) {
        bool mapped = std::any_of(profile->event.metrics.begin(), profile->event.metrics.end(),
                                  [&](const source::ProfileMetric& m) { return m.normalizedKey == metric; });
        if (!mapped) unmapped.push_back(metric);
    }
    if (!unmapped.empty()) {
        return fail("required metrics not mapped by profile " + profile->profileId + ": " + str::join(unmapped, ", "));
    }
    // Required meters are only counted here, not checked.
    std::string d = str::format("%zu required metric(s) mapped by the profile; %zu required meter(s) are checked as "
                                "measurements arrive",
                                src.requiredMetrics.size(), src.requiredMeters.size());
    if (profile->event.loggingActiveWhenConnected) d += "; logging counts as active while connected";
    return pass(d + " (device configuration from " + st.deviceConfigOrigin + ")");
}

Outcome walProbe(const Station& st, const std::string& operationId) {
    // The probe file is named with this run's operation id, so it cannot coincide with the real
    // buffer file.
    auto probePath = st.dataDirectory / (".diagnose-wal-" + operationId + ".sqlite");
    std::string outcome;
    {
        // This block closes the connection before the probe files are removed below.
        auto db = platform::sqlite::Connection::open(probePath);
        if (!db) return fail("buffer not created yet, and SQLite cannot create a database in " + pathToUtf8(st.dataDirectory) +
                             ": " + db.error().message());
        auto mode = (*db)->queryText("PRAGMA journal_mode=WAL");
        if (!mode) {
            outcome = mode.error().message();
        } else if (mode->value_or("") != "wal") {
            outcome = "journal mode " + mode->value_or("unknown") + " instead of WAL";
        } else if (auto w = (*db)->exec("CREATE TABLE probe(v); INSERT INTO probe VALUES(1);"); !w) {
            outcome = w.error().message();
        }
    }
    // Removes the database and its -wal and -shm companions, ignoring files that were never made.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        auto file = probePath;
        (void)platform::removeFile(file += suffix);
    }
    if (!outcome.empty()) return fail("buffer not created yet; WAL probe in the data folder failed: " + outcome);
    return pass("buffer not created yet (the service creates it); a WAL database works in the data folder");
}

Outcome checkSqlite(Station& st, const std::string& operationId) {
    if (st.dataDirectory.empty()) return skip("bootstrap.json could not be read");
    if (!diagnosis::bufferExists(st.dataDirectory)) return walProbe(st, operationId);
    // An existing buffer is opened read-write, must already be in WAL mode, and gets a quick scan.
    return diagnosis::checkBuffer(st.dataDirectory, {.mode = platform::sqlite::OpenMode::ReadWrite,
                                                     .requireWal = true,
                                                     .scan = diagnosis::Scan::Quick})
        .outcome;
}

Outcome checkOutbox(Station& st, DiagnoseEnvironment& env) {
    if (st.dataDirectory.empty()) return skip("bootstrap.json could not be read");
    if (!diagnosis::bufferExists(st.dataDirectory)) return skip("buffer not created yet: nothing queued");
    auto db = platform::sqlite::Connection::open(diagnosis::bufferPath(st.dataDirectory),
                                                 {platform::sqlite::OpenMode::ReadWrite, 2000ms});
    if (!db) return fail(db.error().message());
    auto state = buffer::outboxState(**db, env.link.clock->now(), kOutboxOverdue);
    if (!state) return fail("read outbox: " + state.error().message());
    // Picks "entry" or "entries" by count.
    std::string d = str::format("%lld outbox entr%s, %lld retrying (max attempts %lld), %lld due for over an hour",
                                static_cast<long long>(state->entries), state->entries == 1 ? "y" : "ies",
                                static_cast<long long>(state->retrying), static_cast<long long>(state->maxAttempts),
                                static_cast<long long>(state->overdue));
    // Any retrying or overdue entry warns.
    if (state->retrying > 0 || state->overdue > 0) return warn(d);
    return pass(d);
}

Outcome checkDisk(Station& st) {
    if (st.dataDirectory.empty()) return skip("bootstrap.json could not be read");
    auto space = platform::diagnostics::diskSpace(st.dataDirectory);
    if (!space) return fail(space.error().message());
    // Share is 0 when the volume reports a total of 0.
    double share = space->totalBytes == 0 ? 0 : 100.0 * static_cast<double>(space->availableBytes) /
                                                    static_cast<double>(space->totalBytes);
    std::string d = str::format("%s free of %s (%.0f%%) on the data folder's volume", bytesText(space->availableBytes).c_str(),
                                bytesText(space->totalBytes).c_str(), share);
    if (space->availableBytes < kDiskFailBytes) return fail(d);
    // Example: 3 GiB free of 100 GiB is 3%, which warns even though it is above 1 GiB.
    if (space->availableBytes < kDiskWarnBytes || share < 5.0) return warn(d);
    // Free space below the configured buffer limit also warns.
    if (st.deviceConfig && st.deviceConfig->buffer.maxBytes > 0 &&
        space->availableBytes < static_cast<std::uint64_t>(st.deviceConfig->buffer.maxBytes)) {
        return warn(d + "; less than the buffer limit of " + bytesText(static_cast<std::uint64_t>(st.deviceConfig->buffer.maxBytes)));
    }
    return pass(d);
}

Outcome checkBackup(Station& st, const std::string& operationId) {
    std::string pending;
    // A pending restore result is only noted; it never fails the check by itself.
    if (!st.dataDirectory.empty() && platform::inspectPath(st.dataDirectory / "restore-status.json").ok()) {
        pending = "; a restore result (restore-status.json) awaits the service's next start";
    }
    // A refused configuration fails first, even when the folder checks would pass.
    if (st.deviceConfigRefused) return fail(st.deviceConfigRefused->message());
    if (!st.deviceConfig) return skip("no device configuration available" + pending);
    const auto& b = st.deviceConfig->backup;
    if (str::isBlank(b.directory)) return skip("the device configuration names no backup folder" + pending);
    std::filesystem::path dir = pathFromUtf8(b.directory);
    auto info = platform::inspectPath(dir);
    // A missing folder only warns.
    if (!info) return warn("backup folder " + pathToUtf8(dir) + " does not exist yet" + pending);
    if (!info->isDirectory) return fail("backup folder " + pathToUtf8(dir) + " is not a folder");
    auto probe = dir / (".diagnose-" + operationId);
    // The probe file proves the folder is writable and is removed right after.
    if (auto w = platform::writeFile(probe, "probe", platform::Access::inherited); !w) return fail("backup folder is not writable: " + w.error().message());
    (void)platform::removeFile(probe);
    std::string d = str::format("backup folder %s is writable (period %lld min, keeps %lld)", pathToUtf8(dir).c_str(),
                                static_cast<long long>(b.periodMinutes), static_cast<long long>(b.retentionCount));
    // A pending restore turns an otherwise passing result into a warning.
    return pending.empty() ? pass(d) : warn(d + pending);
}

Outcome checkUpdater(Station& st, DiagnoseEnvironment& env) {
    std::vector<std::string> notes;
    bool warned = false;
    if (auto program = env.programPath(); program) {
        auto dir = program->parent_path();
        // Either program name counts as found.
        bool found = platform::inspectPath(dir / "norbantis-updater.exe").ok() ||
                     platform::inspectPath(dir / "norbantis-updater").ok();
        notes.push_back(found ? "updater program beside the agent" : "no updater program beside the agent");
        warned = warned || !found;
    }
    if (env.services != nullptr) {
        auto svc = env.services->queryStatus(kUpdaterServiceName);
        if (svc) {
            notes.push_back("service NorbantisUpdater " + std::string(platform::services::stateName(svc->state)));
        } else {
            // An unregistered updater service warns like any other query error, but is worded
            // apart.
            notes.push_back(svc.error().is(ErrorKind::NotFound) ? "service NorbantisUpdater not registered"
                                                                : "service NorbantisUpdater: " + svc.error().message());
            warned = true;
        }
    }
    // The status so far is Pass or Warn; update-state.json can only worsen it.
    CheckStatus status = warned ? CheckStatus::Warn : CheckStatus::Pass;
    if (!st.dataDirectory.empty()) {
        auto text = platform::readFileLimited(st.dataDirectory / "update" / "update-state.json", 64 * 1024);
        if (!text) {
            notes.push_back(text.error().is(ErrorKind::NotFound) ? "no update recorded"
                                                                 : "update-state.json: " + text.error().message());
            // A missing update-state.json is normal; any other read error warns.
            if (!text.error().is(ErrorKind::NotFound)) status = CheckStatus::Warn;
        } else {
            std::string phase;
            auto doc = json::parseExact(*text);
            // Mismatches are skipped, so unparsable JSON or a non-text phase leaves phase empty
            // and is shown as "unreadable".
            if (doc) json::ObjectReader(*doc, json::OnMismatch::Skip).text("phase", phase);
            notes.push_back("last update phase " + (phase.empty() ? std::string("unreadable") : phase));
            // failed_restore fails. Any phase other than succeeded, unreadable included, turns
            // Pass into Warn.
            if (phase == "failed_restore") {
                status = CheckStatus::Fail;
            } else if (phase != "succeeded" && status == CheckStatus::Pass) {
                status = CheckStatus::Warn;
            }
        }
    }
    if (st.written) notes.push_back(st.written->autoUpdateEnabled ? "signed auto-update enabled" : "auto-update disabled");
    return {status, str::join(notes, "; ")};
}

struct Entry {
    std::string_view key;
    Outcome result;
};

}  // namespace

Status runDiagnoseWith(const ModeArgs& args, platform::Console& console, DiagnoseEnvironment& env) {
    // The format is validated here too, because runDiagnose can be called without run's check.
    if (args.format != "human" && args.format != "json" && args.format != "support-report") {
        return Error("diagnostic format must be human, json, or support-report");
    }
    // The operation id names the probe files and appears in every output format.
    auto operationId = env.newOperationId();
    if (!operationId) return Error::wrap("create operation id: %w", operationId.error());
    const std::string generatedAt = nb::formatUtcSeconds(env.link.clock->now());

    Station st;
    // Reading and fetching happen once before the checks, which all judge the same Station.
    readStation(st, args, env);
    fetchDeviceConfig(st, env);

    std::vector<Entry> entries;
    // Entries are reported in this order; checkSmaart is the first to load the profile through
    // profileOf.
    entries.push_back({"build_metadata_authenticode", checkBuild(st, env)});
    entries.push_back({"bootstrap_schema", checkBootstrap(st)});
    entries.push_back({"acl_service_sid", checkAcl(st)});
    entries.push_back({"dpapi", checkSecretStore(st)});
    entries.push_back({"dns_tcp_tls", checkNetwork(st, env)});
    entries.push_back({"device_api_authentication", checkAuthentication(st)});
    entries.push_back({"signed_server_response", checkSignedResponse(st)});
    entries.push_back({"clock_offset", checkClock(st, env)});
    entries.push_back({"smaart_process_loopback_websocket", checkSmaart(st, env)});
    entries.push_back({"exact_profile_build_match", checkProfile(st)});
    entries.push_back({"logging_required_meters_metrics", checkRequiredMetrics(st)});
    entries.push_back({"sqlite_wal", checkSqlite(st, *operationId)});
    entries.push_back({"outbox_retry_state", checkOutbox(st, env)});
    entries.push_back({"disk_pressure", checkDisk(st)});
    entries.push_back({"backup_restore", checkBackup(st, *operationId)});
    entries.push_back({"updater_installation_state", checkUpdater(st, env)});

    // Every detail leaves the agent: the station's own credentials never appear in it.
    logging::Redactor redactor;
    // Only a loaded configuration supplies credentials to redact.
    if (st.loaded) {
        redactor.addSecret(st.loaded->deviceToken.str());
        redactor.addSecret(st.loaded->hmacSecret.str());
        redactor.addSecret(st.loaded->smaartApiPassword.str());
    }
    std::vector<diagnosis::Check> checks;
    for (auto& e : entries) {
        // Each detail is redacted first and then passed through cleanDetail.
        checks.push_back({std::string(e.key), e.result.status, diagnosis::cleanDetail(redactor.redact(e.result.detail))});
    }
    // The counts are indexed pass, warn, fail, skip, matching the summary line below.
    auto counts = diagnosis::countByStatus(checks);
    const auto& build = buildinfo::current();
    if (args.format == "json") {
        json::Value doc = json::Value::object();
        doc["schemaVersion"] = 1;
        doc["bootId"] = args.bootId;
        doc["operationId"] = *operationId;
        doc["generatedAt"] = generatedAt;
        // The agent block lists build members sorted by name, unlike the fixed order of -version.
        doc["agent"] = buildinfo::toJson(build, buildinfo::MemberOrder::ByName);
        doc["checks"] = diagnosis::checksJson(checks);
        console.out(json::encode(doc));
    } else {
        if (args.format == "support-report") {
            console.out("Norbantis agent support report (diagnosis)");
            console.out("config: " + redactor.redact(args.configPath));
            if (st.written) console.out("deviceId: " + st.written->deviceId + "  server: " + redactor.redact(st.written->serverUrl));
            if (st.deviceConfig) console.out("device configuration: from the " + st.deviceConfigOrigin);
        } else {
            console.out("Norbantis agent diagnosis");
        }
        console.out("generatedAt: " + generatedAt + "  bootId: " + args.bootId + "  operationId: " + *operationId);
        console.out("agent: " + build.version + " (" + build.updateChannel + ", commit " + build.repositoryCommit +
                    ", built " + build.buildTime + ")");
        for (const auto& c : checks) console.out(diagnosis::statusLabel(c.status) + "  " + c.key + ": " + c.detail);
        console.out(str::format("result: %d pass, %d warn, %d fail, %d skip", counts[0], counts[1], counts[2], counts[3]));
    }
    // Only failed checks turn into an error, which run reports as exit code 1; warnings and skips
    // still return success.
    if (counts[static_cast<std::size_t>(CheckStatus::Fail)] > 0) return Error("one or more diagnostic checks failed");
    return {};
}

// Wires the real platform services into the environment that runDiagnoseWith uses.
DiagnoseEnvironment DiagnoseEnvironment::system() {
    DiagnoseEnvironment env;
    env.link = LinkEnvironment::system();
    env.services = &platform::services::systemManager();
    env.programPath = [] { return platform::executablePath(); };
    env.newOperationId = [] { return logging::newUuid(); };
    env.desktop = &platform::systemDesktop();
    env.programFiles = [] {
        // An unknown ProgramFiles folder yields an empty path.
        return pathFromUtf8(platform::knownFolderText(platform::KnownFolder::ProgramFiles, platform::systemEnvironment()).value_or(""));
    };
    return env;
}

Status runDiagnose(const ModeArgs& args, platform::Console& console) {
    DiagnoseEnvironment env = DiagnoseEnvironment::system();
    return runDiagnoseWith(args, console, env);
}

}  // namespace nb::agent
