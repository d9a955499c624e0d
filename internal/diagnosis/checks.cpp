#include "internal/diagnosis/checks.h"

#include <chrono>

#include "internal/base/strings.h"
#include "internal/base/utf8_path.h"
#include "internal/buffer/buffer.h"
#include "internal/platform/filesystem.h"

namespace nb::diagnosis {

namespace {

using namespace std::chrono_literals;

// Long enough to wait out the agent's own short writes, short enough for a quick look.
constexpr auto kBufferBusyTimeout = 2000ms;

}  // namespace

Outcome pass(std::string detail) { return {CheckStatus::Pass, std::move(detail)}; }
Outcome warn(std::string detail) { return {CheckStatus::Warn, std::move(detail)}; }
Outcome fail(std::string detail) { return {CheckStatus::Fail, std::move(detail)}; }
Outcome skip(std::string detail) { return {CheckStatus::Skip, std::move(detail)}; }

Result<std::string> readBootstrapText(const std::filesystem::path& path) {
    auto text = platform::readFileLimited(path, kBootstrapMaxBytes + 1);
    if (!text) return Error::wrap("read bootstrap config: %w", text.error());
    if (text->size() > kBootstrapMaxBytes) {
        wipe(*text);
        return Error("read bootstrap config: file is larger than 1 MiB");
    }
    return text;
}

Outcome checkSecretStore(std::string_view storePath, std::string_view deviceId, const OpenSecretStore& open) {
    if (str::isBlank(storePath) || str::isBlank(deviceId)) return skip("bootstrap.json names no secret store or device id");
    if (auto opened = open(pathFromUtf8(storePath), deviceId); !opened) return fail("open secret store: " + opened.error().message());
    return pass("secret store opens for device " + std::string(deviceId));
}

bool bufferExists(const std::filesystem::path& dataDirectory) {
    return platform::inspectPath(bufferPath(dataDirectory)).ok();
}

BufferOutcome checkBuffer(const std::filesystem::path& dataDirectory, const BufferCheck& how) {
    const std::string name(buffer::kBufferFile);
    if (!bufferExists(dataDirectory)) return {skip("no " + name + " in the data folder"), nullptr};
    auto db = platform::sqlite::Connection::open(bufferPath(dataDirectory), {.mode = how.mode, .busyTimeout = kBufferBusyTimeout});
    if (!db) return {fail("open " + name + ": " + db.error().message()), nullptr};
    std::string checked;
    if (how.requireWal) {
        auto mode = (*db)->queryText("PRAGMA journal_mode");
        if (!mode) return {fail("read the journal mode of " + name + ": " + mode.error().message()), *db};
        if (mode->value_or("") != "wal") return {fail(name + " uses journal mode " + mode->value_or("unknown") + ", not WAL"), *db};
        checked = name + ": WAL journal, ";
    }
    // The texts are those the programs have always shown for each scan.
    const std::string scanName = how.scan == Scan::Quick ? "quick_check" : "integrity check";
    auto verdict = (*db)->queryText(how.scan == Scan::Quick ? "PRAGMA quick_check" : "PRAGMA integrity_check");
    if (!verdict) return {fail(scanName + " of " + name + ": " + verdict.error().message()), *db};
    if (verdict->value_or("") != "ok") return {fail(scanName + " of " + name + ": " + verdict->value_or("no answer")), *db};
    return {pass(checked + scanName + " ok"), *db};
}

}  // namespace nb::diagnosis
