#include "internal/platform/memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>

namespace nb::platform {

void prepareToFill(std::span<char> buffer) {
    const auto page = static_cast<std::uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto start = reinterpret_cast<std::uintptr_t>(buffer.data());
    const std::uintptr_t begin = (start + page - 1) & ~(page - 1);
    const std::uintptr_t end = (start + buffer.size()) & ~(page - 1);
    if (end <= begin) return;
    void* at = reinterpret_cast<void*>(begin);
    // Large pages where the kernel grants them on request, then every page populated in one
    // call (Linux 5.14 and later). A kernel without either refuses it, which changes nothing.
    (void)::madvise(at, end - begin, MADV_HUGEPAGE);
    (void)::madvise(at, end - begin, MADV_POPULATE_WRITE);
}

}  // namespace nb::platform
