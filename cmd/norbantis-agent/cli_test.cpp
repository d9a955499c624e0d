/*
 * Drives nb::agent::run through the AgentRun fixture, whose fakes record console lines, event-log
 * writes, standard-input reads and mode calls, while the logger writes below a fresh simulator
 * root. Each test sets environment entries, standard-input text or a mode result on the fixture,
 * calls run, and checks the exit code, the exact console lines, the events and the log text. Where
 * credentials are involved, the tests also check that neither output nor log holds them. Table
 * tests clear the fixture's recordings at the top of each case, because one fixture persists
 * across all cases of a test.
 */
#include "cmd/norbantis-agent/cli.h"

#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/platform/filesystem.h"
#include "internal/secrets/secrets.h"
#include "internal/testsupport/environment.h"
#include "internal/testsupport/recording_console.h"
#include "internal/testsupport/sim_root.h"

namespace nb::agent {
namespace {

namespace fs = std::filesystem;

// Keeps written events in memory, or refuses every write while fail is set, so a test can show
// that a broken event log does not stop the agent.
class FakeEventLog : public platform::eventlog::EventLog {
public:
    Status write(platform::eventlog::Level level, std::uint32_t id, std::string_view message) override {
        if (fail) return Error("event log unavailable");
        events.push_back({"", "Norbantis", level, id, std::string(message)});
        return {};
    }
    Result<std::vector<platform::eventlog::Record>> readRecent(std::size_t) override { return events; }
    bool fail = false;
    std::vector<platform::eventlog::Record> events;
};

// One agent start with fakes around it; the station folder is a fresh simulator root.
class AgentRun : public ::testing::Test {
public:
    // The FixedEnvironment is rebuilt from env on every call, so edits to env between runs take
    // effect on the next run.
    int run(std::vector<std::string> args) {
        platform::FixedEnvironment environment(env);
        Collaborators with{
            .console = console,
            .environment = environment,
            .readStandardInput = [this](std::size_t limit) -> Result<std::string> {
                ++stdinReads;
                stdinLimit = limit;
                if (stdinError) return Error("broken pipe");
                // Returning at most limit bytes mirrors a bounded read, so a 200000-byte input
                // arrives as 65537 bytes and still trips the size check.
                return stdinText.substr(0, limit);
            },
            .eventLog = events,
            .clock = platform::systemClock(),
            .fetchConfig = [this](const ModeArgs& a, platform::Console&) -> Status {
                called.push_back("fetch-config");
                modeArgs = a;
                return modeResult;
            },
            .diagnose = [this](const ModeArgs& a, platform::Console&) -> Status {
                called.push_back("diagnose");
                modeArgs = a;
                return modeResult;
            },
            .service = [this](const ModeArgs& a) {
                called.push_back("service");
                modeArgs = a;
                // No path inside run produces 7 on its own, so a result of 7 proves that the
                // service's own exit code was passed through.
                return 7;
            },
        };
        return nb::agent::run(args, with);
    }

    // This is where the logger writes while ProgramData in env points into the simulator root.
    fs::path logFile() const { return sim.root() / "ProgramData" / "Norbantis" / "Agent" / "logs" / "agent.log"; }
    std::string logText() const {
        auto t = platform::readFile(logFile());
        return t.ok() ? *t : std::string();
    }
    // The store lives inside the simulator root, so its existence after a run shows whether
    // initialization went through.
    fs::path storePath() const { return sim.root() / "config" / "agent-secrets.json"; }
    // A complete standard-input document for this fixture's store path, with the optional
    // smaartApiPassword left empty.
    std::string initJson() const {
        return R"({"deviceId":"dev-1","deviceToken":"tok-secret-1","hmacSecret":"hmac-secret-1","secretStorePath":")" +
               storePath().string() + R"(","smaartApiPassword":""})";
    }

    testsupport::ScopedSimRoot sim;
    testsupport::RecordingConsole console;
    FakeEventLog events;
    // Pointing ProgramData into the simulator root keeps every log write inside the test's own
    // folder.
    std::map<std::string, std::string> env{{"ProgramData", (sim.root() / "ProgramData").string()}};
    std::string stdinText;
    bool stdinError = false;
    int stdinReads = 0;
    std::size_t stdinLimit = 0;
    // The default is success; tests assign an Error to make the fetch-config and diagnose fakes
    // fail.
    Status modeResult;
    std::vector<std::string> called;
    ModeArgs modeArgs;
};

