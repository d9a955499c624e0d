#include "cmd/norbantis-support/support.h"

#include "internal/base/utf8_path.h"
#include "internal/buildinfo/buildinfo.h"
#include "internal/cli/flags.h"
#include "internal/supportcollect/writer.h"

namespace nb::support {

namespace {

namespace fs = std::filesystem;

// Every line the tool prints carries the code of the installation's support path.
const char* const kCode = "NB-INSTALL-001";

const char* const kAbout =
    "Collects the state of this Norbantis station into a redacted support report (text, JSON and\n"
    "ZIP) in the support folder, copies the text to the clipboard and opens it.";

}  // namespace

Parsed parseCommandLine(const std::vector<std::string>& args, const Environment& environment) {
    std::string programData = environment.variables.get("ProgramData").value_or("");
    fs::path dataRoot = programData.empty() ? environment.tempDirectory() : pathFromUtf8(programData);
    fs::path agentData = dataRoot / "Norbantis" / "Agent";
    fs::path agentFiles = pathFromUtf8(environment.variables.get("ProgramFiles").value_or("")) / "Norbantis" / "Agent";

    cli::FlagSet flags("norbantis-support");
    std::string agent, config, dataDir, logDir, backupDir, supportDir, server;
    bool version = false;
    flags.stringFlag("agent", &agent, pathToUtf8(agentFiles / "norbantis-agent.exe"), "path of the installed norbantis-agent.exe");
    flags.stringFlag("config", &config, pathToUtf8(agentData / "config" / "bootstrap.json"), "path of bootstrap.json");
    flags.stringFlag("data-dir", &dataDir, pathToUtf8(agentData / "data"), "the agent's data folder");
    flags.stringFlag("log-dir", &logDir, pathToUtf8(agentData / "logs"), "the agent's log folder");
    flags.stringFlag("backup-dir", &backupDir, pathToUtf8(agentData / "backup"), "the backup folder");
    flags.stringFlag("support-dir", &supportDir, pathToUtf8(agentData / "support"), "where the report is written");
    flags.stringFlag("server", &server, "", "the fleet server's base URL, for its health check");
    flags.boolFlag("version", &version, false, "print the build metadata as one JSON object and exit");

    auto result = flags.parse(args);
    auto usage = [&flags] {
        auto lines = flags.usageLines();
        lines.emplace_back(kAbout);
        return lines;
    };
    Parsed p;
    switch (result.outcome) {
        case cli::FlagSet::Outcome::Help:
            p.messages = usage();
            return p;
        case cli::FlagSet::Outcome::Error:
            p.exitCode = 2;
            p.messages = usage();
            p.messages.insert(p.messages.begin(), result.error);
            return p;
        case cli::FlagSet::Outcome::Ok:
            break;
    }
    if (!result.rest.empty()) {
        p.exitCode = 2;
        p.messages = usage();
        p.messages.insert(p.messages.begin(), "unexpected argument: " + result.rest.front());
        return p;
    }
    Settings s;
    s.collect.agentPath = pathFromUtf8(agent);
    s.collect.configPath = pathFromUtf8(config);
    s.collect.dataDirectory = pathFromUtf8(dataDir);
    s.collect.logDirectory = pathFromUtf8(logDir);
    s.collect.backupDirectory = pathFromUtf8(backupDir);
    s.collect.serverUrl = server;
    s.supportDirectory = pathFromUtf8(supportDir);
    s.version = version;
    p.settings = std::move(s);
    return p;
}

int run(const std::vector<std::string>& args, const Environment& environment, platform::Console& console,
        const Collaborators& collaborators) {
    auto parsed = parseCommandLine(args, environment);
    for (const auto& m : parsed.messages) console.err(m);
    if (!parsed.settings) return parsed.exitCode;
    const Settings& settings = *parsed.settings;
    if (settings.version) {
        console.out(buildinfo::versionJson());
        return 0;
    }

    auto report = supportcollect::collect(settings.collect, collaborators.probes);
    auto written = supportcollect::writeReport(report, settings.supportDirectory, collaborators.probes.clock->now());
    if (!written.ok()) {
        auto redact = collaborators.probes.makeRedactor({});
        console.err(std::string(kCode) + " support report failed: " + redact(written.error().message()));
        return 1;
    }
    console.out(std::string(kCode) + " Support-Bericht: " + pathToUtf8(written->textFile));
    console.out("JSON: " + pathToUtf8(written->jsonFile));
    console.out("Paket: " + pathToUtf8(written->zipFile));

    // The report stands on disk whatever happens here; a station without a desktop session
    // still gets its report.
    if (auto st = supportcollect::handOver(*collaborators.runner, *written); !st.ok()) {
        console.err(std::string(kCode) + " support report written, but not shown: " + st.error().message());
    }
    return 0;
}

}  // namespace nb::support
