// A throw-away certificate authority and a server certificate for loopback, so that a test
// station can reach the development fleet server over real TLS by trusting one CA file.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "internal/platform/system.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

namespace {

struct Deleter {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
    void operator()(X509* p) const { X509_free(p); }
    void operator()(BIO* p) const { BIO_free(p); }
    void operator()(BIGNUM* p) const { BN_free(p); }
};
template <class T>
using Ptr = std::unique_ptr<T, Deleter>;

Error sslError(const std::string& what) {
    char buf[256] = {0};
    unsigned long code = ERR_get_error();
    if (code != 0) ERR_error_string_n(code, buf, sizeof buf);
    ERR_clear_error();
    return Error(what + (buf[0] != '\0' ? std::string(": ") + buf : std::string()));
}

bool addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    if (ext == nullptr) return false;
    bool ok = X509_add_ext(cert, ext, -1) == 1;
    X509_EXTENSION_free(ext);
    return ok;
}

Result<Ptr<X509>> makeCert(EVP_PKEY* key, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, bool ca) {
    Ptr<X509> cert(X509_new());
    if (!cert) return sslError("new certificate");
    X509_set_version(cert.get(), 2);
    // A random serial, so that a regenerated CA never collides with an old one in a cache.
    Ptr<BIGNUM> serial(BN_new());
    if (!serial || BN_rand(serial.get(), 64, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
        BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) {
        return sslError("certificate serial");
    }
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 60L * 60 * 24 * 30);
    X509_set_pubkey(cert.get(), key);
    X509_NAME* name = X509_get_subject_name(cert.get());
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Norbantis Development"),
                               -1, -1, 0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509* signer = issuer != nullptr ? issuer : cert.get();
    X509_set_issuer_name(cert.get(), X509_get_subject_name(signer));
    bool ok = addExtension(cert.get(), signer, NID_subject_key_identifier, "hash");
    if (ca) {
        ok = ok && addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:TRUE,pathlen:0") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    } else {
        ok = ok && addExtension(cert.get(), signer, NID_authority_key_identifier, "keyid:always") &&
             addExtension(cert.get(), signer, NID_basic_constraints, "critical,CA:FALSE") &&
             addExtension(cert.get(), signer, NID_key_usage, "critical,digitalSignature") &&
             addExtension(cert.get(), signer, NID_ext_key_usage, "serverAuth") &&
             addExtension(cert.get(), signer, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1,IP:::1");
    }
    if (!ok) return sslError("certificate extensions");
    if (X509_sign(cert.get(), issuerKey != nullptr ? issuerKey : key, EVP_sha256()) == 0) {
        return sslError("sign certificate");
    }
    return cert;
}

Result<std::string> pem(const std::function<int(BIO*)>& write) {
    Ptr<BIO> bio(BIO_new(BIO_s_mem()));
    if (!bio || write(bio.get()) != 1) return sslError("write PEM");
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<std::size_t>(n));
}

}  // namespace

Result<TlsFiles> generateTls(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("create TLS folder " + dir.string() + ": " + ec.message());

    Ptr<EVP_PKEY> caKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    Ptr<EVP_PKEY> serverKey(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
    if (!caKey || !serverKey) return sslError("generate TLS keys");
    auto ca = makeCert(caKey.get(), "Norbantis Development CA", nullptr, nullptr, true);
    if (!ca) return ca.error();
    auto server = makeCert(serverKey.get(), "localhost", ca->get(), caKey.get(), false);
    if (!server) return server.error();

    auto caPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, ca->get()); });
    auto serverPem = pem([&](BIO* b) { return PEM_write_bio_X509(b, server->get()); });
    auto keyPem = pem([&](BIO* b) {
        return PEM_write_bio_PrivateKey(b, serverKey.get(), nullptr, nullptr, 0, nullptr, nullptr);
    });
    if (!caPem) return caPem.error();
    if (!serverPem) return serverPem.error();
    if (!keyPem) return keyPem.error();

    TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    NB_TRY(platform::writeFile(files.caFile, *caPem));
    NB_TRY(platform::writeFile(files.certFile, *serverPem + *caPem));
    NB_TRY(platform::replaceFile(files.keyFile, *keyPem, true));
    return files;
}

}  // namespace nb::devfleet
