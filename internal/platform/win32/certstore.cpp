// The local computer's system certificate stores through the crypto API.
#include <windows.h>
#include <wincrypt.h>

#include <algorithm>
#include <vector>

#include "internal/base/strings.h"
#include "internal/platform/certstore.h"
#include "internal/platform/win32/handle.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform::certstore {

namespace {

using win32::systemErrorText;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

using StorePtr = win32::OwnedCertStore;
using ContextPtr = win32::OwnedCertificate;

// The system store of the local computer, opened only when it exists: a limit is never the
// reason a store comes into being.
Result<StorePtr> openStore(std::string_view store, bool readOnly) {
    auto wide = win32::toWide(store);
    if (!wide) return Error("certificate store name is not valid text");
    DWORD flags = CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_OPEN_EXISTING_FLAG | (readOnly ? CERT_STORE_READONLY_FLAG : 0);
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, flags, wide->c_str());
    if (h == nullptr) {
        DWORD code = GetLastError();
        return Error("open the computer's certificate store " + std::string(store) + ": " + systemErrorText(code),
                     code == ERROR_FILE_NOT_FOUND ? ErrorKind::NotFound : ErrorKind::Generic);
    }
    return StorePtr(h);
}

// The store's own entry for the certificate, found by its SHA-1 thumbprint as the system
// computes it.
Result<ContextPtr> findEntry(HCERTSTORE h, std::string_view store, std::span<const std::uint8_t> der) {
    ContextPtr probe(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!probe) return Error("the certificate does not decode: " + systemErrorText(GetLastError()));
    BYTE thumbprint[20] = {};
    DWORD size = sizeof thumbprint;
    if (!CertGetCertificateContextProperty(probe.get(), CERT_SHA1_HASH_PROP_ID, thumbprint, &size)) {
        return Error("the certificate's thumbprint: " + systemErrorText(GetLastError()));
    }
    CRYPT_HASH_BLOB hash{size, thumbprint};
    ContextPtr entry(CertFindCertificateInStore(h, kEncoding, 0, CERT_FIND_SHA1_HASH, &hash, nullptr));
    if (!entry) return Error("the certificate is not in the store " + std::string(store), ErrorKind::NotFound);
    return entry;
}

// The purposes the store entry is limited to, as the store holds them.
Result<std::vector<std::string>> entryPurposes(HCERTSTORE h, std::string_view store, std::span<const std::uint8_t> der) {
    auto entry = findEntry(h, store, der);
    if (!entry) return entry.error();
    DWORD size = 0;
    if (!CertGetCertificateContextProperty(entry->get(), CERT_ENHKEY_USAGE_PROP_ID, nullptr, &size)) {
        DWORD code = GetLastError();
        if (code == static_cast<DWORD>(CRYPT_E_NOT_FOUND)) return std::vector<std::string>{};
        return Error("read the purposes of a certificate in " + std::string(store) + ": " + systemErrorText(code));
    }
    std::vector<BYTE> encoded(size);
    if (!CertGetCertificateContextProperty(entry->get(), CERT_ENHKEY_USAGE_PROP_ID, encoded.data(), &size)) {
        return Error("read the purposes of a certificate in " + std::string(store) + ": " +
                     systemErrorText(GetLastError()));
    }
    DWORD decodedSize = 0;
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded.data(), size, 0, nullptr, &decodedSize)) {
        return Error("decode the purposes of a certificate in " + std::string(store) + ": " +
                     systemErrorText(GetLastError()));
    }
    // Aligned for the structure the decoder writes at its start.
    std::vector<std::uint64_t> decoded((decodedSize + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!CryptDecodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, encoded.data(), size, 0, decoded.data(),
                           &decodedSize)) {
        return Error("decode the purposes of a certificate in " + std::string(store) + ": " +
                     systemErrorText(GetLastError()));
    }
    const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(decoded.data());
    std::vector<std::string> out;
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.emplace_back(usage->rgpszUsageIdentifier[i]);
    return out;
}

class SystemStores final : public Stores {
public:
    Status limitPurposes(std::string_view store, std::span<const std::uint8_t> der,
                         std::span<const std::string_view> purposes) override {
        if (purposes.empty()) return Error("limit certificate purposes: no purpose given");
        std::vector<std::string> ids;
        for (auto oid : purposes) {
            if (!isObjectIdentifier(oid)) {
                return Error("limit certificate purposes: \"" + str::withoutControls(oid) + "\" is not an object identifier");
            }
            ids.emplace_back(oid);
        }
        std::vector<LPSTR> pointers;
        for (auto& id : ids) pointers.push_back(id.data());
        CERT_ENHKEY_USAGE usage{static_cast<DWORD>(pointers.size()), pointers.data()};
        DWORD size = 0;
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, nullptr, &size)) {
            return Error("limit certificate purposes: encode: " + systemErrorText(GetLastError()));
        }
        std::vector<BYTE> encoded(size);
        if (!CryptEncodeObject(X509_ASN_ENCODING, X509_ENHANCED_KEY_USAGE, &usage, encoded.data(), &size)) {
            return Error("limit certificate purposes: encode: " + systemErrorText(GetLastError()));
        }
        encoded.resize(size);

        auto h = openStore(store, false);
        if (!h) return Error::wrap("limit certificate purposes: %w", h.error());
        auto entry = findEntry(h->get(), store, der);
        if (!entry) return Error::wrap("limit certificate purposes: %w", entry.error());
        // The entry the store holds is replaced by the same certificate carrying the limit:
        // every store writes a replaced entry with its properties, where a property set on an
        // entry in place is kept only by some (wine's registry store keeps it in memory).
        ContextPtr fresh(CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
        if (!fresh) return Error("limit certificate purposes: the certificate does not decode: " + systemErrorText(GetLastError()));
        CRYPT_DATA_BLOB value{static_cast<DWORD>(encoded.size()), encoded.data()};
        if (!CertSetCertificateContextProperty(fresh.get(), CERT_ENHKEY_USAGE_PROP_ID, 0, &value) ||
            !CertAddCertificateContextToStore(h->get(), fresh.get(), CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
            return Error("limit certificate purposes in " + std::string(store) + ": " + systemErrorText(GetLastError()));
        }
        // A registry store writes the change through at once; one that caches its changes
        // (wine's) keeps them until they are committed. The entry is then found again and its
        // property read, so a change the store did not take is not reported as made.
        (void)CertControlStore(h->get(), 0, CERT_STORE_CTRL_COMMIT, nullptr);
        entry->reset();

        auto back = entryPurposes(h->get(), store, der);
        if (!back) return Error::wrap("limit certificate purposes: read back: %w", back.error());
        if (!std::equal(back->begin(), back->end(), purposes.begin(), purposes.end())) {
            return Error("limit certificate purposes: the store " + std::string(store) +
                         " does not show the purposes just set");
        }
        return {};
    }

    Result<std::vector<std::string>> purposes(std::string_view store, std::span<const std::uint8_t> der) override {
        auto h = openStore(store, true);
        if (!h) return h.error();
        return entryPurposes(h->get(), store, der);
    }
};

}  // namespace

Stores& systemStores() {
    static SystemStores stores;
    return stores;
}

}  // namespace nb::platform::certstore
