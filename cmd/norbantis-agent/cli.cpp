/*
 * Parses the agent's command line, using environment variables as option defaults, and picks one
 * mode in a fixed order: -version, the two secret-store initializations, -diagnose, and then
 * -fetch-config or -service, which need a config path. Before any mode runs, run fills a Redactor
 * with every credential it has seen, builds an Agent that owns the logger and event writer, and
 * announces the start, so even a bad option leaves a startup record. Agent::fail is the failure
 * path for the secret-store forms and for modes run through runMode. It classifies and redacts the
 * error, writes one line to standard error, the log and the event log, and returns exit code 1.
 */
#include "cmd/norbantis-agent/cli.h"

#include <memory>

#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/flags.h"
#include "internal/config/config.h"
#include "internal/logging/events.h"
#include "internal/logging/failure.h"
#include "internal/logging/logger.h"
#include "internal/platform/known_folder.h"
#include "internal/secrets/secrets.h"

namespace nb::agent {

namespace {

constexpr std::string_view kProgram = "norbantis-agent";

// The string members start from the environment defaults registered in run, and any matching flag
// on the command line overwrites them.
struct Options {
    bool version = false;
    bool initSecretStoreStdin = false;
    bool initSecretStore = false;
    bool diagnose = false;
    bool fetchConfig = false;
    bool service = false;
    std::string config;
    std::string format;
    std::string deviceToken;
    std::string hmacSecret;
    std::string smaartApiPassword;
    std::string deviceId;
    std::string secretStore;

    // The three credential members are handed to wipe when Options leaves scope; for the Options
    // in run, that happens after the chosen mode has returned.
    ~Options() {
        wipe(deviceToken);
        wipe(hmacSecret);
        wipe(smaartApiPassword);
    }
};

// Holds the logger and event writer for one start, so the startup record, every coded failure and
// the secret-store messages share one boot id and one redactor.
class Agent {
public:
    // events_ takes the address of logger_. This works because logger_ is declared first and so is
    // constructed first.
    Agent(Collaborators& with, std::string bootId, std::shared_ptr<logging::Redactor> redactor, std::filesystem::path logDir)
        : with_(with),
          bootId_(std::move(bootId)),
          logger_({.directory = std::move(logDir)}, bootId_, std::move(redactor), with.clock),
          events_(with.eventLog, &logger_) {}

    // The startup record and event of every start. Neither may stop the agent.
    void announceStart() {
        const auto& build = buildinfo::current();
        // The build fields go into the log record only; the event carries just the boot id.
        json::Value fields = json::Value::object();
        fields["version"] = build.version;
        fields["repositoryCommit"] = build.repositoryCommit;
        fields["buildHash"] = build.buildHash;
        (void)logger_.info("Norbantis agent startup", fields);
        (void)events_.information(logging::kStartupEventId, "Norbantis agent startup bootId=" + bootId_);
    }

    // A failed mode: one coded line on standard error, the same text in the log and as an
    // error event, exit code 1.
    int fail(const Error& error) {
        // The words of the failure choose its code; redaction only hides values, and a short
        // secret must not be able to hide the words.
        auto cls = logging::classifyFailure(error.message());
        // Example: with a password "cret" registered, "secret store broken" is still classified as
        // NB-AGT-SECRET-001 and only then shown as "se[redacted] store broken".
        std::string message = logger_.redactor().redact(error.message());
        // The line has the form "norbantis-agent: <code> <redacted message>", and the same text
        // goes to the log record and the error event.
        std::string line = std::string(kProgram) + ": " + std::string(cls.code) + " " + message;
        with_.console.err(line);
        json::Value fields = json::Value::object();
        fields["code"] = std::string(cls.code);
        // The event id comes from the same classification; the tests pair NB-AGT-SECRET-001 with
        // event 1101, for instance.
        fields["eventId"] = cls.eventId;
        (void)logger_.error(line, fields);
        (void)events_.error(cls.eventId, line);
        return 1;
    }

