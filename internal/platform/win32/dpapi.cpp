// The Windows DPAPI itself: CryptProtectData/CryptUnprotectData. The protected form is the
// system's own blob, which carries the scope; the caller's entropy is bound to it.
#include "internal/platform/dpapi.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>
#include <string>

#include "internal/platform/win32/wide.h"

namespace nb::platform::dpapi {

using win32::systemErrorText;

namespace {

// The span must stay alive as long as the blob is in use, because the blob points into it without
// copying.
DATA_BLOB blobOf(std::span<const std::uint8_t> bytes) {
    // DPAPI reads through non-const pointers but does not write to its inputs.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

}  // namespace

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> entropy, Scope scope) {
    // DATA_BLOB lengths are 32-bit DWORDs, so any larger input would be truncated by the cast in
    // blobOf.
    if (plaintext.size() > UINT_MAX || entropy.size() > UINT_MAX) return Error("data protection: input too long");
    DATA_BLOB in = blobOf(plaintext);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    // With CRYPTPROTECT_UI_FORBIDDEN the call fails instead of prompting. LocalMachine scope binds
    // the blob to the machine instead of the current user.
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (scope == Scope::LocalMachine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
    // Empty entropy is passed as null, so protect and unprotect treat "no entropy" the same way.
    if (!CryptProtectData(&in, L"", entropy.empty() ? nullptr : &extra, nullptr, nullptr, flags, &out)) {
        return Error("protect data: " + systemErrorText(GetLastError()));
    }
    // The system allocated the output, so it is copied out before LocalFree releases it.
    std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return result;
}

Result<SecretBytes> unprotect(std::span<const std::uint8_t> protectedData, std::span<const std::uint8_t> entropy) {
    // Oversized input gets an error as if the blob were malformed, since no real blob can be that
    // large.
    if (protectedData.size() > UINT_MAX || entropy.size() > UINT_MAX) return Error("the data is not in the protected form");
    DATA_BLOB in = blobOf(protectedData);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        // Every failure gives this one message, whatever the system's reason.
        return Error("the data was protected on another machine, for another user or with other entropy, or was altered");
    }
    SecretBytes result(std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData));
    // The plaintext is wiped from the system's buffer before it is freed, so only the SecretBytes
    // copy remains.
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace nb::platform::dpapi
