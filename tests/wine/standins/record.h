#pragma once

// What the stand-ins for the Windows programs that wine lacks have in common: each appends one
// line per call to the harness's record, so that the scenarios can check what the setup
// started and with what, and the credential audit can search every argument list and
// environment the stand-ins saw.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/json.h"

namespace nb::winestation {

// The harness's folder in the prefix: the record and the pages the browser was handed.
std::filesystem::path harnessFolder();

// One call as the record keeps it: the program's name, its arguments, the whole environment
// ("NAME=value" entries) and, when the program read its standard input, the input's length
// and SHA-256, never its bytes.
json::Value callRecord(std::string_view program, const std::vector<std::string>& args);
void addInputDigest(json::Value& record, std::span<const std::uint8_t> input);

// Appends the call to the record; a call that cannot be recorded fails, so that a scenario
// never passes on a record that misses a call.
bool appendRecord(const json::Value& record);

// Reads standard input to its end, up to `limit` bytes; false when there is more, or the
// read fails.
bool readAllInput(std::vector<std::uint8_t>& out, std::size_t limit);

}  // namespace nb::winestation
