/*
 * Gathers a support report about one station. It reads the bootstrap config and builds a redactor
 * from the secrets found there and in the secret store. It then runs a fixed sequence of checks;
 * each adds one entry to report_.checks, and some add file listings, text excerpts, buffer table
 * counts or events. Every text taken from the station goes through the redactor before it is
 * stored, which is why the secrets are gathered before anything else. Service control, the event
 * log, HTTP, TCP connects, the clock and the secret store are reached only through the given
 * Probes.
 */
#include "internal/supportcollect/collector.h"

#include <algorithm>
#include <chrono>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/base/url.h"
#include "internal/base/utf8_path.h"
#include "internal/diagnosis/checks.h"
#include "internal/diagnosis/diagnosis.h"
#include "internal/base/utctime.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/sqlite.h"

namespace nb::supportcollect {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using diagnosis::Outcome;

// 32 MiB (32 << 20 bytes) is the largest newest log that is read; a bigger one gets no excerpt.
constexpr std::size_t kLogReadMaxBytes = 32u << 20;
constexpr std::size_t kLogTailLines = 200;
// Excerpts are cut to 64 KiB after redaction.
constexpr std::size_t kExcerptMaxBytes = 64 * 1024;
// At most this many files are listed per folder, though counting goes on past it.
constexpr std::size_t kFilesPerFolder = 500;
constexpr std::size_t kRecentEvents = 50;
// The most body bytes asked of the health endpoint; only the first 200 of them reach the report.
constexpr std::size_t kHealthBodyLimit = 4096;
constexpr auto kHealthTimeout = 5s;
constexpr auto kPortTimeout = 2s;
// Probed when the bootstrap config names no Smaart API URL or cannot be read.
constexpr std::string_view kDefaultSmaartApiUrl = "ws://127.0.0.1:26000";

// Turns each CR and LF into a space, keeping the length, so a multi-line event message fits on one
// report line.
std::string flatten(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return out;
}

// Times are shown as UTC seconds, the same form as generatedAt.
std::string fileTime(std::chrono::system_clock::time_point t) { return nb::formatUtcSeconds(t); }

// Keeps the end of a text within `maxBytes`, starting at a line.
std::string keepTail(const std::string& text, std::size_t maxBytes) {
    // Cuts at the first newline at or after the start of the last maxBytes bytes, so the result is
    // shorter than maxBytes and starts a line. Example: "ab\ncd\nefgh" with maxBytes 6 searches
    // from index 4, finds the newline at 5 and returns "efgh". With no newline in that window the
    // result is empty rather than a partial line.
    if (text.size() <= maxBytes) return text;
    auto start = text.find('\n', text.size() - maxBytes);
    return start == std::string::npos ? std::string() : text.substr(start + 1);
}

// The last `count` lines of a text.
std::string lastLines(const std::string& text, std::size_t count) {
    // Trailing CR and LF are skipped first, so a final newline does not count as an empty last
    // line. The loop then steps back one newline per line: for "a\nb\nc\n" and count 2, end is 5,
    // newlines are found at 3 and then 1, pos becomes 2 and "b\nc" is returned. A text with fewer
    // lines than count is returned whole.
    std::size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) --end;
    std::size_t pos = end;
    for (std::size_t n = 0; n < count && pos > 0; ++n) {
        auto nl = text.rfind('\n', pos - 1);
        pos = nl == std::string::npos ? 0 : nl;
        if (nl == std::string::npos) break;
    }
    if (pos > 0) ++pos;
    return text.substr(pos, end - pos);
}

// Quotes a table name for SQL, doubling any embedded quote: a"b becomes "a""b", so a name read
// from sqlite_master cannot end the identifier early.
std::string sqlIdentifier(const std::string& name) { return "\"" + str::replaceAll(name, "\"", "\"\"") + "\""; }

class Collection {
public:
    // Holds references to options and probes, so both must outlive the Collection; collect() uses
    // one only within its own call.
    Collection(const Options& options, const Probes& probes) : options_(options), probes_(probes) {}

