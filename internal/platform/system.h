#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/result.h"
#include "internal/platform/access.h"

namespace nb::platform {

// The full path of the running program file.
Result<std::filesystem::path> executablePath();

// The temporary folder (TEMP/TMP on Windows, TMPDIR or /tmp here).
std::filesystem::path tempDirectory();

// Reads a whole file.
Result<std::string> readFile(const std::filesystem::path& path);
// Reads at most `limit` bytes of a file.
Result<std::string> readFileLimited(const std::filesystem::path& path, std::size_t limit);

// Writes a file whole in one step (created or truncated). `ownerOnly` creates a new file
// readable and writable by its owner only.
Status writeFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly = false);

// Creates a new file with the data. Fails when anything exists at the path already (a file,
// a folder, a link: nothing is written through it). The file gets `access`.
Status writeNewFile(const std::filesystem::path& path, std::string_view data, Access access);

// Replaces a file whole: writes a temporary file in the same folder, flushes it to disk and
// moves it over the target. A failure removes the temporary file.
Status replaceFile(const std::filesystem::path& path, std::string_view data, bool ownerOnly = true);

// Standard input, read to its end through a limit: at most `limit` bytes are read.
Result<std::string> readStandardInput(std::size_t limit);

// Console lines: each written at once, ended by a single line feed, UTF-8.
class Console {
public:
    virtual ~Console() = default;
    virtual void out(std::string_view line) = 0;
    virtual void err(std::string_view line) = 0;
};
Console& systemConsole();

class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::system_clock::time_point now() = 0;
};
Clock& systemClock();

class Sleeper {
public:
    virtual ~Sleeper() = default;
    virtual void sleep(std::chrono::milliseconds duration) = 0;
};
Sleeper& systemSleeper();

// Formats an instant as RFC 3339 in UTC with whole seconds and "Z".
std::string formatUtcSeconds(std::chrono::system_clock::time_point t);

}  // namespace nb::platform
