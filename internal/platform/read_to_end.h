#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/base/result.h"
#include "internal/platform/memory.h"

namespace nb::platform::detail {

// Reads until the end of a file or `limit` bytes into one buffer. `sizeHint` is the file's
// size where the system knows it: the buffer then has its final size at once, so a file of
// many megabytes is neither copied on every growth nor zero-filled before it is read.
// `readSome(into, most)` reads at most `most` bytes and gives how many, 0 at the end.
template <class ReadSome>
Result<std::string> readToEnd(std::size_t sizeHint, std::size_t limit, ReadSome readSome) {
    constexpr std::size_t kFirstChunk = 64 * 1024;
    std::string data;
    std::optional<Error> failed;
    bool atEnd = false;
    while (!atEnd && data.size() < limit) {
        const std::size_t used = data.size();
        // One byte past the hint lets the read that finds the end happen without a growth.
        std::size_t size = used <= sizeHint ? sizeHint + 1 : std::max(used * 2, kFirstChunk);
        size = std::min(std::max(size, kFirstChunk), limit);
        // GCC 12's library may offer more than was asked for when the string grows; only
        // `size` bytes are ours to fill.
        data.resize_and_overwrite(size, [&](char* buffer, std::size_t offered) {
            const std::size_t n = std::min(offered, size);
            if (n - used >= kFirstChunk) prepareToFill({buffer + used, n - used});
            std::size_t got = used;
            while (got < n) {
                Result<std::size_t> read = readSome(buffer + got, n - got);
                if (!read.ok()) {
                    failed = read.error();
                    break;
                }
                if (*read == 0) {
                    atEnd = true;
                    break;
                }
                got += *read;
            }
            return got;
        });
        if (failed) return *failed;
    }
    return data;
}

}  // namespace nb::platform::detail