    SupportReport run() {
        // Secrets must be known before the first text is stored, so bootstrap.json is read and
        // the secret store opened first; their checks are filed afterwards.
        auto bootstrap = diagnosis::readBootstrap(options_.configPath, readBootstrapParts);
        std::vector<SecretString> secrets;
        Outcome store = diagnosis::skip("bootstrap config is unreadable");
        if (bootstrap.ok()) {
            // The secret store is opened inside checkSecretStore's callback, which hands its
            // secrets out through `secrets`. If the open fails, secrets keeps only the raw values
            // added below.
            store = diagnosis::checkSecretStore(bootstrap->secretStorePath, bootstrap->deviceId,
                                                [&](const fs::path& path, std::string_view deviceId) -> Status {
                                                    auto opened = probes_.openSecretStore(path, deviceId);
                                                    if (!opened.ok()) return opened.error();
                                                    secrets = std::move(*opened);
                                                    return {};
                                                });
            // Secrets written plainly in bootstrap.json are redacted as well.
            for (const auto& v : bootstrap->rawSecretValues) secrets.push_back(v);
        }
        // From here on clean() hides every known secret; nothing has been stored in the report
        // before this line.
        redact_ = probes_.makeRedactor(secrets);

        report_.bootId = probes_.newBootId();
        report_.generatedAt = nb::formatUtcSeconds(probes_.clock->now());
        report_.tool = buildinfo::current();
        fillStation(bootstrap);

        judgeBootstrap(bootstrap);
        check("secret_store", store);
        checkAgentProgram();
        checkAgentService();
        checkAgentFiles();
        checkBuffer();
        checkNewestLog();
        checkEventLog();
        checkServerHealth();
        // An unreadable config passes an empty URL, which checkSmaartPort replaces with the
        // default.
        checkSmaartPort(bootstrap.ok() ? bootstrap->smaartApiUrl : std::string());
        // Moving the report out leaves report_ empty, so run is meant to be called only once.
        return std::move(report_);
    }

private:
    std::string clean(std::string_view text) const { return redact_(text); }

    // Each detail is redacted before it goes to cleanDetail, so the redactor sees the full text
    // and no check can store a secret even when an error message quotes one.
    void check(std::string_view key, CheckStatus status, std::string_view detail) {
        report_.checks.push_back({std::string(key), status, diagnosis::cleanDetail(clean(detail))});
    }
    void check(std::string_view key, const Outcome& outcome) { check(key, outcome.status, outcome.detail); }

    // Paths shown in the report pass through the redactor like any other text.
    std::string shown(const fs::path& p) const { return clean(pathToUtf8(p)); }

    // The option paths are always filled in. Fields taken from the bootstrap config are filled
    // only when it could be read.
    void fillStation(const Result<BootstrapParts>& bootstrap) {
        auto& s = report_.station;
        s.agentPath = shown(options_.agentPath);
        s.configPath = shown(options_.configPath);
        s.dataDirectory = shown(options_.dataDirectory);
        s.logDirectory = shown(options_.logDirectory);
        s.backupDirectory = shown(options_.backupDirectory);
        s.serverUrl = clean(options_.serverUrl);
        if (bootstrap.ok()) {
            s.deviceId = clean(bootstrap->deviceId);
            s.secretStorePath = clean(bootstrap->secretStorePath);
            s.smaartApiUrl = clean(bootstrap->smaartApiUrl);
        }
    }

    // Gathers every finding before judging, so one Fail lists them all. Example: a raw deviceToken
    // and a blank deviceId give "bootstrap config holds raw secrets instead of the protected
    // secret store (deviceToken); lacks deviceId".
    void judgeBootstrap(const Result<BootstrapParts>& bootstrap) {
        const std::string key = "bootstrap_config";
        if (!bootstrap.ok()) {
            check(key, CheckStatus::Fail, bootstrap.error().message());
            return;
        }
        std::vector<std::string> findings;
        if (!bootstrap->rawSecretMembers.empty()) {
            findings.push_back("holds raw secrets instead of the protected secret store (" +
                               str::join(bootstrap->rawSecretMembers, ", ") + ")");
        }
        for (const auto& p : bootstrap->problems) findings.push_back(p);
        std::vector<std::string> missing;
        if (str::isBlank(bootstrap->deviceId)) missing.emplace_back("deviceId");
        if (str::isBlank(bootstrap->secretStorePath)) missing.emplace_back("secretStorePath");
        if (!missing.empty()) findings.push_back("lacks " + str::join(missing, ", "));
        if (findings.empty()) {
            check(key, CheckStatus::Pass, "bootstrap config read (deviceId, secretStorePath, smaartApiUrl)");
        } else {
            check(key, CheckStatus::Fail, "bootstrap config " + str::join(findings, "; "));
        }
    }

