// certutil.exe for a wine station: "-addstore [-f] [-user] STORE FILE" imports the certificate
// into the machine's (with -user the user's) system store of that name for real, checks that
// the store holds it and records the import with the certificate's thumbprint. It answers the
// way certutil does: a store line, a line for the certificate, the command's verdict, exit code
// 0 or a failure code. Nothing else of certutil is played.
#include <windows.h>
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/platform/arguments.h"
#include "internal/platform/console.h"
#include "internal/platform/filesystem.h"
#include "internal/platform/win32/wide.h"
#include "tests/wine/standins/record.h"

namespace {

using nb::platform::win32::toUtf8;
using nb::platform::win32::toWide;

int fail(const std::string& why, DWORD code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08lx", static_cast<unsigned long>(code));
    nb::platform::systemConsole().out("CertUtil: -addstore command FAILED: " + std::string(hex) + " (" + why + ")");
    nb::platform::systemConsole().out("CertUtil: " + why);
    return static_cast<int>(code == 0 ? 1 : code);
}

// The file as DER: certutil takes DER and Base64 with or without its PEM lines alike.
std::vector<BYTE> certificateBytes(const std::string& file) {
    std::vector<BYTE> der(file.begin(), file.end());
    if (!der.empty() && der[0] == 0x30) return der;
    DWORD size = 0;
    if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64_ANY, nullptr, &size,
                              nullptr, nullptr)) {
        return {};
    }
    der.assign(size, 0);
    if (!CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64_ANY, der.data(), &size,
                              nullptr, nullptr)) {
        return {};
    }
    der.resize(size);
    return der;
}

}  // namespace

int main() {
    auto args = nb::platform::arguments();
    auto record = nb::winestation::callRecord("certutil.exe", args);
    std::vector<std::uint8_t> input;
    (void)nb::winestation::readAllInput(input, 1 << 20);
    nb::winestation::addInputDigest(record, input);
    if (!nb::winestation::appendRecord(record)) return fail("the harness record could not be written", ERROR_WRITE_FAULT);

    std::vector<std::string> operands;
    bool addStore = false;
    bool user = false;
    for (const auto& a : args) {
        if (a == "-addstore") addStore = true;
        else if (a == "-user") user = true;
        else if (a == "-f") continue;
        else operands.push_back(a);
    }
    if (!addStore || operands.size() != 2) return fail("only -addstore [-f] [-user] STORE FILE is played here", E_INVALIDARG);
    const std::string& store = operands[0];
    const std::string& path = operands[1];

    auto widePath = toWide(path);
    if (!widePath.ok()) return fail("the file name is not valid text", E_INVALIDARG);
    auto file = nb::platform::readFile(std::filesystem::path(*widePath));
    if (!file.ok()) return fail("cannot read " + path + ": " + file.error().message(), ERROR_FILE_NOT_FOUND);
    auto der = certificateBytes(*file);
    if (der.empty()) return fail("cannot decode " + path, CRYPT_E_ASN1_BADTAG);

    auto wideStore = toWide(store);
    if (!wideStore.ok()) return fail("the store name is not valid text", E_INVALIDARG);
    // certutil's -addstore works on the local machine's stores unless -user is given.
    DWORD location = user ? CERT_SYSTEM_STORE_CURRENT_USER : CERT_SYSTEM_STORE_LOCAL_MACHINE;
    HCERTSTORE handle = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location,
                                      wideStore->c_str());
    if (handle == nullptr) {
        DWORD code = GetLastError();
        return fail("cannot open the store " + store, code);
    }
    PCCERT_CONTEXT added = nullptr;
    BOOL ok = CertAddEncodedCertificateToStore(handle, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(),
                                               static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, &added);
    DWORD code = GetLastError();
    // Wine keeps a change to a registry store in memory until it is committed, and every other
    // program reads the store from the registry.
    if (ok && !CertControlStore(handle, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
        ok = FALSE;
        code = GetLastError();
    }
    std::string subject;
    if (added != nullptr) {
        wchar_t name[512] = {};
        CertNameToStrW(X509_ASN_ENCODING, &added->pCertInfo->Subject, CERT_X500_NAME_STR | CERT_NAME_STR_REVERSE_FLAG,
                       name, 512);
        subject = toUtf8(name);
        CertFreeCertificateContext(added);
    }
    CertCloseStore(handle, 0);
    if (!ok) return fail("cannot add the certificate to " + store, code);
    // What a scenario can read back: wine 10 puts its own list of roots back into the Root store
    // when it first builds a certificate chain, so the store no longer shows the import after
    // the run. The import is checked in a store opened afresh and recorded with its thumbprint.
    BYTE thumbprint[20] = {};
    DWORD thumbprintSize = sizeof thumbprint;
    if (!CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), thumbprint, &thumbprintSize)) {
        return fail("cannot hash the certificate", GetLastError());
    }
    HCERTSTORE check = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, location | CERT_STORE_READONLY_FLAG, wideStore->c_str());
    CRYPT_HASH_BLOB hash{thumbprintSize, thumbprint};
    PCCERT_CONTEXT found = check == nullptr ? nullptr
                                            : CertFindCertificateInStore(check, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                                         CERT_FIND_SHA1_HASH, &hash, nullptr);
    if (found != nullptr) CertFreeCertificateContext(found);
    if (check != nullptr) CertCloseStore(check, 0);
    if (found == nullptr) return fail("the certificate is not in " + store + " after adding it", CRYPT_E_NOT_FOUND);
    auto imported = nb::winestation::callRecord("certutil.exe", args);
    imported.erase("environment");
    imported["imported"] = {{"store", store},
                            {"location", user ? "user" : "machine"},
                            {"sha1", nb::codec::hexEncode({thumbprint, thumbprintSize})}};
    if (!nb::winestation::appendRecord(imported)) return fail("the harness record could not be written", ERROR_WRITE_FAULT);

    auto& console = nb::platform::systemConsole();
    console.out(store);
    console.out("Certificate \"" + subject + "\" added to store.");
    console.out("CertUtil: -addstore command completed successfully.");
    return 0;
}
