#include "internal/deviceapi/deviceconfig.h"

#include "internal/base/confined_path.h"
#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/system.h"
#include "internal/platform/filesystem.h"

namespace nb::deviceapi {

namespace {

// The cache is only ever this module's own copy of a verified answer; anything much larger
// is not one.
constexpr std::size_t kCacheLimit = 1 << 20;

json::Value textArray(const std::vector<std::string>& items) {
    json::Value a = json::Value::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

}  // namespace

Result<DeviceConfig> parseDeviceConfig(std::string_view body) {
    auto doc = json::parseExact(body);
    if (!doc) return Error::wrap("decode device config: %w", doc.error());
    if (!doc->is_object()) return Error("decode device config: the document is not a JSON object");
    DeviceConfig c;
    json::ObjectReader r(*doc);
    r.integer("schemaVersion", c.schemaVersion);
    r.object("device", [&](json::ObjectReader& o) { o.text("id", c.device.id).text("name", c.device.name); });
    r.object("source", [&](json::ObjectReader& o) {
        o.text("expectedType", c.source.expectedType)
            .text("smaartApiUrl", c.source.smaartApiUrl)
            .textList("requiredMeters", c.source.requiredMeters)
            .textList("requiredMetrics", c.source.requiredMetrics)
            .textList("requiredCapabilities", c.source.requiredCapabilities);
    });
    r.object("upload", [&](json::ObjectReader& o) {
        o.boolean("hmacRequired", c.upload.hmacRequired)
            .integer("batchSize", c.upload.batchSize)
            .integer("flushIntervalSeconds", c.upload.flushIntervalSeconds);
    });
    r.object("buffer", [&](json::ObjectReader& o) {
        o.integer("maxBytes", c.buffer.maxBytes).integer("retentionHours", c.buffer.retentionHours);
    });
    r.object("backup", [&](json::ObjectReader& o) {
        o.text("directory", c.backup.directory)
            .integer("retentionCount", c.backup.retentionCount)
            .integer("periodMinutes", c.backup.periodMinutes);
    });
    if (auto st = r.status(); !st) return Error::wrap("decode device config: %w", st.error());
    if (c.schemaVersion != kDeviceConfigSchemaVersion) {
        return Error(str::format("unsupported device config schemaVersion: %lld", static_cast<long long>(c.schemaVersion)));
    }
    return c;
}

Status checkStationPaths(const DeviceConfig& c, const std::filesystem::path& agentFolder) {
    if (c.backup.directory.empty()) return {};
    auto below = confined::belowRoot(c.backup.directory, pathToUtf8(agentFolder));
    if (!below) {
        return Error::wrap("device config refused: backup.directory must be a local folder below the agent's folder: %w",
                           below.error());
    }
    return {};
}

std::filesystem::path agentFolderOf(const std::filesystem::path& dataDirectory) {
    auto folder = dataDirectory;
    // "C:\...\data\" names the same folder as "C:\...\data".
    if (!folder.has_filename()) folder = folder.parent_path();
    return folder.parent_path();
}

json::Value deviceConfigToJson(const DeviceConfig& c) {
    json::Value v = json::Value::object();
    v["schemaVersion"] = c.schemaVersion;
    v["device"] = {{"id", c.device.id}, {"name", c.device.name}};
    json::Value source = json::Value::object();
    source["expectedType"] = c.source.expectedType;
    source["smaartApiUrl"] = c.source.smaartApiUrl;
    source["requiredMeters"] = textArray(c.source.requiredMeters);
    source["requiredMetrics"] = textArray(c.source.requiredMetrics);
    source["requiredCapabilities"] = textArray(c.source.requiredCapabilities);
    v["source"] = source;
    json::Value upload = json::Value::object();
    upload["hmacRequired"] = c.upload.hmacRequired;
    upload["batchSize"] = c.upload.batchSize;
    upload["flushIntervalSeconds"] = c.upload.flushIntervalSeconds;
    v["upload"] = upload;
    json::Value buffer = json::Value::object();
    buffer["maxBytes"] = c.buffer.maxBytes;
    buffer["retentionHours"] = c.buffer.retentionHours;
    v["buffer"] = buffer;
    json::Value backup = json::Value::object();
    backup["directory"] = c.backup.directory;
    backup["retentionCount"] = c.backup.retentionCount;
    backup["periodMinutes"] = c.backup.periodMinutes;
    v["backup"] = backup;
    return v;
}

Status saveCachedDeviceConfig(const std::filesystem::path& dataDirectory, std::string_view body) {
    auto st = platform::replaceFile(dataDirectory / kDeviceConfigCacheFile, body, platform::Access::inherited);
    if (!st) return Error::wrap("cache device config: %w", st.error());
    return {};
}

Result<DeviceConfig> loadCachedDeviceConfig(const std::filesystem::path& dataDirectory) {
    auto path = dataDirectory / kDeviceConfigCacheFile;
    auto body = platform::readFileLimited(path, kCacheLimit + 1);
    if (!body) return Error::wrap("read cached device config: %w", body.error());
    if (body->size() > kCacheLimit) return Error("read cached device config: " + pathToUtf8(path) + " is too large");
    auto c = parseDeviceConfig(*body);
    if (!c) return Error::wrap("cached device config: %w", c.error());
    return c;
}

}  // namespace nb::deviceapi
