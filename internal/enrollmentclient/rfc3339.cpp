/*
 * Parses an RFC 3339 date-time into a system_clock instant in one pass: fixed positions for the
 * first 19 characters, then an optional fraction, then a required zone, then nothing more. Small
 * helpers read fixed-width digit runs and give the length of a month, including a leap February.
 * Instants the clock cannot hold become its first or last instant.
 */
#include "internal/enrollmentclient/internal.h"

namespace nb::enrollmentclient::detail {

namespace {

// Reads exactly n decimal digits at pos and leaves out untouched on failure; since n is at most 4
// here, v cannot overflow.
bool digits(std::string_view s, std::size_t pos, std::size_t n, int& out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
        if (s[i] < '0' || s[i] > '9') return false;
        v = v * 10 + (s[i] - '0');
    }
    out = v;
    return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int daysInMonth(int y, int m) {
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // m must already lie in 1..12 because it indexes the table; parseRfc3339 tests month first,
    // and || stops before this call otherwise.
    return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

Result<std::chrono::system_clock::time_point> parseRfc3339(std::string_view s) {
    const Error bad("invalid RFC 3339 date-time");
    // digits guards its own bounds, and the size test placed before the first separator read keeps
    // s[4] through s[16] in range.
    int year, month, day, hour, minute, second;
    // 2006-01-02T15:04:05
    if (!digits(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !digits(s, 5, 2, month) || s[7] != '-' ||
        !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) || s[13] != ':' ||
        !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
        return bad;
    }
    // Seconds stop at 59, so a leap second ":60" is refused; the day test uses the year, so
    // 2024-02-29 passes and 2026-02-29 fails.
    if (month < 1 || month > 12 || day < 1 || day > daysInMonth(year, month) || hour > 23 || minute > 59 ||
        second > 59) {
        return bad;
    }
    std::size_t pos = 19;
    std::chrono::nanoseconds fraction{0};
    // Digits past the ninth are read but dropped, so ".1234567891" gives 123456789 ns.
    if (pos < s.size() && s[pos] == '.') {
        ++pos;
        std::size_t start = pos;
        std::int64_t nanos = 0;
        int scale = 0;
        while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
            if (scale < 9) {
                nanos = nanos * 10 + (s[pos] - '0');
                ++scale;
            }
            ++pos;
        }
        // A dot with no digit after it is refused.
        if (pos == start) return bad;
        // Pads to nanoseconds: ".5" stops with nanos 5 and scale 1, then eight multiplications
        // give 500000000.
        for (; scale < 9; ++scale) nanos *= 10;
        fraction = std::chrono::nanoseconds(nanos);
    }
    std::chrono::minutes offset{0};
    if (pos < s.size() && s[pos] == 'Z') {
        ++pos;
    } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
        int oh, om;
        // The sign needs two digits, a colon and two digits; the pos + 3 test keeps s[pos + 3] in
        // range once the hour digits are read.
        if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om) ||
            oh > 23 || om > 59) {
            return bad;
        }
        // The offset is subtracted from the local time, so 14:00+02:00 gives 120 minutes and 12:00
        // UTC.
        offset = std::chrono::minutes(oh * 60 + om);
        if (s[pos] == '-') offset = -offset;
        pos += 6;
    } else {
        return bad;
    }
    // Anything after the zone, such as a trailing blank, is refused.
    if (pos != s.size()) return bad;

    using namespace std::chrono;
    auto date = year_month_day{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                               std::chrono::day(static_cast<unsigned>(day))};
    // Whole seconds first: every year 0000 to 9999 fits in them.
    sys_seconds utc = sys_days(date) + hours(hour) + minutes(minute) + seconds(second) - offset;
    // The clock counts in nanoseconds and spans only the years 1677 to 2262. An instant
    // beyond that becomes the clock's first or last instant: it still lies before or after
    // every instant the clock can show, which is all a caller compares.
    constexpr auto kFirst = time_point_cast<seconds>(system_clock::time_point::min()) + seconds(1);
    // One second inside the clock's ends, so converting back to nanoseconds and adding a fraction
    // below a second stays in range.
    constexpr auto kLast = time_point_cast<seconds>(system_clock::time_point::max()) - seconds(1);
    if (utc < kFirst) return system_clock::time_point::min();
    if (utc > kLast) return system_clock::time_point::max();
    return time_point_cast<system_clock::duration>(utc) + duration_cast<system_clock::duration>(fraction);
}

}  // namespace nb::enrollmentclient::detail
