#pragma once

// What the CNG-based parts of the Windows layer share: algorithm providers opened once per
// process and NTSTATUS codes turned into error texts.
#include <windows.h>
#include <bcrypt.h>

#include <string>

#include "internal/base/error.h"

namespace nb::platform::win32 {

// Providers are opened on first use and kept for the life of the process; CNG handles are
// safe to share between threads.
BCRYPT_ALG_HANDLE sha256Provider();
BCRYPT_ALG_HANDLE sha1Provider();
BCRYPT_ALG_HANDLE hmacSha256Provider();
BCRYPT_ALG_HANDLE aesGcmProvider();
BCRYPT_ALG_HANDLE ecdhP256Provider();

// "what: NTSTATUS 0x...": CNG reports failures only as status codes.
Error ntError(const std::string& what, NTSTATUS status);

// Hashes `data` with the given (hash or HMAC) provider; `key` is the HMAC key or empty.
bool hashOnce(BCRYPT_ALG_HANDLE alg, const unsigned char* key, unsigned long keyLen, const unsigned char* data,
              std::size_t len, unsigned char* out, unsigned long outLen);

}  // namespace nb::platform::win32
