#include "internal/base/utctime.h"

#include <gtest/gtest.h>

namespace nb {
namespace {

TEST(FormatUtcSeconds, WritesWholeSecondsInUtc) {
    using namespace std::chrono;
    struct Case {
        const char* name;
        system_clock::time_point at;
        const char* want;
    };
    const Case cases[] = {
        {"epoch", system_clock::time_point{}, "1970-01-01T00:00:00Z"},
        {"a leap day", sys_days{2024y / February / 29} + 23h + 59min + 59s, "2024-02-29T23:59:59Z"},
        {"fraction dropped", sys_days{2026y / December / 14} + 14h + 5min + 7s + 999ms, "2026-12-14T14:05:07Z"},
        {"before the epoch", sys_days{1969y / December / 31} + 23h + 59min + 58s, "1969-12-31T23:59:58Z"},
        {"fraction before the epoch cut towards zero", system_clock::time_point{} - 500ms, "1970-01-01T00:00:00Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(formatUtcSeconds(c.at), c.want);
    }
}

}  // namespace
}  // namespace nb