    // Any failure to inspect the path is reported as "not found", whatever its cause.
    void checkAgentProgram() {
        const std::string key = "agent_program";
        auto info = platform::inspectPath(options_.agentPath);
        if (!info.ok()) {
            check(key, CheckStatus::Fail, "agent program not found: " + pathToUtf8(options_.agentPath));
        } else if (info->isDirectory) {
            check(key, CheckStatus::Fail, "agent program path is not a file: " + pathToUtf8(options_.agentPath));
        } else {
            check(key, CheckStatus::Pass,
                  str::format("agent program found (%llu bytes): ", static_cast<unsigned long long>(info->size)) +
                      pathToUtf8(options_.agentPath));
        }
    }

    // A missing service is a Fail; any other query error is only a Warn, since the service state
    // is then unknown.
    void checkAgentService() {
        const std::string key = "agent_service";
        const std::string name(kAgentServiceName);
        auto status = probes_.services->queryStatus(kAgentServiceName);
        if (!status.ok()) {
            if (status.error().is(ErrorKind::NotFound)) {
                check(key, CheckStatus::Fail, name + " is not installed");
            } else {
                check(key, CheckStatus::Warn, status.error().message());
            }
            return;
        }
        std::string state(platform::services::stateName(status->state));
        switch (status->state) {
            case platform::services::State::Running:
                check(key, CheckStatus::Pass, str::format("%s is RUNNING (process %ld)", name.c_str(), status->processId));
                return;
            case platform::services::State::Stopped: {
                std::string why;
                // 1066 means the service reported an exit code of its own, so serviceExitCode is
                // shown instead. The other listed codes get a plain wording, and the rest show
                // their number.
                switch (status->win32ExitCode) {
                    case 0: why = "ended without error"; break;
                    case 1066: why = str::format("service exit code %u", status->serviceExitCode); break;
                    case 1067: why = "its process ended without reporting (Win32 exit code 1067)"; break;
                    case 1077: why = "not started since it was installed (Win32 exit code 1077)"; break;
                    default: why = str::format("Win32 exit code %u", status->win32ExitCode); break;
                }
                check(key, CheckStatus::Fail, name + " is STOPPED: " + why);
                return;
            }
            // Any state other than running or stopped warns, named by stateName.
            default:
                check(key, CheckStatus::Warn, name + " is " + state);
                return;
        }
    }

    // Lists a folder's files, with those of its sub-folders; returns how many there are, or an
    // error text. Sub-folders that cannot be read and linked folders are passed over.
    std::optional<std::string> listFolder(const std::string& label, const fs::path& folder, std::size_t& count) {
        auto info = platform::inspectPath(folder);
        if (!info.ok() || !info->isDirectory) return "folder does not exist: " + pathToUtf8(folder);
        auto top = platform::listFolder(folder);
        if (!top.ok()) return top.error().message();
        std::vector<FileFact> facts;
        // Depth first, each folder's entries as the system gives them.
        std::vector<std::pair<std::string, std::vector<platform::FolderEntry>>> pending;
        pending.emplace_back("", std::move(*top));
        while (!pending.empty()) {
            auto [prefix, entries] = std::move(pending.back());
            pending.pop_back();
            for (const auto& e : entries) {
                std::string relative = prefix + e.name;
                // Linked folders are not entered, which keeps a link back into the tree from
                // looping. A sub-folder that cannot be listed is dropped without a note.
                if (e.kind == platform::EntryKind::folder && !e.isLink) {
                    auto below = platform::listFolder(folder / pathFromUtf8(relative));
                    if (below.ok()) pending.emplace_back(relative + "/", std::move(*below));
                    continue;
                }
                if (e.kind != platform::EntryKind::file) continue;
                // count takes every file while facts stops at kFilesPerFolder, so a summary can
                // say 1200 files while listing only 500.
                ++count;
                if (facts.size() >= kFilesPerFolder) continue;
                FileFact f;
                f.folder = label;
                // Relative paths join with '/' whatever the system separator is, and are redacted
                // before sorting.
                f.path = clean(relative);
                f.size = e.size;
                f.modifiedAt = fileTime(e.modified);
                facts.push_back(std::move(f));
            }
        }
        // Sorting by path gives a stable order, since the stack visits folders last-in first-out
        // and entries come in the order the system gives them.
        std::sort(facts.begin(), facts.end(), [](const FileFact& a, const FileFact& b) { return a.path < b.path; });
        report_.files.insert(report_.files.end(), facts.begin(), facts.end());
        return std::nullopt;
    }

