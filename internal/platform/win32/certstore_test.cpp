// The computer's certificate stores under wine: a certificate is added the way certutil adds
// it, limited through the platform layer, and its property read back with the crypto API
// directly, from a store opened afresh.
#include "internal/platform/certstore.h"

#include <windows.h>
#include <wincrypt.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <span>
#include <string>
#include <vector>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/diagnostics.h"
#include "internal/platform/system.h"
#include "internal/platform/win32/wide.h"
#include "internal/platform/win32/wine_test_util.h"

std::span<const std::uint8_t> fixture_codesign_cer();
std::span<const std::uint8_t> fixture_ec_cer();

namespace nb::platform::certstore {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// One certificate in a store of the local computer while the object lives, committed the way
// certutil commits it.
class InStore {
public:
    InStore(const wchar_t* store, std::span<const std::uint8_t> der) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, store);
        if (store_ == nullptr ||
            !CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_REPLACE_EXISTING, &added_) ||
            !CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
            error_ = win32::systemErrorText(GetLastError());
        }
    }
    ~InStore() {
        if (added_ != nullptr) {
            CertDeleteCertificateFromStore(added_);  // frees the context too
            CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr);
        }
        if (store_ != nullptr) CertCloseStore(store_, 0);
    }
    InStore(const InStore&) = delete;
    InStore& operator=(const InStore&) = delete;
    const std::string& error() const { return error_; }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    std::string error_;
};

// The entry's purposes as Windows reports the property, read without the platform layer.
std::vector<std::string> propertyPurposes(const wchar_t* store, std::span<const std::uint8_t> der) {
    std::vector<std::string> out;
    HCERTSTORE h = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG,
                                 store);
    if (h == nullptr) return {"<store does not open>"};
    BYTE thumbprint[20] = {};
    DWORD size = sizeof thumbprint;
    CryptHashCertificate(0, CALG_SHA1, 0, der.data(), static_cast<DWORD>(der.size()), thumbprint, &size);
    CRYPT_HASH_BLOB hash{size, thumbprint};
    PCCERT_CONTEXT entry = CertFindCertificateInStore(h, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                      &hash, nullptr);
    if (entry == nullptr) {
        CertCloseStore(h, 0);
        return {"<not in the store>"};
    }
    DWORD n = 0;
    if (CertGetEnhancedKeyUsage(entry, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, nullptr, &n)) {
        std::vector<std::uint64_t> buffer((n + 7) / 8);
        auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buffer.data());
        if (CertGetEnhancedKeyUsage(entry, CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG, usage, &n)) {
            for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.emplace_back(usage->rgpszUsageIdentifier[i]);
        }
    }
    CertFreeCertificateContext(entry);
    CertCloseStore(h, 0);
    return out;
}

constexpr std::string_view kCode[] = {kCodeSigningOid};
constexpr std::string_view kServerAndCode[] = {kServerAuthenticationOid, kCodeSigningOid};

TEST(CertificateStoresWin32, LimitsAStoreEntryAsTheSystemReadsIt) {
    InStore added(L"TrustedPublisher", fixture_codesign_cer());
    ASSERT_EQ(added.error(), "");
    auto& stores = systemStores();
    ASSERT_THAT(stores.purposes("TrustedPublisher", fixture_codesign_cer()).value(), IsEmpty());
    auto st = stores.limitPurposes("TrustedPublisher", fixture_codesign_cer(), kServerAndCode);
    ASSERT_TRUE(st.ok()) << st.error().message();
    ASSERT_TRUE(stores.limitPurposes("TrustedPublisher", fixture_codesign_cer(), kCode).ok());
    // wine's registry stores write a certificate without its properties: a store opened
    // afresh shows no limit there. Windows keeps the property with the entry.
    if (win32::underWine()) GTEST_SKIP() << "wine keeps no certificate properties in its registry stores";
    EXPECT_THAT(propertyPurposes(L"TrustedPublisher", fixture_codesign_cer()), ElementsAre("1.3.6.1.5.5.7.3.3"));
    EXPECT_THAT(stores.purposes("TrustedPublisher", fixture_codesign_cer()).value(), ElementsAre("1.3.6.1.5.5.7.3.3"));
}

TEST(CertificateStoresWin32, ACertificateTheStoreDoesNotHoldIsNotFound) {
    InStore added(L"TrustedPublisher", fixture_codesign_cer());
    ASSERT_EQ(added.error(), "");
    auto st = systemStores().limitPurposes("TrustedPublisher", fixture_ec_cer(), kCode);
    ASSERT_FALSE(st.ok());
    EXPECT_TRUE(st.error().is(ErrorKind::NotFound)) << st.error().message();
    constexpr std::string_view kNotAnOid[] = {"codeSigning"};
    EXPECT_FALSE(systemStores().limitPurposes("TrustedPublisher", fixture_codesign_cer(), kNotAnOid).ok());
    EXPECT_THAT(propertyPurposes(L"TrustedPublisher", fixture_codesign_cer()), IsEmpty());
    // A store that does not exist is not made by asking for a limit in it.
    auto missing = systemStores().limitPurposes("NorbantisNoSuchStore", fixture_codesign_cer(), kCode);
    ASSERT_FALSE(missing.ok());
}

// Windows intersects the purposes along a chain: a root that vouches for the publisher's
// signatures has to keep code signing among its purposes. Limited to server authentication
// and code signing, the tests' self-signed publisher still vouches for its signed program.
TEST(CertificateStoresWin32, ARootLimitedToServerAndCodeStillVouchesForSignedCode) {
    InStore root(L"Root", fixture_codesign_cer());
    ASSERT_EQ(root.error(), "");
    auto st = systemStores().limitPurposes("Root", fixture_codesign_cer(), kServerAndCode);
    ASSERT_TRUE(st.ok()) << st.error().message();
    auto exe = executablePath();
    ASSERT_TRUE(exe.ok());
    auto signer = diagnostics::authenticodeSigner(exe->parent_path() / "nb_win32_test_child-signed.exe");
    ASSERT_TRUE(signer.has_value());
    ASSERT_TRUE(signer->ok()) << signer->error().message();
    EXPECT_EQ(signer->value(), codec::hexEncode(crypto::sha256(fixture_codesign_cer())));
}

}  // namespace
}  // namespace nb::platform::certstore
