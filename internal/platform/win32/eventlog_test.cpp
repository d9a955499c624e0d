#include "internal/platform/eventlog.h"

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/win32/eventlog.h"

namespace nb::platform::eventlog {
namespace {

void appendWide(std::vector<std::uint8_t>& out, std::wstring_view text) {
    for (wchar_t c : text) {
        out.push_back(static_cast<std::uint8_t>(c & 0xFF));
        out.push_back(static_cast<std::uint8_t>(c >> 8));
    }
    out.push_back(0);
    out.push_back(0);
}

// A record laid out as ReadEventLogW hands it over.
std::vector<std::uint8_t> record(WORD type, DWORD eventId, std::wstring_view source, std::vector<std::wstring> strings,
                                 DWORD timeGenerated) {
    std::vector<std::uint8_t> out(sizeof(EVENTLOGRECORD));
    appendWide(out, source);
    appendWide(out, L"STATION-01");
    while (out.size() % 4 != 0) out.push_back(0);
    DWORD stringOffset = static_cast<DWORD>(out.size());
    for (const auto& s : strings) appendWide(out, s);
    while (out.size() % 4 != 0) out.push_back(0);
    out.resize(out.size() + 4);  // the closing length
    EVENTLOGRECORD header{};
    header.Length = static_cast<DWORD>(out.size());
    header.Reserved = 0x654c664c;  // "LfLe"
    header.TimeGenerated = timeGenerated;
    header.TimeWritten = timeGenerated;
    header.EventID = eventId;
    header.EventType = type;
    header.NumStrings = static_cast<WORD>(strings.size());
    header.StringOffset = stringOffset;
    std::memcpy(out.data(), &header, sizeof header);
    std::memcpy(out.data() + out.size() - 4, &header.Length, 4);
    return out;
}

TEST(EventLogWin32, RecordsDecodeAsTheSupportToolReadsThem) {
    struct Case {
        const char* name;
        WORD type;
        DWORD eventId;
        std::vector<std::wstring> strings;
        Level level;
        std::uint32_t wantId;
        std::string message;
    } cases[] = {
        {"error", EVENTLOG_ERROR_TYPE, 1001, {L"NB-AGT-RUNTIME-001 Pr\u00FCfung fehlgeschlagen"}, Level::Error, 1001,
         "NB-AGT-RUNTIME-001 Pr\xC3\xBC" "fung fehlgeschlagen"},
        {"warning", EVENTLOG_WARNING_TYPE, 2000, {L"w"}, Level::Warning, 2000, "w"},
        // Severity bits above the id are not part of it.
        {"information with severity bits", EVENTLOG_INFORMATION_TYPE, 0x40000000 | 7, {L"a", L"b"}, Level::Information, 7,
         "a\nb"},
        {"audit success", EVENTLOG_AUDIT_SUCCESS, 1, {}, Level::Information, 1, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto r = win32::decodeEventRecord(record(c.type, c.eventId, L"Norbantis", c.strings, 1781481600));
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(r->source, "Norbantis");
        EXPECT_EQ(r->level, c.level);
        EXPECT_EQ(r->eventId, c.wantId);
        EXPECT_EQ(r->message, c.message);
        EXPECT_EQ(r->timeCreated, "2026-06-15T00:00:00Z");
    }
}

TEST(EventLogWin32, BrokenRecordsAreRefused) {
    auto whole = record(EVENTLOG_ERROR_TYPE, 1, L"Norbantis", {L"text"}, 0);
    EXPECT_TRUE(win32::decodeEventRecord(whole).has_value());
    auto cut = whole;
    cut.resize(whole.size() - 16);  // shorter than its own length says
    EXPECT_FALSE(win32::decodeEventRecord(cut).has_value());
    EXPECT_FALSE(win32::decodeEventRecord(std::span(whole).first(10)).has_value());
    // A string that runs to the record's end without its NUL.
    auto unterminated = whole;
    std::fill(unterminated.begin() + static_cast<std::ptrdiff_t>(sizeof(EVENTLOGRECORD)), unterminated.end(), 0x41);
    std::memcpy(unterminated.data() + unterminated.size() - 4, &reinterpret_cast<EVENTLOGRECORD*>(whole.data())->Length, 4);
    unterminated.back() = 0x41;
    EXPECT_FALSE(win32::decodeEventRecord(unterminated).has_value());
}

// wine writes events to its debug channel and keeps no log to read back, so the read only
// has to succeed there; where the log keeps them, the event just written is the newest.
TEST(EventLogWin32, WritesToTheApplicationLog) {
    std::uint8_t random[6];
    ASSERT_TRUE(crypto::randomBytes(random).ok());
    std::string message = "NB-TEST " + codec::hexEncode(random) + " Gr\xC3\xBC\xC3\x9F" "e";
    auto st = applicationLog().write(Level::Warning, 4711, message);
    ASSERT_TRUE(st.ok()) << st.error().message();
    EXPECT_TRUE(applicationLog().write(Level::Information, 1, std::string(40000, 'x')).ok()) << "cut to what Windows takes";
    auto recent = applicationLog().readRecent(5);
    ASSERT_TRUE(recent.ok()) << recent.error().message();
    EXPECT_LE(recent->size(), 5u);
    for (const auto& r : *recent) EXPECT_EQ(r.source, "Norbantis");
    if (recent->size() >= 2) {
        const auto& mine = (*recent)[recent->size() - 2];
        EXPECT_EQ(mine.message, message);
        EXPECT_EQ(mine.eventId, 4711u);
        EXPECT_EQ(mine.level, Level::Warning);
    }
    auto none = applicationLog().readRecent(0);
    ASSERT_TRUE(none.ok());
    EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace nb::platform::eventlog
