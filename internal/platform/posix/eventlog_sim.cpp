// The host build's stand-in for the Windows application event log: the station simulator's
// file state/eventlog/Application.jsonl, one JSON object per event.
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

Result<fs::path> logPath() {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("application event log is unavailable: NORBANTIS_SIM_ROOT is not set");
    }
    return fs::path(*root) / "state" / "eventlog" / "Application.jsonl";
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
