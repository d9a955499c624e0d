#include "internal/base/utctime.h"

#include <cstdio>

namespace nb {

std::string formatUtcSeconds(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    // time_point_cast cuts towards zero, as time_t conversion always has here.
    auto secs = time_point_cast<seconds>(t);
    auto day = floor<days>(secs);
    year_month_day date{day};
    hh_mm_ss time{secs - day};
    char buf[40];
    std::snprintf(buf, sizeof buf, "%d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(date.year()),
                  static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                  static_cast<int>(time.hours().count()), static_cast<int>(time.minutes().count()),
                  static_cast<int>(time.seconds().count()));
    return buf;
}

}  // namespace nb
