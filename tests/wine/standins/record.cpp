#include "tests/wine/standins/record.h"

#include <windows.h>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/environment.h"
#include "internal/platform/filesystem.h"

namespace nb::winestation {

std::filesystem::path harnessFolder() { return std::filesystem::path(L"C:\\nb-harness"); }

json::Value callRecord(std::string_view program, const std::vector<std::string>& args) {
    json::Value record = json::Value::object();
    record["program"] = std::string(program);
    record["args"] = args;
    record["environment"] = platform::systemEnvironment().entries();
    return record;
}

void addInputDigest(json::Value& record, std::span<const std::uint8_t> input) {
    record["stdinBytes"] = input.size();
    record["stdinSha256"] = codec::hexEncode(platform::crypto::sha256(input));
}

bool appendRecord(const json::Value& record) {
    auto folder = harnessFolder();
    if (!platform::createFolders(folder, platform::Access::inherited).ok()) return false;
    // A dump of -1 gives one compact line. The replace handler substitutes invalid UTF-8 in an
    // argument or environment value rather than throwing, so such a call is still recorded.
    std::string line = record.dump(-1, ' ', false, json::Value::error_handler_t::replace) + "\n";
    return platform::appendFile(folder / "calls.jsonl", line, platform::Access::inherited).ok();
}

bool readAllInput(std::vector<std::uint8_t>& out, std::size_t limit) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    // A process started without standard input counts as having read an empty input, which is a
    // success.
    if (input == nullptr || input == INVALID_HANDLE_VALUE) return true;  // no input at all
    std::uint8_t buffer[4096];
    while (true) {
        DWORD n = 0;
        if (!ReadFile(input, buffer, sizeof buffer, &n, nullptr)) {
            // The writer closed its end: that is the end of the input.
            return GetLastError() == ERROR_BROKEN_PIPE;
        }
        // A successful read of zero bytes is the end of a file or pipe.
        if (n == 0) return true;
        // The chunk that would pass the limit is not kept, so the caller holds only the bytes read
        // before it.
        if (out.size() + n > limit) return false;
        out.insert(out.end(), buffer, buffer + n);
    }
}

}  // namespace nb::winestation
