#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "internal/base/result.h"
#include "internal/base/secret.h"

// Data protection in the shape of the Windows DPAPI (CryptProtectData/CryptUnprotectData):
// bytes are protected for this machine or for the current user, bound to optional entropy
// that must be given again to unprotect them. The protected form carries its own scope.
// Where the protection cannot be had, both calls fail; nothing is ever stored unprotected.
namespace nb::platform::dpapi {

enum class Scope {
    LocalMachine,  // CRYPTPROTECT_LOCAL_MACHINE: any process of this machine may unprotect
    CurrentUser,   // only the user who protected the data
};

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> entropy, Scope scope);

// Fails when the data was protected elsewhere, for another user, with other entropy, or was
// altered.
Result<SecretBytes> unprotect(std::span<const std::uint8_t> protectedData, std::span<const std::uint8_t> entropy);

}  // namespace nb::platform::dpapi
