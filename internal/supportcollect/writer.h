#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "internal/base/result.h"
#include "internal/platform/process.h"
#include "internal/supportcollect/report.h"

// Writing the support report as its three files and handing it to the person at the screen.
namespace nb::supportcollect {

struct WrittenReport {
    std::filesystem::path textFile;
    std::filesystem::path jsonFile;
    std::filesystem::path zipFile;
    std::string text;  // the text form, as written
};

// Writes the text, the JSON and a ZIP package holding both into `folder` (created when
// missing), each file whole and readable by its owner only. The names carry the report's
// time and id, so a new report never replaces an older one.
Result<WrittenReport> writeReport(const SupportReport& report, const std::filesystem::path& folder,
                                  std::chrono::system_clock::time_point now);

// Copies the text to the clipboard and opens the text file in the default viewer. Both are
// attempted; the error names what failed.
Status handOver(platform::ProcessRunner& runner, const WrittenReport& written);

}  // namespace nb::supportcollect
