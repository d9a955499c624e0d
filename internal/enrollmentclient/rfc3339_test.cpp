#include <gtest/gtest.h>

#include "internal/enrollmentclient/internal.h"

namespace nb::enrollmentclient::detail {
namespace {

using namespace std::chrono;

TEST(ParseRfc3339, AcceptsZonesAndFractions) {
    const sys_seconds noon = sys_days(2026y / July / 1) + 12h;
    struct Case {
        const char* text;
        system_clock::time_point want;
    } cases[] = {
        {"2026-07-01T12:00:00Z", noon},
        {"2026-07-01T14:00:00+02:00", noon},
        {"2026-07-01T11:30:00-00:30", noon},
        {"2026-07-01T12:00:00.5Z", noon + 500ms},
        {"2026-07-01T12:00:00.000000001Z", noon + 1ns},
        {"2026-07-01T12:00:00.1234567891Z", noon + 123456789ns},
        {"2024-02-29T00:00:00Z", sys_days(2024y / February / 29)},
        // Beyond the clock's range: still before or after every instant it can show.
        {"1013-07-01T12:00:00Z", system_clock::time_point::min()},
        {"0000-01-01T00:00:00+23:59", system_clock::time_point::min()},
        {"9999-12-31T23:59:59.999999999-23:59", system_clock::time_point::max()},
        {"2262-04-12T00:00:00Z", system_clock::time_point::max()},
    };
    for (const auto& c : cases) {
        auto t = parseRfc3339(c.text);
        ASSERT_TRUE(t.ok()) << c.text;
        EXPECT_EQ(*t, c.want) << c.text;
    }
}

TEST(ParseRfc3339, RefusesWhatIsNotAnRfc3339DateTime) {
    for (const char* text : {
             "2026-07-01T12:00:00",         // no zone
             "2026-07-01 12:00:00Z",        // space for T
             "2026-07-01t12:00:00Z",        // lower-case t
             "2026-07-01T12:00:00z",        // lower-case z
             "2026-07-01T12:00:00+0200",    // offset without colon
             "2026-07-01T12:00:00+24:00",   // offset hour out of range
             "2026-07-01T24:00:00Z",        // hour out of range
             "2026-07-01T12:60:00Z",        // minute out of range
             "2026-07-01T12:00:60Z",        // leap second
             "2026-02-29T12:00:00Z",        // no such day
             "2026-13-01T12:00:00Z",        // no such month
             "2026-07-01T12:00:00.Z",       // empty fraction
             "2026-07-01T12:00:00Z ",       // trailing blank
             "2026-7-01T12:00:00Z",         // short field
             "",
         }) {
        EXPECT_FALSE(parseRfc3339(text).ok()) << text;
    }
}

}  // namespace
}  // namespace nb::enrollmentclient::detail