// Every conflicting source, whether a flag or a variable, produces exactly this line.
const std::string kConflict =
    "norbantis-agent: NB-AGT-SECRET-001 init-secret-store-stdin conflicts with legacy secret-store flags or environment";

// Every mode flag plus a credential variable are given; -version must still win, print one line,
// call no mode and read no input.
TEST_F(AgentRun, VersionPrintsOneJsonLineAndTakesPrecedence) {
    env["NORBANTIS_DEVICE_TOKEN"] = "x";
    EXPECT_EQ(run({"-fetch-config", "-init-secret-store-stdin", "-diagnose", "-version", "-service"}), 0);
    EXPECT_EQ(console.outLines, std::vector<std::string>{buildinfo::versionJson()});
    EXPECT_TRUE(console.errLines.empty());
    EXPECT_TRUE(called.empty());
    EXPECT_EQ(stdinReads, 0);
    auto doc = json::parseExact(console.outLines[0]);
    ASSERT_TRUE(doc.ok());
    std::vector<std::string> keys;
    for (auto it = doc->begin(); it != doc->end(); ++it) keys.push_back(it.key());
    // The version JSON must carry these five members in exactly this order.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "repositoryCommit", "buildHash", "buildTime", "updateChannel"}));
}

TEST_F(AgentRun, EveryStartWritesTheStartupRecordAndEvent) {
    // Four kinds of start are tried (version, unknown option, help, no arguments), and each must
    // still begin with the startup event and log record.
    for (const std::vector<std::string>& args : {std::vector<std::string>{"-version"}, {"-bogus"}, {"-help"}, {}}) {
        SCOPED_TRACE(str::join(args, " "));
        events.events.clear();
        // Removing the log before each run makes lines[0] this run's startup record.
        fs::remove(logFile());
        run(args);
        ASSERT_GE(events.events.size(), 1u);
        const auto& first = events.events[0];
        EXPECT_EQ(first.level, platform::eventlog::Level::Information);
        EXPECT_EQ(first.eventId, 1000u);
        std::smatch m;
        // The 36 captured characters are compared with the log record's bootId below, which proves
        // the event and the record share one id.
        ASSERT_TRUE(std::regex_match(first.message, m, std::regex("Norbantis agent startup bootId=([0-9a-f-]{36})")));
        auto lines = str::split(logText(), '\n');
        ASSERT_GE(lines.size(), 2u);
        auto record = json::parseExact(lines[0]);
        ASSERT_TRUE(record.ok());
        EXPECT_EQ((*record)["level"], "info");
        EXPECT_EQ((*record)["bootId"], m[1].str());
        EXPECT_EQ((*record)["fields"]["version"], buildinfo::current().version);
    }
}

