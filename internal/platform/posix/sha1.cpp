#include "internal/platform/sha1.h"

#include <openssl/evp.h>

#include <cstdlib>

namespace nb::platform {

Sha1Digest sha1(std::span<const std::uint8_t> data) {
    Sha1Digest out{};
    unsigned int len = 0;
    // EVP_Digest only fails when libcrypto itself is broken (no SHA-1 provider, out of
    // memory); a handshake built on a wrong digest would fail later in confusing ways.
    if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha1(), nullptr) != 1 || len != out.size()) {
        std::abort();
    }
    return out;
}

}  // namespace nb::platform
