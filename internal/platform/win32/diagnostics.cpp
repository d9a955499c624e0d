// The agent's diagnosis on Windows: free space, the Authenticode signer of a program file and
// the access rules a service SID holds.
#include "internal/platform/diagnostics.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <softpub.h>
#include <wintrust.h>

#include <array>
#include <cstring>

#include "internal/base/codec.h"
#include "internal/base/utf8_path.h"
#include "internal/platform/crypto.h"
#include "internal/platform/sha1.h"
#include "internal/platform/win32/diagnostics.h"
#include "internal/platform/win32/files.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {

namespace win32 {

// Derives the SID from the name alone: upper-cases it, takes SHA-1 of its UTF-16LE bytes and puts
// the 20-byte digest as five 32-bit sub-authorities after SECURITY_SERVICE_ID_BASE_RID under the
// NT authority. Empty or unconvertible names are refused.
Result<std::vector<std::uint8_t>> serviceSid(std::string_view name) {
    auto wide = toWide(name);
    if (!wide.ok() || wide->empty()) return Error("service name \"" + std::string(name) + "\" is not valid");
    // The service control manager upper-cases with the system's own table, as LCMapStringEx
    // with the invariant locale does; ordinal, not linguistic.
    std::wstring upper(wide->size(), L'\0');
    // The output buffer has the input's length, and any other count returned is treated as
    // failure.
    if (LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, wide->data(), static_cast<int>(wide->size()), upper.data(),
                      static_cast<int>(upper.size()), nullptr, nullptr, 0) != static_cast<int>(upper.size())) {
        return Error("service name \"" + std::string(name) + "\": " + systemErrorText(GetLastError()));
    }
    std::vector<std::uint8_t> utf16le;
    for (wchar_t c : upper) {
        // Low byte first, so the hash input is UTF-16LE whatever the host byte order.
        utf16le.push_back(static_cast<std::uint8_t>(c & 0xFF));
        utf16le.push_back(static_cast<std::uint8_t>((c >> 8) & 0xFF));
    }
    auto digest = sha1(utf16le);
    SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    std::array<DWORD, 5> parts{};
    for (std::size_t i = 0; i < parts.size(); ++i) {
        // Each group of four digest bytes is read little-endian: bytes 01 02 03 04 give
        // 0x04030201.
        parts[i] = static_cast<DWORD>(digest[4 * i]) | static_cast<DWORD>(digest[4 * i + 1]) << 8 |
                   static_cast<DWORD>(digest[4 * i + 2]) << 16 | static_cast<DWORD>(digest[4 * i + 3]) << 24;
    }
    // Six sub-authorities: the base RID plus five from the digest, 8 + 6 × 4 = 32 bytes.
    std::vector<std::uint8_t> sid(GetSidLengthRequired(6));
    if (!InitializeSid(sid.data(), &nt, 6)) return Error("build service SID: " + systemErrorText(GetLastError()));
    *GetSidSubAuthority(sid.data(), 0) = SECURITY_SERVICE_ID_BASE_RID;
    for (std::size_t i = 0; i < parts.size(); ++i) *GetSidSubAuthority(sid.data(), static_cast<DWORD>(i + 1)) = parts[i];
    return sid;
}

std::string sidText(const std::vector<std::uint8_t>& sid) {
    wchar_t* text = nullptr;
    // An empty SID or a failed conversion both give an empty string.
    if (sid.empty() || !ConvertSidToStringSidW(const_cast<std::uint8_t*>(sid.data()), &text)) return {};
    std::string out = toUtf8(text);
    LocalFree(text);
    return out;
}

namespace {

// The rights icacls writes for R, RX and M.
ACCESS_MASK requiredMask(diagnostics::Access access) {
    switch (access) {
        case diagnostics::Access::Read: return FILE_GENERIC_READ;
        case diagnostics::Access::ReadExecute: return FILE_GENERIC_READ | FILE_GENERIC_EXECUTE;
        case diagnostics::Access::Modify: return FILE_GENERIC_READ | FILE_GENERIC_WRITE | FILE_GENERIC_EXECUTE | DELETE;
    }
    // Reached only for a value outside the enumeration; asking for full access means such a level
    // is granted only by full rights.
    return FILE_ALL_ACCESS;
}

}  // namespace

bool aclGrants(const ACL* dacl, const void* sid, diagnostics::Access access) {
    // A null DACL places no restriction on the object, so every access is granted.
    if (dacl == nullptr) return true;
    ACCESS_MASK need = requiredMask(access);
    // Translates generic bits written in an entry into file rights, so an entry holding
    // GENERIC_ALL counts as full access.
    GENERIC_MAPPING mapping{FILE_GENERIC_READ, FILE_GENERIC_WRITE, FILE_GENERIC_EXECUTE, FILE_ALL_ACCESS};
    auto* list = const_cast<ACL*>(dacl);  // GetAce reads through a non-const pointer
    for (DWORD i = 0; i < dacl->AceCount; ++i) {
        void* raw = nullptr;
        // An entry that cannot be read ends the check with false.
        if (!GetAce(list, i, &raw)) return false;
        auto* header = static_cast<ACE_HEADER*>(raw);
        // An inherit-only entry applies to what lies below, not to the object itself.
        if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE)) continue;
        auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(raw);
        if (!EqualSid(&ace->SidStart, const_cast<void*>(sid))) continue;
        ACCESS_MASK mask = ace->Mask;
        MapGenericMask(&mask, &mapping);
        // Only allow entries for this exact SID count, and one entry must hold all needed rights
        // by itself; rights spread over two entries are not added up.
        if ((mask & need) == need) return true;
    }
    return false;
}

}  // namespace win32

