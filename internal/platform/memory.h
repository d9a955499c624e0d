#pragma once

#include <span>

namespace nb::platform {

// Asks the system to back all of `buffer` with memory now, ahead of one pass that fills it:
// one request instead of a page fault for every page, which costs more than the filling
// itself for a buffer of megabytes. Only a hint: where the system offers no such request,
// the pages come on first touch as usual and nothing else changes.
void prepareToFill(std::span<char> buffer);

}  // namespace nb::platform
