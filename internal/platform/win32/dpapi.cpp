// The Windows DPAPI itself: CryptProtectData/CryptUnprotectData. The protected form is the
// system's own blob, which carries the scope; the caller's entropy is bound to it.
#include "internal/platform/dpapi.h"

#include <windows.h>
#include <dpapi.h>

#include <climits>
#include <string>

namespace nb::platform::dpapi {

namespace {

DATA_BLOB blobOf(std::span<const std::uint8_t> bytes) {
    // DPAPI reads through non-const pointers but does not write to its inputs.
    return DATA_BLOB{static_cast<DWORD>(bytes.size()), const_cast<BYTE*>(bytes.data())};
}

std::string systemErrorText(DWORD code) {
    wchar_t* text = nullptr;
    DWORD n = FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                             nullptr, code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string out;
    if (n > 0 && text != nullptr) {
        int len = WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
        out.resize(static_cast<std::size_t>(len > 0 ? len : 0));
        if (len > 0) WideCharToMultiByte(CP_UTF8, 0, text, static_cast<int>(n), out.data(), len, nullptr, nullptr);
        while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.')) {
            out.pop_back();
        }
    }
    if (text != nullptr) LocalFree(text);
    return out.empty() ? "error " + std::to_string(code) : out + " (error " + std::to_string(code) + ")";
}

}  // namespace

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> entropy, Scope scope) {
    if (plaintext.size() > UINT_MAX || entropy.size() > UINT_MAX) return Error("data protection: input too long");
    DATA_BLOB in = blobOf(plaintext);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    DWORD flags = CRYPTPROTECT_UI_FORBIDDEN | (scope == Scope::LocalMachine ? CRYPTPROTECT_LOCAL_MACHINE : 0);
    if (!CryptProtectData(&in, L"", entropy.empty() ? nullptr : &extra, nullptr, nullptr, flags, &out)) {
        return Error("protect data: " + systemErrorText(GetLastError()));
    }
    std::vector<std::uint8_t> result(out.pbData, out.pbData + out.cbData);
    LocalFree(out.pbData);
    return result;
}

Result<SecretBytes> unprotect(std::span<const std::uint8_t> protectedData, std::span<const std::uint8_t> entropy) {
    if (protectedData.size() > UINT_MAX || entropy.size() > UINT_MAX) return Error("the data is not in the protected form");
    DATA_BLOB in = blobOf(protectedData);
    DATA_BLOB extra = blobOf(entropy);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, entropy.empty() ? nullptr : &extra, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out)) {
        return Error("the data was protected on another machine, for another user or with other entropy, or was altered");
    }
    SecretBytes result(std::vector<std::uint8_t>(out.pbData, out.pbData + out.cbData));
    SecureZeroMemory(out.pbData, out.cbData);
    LocalFree(out.pbData);
    return result;
}

}  // namespace nb::platform::dpapi