    void checkAgentFiles() {
        const std::string key = "agent_files";
        std::vector<std::string> parts, problems;
        bool fail = false;
        // Folder refers to the option paths instead of copying them; they live as long as
        // options_.
        struct Folder {
            const char* label;
            const fs::path& path;
            bool required;
        };
        const Folder folders[] = {
            {"data", options_.dataDirectory, true},
            {"logs", options_.logDirectory, true},
            {"backup", options_.backupDirectory, false},
        };
        for (const auto& f : folders) {
            std::size_t count = 0;
            auto problem = listFolder(f.label, f.path, count);
            if (problem) {
                parts.push_back(std::string(f.label) + ": " + *problem);
                // Only data and logs are required, so a problem with backup is noted but leaves
                // the check passing. Example detail: "data: 12 files; logs: 3 files; backup:
                // folder does not exist: ...".
                fail = fail || f.required;
            } else {
                parts.push_back(str::format("%s: %zu files", f.label, count));
            }
        }
        check(key, fail ? CheckStatus::Fail : CheckStatus::Pass, str::join(parts, "; "));

        auto health = options_.dataDirectory / "runtime-health.json";
        // The runtime health file becomes an excerpt of at most 64 KiB when it exists and can be
        // read. A failed read adds nothing and changes no check.
        if (auto info = platform::inspectPath(health); info.ok() && !info->isDirectory) {
            auto text = platform::readFileLimited(health, kExcerptMaxBytes);
            if (text.ok()) report_.excerpts.push_back({"Runtime health", shown(health), clean(*text)});
        }
    }

    // The buffer is only read: the tool looks at the station as it is.
    void checkBuffer() {
        auto [outcome, db] = diagnosis::checkBuffer(options_.dataDirectory, {.mode = platform::sqlite::OpenMode::ReadOnly,
                                                                              .requireWal = false,
                                                                              .scan = diagnosis::Scan::Full});
        // The database handle may come back even when the check does not pass. Tables are counted
        // whenever the handle is there, but the table count joins the detail only on Pass.
        if (db) {
            countBufferTables(*db);
            if (outcome.status == CheckStatus::Pass) outcome.detail += str::format("; %zu tables", report_.bufferTables.size());
        }
        check("sqlite_buffer", outcome);
    }

    void countBufferTables(platform::sqlite::Connection& db) {
        // All names are read before any count runs, so the listing statement is done stepping
        // before the same connection runs other queries. A step error simply ends the list.
        auto tables = db.prepare("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name");
        std::vector<std::string> names;
        if (tables.ok()) {
            while (true) {
                auto row = tables->step();
                if (!row.ok() || !*row) break;
                names.push_back(tables->columnText(0));
            }
        }
        for (const auto& name : names) {
            auto rows = db.queryInt("SELECT COUNT(*) FROM " + sqlIdentifier(name));
            // A failed count is shown as -1, and a count query that yields no value as 0.
            report_.bufferTables.emplace_back(clean(name), rows.ok() ? rows->value_or(0) : -1);
        }
    }

