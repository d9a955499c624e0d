#include "internal/platform/filesystem.h"
#include "internal/runtimehealth/runtimehealth.h"


namespace nb::runtimehealth {

namespace {
constexpr std::size_t kReadLimit = 64 * 1024;
}

std::string encode(const Record& r) {
    json::Value v = json::Value::object();
    v["schemaVersion"] = r.schemaVersion;
    v["state"] = r.state;
    v["bootId"] = r.bootId;
    v["startedAt"] = r.startedAt;
    v["updatedAt"] = r.updatedAt;
    v["agent"] = buildinfo::toJson(r.agent, buildinfo::MemberOrder::ByName);
    return json::encode(v, {.indent = 2});
}

Result<Record> decode(std::string_view text) {
    auto doc = json::parseExact(text);
    if (!doc) return Error::wrap("decode runtime health: %w", doc.error());
    if (!doc->is_object()) return Error("decode runtime health: the document is not a JSON object");
    Record r;
    r.schemaVersion = 0;
    json::ObjectReader reader(*doc);
    reader.integer("schemaVersion", r.schemaVersion)
        .text("state", r.state)
        .text("bootId", r.bootId)
        .text("startedAt", r.startedAt)
        .text("updatedAt", r.updatedAt)
        .object("agent", [&](json::ObjectReader& a) {
            a.text("buildHash", r.agent.buildHash)
                .text("buildTime", r.agent.buildTime)
                .text("repositoryCommit", r.agent.repositoryCommit)
                .text("updateChannel", r.agent.updateChannel)
                .text("version", r.agent.version);
        });
    if (auto st = reader.status(); !st) return Error::wrap("decode runtime health: %w", st.error());
    return r;
}

Status write(const std::filesystem::path& dataDirectory, const Record& record) {
    auto st = platform::replaceFile(dataDirectory / kFileName, encode(record), platform::Access::inherited);
    if (!st) return Error::wrap("write runtime health: %w", st.error());
    return {};
}

Result<Record> read(const std::filesystem::path& dataDirectory) {
    auto text = platform::readFileLimited(dataDirectory / kFileName, kReadLimit);
    if (!text) return Error::wrap("read runtime health: %w", text.error());
    return decode(*text);
}

}  // namespace nb::runtimehealth
