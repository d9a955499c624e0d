#pragma once

#include <chrono>
#include <string>

namespace nb {

// Formats an instant as RFC 3339 in UTC with whole seconds and "Z"; a fraction of a second
// is dropped (towards zero).
std::string formatUtcSeconds(std::chrono::system_clock::time_point t);

}  // namespace nb
