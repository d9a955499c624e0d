// HTTPS through WinHTTP to the development fleet server, which runs on the host beside wine
// (tools/test-windows.sh starts it and names it in NB_TEST_FLEET_URL and NB_TEST_FLEET_CA).
// The client trusts the system's store only, as on a station where the setup imported the
// fleet root, so the test puts the server's CA into the machine's Root store and takes it out
// again.
#include "internal/platform/http.h"

#include <windows.h>
#include <wincrypt.h>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>

#include "internal/base/pem.h"
#include "internal/platform/environment.h"
#include "internal/platform/win32/wide.h"

namespace nb::platform {
namespace {

// One certificate in the local machine's Root store for as long as the object lives.
class TrustedRoot {
public:
    explicit TrustedRoot(const std::vector<std::uint8_t>& der) {
        store_ = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
        if (store_ == nullptr) {
            error_ = "open the machine's Root store: " + win32::systemErrorText(GetLastError());
            return;
        }
        if (!CertAddEncodedCertificateToStore(store_, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                              CERT_STORE_ADD_NEW, &added_)) {
            error_ = "add the fleet CA to the machine's Root store: " + win32::systemErrorText(GetLastError());
            return;
        }
        // Wine keeps a change to a registry store in memory until it is committed; WinHTTP
        // reads the store afresh from the registry.
        if (!CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr)) {
            error_ = "save the machine's Root store: " + win32::systemErrorText(GetLastError());
        }
    }
    ~TrustedRoot() { remove(); }
    TrustedRoot(const TrustedRoot&) = delete;
    TrustedRoot& operator=(const TrustedRoot&) = delete;

    const std::string& error() const { return error_; }

    bool remove() {
        bool removed = true;
        if (added_ != nullptr) {
            // Deleting frees the context it is given.
            removed = CertDeleteCertificateFromStore(CertDuplicateCertificateContext(added_)) != FALSE &&
                      CertControlStore(store_, 0, CERT_STORE_CTRL_COMMIT, nullptr) != FALSE;
            CertFreeCertificateContext(added_);
            added_ = nullptr;
        }
        if (store_ != nullptr) {
            CertCloseStore(store_, 0);
            store_ = nullptr;
        }
        return removed;
    }

private:
    HCERTSTORE store_ = nullptr;
    PCCERT_CONTEXT added_ = nullptr;
    std::string error_;
};

HttpRequest startRequest(const std::string& origin) {
    // An empty start request: the server refuses it with its own code, which shows that the
    // exchange reached it.
    return HttpRequest{"POST", origin + "/api/station-enrollment/start", {{"Content-Type", "application/json"}}, "{}"};
}

struct Fleet {
    std::string origin;
    std::vector<std::uint8_t> caDer;
};

// The server and its CA as the test command names them, or why they cannot be used.
Result<Fleet> fleetFromEnvironment() {
    auto origin = systemEnvironment().get("NB_TEST_FLEET_URL");
    auto caFile = systemEnvironment().get("NB_TEST_FLEET_CA");
    if (!origin || !caFile || origin->empty() || caFile->empty()) {
        return Error("NB_TEST_FLEET_URL (https://localhost:PORT) and NB_TEST_FLEET_CA (its CA file, a Windows path) "
                     "must name the development fleet server; tools/test-windows.sh starts one");
    }
    if (!origin->starts_with("https://")) return Error("NB_TEST_FLEET_URL is not an https URL: " + *origin);
    std::ifstream in(*caFile, std::ios::binary);
    if (!in) return Error("cannot read " + *caFile);
    std::string pemText((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto ca = pem::decode(pemText);
    if (!ca || ca->type != "CERTIFICATE") return Error(*caFile + " holds no certificate");
    return Fleet{*origin, std::move(ca->bytes)};
}

bool inMachineRootStore(const std::vector<std::uint8_t>& der) {
    HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                     CERT_SYSTEM_STORE_LOCAL_MACHINE | CERT_STORE_READONLY_FLAG, L"Root");
    if (store == nullptr) return false;
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()));
    PCCERT_CONTEXT found = cert == nullptr ? nullptr
                                           : CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING,
                                                                        cert, nullptr);
    bool present = found != nullptr;
    if (found != nullptr) CertFreeCertificateContext(found);
    if (cert != nullptr) CertFreeCertificateContext(cert);
    CertCloseStore(store, 0);
    return present;
}

// wine reads the machine's Root store once per process, so these two tests run in processes
// of their own (tools/test-windows.sh): the refusal first, then the trust.
TEST(WinHttpFleet, RefusedWithoutItsCa) {
    auto fleet = fleetFromEnvironment();
    ASSERT_TRUE(fleet.ok()) << fleet.error().message();
    ASSERT_FALSE(inMachineRootStore(fleet->caDer)) << "the fleet CA is trusted already";
    auto res = newHttpClient()->send(Context::background(), startRequest(fleet->origin), 65536);
    ASSERT_FALSE(res.ok()) << "answered " << res->status;
    EXPECT_EQ(res.error().find<HttpRequestInvalid>(), nullptr) << res.error().message();
    EXPECT_FALSE(res.error().is(ErrorKind::Canceled) || res.error().is(ErrorKind::DeadlineExceeded))
        << res.error().message();
}

TEST(WinHttpFleet, TrustedWithItsCaInTheRootStore) {
    auto fleet = fleetFromEnvironment();
    ASSERT_TRUE(fleet.ok()) << fleet.error().message();
    {
        TrustedRoot root(fleet->caDer);
        ASSERT_EQ(root.error(), "");
        auto res = newHttpClient()->send(Context::background(), startRequest(fleet->origin), 65536);
        ASSERT_TRUE(res.ok()) << res.error().message();
        EXPECT_EQ(res->status, 400);
        EXPECT_NE(res->body.find("NB-ENR-001"), std::string::npos) << res->body;
        EXPECT_FALSE(res->bodyError.has_value());
        EXPECT_TRUE(root.remove());
    }
    EXPECT_FALSE(inMachineRootStore(fleet->caDer)) << "the fleet CA stayed trusted";
}

}  // namespace
}  // namespace nb::platform