namespace diagnostics {

using win32::systemErrorText;

Result<DiskSpace> diskSpace(const std::filesystem::path& path) {
    // Goes through the extended form of the path before asking Windows.
    auto wide = win32::extendedPath(path);
    if (!wide.ok()) return Error::wrap("disk space of " + pathToUtf8(path) + ": %w", wide.error());
    ULARGE_INTEGER available{}, total{};
    if (!GetDiskFreeSpaceExW(wide->c_str(), &available, &total, nullptr)) {
        return win32::fileError("disk space of", path, GetLastError());
    }
    // available is what the caller may use under quota; the total free bytes are not asked for.
    return DiskSpace{available.QuadPart, total.QuadPart};
}

std::optional<Result<std::string>> authenticodeSigner(const std::filesystem::path& program) {
    // A missing file is told apart from an unsigned one.
    auto present = win32::openForInspection(program, true, "verify");
    if (!present.ok()) return Result<std::string>(present.error());
    auto wide = win32::extendedPath(program);
    if (!wide.ok()) return Result<std::string>(Error::wrap("verify " + pathToUtf8(program) + ": %w", wide.error()));
    WINTRUST_FILE_INFO file{};
    file.cbStruct = sizeof file;
    file.pcwszFilePath = wide->c_str();
    WINTRUST_DATA data{};
    data.cbStruct = sizeof data;
    data.dwUIChoice = WTD_UI_NONE;
    // The signer is pinned by its fingerprint; the station may have no way to fetch
    // revocation lists, and a check that waits on the network must not stall the diagnosis.
    data.fdwRevocationChecks = WTD_REVOKE_NONE;
    // Chain building uses only cached URL data and never reaches the network.
    data.dwProvFlags = WTD_CACHE_ONLY_URL_RETRIEVAL;
    data.dwUnionChoice = WTD_CHOICE_FILE;
    data.pFile = &file;
    // VERIFY keeps state open until the CLOSE call at the end, so each branch below stores its
    // result in out and the close runs on every path after verification.
    data.dwStateAction = WTD_STATEACTION_VERIFY;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    // INVALID_HANDLE_VALUE as window means no dialog may be shown.
    LONG rc = WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);

    // A placeholder: each branch below overwrites it.
    Result<std::string> out = Error("");
    if (rc == TRUST_E_NOSIGNATURE || rc == TRUST_E_SUBJECT_FORM_UNKNOWN) {
        out = Error(pathToUtf8(program) + " carries no Authenticode signature");
    } else if (rc != ERROR_SUCCESS) {
        out = Error("the Authenticode signature of " + pathToUtf8(program) +
                    " is not valid: " + systemErrorText(static_cast<DWORD>(rc)));
    } else {
        CRYPT_PROVIDER_DATA* provider = WTHelperProvDataFromStateData(data.hWVTStateData);
        // Signer index 0, and certificate 0 of its chain, is the signer's own certificate.
        CRYPT_PROVIDER_SGNR* signer = provider != nullptr ? WTHelperGetProvSignerFromChain(provider, 0, FALSE, 0) : nullptr;
        CRYPT_PROVIDER_CERT* cert = signer != nullptr ? WTHelperGetProvCertFromChain(signer, 0) : nullptr;
        if (cert == nullptr || cert->pCert == nullptr) {
            out = Error("the Authenticode signature of " + pathToUtf8(program) + " names no signer certificate");
        } else {
            // The fingerprint is the SHA-256 of the certificate's encoded bytes, returned as hex
            // text.
            auto digest = crypto::sha256({cert->pCert->pbCertEncoded, cert->pCert->cbCertEncoded});
            out = codec::hexEncode(digest);
        }
    }
    data.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(static_cast<HWND>(INVALID_HANDLE_VALUE), &action, &data);
    return out;
}

namespace {

Result<std::vector<std::uint8_t>> lookUpServiceSid(std::string_view serviceName) {
    auto account = win32::toWide("NT SERVICE\\" + std::string(serviceName));
    if (account.ok()) {
        DWORD sidSize = 0, domainSize = 0;
        SID_NAME_USE use{};
        // The first call, with no buffers, only reports the sizes the second call needs.
        LookupAccountNameW(nullptr, account->c_str(), nullptr, &sidSize, nullptr, &domainSize, &use);
        if (sidSize > 0) {
            std::vector<std::uint8_t> sid(sidSize);
            std::wstring domain(domainSize, L'\0');
            if (LookupAccountNameW(nullptr, account->c_str(), sid.data(), &sidSize, domain.data(), &domainSize, &use)) {
                return sid;
            }
        }
    }
    // The account is known only once the service is registered (and not at all to some
    // systems); its SID follows from the name alone.
    return win32::serviceSid(serviceName);
}

}  // namespace

std::optional<Result<bool>> serviceSidHasAccess(std::string_view serviceName, const std::filesystem::path& path,
                                                Access access) {
    auto sid = lookUpServiceSid(serviceName);
    if (!sid.ok()) return Result<bool>(sid.error());
    // The access rules are read through a handle opened on the file itself.
    auto h = win32::openForInspection(path, true, "read the access rules of");
    if (!h.ok()) return Result<bool>(h.error());
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR sd = nullptr;
    DWORD rc = GetSecurityInfo(h->get(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl, nullptr, &sd);
    if (rc != ERROR_SUCCESS) return Result<bool>(win32::fileError("read the access rules of", path, rc));
    bool granted = win32::aclGrants(dacl, sid->data(), access);
    // dacl points into sd, so sd is freed only after aclGrants has read it.
    LocalFree(sd);
    return Result<bool>(granted);
}

}  // namespace diagnostics

}  // namespace nb::platform
