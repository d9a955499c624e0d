#include "internal/platform/memory.h"

namespace nb::platform {

// Windows has no request to populate the private pages of an existing allocation ahead of
// use (PrefetchVirtualMemory reads in pages that have a backing store; fresh pages have
// none), so they come on first touch.
void prepareToFill(std::span<char>) {}

}  // namespace nb::platform
