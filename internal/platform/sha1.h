#pragma once

#include <array>
#include <cstdint>
#include <span>

// SHA-1, kept apart from the other digests because it is used only where something else fixes
// the algorithm: the WebSocket opening handshake (the accept key) and the thumbprint by which
// the simulated certificate stores name their entries, as Windows does. Nothing else may use it.
namespace nb::platform {

using Sha1Digest = std::array<std::uint8_t, 20>;

Sha1Digest sha1(std::span<const std::uint8_t> data);

}  // namespace nb::platform