    void checkNewestLog() {
        const std::string key = "newest_log";
        auto listed = platform::listFolder(options_.logDirectory);
        if (!listed.ok()) {
            check(key, CheckStatus::Warn, "cannot list the log folder: " + listed.error().message());
            return;
        }
        const platform::FolderEntry* newestEntry = nullptr;
        // Only the top level of the log folder is searched. Among files with equal modification
        // times, the first one listed wins.
        for (const auto& entry : *listed) {
            if (entry.kind != platform::EntryKind::file) continue;
            if (newestEntry == nullptr || entry.modified > newestEntry->modified) newestEntry = &entry;
        }
        if (newestEntry == nullptr) {
            check(key, CheckStatus::Warn, "no log file in " + pathToUtf8(options_.logDirectory));
            return;
        }
        fs::path newest = options_.logDirectory / pathFromUtf8(newestEntry->name);
        std::string about = str::format("%s (%llu bytes, modified %s)", newestEntry->name.c_str(),
                                        static_cast<unsigned long long>(newestEntry->size),
                                        fileTime(newestEntry->modified).c_str());
        // The size from the listing is checked before any read, so an oversized log is never
        // loaded. The read itself is bounded by the same limit.
        if (newestEntry->size > kLogReadMaxBytes) {
            check(key, CheckStatus::Warn, "newest log " + about + " is larger than 32 MiB; no excerpt taken");
            return;
        }
        auto text = platform::readFileLimited(newest, kLogReadMaxBytes);
        if (!text.ok()) {
            check(key, CheckStatus::Warn, "read newest log: " + text.error().message());
            return;
        }
        // Redact whole lines first, then shorten, so that no cut can split a secret.
        std::string tail = keepTail(clean(lastLines(*text, kLogTailLines)), kExcerptMaxBytes);
        // The excerpt holds at most the last 200 lines, trimmed to 64 KiB at a line start.
        report_.excerpts.push_back({"Newest log, last lines", shown(newest), tail});
        check(key, CheckStatus::Pass, "newest log " + about);
    }

    void checkEventLog() {
        const std::string key = "event_log";
        // Reads up to 50 recent events; a single Error-level event turns the check into a Warn.
        auto events = probes_.eventLog->readRecent(kRecentEvents);
        if (!events.ok()) {
            check(key, CheckStatus::Warn, "read the application event log: " + events.error().message());
            return;
        }
        std::size_t errors = 0;
        for (const auto& e : *events) {
            if (e.level == platform::eventlog::Level::Error) ++errors;
            // Each message is redacted before it is flattened, and the time is redacted like all
            // other stored text.
            report_.events.push_back({clean(e.timeCreated), std::string(platform::eventlog::levelName(e.level)), e.eventId,
                                      flatten(clean(e.message))});
        }
        if (errors > 0) {
            check(key, CheckStatus::Warn, str::format("%zu recent events of source Norbantis, %zu errors", events->size(), errors));
        } else {
            check(key, CheckStatus::Pass, str::format("%zu recent events of source Norbantis, no errors", events->size()));
        }
    }

    void checkServerHealth() {
        const std::string key = "server_health";
        // A blank option skips the check. Otherwise only an absolute http or https URL with a host
        // is probed.
        std::string base(str::trimSpace(options_.serverUrl));
        if (base.empty()) {
            check(key, CheckStatus::Skip, "no server URL given");
            return;
        }
        auto parsed = url::parse(base);
        if (!parsed.ok() || (parsed->scheme != "https" && parsed->scheme != "http") || parsed->host.empty()) {
            check(key, CheckStatus::Fail, "server URL must be an absolute http or https URL");
            return;
        }
        while (!base.empty() && base.back() == '/') base.pop_back();
        platform::HttpRequest request;
        request.method = "GET";
        request.url = base + "/api/health";
        // Five seconds for the whole request; cancel runs as soon as send returns, releasing the
        // context.
        auto [ctx, cancel] = Context::withTimeout(Context::background(), kHealthTimeout);
        auto response = probes_.http->send(ctx, request, kHealthBodyLimit);
        cancel();
        if (!response.ok()) {
            check(key, CheckStatus::Fail, "server health check failed: " + response.error().message());
            return;
        }
        if (response->status >= 200 && response->status < 300) {
            check(key, CheckStatus::Pass, str::format("GET /api/health answered HTTP %ld", response->status));
            return;
        }
        // A non-2xx answer reports the status followed by the body, trimmed, redacted and cut to
        // 200 bytes.
        std::string body(str::trimSpace(response->body));
        check(key, CheckStatus::Fail,
              str::format("GET /api/health answered HTTP %ld", response->status) +
                  (body.empty() ? std::string() : ": " + str::cutBytes(clean(body), 200)));
    }