    int initSecretStoreFromStandardInput(const Options& o) {
        // The standard-input form must not mix with the legacy options or their variables: a
        // store made from both would hold credentials from two sources.
        if (o.initSecretStore || !o.deviceId.empty() || !o.deviceToken.empty() || !o.hmacSecret.empty() ||
            !o.secretStore.empty() || !o.smaartApiPassword.empty()) {
            // This returns before standard input is touched, so a conflicting call consumes
            // nothing. Only non-empty values conflict: an empty variable passes, while a variable
            // holding one space does not.
            return fail(Error("init-secret-store-stdin conflicts with legacy secret-store flags or environment"));
        }
        // One byte more than the limit is requested, so oversized input arrives as limit + 1 bytes
        // and is caught below rather than silently cut at the limit.
        auto text = with_.readStandardInput(secrets::kInitInputMaxBytes + 1);
        if (!text.ok()) return fail(Error::wrap("read secret-store JSON: %w", text.error()));
        // The guard clears the read text on every return that follows, failure returns included.
        struct Wiper {
            std::string& s;
            ~Wiper() { wipe(s); }
        } wiper{*text};
        // Input of exactly the limit passes, and one byte more fails; the tests show a limit of
        // 65536.
        if (text->size() > secrets::kInitInputMaxBytes) return fail(Error("secret-store JSON exceeds 64 KiB"));
        auto input = secrets::decodeInitInput(*text);
        if (!input.ok()) return fail(input.error());
        return initialize(*input);
    }

    // The option values already hold the environment defaults, so credentials given only through
    // NORBANTIS_* variables reach the store. Missing fields are reported by checkInitInput inside
    // initialize.
    int initSecretStoreFromOptions(const Options& o) {
        secrets::InitInput input;
        input.deviceId = o.deviceId;
        input.deviceToken = SecretString(o.deviceToken);
        input.hmacSecret = SecretString(o.hmacSecret);
        input.secretStorePath = o.secretStore;
        input.smaartApiPassword = SecretString(o.smaartApiPassword);
        return initialize(input);
    }

    // The mode gets the shared console. Success gives exit code 0, and a failed Status becomes the
    // coded failure line with exit code 1.
    int runMode(const std::function<Status(const ModeArgs&, platform::Console&)>& mode, const ModeArgs& args) {
        auto st = mode(args, with_.console);
        return st.ok() ? 0 : fail(st.error());
    }

private:
    int initialize(const secrets::InitInput& input) {
        // The credentials are registered before validation and store creation, so any error
        // message that quotes them comes out redacted.
        logger_.redactor().addSecret(input.deviceToken.str());
        logger_.redactor().addSecret(input.hmacSecret.str());
        logger_.redactor().addSecret(input.smaartApiPassword.str());
        if (auto st = secrets::checkInitInput(input); !st.ok()) return fail(st.error());
        if (auto st = secrets::initializeStore(input); !st.ok()) return fail(st.error());
        with_.console.out(str::format("%s %s initialized encrypted local secret store at %s", std::string(kProgram).c_str(),
                                      buildinfo::current().version.c_str(), input.secretStorePath.c_str()));
        return 0;
    }

