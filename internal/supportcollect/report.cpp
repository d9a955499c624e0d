#include "internal/supportcollect/report.h"

#include "internal/base/strings.h"

namespace nb::supportcollect {

namespace {

// The text form is a Windows text file: lines end with CR LF.
constexpr std::string_view kEol = "\r\n";

void line(std::string& out, std::string_view text = {}) {
    out.append(text);
    out.append(kEol);
}

// Excerpt lines keep their own text, whatever line ends the source used.
std::vector<std::string> excerptLines(std::string_view text) {
    std::vector<std::string> lines;
    for (auto& l : str::split(text, '\n')) {
        if (!l.empty() && l.back() == '\r') l.pop_back();
        lines.push_back(std::move(l));
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

}  // namespace

std::string renderJson(const SupportReport& report) {
    json::Value doc = json::Value::object();
    doc["schemaVersion"] = SupportReport::kSchemaVersion;
    doc["bootId"] = report.bootId;
    doc["generatedAt"] = report.generatedAt;
    doc["tool"] = buildinfo::toJson(report.tool, buildinfo::MemberOrder::ByName);

    const auto& s = report.station;
    doc["station"] = json::Value{{"agentPath", s.agentPath},
                                 {"configPath", s.configPath},
                                 {"dataDirectory", s.dataDirectory},
                                 {"logDirectory", s.logDirectory},
                                 {"backupDirectory", s.backupDirectory},
                                 {"serverUrl", s.serverUrl},
                                 {"deviceId", s.deviceId},
                                 {"secretStorePath", s.secretStorePath},
                                 {"smaartApiUrl", s.smaartApiUrl}};

    doc["checks"] = diagnosis::checksJson(report.checks);

    json::Value& files = doc["files"] = json::Value::array();
    for (const auto& f : report.files) {
        files.push_back(json::Value{{"folder", f.folder}, {"path", f.path}, {"size", f.size}, {"modifiedAt", f.modifiedAt}});
    }
    json::Value& tables = doc["bufferTables"] = json::Value::array();
    for (const auto& [name, rows] : report.bufferTables) tables.push_back(json::Value{{"table", name}, {"rows", rows}});
    json::Value& events = doc["events"] = json::Value::array();
    for (const auto& e : report.events) {
        events.push_back(json::Value{
            {"timeCreated", e.timeCreated}, {"level", e.level}, {"eventId", e.eventId}, {"message", e.message}});
    }
    json::Value& excerpts = doc["excerpts"] = json::Value::array();
    for (const auto& x : report.excerpts) {
        excerpts.push_back(json::Value{{"name", x.name}, {"source", x.source}, {"text", x.text}});
    }
    return json::encode(doc, {.indent = 2}) + "\n";
}

std::string renderText(const SupportReport& report) {
    std::string out;
    line(out, "Norbantis support report");
    line(out, "Generated:  " + report.generatedAt);
    line(out, "Report id:  " + report.bootId);
    line(out, "Tool:       norbantis-support " + report.tool.version + " (commit " + report.tool.repositoryCommit +
                  ", channel " + report.tool.updateChannel + ", built " + report.tool.buildTime + ")");
    auto counts = diagnosis::countByStatus(report.checks);
    auto count = [&counts](CheckStatus status) { return counts[static_cast<std::size_t>(status)]; };
    line(out, str::format("Summary:    %d fail, %d warn, %d pass, %d skip", count(CheckStatus::Fail),
                          count(CheckStatus::Warn), count(CheckStatus::Pass), count(CheckStatus::Skip)));
    line(out);

    line(out, "Checks");
    for (const auto& c : report.checks) {
        line(out, "  [" + diagnosis::statusLabel(c.status) + "] " + c.key + ": " + c.detail);
    }
    line(out);

    const auto& s = report.station;
    line(out, "Station");
    line(out, "  Agent program:     " + s.agentPath);
    line(out, "  Configuration:     " + s.configPath);
    line(out, "  Data folder:       " + s.dataDirectory);
    line(out, "  Log folder:        " + s.logDirectory);
    line(out, "  Backup folder:     " + s.backupDirectory);
    line(out, "  Server:            " + (s.serverUrl.empty() ? std::string("(none given)") : s.serverUrl));
    line(out, "  Device id:         " + s.deviceId);
    line(out, "  Secret store:      " + s.secretStorePath);
    line(out, "  Smaart API URL:    " + s.smaartApiUrl);
    line(out);

    line(out, "Files");
    if (report.files.empty()) line(out, "  (none)");
    for (const auto& f : report.files) {
        line(out, str::format("  %s/%s  %llu bytes  %s", f.folder.c_str(), f.path.c_str(),
                              static_cast<unsigned long long>(f.size), f.modifiedAt.c_str()));
    }
    line(out);

    if (!report.bufferTables.empty()) {
        line(out, "Buffer tables");
        for (const auto& [name, rows] : report.bufferTables) {
            line(out, str::format("  %s: %lld rows", name.c_str(), static_cast<long long>(rows)));
        }
        line(out);
    }

    line(out, "Recent events (source Norbantis)");
    if (report.events.empty()) line(out, "  (none)");
    for (const auto& e : report.events) {
        line(out, str::format("  %s %s %u: ", e.timeCreated.c_str(), e.level.c_str(), e.eventId) + e.message);
    }

    for (const auto& x : report.excerpts) {
        line(out);
        line(out, x.name + " (" + x.source + ")");
        for (const auto& l : excerptLines(x.text)) line(out, "  " + l);
    }
    return out;
}

}  // namespace nb::supportcollect