TEST_F(AgentRun, UsageForUnknownOptionsAndHelp) {
    // A credential variable shows that the usage hides secret defaults, while the config variable
    // shows that plain defaults are printed.
    env["NORBANTIS_HMAC_SECRET"] = "env-hmac-value";
    env["NORBANTIS_AGENT_CONFIG"] = "/from/env.json";
    EXPECT_EQ(run({"-bogus"}), 2);
    ASSERT_GE(console.errLines.size(), 2u);
    // The parser's message comes first and the usage follows; nothing goes to standard output.
    EXPECT_EQ(console.errLines[0], "flag provided but not defined: -bogus");
    EXPECT_EQ(console.errLines[1], "Usage of norbantis-agent:");
    EXPECT_TRUE(console.outLines.empty());
    std::string usage = str::join(console.errLines, "\n");
    EXPECT_NE(usage.find("  -hmac-secret string\n    \tHMAC secret for secret-store initialization; prefer NORBANTIS_HMAC_SECRET\n"),
              std::string::npos);
    EXPECT_EQ(usage.find("env-hmac-value"), std::string::npos);  // a secret default is never shown
    EXPECT_NE(usage.find("path to local bootstrap JSON config (default \"/from/env.json\")"), std::string::npos);
    EXPECT_TRUE(called.empty());

    console.errLines.clear();
    // The double-dash spelling is accepted, and help exits with 0.
    EXPECT_EQ(run({"--help"}), 0);
    ASSERT_FALSE(console.errLines.empty());
    EXPECT_EQ(console.errLines[0], "Usage of norbantis-agent:");

    console.errLines.clear();
    // A flag with no value is a parse error, exit code 2.
    EXPECT_EQ(run({"-config"}), 2);
    EXPECT_EQ(console.errLines[0], "flag needs an argument: -config");
}

