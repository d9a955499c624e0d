#include "internal/supportcollect/writer.h"

#include "internal/base/strings.h"
#include "internal/platform/clipboard.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/zip.h"

namespace nb::supportcollect {

namespace {

// "2026-07-01T12:34:56Z" -> "20260701T123456Z"
std::string compactTime(const std::string& rfc3339) {
    std::string out;
    for (char c : rfc3339) {
        if (c != '-' && c != ':') out.push_back(c);
    }
    return out;
}

}  // namespace

Result<WrittenReport> writeReport(const SupportReport& report, const std::filesystem::path& folder,
                                  std::chrono::system_clock::time_point now) {
    NB_TRY(platform::createFolders(folder, platform::Access::administratorsOnly));
    std::string stem = "norbantis-support-" + compactTime(report.generatedAt);
    // Appended piece by piece: GCC 12 at -O3 takes the prepending "-" + string for an
    // overlapping copy (-Wrestrict) that cannot happen.
    if (!report.bootId.empty()) {
        stem += '-';
        stem += report.bootId.substr(0, 8);
    }

    WrittenReport written;
    written.text = renderText(report);
    std::string jsonText = renderJson(report);
    written.textFile = folder / (stem + ".txt");
    written.jsonFile = folder / (stem + ".json");
    written.zipFile = folder / (stem + ".zip");

    auto package = platform::zip::build({
        {"support-report.txt", written.text, now},
        {"support-report.json", jsonText, now},
    });
    if (!package.ok()) return package.error();

    NB_TRY(platform::writeFile(written.textFile, written.text, platform::Access::administratorsOnly));
    NB_TRY(platform::writeFile(written.jsonFile, jsonText, platform::Access::administratorsOnly));
    NB_TRY(platform::writeFile(written.zipFile, *package, platform::Access::administratorsOnly));
    return written;
}

Status handOver(platform::ProcessRunner& runner, const WrittenReport& written) {
    std::vector<std::string> failures;
    if (auto st = platform::copyToClipboard(runner, written.text); !st.ok()) failures.push_back(st.error().message());
    if (auto st = platform::openInDefaultViewer(runner, written.textFile); !st.ok()) {
        failures.push_back(st.error().message());
    }
    if (failures.empty()) return {};
    return Error(str::join(failures, "; "));
}

}  // namespace nb::supportcollect
