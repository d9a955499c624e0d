/*
 * Tests buildCertificate by reading each certificate back through OpenSSL, the library a TLS peer
 * uses, and asking the same host and address questions a client asks. asOpenSsl parses the
 * certificate's DER into an owned X509, serverSpec gives a non-CA leaf spec valid from an hour ago
 * for a day, and ecKey supplies one P-256 key shared by the tests. The tests cover alternative
 * names written and left out, names refused with their exact messages, a comma kept inside one
 * name, and a leaf chaining to a generated CA.
 */
#include "tools/certs/certificate_builder.h"

#include <gtest/gtest.h>

#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace nb::certs {
namespace {

using namespace std::chrono_literals;
namespace x509 = platform::x509;

// Lets the unique_ptr free the parsed certificate with X509_free.
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};

// The certificate as a TLS peer's OpenSSL sees it, to ask the same questions a client asks.
std::unique_ptr<X509, X509Free> asOpenSsl(const x509::Certificate& cert) {
    // Held in a local so `p` points into live storage while d2i_X509 reads it; d2i_X509 advances
    // the pointer it is given, and returns null when the DER does not parse, which callers check
    // with ASSERT_TRUE.
    Bytes der = cert.der();
    const unsigned char* p = der.data();
    return std::unique_ptr<X509, X509Free>(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

CertificateSpec serverSpec() {
    CertificateSpec s;
    s.commonName = "server";
    // Starting an hour back means the certificate is already valid when the test checks it.
    s.notBefore = std::chrono::system_clock::now() - 1h;
    s.notAfter = std::chrono::system_clock::now() + 24h;
    s.basicConstraints = x509::BasicConstraints{.isCa = false};
    s.keyUsage = x509::kDigitalSignature;
    return s;
}

const KeyPair& ecKey() {
    // Function-local static: the key is generated on first use and reused, and self-signed tests
    // pass it as both subject and issuer key.
    static const KeyPair k = *KeyPair::generateEcP256();
    return k;
}

TEST(CertificateBuilder, NamesTheHostsAndAddressesGiven) {
    auto spec = serverSpec();
    spec.dnsNames = {"localhost"};
    spec.ipAddresses = {"127.0.0.1", "::1"};
    auto cert = buildCertificate(spec, ecKey(), ecKey(), nullptr);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    auto ossl = asOpenSsl(*cert);
    ASSERT_TRUE(ossl);

    // "LOCALHOST" checks that host matching ignores case; "server" is the common name and must not
    // match, because with flags 0 OpenSSL only falls back to the subject name when no DNS
    // alternative name is present.
    const struct {
        const char* name;
        bool isAddress;
        bool matches;
    } cases[] = {
        {"localhost", false, true},  {"LOCALHOST", false, true},  {"server", false, false},
        {"example.org", false, false}, {"127.0.0.1", true, true}, {"::1", true, true},
        {"127.0.0.2", true, false},  {"::2", true, false},
    };
    for (const auto& c : cases) {
        int rc = c.isAddress ? X509_check_ip_asc(ossl.get(), c.name, 0)
                             : X509_check_host(ossl.get(), c.name, 0, 0, nullptr);
        // Both checks return 1 on a match, so comparing with 1 counts an error the same as no
        // match.
        EXPECT_EQ(rc == 1, c.matches) << c.name;
    }
    int critical = -1;
    // X509_get_ext_d2i sets `critical` to 0 or 1 when it finds the extension once, so the -1 start
    // shows it was found.
    auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(ossl.get(), NID_subject_alt_name, &critical, nullptr));
    ASSERT_NE(names, nullptr);
    // One DNS name plus two addresses: each given name becomes exactly one entry.
    EXPECT_EQ(sk_GENERAL_NAME_num(names), 3);
    EXPECT_EQ(critical, 0);
    GENERAL_NAMES_free(names);
}

TEST(CertificateBuilder, WritesNoAlternativeNamesUnlessAsked) {
    auto cert = buildCertificate(serverSpec(), ecKey(), ecKey(), nullptr);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    auto ossl = asOpenSsl(*cert);
    ASSERT_TRUE(ossl);
    // A negative index means the extension is absent; serverSpec sets neither dnsNames nor
    // ipAddresses.
    EXPECT_LT(X509_get_ext_by_NID(ossl.get(), NID_subject_alt_name, -1), 0);
}

TEST(CertificateBuilder, RefusesNamesItCannotWriteAsGiven) {
    const struct {
        const char* what;
        std::vector<std::string> dns;
        std::vector<std::string> ip;
        const char* message;
    } cases[] = {
        {"host name as address", {}, {"localhost"}, "not an IP address: \"localhost\""},
        {"short address", {}, {"127.0.1"}, "not an IP address: \"127.0.1\""},
        {"empty address", {}, {""}, "not an IP address: \"\""},
        {"empty host", {""}, {}, "not a DNS name: \"\""},
        {"host with a space", {"local host"}, {}, "not a DNS name: \"local host\""},
    };
    for (const auto& c : cases) {
        auto spec = serverSpec();
        spec.dnsNames = c.dns;
        spec.ipAddresses = c.ip;
        auto cert = buildCertificate(spec, ecKey(), ecKey(), nullptr);
        ASSERT_FALSE(cert.ok()) << c.what;
        // The builder prefixes its messages with "build certificate: ", so the case pins the whole
        // text.
        EXPECT_EQ(cert.error().message(), std::string("build certificate: ") + c.message) << c.what;
    }
}

TEST(CertificateBuilder, WritesANameWithACommaAsOneName) {
    auto spec = serverSpec();
    // In OpenSSL's textual extension syntax this would read as two names; the checks below show it
    // is written as one DNS name and "b" does not match.
    spec.dnsNames = {"a,DNS:b"};
    auto cert = buildCertificate(spec, ecKey(), ecKey(), nullptr);
    ASSERT_TRUE(cert.ok()) << cert.error().message();
    auto ossl = asOpenSsl(*cert);
    ASSERT_TRUE(ossl);
    EXPECT_EQ(X509_check_host(ossl.get(), "a,DNS:b", 0, 0, nullptr), 1);
    EXPECT_NE(X509_check_host(ossl.get(), "b", 0, 0, nullptr), 1);
}

TEST(CertificateBuilder, ChainsToTheIssuerGiven) {
    CertificateSpec caSpec = serverSpec();
    caSpec.commonName = "issuing CA";
    // pathLength 0 lets this CA sign leaf certificates but no further CAs.
    caSpec.basicConstraints = x509::BasicConstraints{.isCa = true, .pathLength = 0};
    caSpec.keyUsage = x509::kCertSign;
    auto caKey = *KeyPair::generateEcP256();
    auto ca = buildCertificate(caSpec, caKey, caKey, nullptr);
    ASSERT_TRUE(ca.ok()) << ca.error().message();
    // The subject key is ecKey while caKey signs, so subject and issuer keys differ.
    auto leaf = buildCertificate(serverSpec(), ecKey(), caKey, &*ca);
    ASSERT_TRUE(leaf.ok()) << leaf.error().message();
    EXPECT_TRUE(leaf->signatureVerifiesWith(*ca));
    // The leaf's own key did not sign it, so checking it against itself fails.
    EXPECT_FALSE(leaf->signatureVerifiesWith(*leaf));
    auto ossl = asOpenSsl(*leaf);
    auto osslCa = asOpenSsl(*ca);
    // X509_check_issued compares the leaf's issuer name and authority key identifier with the CA
    // and looks at the CA's key usage; X509_V_OK means they agree.
    EXPECT_EQ(X509_check_issued(osslCa.get(), ossl.get()), X509_V_OK);
}

}  // namespace
}  // namespace nb::certs