    void checkSmaartPort(const std::string& configured) {
        const std::string key = "smaart_port";
        // A blank setting falls back to the default URL; a set one is trimmed.
        std::string text = str::isBlank(configured) ? std::string(kDefaultSmaartApiUrl) : std::string(str::trimSpace(configured));
        auto parsed = url::parse(text);
        if (!parsed.ok() || parsed->scheme != "ws" || parsed->host.empty()) {
            check(key, CheckStatus::Fail, "Smaart API URL is not a ws:// URL");
            return;
        }
        // Only a loopback host is probed, since a port elsewhere says nothing about this station.
        if (!url::isLoopbackHost(parsed->host)) {
            check(key, CheckStatus::Skip, "Smaart API URL names no address of this station");
            return;
        }
        unsigned long port = 80;  // the ws scheme's own port
        // More than five digits cannot be a port, so the value is set to 0 and stoul cannot
        // overflow. "99999" gets through as 99999 and is refused below, as is "0".
        if (!parsed->port.empty()) {
            port = parsed->port.size() > 5 ? 0 : std::stoul(parsed->port);  // the parser let only digits through
        }
        if (port == 0 || port > 65535) {
            check(key, CheckStatus::Fail, "Smaart API URL has an invalid port");
            return;
        }
        // An IP literal host gets its brackets back, so "[::1]:26000" reads unambiguously as host
        // and port.
        std::string where = (parsed->hostIsIpLiteral ? "[" + parsed->host + "]" : parsed->host) + ":" + std::to_string(port);
        auto [ctx, cancel] = Context::withTimeout(Context::background(), kPortTimeout);
        // A TCP connect that succeeds within two seconds counts as the port accepting connections;
        // no WebSocket handshake is attempted.
        auto st = probes_.connect(ctx, parsed->host, static_cast<std::uint16_t>(port));
        cancel();
        if (st.ok()) {
            check(key, CheckStatus::Pass, "Smaart API port " + where + " accepts connections");
        } else {
            check(key, CheckStatus::Fail, "Smaart API port " + where + " does not accept connections: " + st.error().message());
        }
    }

    const Options& options_;
    const Probes& probes_;
    Redactor redact_;
    SupportReport report_;
};

}  // namespace

// Reads only the members the support report needs and tolerates wrong types. A document that is
// not an object is an error. A member of the wrong type becomes a problem line (text members) or
// is ignored (secret members), so judgeBootstrap can still report everything else.
Result<BootstrapParts> readBootstrapParts(std::string_view text) {
    auto doc = json::parseFirst(text);
    if (!doc.ok()) return doc.error();
    if (!doc->is_object()) return Error("bootstrap config is not a JSON object");
    json::ObjectReader reader(*doc, json::OnMismatch::Skip);
    BootstrapParts parts;
    struct Field {
        const char* name;
        std::string* out;
    };
    for (const auto& f : {Field{"deviceId", &parts.deviceId}, Field{"secretStorePath", &parts.secretStorePath},
                          Field{"smaartApiUrl", &parts.smaartApiUrl}}) {
        const json::Value* v = reader.member(f.name);
        // An absent or null member leaves the field empty, which judgeBootstrap reports as missing
        // when the field is required.
        if (v == nullptr || v->is_null()) continue;
        if (v->is_string()) {
            *f.out = v->get<std::string>();
        } else {
            parts.problems.push_back(std::string("member ") + f.name + " is not a text");
        }
    }
    // Any string under a secret member name counts as a raw secret, even an empty one; only
    // non-empty values go to the redactor.
    for (const char* name : {"deviceToken", "hmacSecret", "smaartApiPassword"}) {
        const json::Value* v = reader.member(name);
        if (v == nullptr || !v->is_string()) continue;
        parts.rawSecretMembers.emplace_back(name);
        auto value = v->get<std::string>();
        if (!value.empty()) parts.rawSecretValues.emplace_back(std::move(value));
    }
    return parts;
}

// Builds a fresh Collection for each call and runs it once.
SupportReport collect(const Options& options, const Probes& probes) { return Collection(options, probes).run(); }

}  // namespace nb::supportcollect
