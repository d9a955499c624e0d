#pragma once

#include <array>
#include <cstdint>
#include <span>

// SHA-1, kept apart from the other digests because its one use is the WebSocket opening
// handshake (the accept key), where the protocol fixes the algorithm. Nothing else may use it.
namespace nb::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::span<const std::uint8_t> data);

}  // namespace nb::platform
