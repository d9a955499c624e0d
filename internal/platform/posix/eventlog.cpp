// The host build's stand-in for the Windows application event log: the station simulator's
// file $NORBANTIS_SIM_ROOT/state/eventlog/Application.jsonl, one JSON object per event, appended
// and read back. Without NORBANTIS_SIM_ROOT every call fails.
//
// Windows writes the event of a source that has no registration in the Application log, but
// Event Viewer then cannot find its message file and shows "The description for Event ID ...
// cannot be found" instead of the text. The stand-in refuses such a write, so that a station
// on which the installation did not register the source shows up in the tests. The
// registration is the registry key
// HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\NAME, which the simulator keeps
// as state/eventlog/sources/NAME.json (the name in lower case, since Windows compares source
// names without letter case): {"name": NAME, "values": {VALUE: {"type": KIND, "data": DATA}}}.
#include "internal/platform/eventlog.h"

#include <filesystem>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/platform/environment.h"
#include "internal/base/utctime.h"
#include "internal/platform/clock.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/system.h"

namespace nb::platform::eventlog {

namespace {

namespace fs = std::filesystem;

// ReportEvent refuses strings longer than this; cut here so that the host build behaves alike.
constexpr std::size_t kMaxMessageBytes = 31839;

Result<fs::path> eventLogFolder() {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("application event log is unavailable: NORBANTIS_SIM_ROOT is not set");
    }
    return fs::path(*root) / "state" / "eventlog";
}

Result<fs::path> logPath() {
    auto folder = eventLogFolder();
    if (!folder.ok()) return folder.error();
    return *folder / "Application.jsonl";
}

// The source's registration with a message file, as Event Viewer needs it to show the text.
Status checkSourceRegistered(const fs::path& folder) {
    const std::string source(kSource);
    const std::string key = "HKLM\\SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + source;
    auto text = readFile(folder / "sources" / (str::toLowerAscii(source) + ".json"));
    if (!text.ok()) {
        if (text.error().is(ErrorKind::NotFound)) {
            return Error("the event source \"" + source + "\" is not registered in the Application log (" + key +
                         " is missing), so Event Viewer would show its events without their text");
        }
        return Error::wrap("read the registration of the event source \"" + source + "\": %w", text.error());
    }
    auto doc = json::parseExact(*text);
    std::string messageFile;
    if (doc.ok() && doc->is_object() && doc->contains("values") && (*doc)["values"].is_object() &&
        (*doc)["values"].contains("EventMessageFile")) {
        const auto& value = (*doc)["values"]["EventMessageFile"];
        if (value.is_object() && value.contains("data") && value["data"].is_string()) messageFile = value["data"];
    }
    if (str::isBlank(messageFile)) {
        return Error("the event source \"" + source + "\" has no EventMessageFile under " + key +
                     ", so Event Viewer would show its events without their text");
    }
    return {};
}

bool levelFromName(std::string_view name, Level& level) {
    for (Level l : {Level::Information, Level::Warning, Level::Error}) {
        if (name == levelName(l)) {
            level = l;
            return true;
        }
    }
    return false;
}

class SimulatedApplicationLog final : public EventLog {
public:
    Status write(Level level, std::uint32_t eventId, std::string_view message) override {
        auto path = logPath();
        if (!path.ok()) return Error::wrap("write event: %w", path.error());
        if (auto registered = checkSourceRegistered(path->parent_path()); !registered.ok()) {
            return Error::wrap("write event: %w", registered.error());
        }
        json::Value record = json::Value::object();
        record["timeCreated"] = formatUtcSeconds(systemClock().now());
        record["source"] = std::string(kSource);
        record["level"] = std::string(levelName(level));
        record["eventId"] = eventId;
        record["message"] = str::cutBytes(message, kMaxMessageBytes);
        auto st = createFolders(path->parent_path(), Access::inherited);
        if (st.ok()) st = appendFile(*path, json::encode(record) + "\n", Access::inherited);
        if (!st.ok()) return Error::wrap("write event: %w", st.error());
        return {};
    }

    Result<std::vector<Record>> readRecent(std::size_t maxCount) override {
        auto path = logPath();
        if (!path.ok()) return Error::wrap("read events: %w", path.error());
        auto text = readFile(*path);
        if (!text.ok()) {
            if (text.error().is(ErrorKind::NotFound)) return std::vector<Record>{};
            return Error::wrap("read events: %w", text.error());
        }
        std::vector<Record> records;
        for (const auto& line : str::split(*text, '\n')) {
            if (str::isBlank(line)) continue;
            auto value = json::parseExact(line);
            if (!value.ok()) continue;  // a torn line from a crash must not hide the others
            Record r;
            std::string level;
            std::int64_t id = 0;
            json::ObjectReader reader(*value);
            reader.text("timeCreated", r.timeCreated)
                .text("source", r.source)
                .text("level", level)
                .integer("eventId", id)
                .text("message", r.message);
            if (!reader.ok() || r.source != kSource || !levelFromName(level, r.level) || id < 0 || id > 0xFFFF) continue;
            r.eventId = static_cast<std::uint32_t>(id);
            records.push_back(std::move(r));
        }
        if (records.size() > maxCount) records.erase(records.begin(), records.end() - static_cast<std::ptrdiff_t>(maxCount));
        return records;
    }
};

}  // namespace

EventLog& applicationLog() {
    static SimulatedApplicationLog log;
    return log;
}

}  // namespace nb::platform::eventlog
