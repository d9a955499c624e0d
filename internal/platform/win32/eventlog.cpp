// The Windows application event log through the classic event log API. The source
// "Norbantis" has no message file: each event carries its text as its one inserted string,
// which is also what the reader gives back.
#include "internal/platform/eventlog.h"

#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <vector>

#include "internal/base/strings.h"
#include "internal/base/utctime.h"
#include "internal/platform/win32/eventlog.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace win32 {

namespace {

// The text of a NUL-ended UTF-16 string inside the record, or nothing when it runs past it.
std::optional<std::wstring> wideAt(std::span<const std::uint8_t> bytes, std::size_t offset, std::size_t* next) {
    // UTF-16LE units are read two bytes at a time; the low byte comes first.
    std::wstring out;
    // The condition at + 1 < size guarantees both bytes of a unit exist. An odd trailing byte, or
    // no terminator, means the string runs past the record.
    for (std::size_t at = offset; at + 1 < bytes.size(); at += 2) {
        wchar_t c = static_cast<wchar_t>(bytes[at] | bytes[at + 1] << 8);
        if (c == L'\0') {
            // next points just past the terminator, where a following string would begin.
            if (next != nullptr) *next = at + 2;
            return out;
        }
        out.push_back(c);
    }
    return std::nullopt;
}

}  // namespace

// Decodes one raw record. It returns nothing when the header is short, when the record is shorter
// than its header or longer than the bytes given, or when any string runs past the record's stated
// length.
std::optional<eventlog::Record> decodeEventRecord(std::span<const std::uint8_t> bytes) {
    EVENTLOGRECORD header{};
    if (bytes.size() < sizeof header) return std::nullopt;
    std::memcpy(&header, bytes.data(), sizeof header);
    if (header.Length < sizeof header || header.Length > bytes.size()) return std::nullopt;
    // From here on, every read is limited to this record's own Length, not to the rest of the
    // buffer.
    bytes = bytes.first(header.Length);
    // The source name is the first string after the fixed header.
    auto source = wideAt(bytes, sizeof header, nullptr);
    if (!source) return std::nullopt;

    eventlog::Record r;
    r.source = toUtf8(*source);
    r.eventId = header.EventID & 0xFFFF;  // the upper bits hold severity and facility
    switch (header.EventType) {
        case EVENTLOG_ERROR_TYPE: r.level = eventlog::Level::Error; break;
        case EVENTLOG_WARNING_TYPE: r.level = eventlog::Level::Warning; break;
        default: r.level = eventlog::Level::Information; break;
    }
    // TimeGenerated counts seconds since the Unix epoch, so it maps directly onto a system_clock
    // time point.
    r.timeCreated = formatUtcSeconds(std::chrono::system_clock::time_point(std::chrono::seconds(header.TimeGenerated)));
    std::size_t at = header.StringOffset;
    // Each inserted string is decoded in turn and the strings are joined with newlines. One bad
    // string rejects the whole record.
    for (WORD i = 0; i < header.NumStrings; ++i) {
        std::size_t next = 0;
        auto text = wideAt(bytes, at, &next);
        if (!text) return std::nullopt;
        if (i > 0) r.message += '\n';
        r.message += toUtf8(*text);
        at = next;
    }
    return r;
}

}  // namespace win32

namespace eventlog {

namespace {

// ReportEventW refuses longer strings.
constexpr std::size_t kMaxMessageBytes = 31839;

// Each level maps to its classic event type.
WORD eventType(Level level) {
    switch (level) {
        case Level::Information: return EVENTLOG_INFORMATION_TYPE;
        case Level::Warning: return EVENTLOG_WARNING_TYPE;
        case Level::Error: return EVENTLOG_ERROR_TYPE;
    }
    // Reached only for a value outside the enum.
    return EVENTLOG_INFORMATION_TYPE;
}

class WindowsApplicationLog final : public EventLog {
public:
    Status write(Level level, std::uint32_t eventId, std::string_view message) override {
        // Cut on a character boundary: a split character would not convert at all.
        auto text = win32::toWide(str::cutUtf8(message, kMaxMessageBytes));
        if (!text.ok()) return Error::wrap("write event: %w", text.error());
        auto source = win32::toWide(kSource);
        // The source is registered on each write and released by the owning handle when the call
        // returns.
        win32::OwnedEventSource log(RegisterEventSourceW(nullptr, source->c_str()));
        if (!log) return Error("write event: open the application log: " + win32::systemErrorText(GetLastError()));
        const wchar_t* strings[] = {text->c_str()};
        BOOL written = ReportEventW(log.get(), eventType(level), 0, eventId, nullptr, 1, 0, strings, nullptr);
        // The error code is taken right after the call, before anything else can overwrite it.
        DWORD err = GetLastError();
        if (!written) return Error("write event: " + win32::systemErrorText(err));
        return {};
    }

    // Returns up to maxCount of this program's events, oldest first. The log is read newest first,
    // and events from other sources are skipped.
    Result<std::vector<Record>> readRecent(std::size_t maxCount) override {
        std::vector<Record> records;
        if (maxCount == 0) return records;
        win32::OwnedEventLog log(OpenEventLogW(nullptr, L"Application"));
        if (!log) return Error("read events: open the application log: " + win32::systemErrorText(GetLastError()));
        // The buffer starts at 64 KiB and grows only when one record needs more.
        std::vector<std::uint8_t> buffer(64 * 1024);
        Status st;
        // Newest first, so the walk stops as soon as it has enough of ours.
        while (records.size() < maxCount) {
            DWORD read = 0, needed = 0;
            if (!ReadEventLogW(log.get(), EVENTLOG_SEQUENTIAL_READ | EVENTLOG_BACKWARDS_READ, 0, buffer.data(),
                               static_cast<DWORD>(buffer.size()), &read, &needed)) {
                DWORD err = GetLastError();
                // The buffer grows to the size the system asked for and the same read is retried.
                if (err == ERROR_INSUFFICIENT_BUFFER && needed > buffer.size()) {
                    buffer.resize(needed);
                    continue;
                }
                // ERROR_HANDLE_EOF is the normal end of the log, not an error.
                if (err != ERROR_HANDLE_EOF) st = Error("read events: " + win32::systemErrorText(err));
                break;
            }
            if (read == 0) break;
            // One read can return several records back to back. Each one begins with its own
            // length, which is checked against what was read.
            for (std::size_t at = 0; at + sizeof(EVENTLOGRECORD) <= read && records.size() < maxCount;) {
                DWORD length = 0;
                std::memcpy(&length, buffer.data() + at, sizeof length);
                if (length < sizeof(EVENTLOGRECORD) || length > read - at) break;
                auto record = win32::decodeEventRecord(std::span(buffer.data() + at, length));
                // Records from other sources, and records that do not decode, are passed over.
                if (record && record->source == kSource) records.push_back(std::move(*record));
                at += length;
            }
        }
        // The log handle is closed before returning, on both the error path and the success path.
        log.reset();
        if (!st.ok()) return st.error();
        // The backward walk collected newest first; reversing gives oldest first.
        std::reverse(records.begin(), records.end());
        return records;
    }
};

}  // namespace

EventLog& applicationLog() {
    static WindowsApplicationLog log;
    return log;
}

}  // namespace eventlog

}  // namespace nb::platform
