#include "internal/platform/sha1.h"

#include <cstdlib>

#include "internal/platform/win32/cng.h"

namespace nb::platform {

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    Sha1Digest out{};
    // The hash fails only when bcrypt.dll itself is broken; a handshake built on a wrong
    // digest would fail later in confusing ways.
    if (!win32::hashOnce(win32::sha1Provider(), nullptr, 0, data.data(), data.size(), out.data(), out.size())) {
        std::abort();
    }
    return out;
}

}  // namespace nb::platform