// Each case adds exactly one legacy source next to -init-secret-store-stdin, as a flag or as a
// variable.
TEST_F(AgentRun, StandardInputFormRefusesLegacySourcesBeforeReading) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::pair<std::string, std::string> env;
    };
    const Case cases[] = {
        {"with -init-secret-store", {"-init-secret-store"}, {}},
        {"-device-id", {"-device-id", "d"}, {}},
        {"-device-token", {"-device-token=token-value"}, {}},
        {"-hmac-secret", {"--hmac-secret", "hmac-value"}, {}},
        {"-secret-store", {"-secret-store", "/s"}, {}},
        {"-smaart-api-password", {"-smaart-api-password", "password-value"}, {}},
        {"NORBANTIS_DEVICE_ID", {}, {"NORBANTIS_DEVICE_ID", "d"}},
        {"NORBANTIS_DEVICE_TOKEN", {}, {"NORBANTIS_DEVICE_TOKEN", "token-value"}},
        {"NORBANTIS_HMAC_SECRET", {}, {"NORBANTIS_HMAC_SECRET", "hmac-value"}},
        {"NORBANTIS_AGENT_SECRET_STORE", {}, {"NORBANTIS_AGENT_SECRET_STORE", "/s"}},
        {"NORBANTIS_SMAART_API_PASSWORD", {}, {"NORBANTIS_SMAART_API_PASSWORD", " "}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console.errLines.clear();
        events.events.clear();
        stdinReads = 0;
        // env is saved and restored, so one case's variable does not leak into the next case.
        auto saved = env;
        if (!c.env.first.empty()) env[c.env.first] = c.env.second;
        std::vector<std::string> args{"-init-secret-store-stdin"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        stdinText = initJson();
        EXPECT_EQ(run(args), 1);
        env = saved;
        // Zero reads prove the conflict is found before standard input is touched.
        EXPECT_EQ(stdinReads, 0);
        EXPECT_EQ(console.errLines, std::vector<std::string>{kConflict});
        // Two events are expected: the startup information event and error event 1101.
        ASSERT_EQ(events.events.size(), 2u);
        EXPECT_EQ(events.events[1].level, platform::eventlog::Level::Error);
        EXPECT_EQ(events.events[1].eventId, 1101u);
        EXPECT_EQ(events.events[1].message, kConflict);
        EXPECT_FALSE(fs::exists(storePath()));
    }
    // An empty variable is no conflict.
    env["NORBANTIS_DEVICE_TOKEN"] = "";
    // An empty variable is no conflict, and the same input then creates the store.
    stdinText = initJson();
    EXPECT_EQ(run({"-init-secret-store-stdin"}), 0);
}

TEST_F(AgentRun, StandardInputFormCreatesTheStore) {
    stdinText = initJson();
    ASSERT_EQ(run({"-init-secret-store-stdin"}), 0) << str::join(console.errLines, "\n");
    // 65537 is the 64 KiB limit plus the one extra byte the agent requests in order to detect
    // oversized input.
    EXPECT_EQ(stdinLimit, 65537u);
    EXPECT_EQ(console.outLines, std::vector<std::string>{"norbantis-agent " + buildinfo::current().version +
                                                         " initialized encrypted local secret store at " +
                                                         storePath().string()});
    EXPECT_TRUE(console.errLines.empty());
    auto bundle = secrets::loadBundle(storePath(), "dev-1");
    ASSERT_TRUE(bundle.ok()) << bundle.error().message();
    EXPECT_EQ(bundle->deviceToken.str(), "tok-secret-1");
    // Initialization also leaves update-request-public.pem beside the store file.
    EXPECT_TRUE(fs::exists(storePath().parent_path() / "update-request-public.pem"));
    // The token went through initialization but must not appear anywhere in the log.
    EXPECT_EQ(logText().find("tok-secret-1"), std::string::npos);
}

TEST_F(AgentRun, StandardInputSizeAndContentFailures) {
    std::string json = initJson();
    struct Case {
        const char* name;
        std::string input;
        bool readError;
        std::string wantErr;  // empty: succeeds
    };
    // The valid JSON is padded with spaces: to 65536 bytes it succeeds, and to 65537 bytes it
    // fails on size. The decoder cases check content errors one by one.
    const Case cases[] = {
        {"exactly 64 KiB", json + std::string(65536 - json.size(), ' '), false, ""},
        {"one byte more", json + std::string(65537 - json.size(), ' '), false,
         "norbantis-agent: NB-AGT-SECRET-001 secret-store JSON exceeds 64 KiB"},
        {"far more", std::string(200000, ' '), false, "norbantis-agent: NB-AGT-SECRET-001 secret-store JSON exceeds 64 KiB"},
        {"read failure", json, true, "norbantis-agent: NB-AGT-SECRET-001 read secret-store JSON: broken pipe"},
        {"trailing data", json + " {}", false, "norbantis-agent: NB-AGT-SECRET-001 secret-store JSON contains trailing data"},
        {"unknown member", R"({"deviceId":"d","extra":"x"})", false,
         "norbantis-agent: NB-AGT-SECRET-001 decode secret-store JSON: json: unknown field \"extra\""},
        {"empty input", "", false, "norbantis-agent: NB-AGT-SECRET-001 decode secret-store JSON: "},
        {"missing fields", R"({"deviceId":"d","hmacSecret":"  "})", false,
         "norbantis-agent: NB-AGT-SECRET-001 secret-store initialization missing required field(s): device-token, hmac-secret, "
         "secret-store"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        console.errLines.clear();
        console.outLines.clear();
        stdinText = c.input;
        stdinError = c.readError;
        int code = run({"-init-secret-store-stdin"});
        if (c.wantErr.empty()) {
            EXPECT_EQ(code, 0);
            EXPECT_TRUE(console.errLines.empty()) << str::join(console.errLines, "\n");
            continue;
        }
        EXPECT_EQ(code, 1);
        ASSERT_EQ(console.errLines.size(), 1u);
        // rfind at position 0 tests for a prefix, so for the empty-input case only the part before
        // the decoder's own message is pinned.
        EXPECT_EQ(console.errLines[0].rfind(c.wantErr, 0), 0u) << console.errLines[0];
        EXPECT_TRUE(console.outLines.empty());
    }
}

// The credentials come only from the environment, which shows that variables act as option
// defaults for the options form.
TEST_F(AgentRun, OptionsFormCreatesTheStore) {
    env["NORBANTIS_DEVICE_TOKEN"] = "env-token-1";
    env["NORBANTIS_HMAC_SECRET"] = "env-hmac-1";
    EXPECT_EQ(run({"-init-secret-store", "-device-id", "dev-9", "-secret-store", storePath().string()}), 0)
        << str::join(console.errLines, "\n");
    auto bundle = secrets::loadBundle(storePath(), "dev-9");
    ASSERT_TRUE(bundle.ok());
    EXPECT_EQ(bundle->deviceToken.str(), "env-token-1");
    EXPECT_EQ(bundle->hmacSecret.str(), "env-hmac-1");

    console.errLines.clear();
    // With env cleared, only -hmac-secret supplies a value, so the other three required fields are
    // reported missing.
    env.clear();
    EXPECT_EQ(run({"-init-secret-store", "-hmac-secret", "hmac-value"}), 1);
    EXPECT_EQ(console.errLines,
              std::vector<std::string>{"norbantis-agent: NB-AGT-SECRET-001 secret-store initialization missing required "
                                       "field(s): device-id, device-token, secret-store"});
}

TEST_F(AgentRun, ModeOrderAndConfigPath) {
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string envConfig;
        int wantCode;
        std::string wantMode;  // empty: none called
        std::string wantConfig;
        std::string wantErr;
    };
    const std::string noConfig = "norbantis-agent: NB-AGT-CFG-001 config path is required via -config or NORBANTIS_AGENT_CONFIG";
    // In order, the rows check that diagnose beats fetch and service and needs no config, that
    // fetch beats service, and that the flag beats the variable. They also check that the
    // standard-input form is chosen before diagnose and fails on its conflict, and that each error
    // gets its code.
    const Case cases[] = {
        {"diagnose without config", {"-diagnose", "-fetch-config", "-service"}, "", 0, "diagnose", "", ""},
        {"diagnose with env config", {"-diagnose"}, "/env.json", 0, "diagnose", "/env.json", ""},
        {"fetch without config", {"-fetch-config"}, "", 1, "", "", noConfig},
        {"service without config", {"-service"}, "", 1, "", "", noConfig},
        {"no mode, no config", {}, "", 1, "", "", noConfig},
        {"fetch with env config", {"-fetch-config"}, "/env.json", 0, "fetch-config", "/env.json", ""},
        {"flag beats env", {"-config", "/flag.json", "-fetch-config"}, "/env.json", 0, "fetch-config", "/flag.json", ""},
        {"fetch before service", {"-service", "-fetch-config", "-config=/c.json"}, "", 0, "fetch-config", "/c.json", ""},
        {"service exit code", {"-service", "-config", "/c.json"}, "", 7, "service", "/c.json", ""},
        {"stdin form before diagnose", {"-diagnose", "-init-secret-store-stdin", "-device-id", "x"}, "", 1, "", "",
         kConflict},
        {"no mode with config", {"-config", "/c.json"}, "", 1, "", "",
         "norbantis-agent: NB-AGT-CFG-001 no agent mode selected: use -service, -fetch-config, -diagnose or -version"},
        {"bad diagnose format", {"-diagnose", "-format", "xml"}, "", 1, "", "",
         "norbantis-agent: NB-AGT-RUNTIME-001 diagnostic format must be human, json, or support-report"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        called.clear();
        console.errLines.clear();
        modeArgs = {};
        // The previous case's config variable is removed before the row's own is set.
        env.erase("NORBANTIS_AGENT_CONFIG");
        if (!c.envConfig.empty()) env["NORBANTIS_AGENT_CONFIG"] = c.envConfig;
        EXPECT_EQ(run(c.args), c.wantCode);
        if (c.wantMode.empty()) {
            EXPECT_TRUE(called.empty());
        } else {
            EXPECT_EQ(called, std::vector<std::string>{c.wantMode});
            EXPECT_EQ(modeArgs.configPath, c.wantConfig);
            // Every mode receives the 36-character boot id.
            EXPECT_EQ(modeArgs.bootId.size(), 36u);
        }
        if (c.wantErr.empty()) {
            EXPECT_TRUE(console.errLines.empty()) << str::join(console.errLines, "\n");
        } else {
            EXPECT_EQ(console.errLines, std::vector<std::string>{c.wantErr});
        }
    }
}

TEST_F(AgentRun, FailedModeGivesCodedRedactedLineEventAndLog) {
    // The token variable is set so redaction of it can be checked in every failure line.
    env["NORBANTIS_DEVICE_TOKEN"] = "tok-env-777";
    env["NORBANTIS_AGENT_CONFIG"] = "/c.json";
    struct Case {
        std::string message;
        std::string code;
        std::uint32_t eventId;
    };
    // The words of each message choose its code and event id. The last row checks that credentials
    // embedded in a URL are removed from the line.
    const Case cases[] = {
        {"load local encrypted secret fallback: token tok-env-777 refused", "NB-AGT-SECRET-001", 1101},
        {"unsupported device config schemaVersion: 2", "NB-AGT-CFG-001", 1102},
        {"release update failed", "NB-UPD-001", 1103},
        {"server refused https://u:p@h/x", "NB-AGT-RUNTIME-001", 1001},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        console.errLines.clear();
        events.events.clear();
        modeResult = Error(c.message);
        EXPECT_EQ(run({"-fetch-config"}), 1);
        ASSERT_EQ(console.errLines.size(), 1u);
        const std::string& line = console.errLines[0];
        EXPECT_EQ(line.rfind("norbantis-agent: " + c.code + " ", 0), 0u) << line;
        EXPECT_EQ(line.find("tok-env-777"), std::string::npos);
        EXPECT_EQ(line.find("u:p@"), std::string::npos);
        ASSERT_EQ(events.events.size(), 2u);
        EXPECT_EQ(events.events[1].level, platform::eventlog::Level::Error);
        EXPECT_EQ(events.events[1].eventId, c.eventId);
        EXPECT_EQ(events.events[1].message, line);
        // The log holds the same line, JSON-encoded as a string.
        EXPECT_NE(logText().find(json::encodeString(line)), std::string::npos);
    }
    // Across all four failures, the token never reached the log.
    EXPECT_EQ(logText().find("tok-env-777"), std::string::npos);
}

TEST_F(AgentRun, ASecretInsideAWordDoesNotChangeTheCode) {
    // "cret" sits inside the word "secret" of the failure message.
    env["NORBANTIS_SMAART_API_PASSWORD"] = "cret";
    env["NORBANTIS_AGENT_CONFIG"] = "/c.json";
    modeResult = Error("secret store broken");
    EXPECT_EQ(run({"-fetch-config"}), 1);
    EXPECT_EQ(console.errLines, std::vector<std::string>{"norbantis-agent: NB-AGT-SECRET-001 se[redacted] store broken"});
}

TEST_F(AgentRun, AnEventLogThatFailsDoesNotStopTheAgent) {
    // Every event write fails, but -version still succeeds, and the log notes the lost event.
    events.fail = true;
    EXPECT_EQ(run({"-version"}), 0);
    EXPECT_EQ(console.outLines.size(), 1u);
    EXPECT_NE(logText().find("Windows event could not be written"), std::string::npos);
}

TEST_F(AgentRun, LogsUnderTheTemporaryFolderWithoutProgramData) {
    // With ProgramData gone and TMPDIR pointing at the simulator root, the log must appear under
    // the temporary folder.
    env.erase("ProgramData");
    {
        testsupport::ScopedEnv tmp("TMPDIR", sim.root().string());
        EXPECT_EQ(run({"-version"}), 0);
    }
    EXPECT_TRUE(fs::exists(sim.root() / "Norbantis" / "Agent" / "logs" / "agent.log"));
}

}  // namespace
}  // namespace nb::agent