    Collaborators& with_;
    std::string bootId_;
    logging::Logger logger_;
    logging::EventWriter events_;
};

}  // namespace

// The steps run in a fixed order: read the environment, define flags with those defaults, parse,
// fill the redactor, announce the start, and only then act on the parse outcome.
int run(const std::vector<std::string>& args, Collaborators& with) {
    // The environment is read once; its values are the options' defaults.
    auto env = [&with](std::string_view name) { return with.environment.get(name).value_or(""); };
    const std::string envConfig = env("NORBANTIS_AGENT_CONFIG");
    // The three credential copies are not const, so they can be wiped once the redactor holds
    // them.
    std::string envToken = env("NORBANTIS_DEVICE_TOKEN");
    std::string envHmac = env("NORBANTIS_HMAC_SECRET");
    std::string envPassword = env("NORBANTIS_SMAART_API_PASSWORD");
    const std::string envDeviceId = env("NORBANTIS_DEVICE_ID");
    const std::string envSecretStore = env("NORBANTIS_AGENT_SECRET_STORE");

    Options o;
    cli::FlagSet flags{std::string(kProgram)};
    flags.boolFlag("version", &o.version, false, "print build metadata as one JSON line and exit");
    flags.boolFlag("init-secret-store-stdin", &o.initSecretStoreStdin, false,
                   "initialize the encrypted local secret store from one JSON object on standard input");
    flags.boolFlag("init-secret-store", &o.initSecretStore, false,
                   "initialize the encrypted local secret store from the secret-store options");
    flags.boolFlag("diagnose", &o.diagnose, false, "run local diagnostics and exit");
    flags.stringFlag("format", &o.format, "human", "diagnostic output format: human, json, or support-report");
    flags.boolFlag("fetch-config", &o.fetchConfig, false, "fetch the server-owned device configuration once and exit");
    flags.boolFlag("service", &o.service, false, "run as the NorbantisAgent Windows service");
    flags.stringFlag("config", &o.config, envConfig, "path to local bootstrap JSON config");
    // The trailing true marks a credential flag; the usage test shows that such a flag's
    // environment default never appears in the usage text.
    flags.stringFlag("device-token", &o.deviceToken, envToken,
                     "device token for secret-store initialization; prefer NORBANTIS_DEVICE_TOKEN", true);
    flags.stringFlag("hmac-secret", &o.hmacSecret, envHmac,
                     "HMAC secret for secret-store initialization; prefer NORBANTIS_HMAC_SECRET", true);
    flags.stringFlag("smaart-api-password", &o.smaartApiPassword, envPassword,
                     "optional Smaart API password for secret-store initialization; prefer NORBANTIS_SMAART_API_PASSWORD",
                     true);
    flags.stringFlag("device-id", &o.deviceId, envDeviceId, "device id used to scope local fallback secret encryption");
    flags.stringFlag("secret-store", &o.secretStore, envSecretStore, "path to encrypted local fallback secret store");
    auto parsed = flags.parse(args);

    auto redactor = std::make_shared<logging::Redactor>();
    // Both the environment values and the parsed values are registered, because a flag can carry a
    // different credential than its variable.
    for (const std::string* secret : {&envToken, &envHmac, &envPassword, &o.deviceToken, &o.hmacSecret, &o.smaartApiPassword}) {
        redactor->addSecret(*secret);
    }
    // Only the environment copies are wiped here; the copies in Options live until run returns.
    wipe(envToken);
    wipe(envHmac);
    wipe(envPassword);

    auto bootId = logging::newUuid();
    // The tests show that without a ProgramData entry in the environment, the log lands under the
    // temporary folder instead.
    auto logDir = config::agentProgramDataFolder(platform::knownFolderText(platform::KnownFolder::ProgramData, with.environment)) / "logs";
    // When no UUID can be made, a fixed id stands in, so the logger always has a boot id.
    Agent agent(with, bootId.ok() ? *bootId : std::string("00000000-0000-4000-8000-000000000000"), redactor, logDir);
    agent.announceStart();

    // On a parse error the redacted parser message and the usage go out with exit code 2; -help
    // prints the usage only and returns 0.
    if (parsed.outcome != cli::FlagSet::Outcome::Ok) {
        if (parsed.outcome == cli::FlagSet::Outcome::Error) with.console.err(redactor->redact(parsed.error));
        for (const auto& line : flags.usageLines()) with.console.err(line);
        return parsed.outcome == cli::FlagSet::Outcome::Help ? 0 : 2;
    }

    // -version wins over every other mode flag once parsing has succeeded, and no input is read.
    if (o.version) {
        with.console.out(buildinfo::versionJson());
        return 0;
    }
    // The standard-input form is tested first, so combining it with -init-secret-store reaches its
    // conflict check instead of the options form.
    if (o.initSecretStoreStdin) return agent.initSecretStoreFromStandardInput(o);
    if (o.initSecretStore) return agent.initSecretStoreFromOptions(o);

    // Modes get an empty boot id when UUID creation failed, unlike the logger, which gets the
    // fixed fallback.
    ModeArgs modeArgs{o.config, o.format, bootId.ok() ? *bootId : std::string()};
    if (o.diagnose) {
        // The format is checked before the mode is called, so a bad format is reported with no
        // checks run.
        if (o.format != "human" && o.format != "json" && o.format != "support-report") {
            return agent.fail(Error("diagnostic format must be human, json, or support-report"));
        }
        // -diagnose needs no config path; its own checks report a missing one.
        return agent.runMode(with.diagnose, modeArgs);
    }
    // From here on a config path is required; -config overrides NORBANTIS_AGENT_CONFIG because the
    // flag's default is the variable.
    if (o.config.empty()) return agent.fail(Error("config path is required via -config or NORBANTIS_AGENT_CONFIG"));
    if (o.fetchConfig) return agent.runMode(with.fetchConfig, modeArgs);
    // The service's exit code is returned as it is, without going through fail, so this path
    // writes no coded line.
    if (o.service) return with.service(modeArgs);
    return agent.fail(Error("no agent mode selected: use -service, -fetch-config, -diagnose or -version"));
}

}  // namespace nb::agent
