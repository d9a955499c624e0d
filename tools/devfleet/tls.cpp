// A throw-away certificate authority and a server certificate for loopback, so that a test
// station can reach the development fleet server over real TLS by trusting one CA file.
#include <chrono>
#include <cstring>

#include "internal/base/pem.h"
#include "internal/platform/crypto.h"
#include "internal/platform/filesystem.h"
#include "tools/certs/certificate_builder.h"
#include "tools/devfleet/devfleet.h"

namespace nb::devfleet {

namespace {

namespace x509 = platform::x509;

// A random serial, so that a regenerated CA never collides with an old one in a cache.
Result<std::int64_t> randomSerial() {
    std::uint8_t bytes[8];
    NB_TRY(platform::crypto::randomBytes(bytes));
    std::uint64_t v = 0;
    std::memcpy(&v, bytes, sizeof v);
    // Positive and non-zero, as a serial number must be.
    v >>= 1;
    return static_cast<std::int64_t>(v == 0 ? 1 : v);
}

Result<certs::CertificateSpec> developmentSpec(const char* commonName) {
    auto serial = randomSerial();
    if (!serial.ok()) return serial.error();
    auto now = std::chrono::system_clock::now();
    certs::CertificateSpec s;
    s.organization = "Norbantis Development";
    s.commonName = commonName;
    s.serial = *serial;
    s.notBefore = now - std::chrono::hours(1);
    s.notAfter = now + std::chrono::hours(24 * 30);
    return s;
}

std::string pemOf(const x509::Certificate& cert) { return pem::encode("CERTIFICATE", cert.der()); }

}  // namespace

Result<TlsFiles> generateTls(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error("create TLS folder " + dir.string() + ": " + ec.message());

    auto caKey = certs::KeyPair::generateEcP256();
    if (!caKey.ok()) return caKey.error();
    auto serverKey = certs::KeyPair::generateEcP256();
    if (!serverKey.ok()) return serverKey.error();

    auto caSpec = developmentSpec("Norbantis Development CA");
    if (!caSpec.ok()) return caSpec.error();
    caSpec->basicConstraints = x509::BasicConstraints{.isCa = true, .pathLength = 0};
    caSpec->keyUsage = x509::kCertSign | x509::kCrlSign;
    caSpec->authorityKeyIdentifier = false;
    auto ca = certs::buildCertificate(*caSpec, *caKey, *caKey, nullptr);
    if (!ca.ok()) return ca.error();

    auto serverSpec = developmentSpec("localhost");
    if (!serverSpec.ok()) return serverSpec.error();
    serverSpec->basicConstraints = x509::BasicConstraints{.isCa = false};
    serverSpec->keyUsage = x509::kDigitalSignature;
    serverSpec->extendedKeyUsages = {"1.3.6.1.5.5.7.3.1"};  // serverAuth
    serverSpec->extendedKeyUsageCritical = false;
    serverSpec->dnsNames = {"localhost"};
    serverSpec->ipAddresses = {"127.0.0.1", "::1"};
    auto server = certs::buildCertificate(*serverSpec, *serverKey, *caKey, &*ca);
    if (!server.ok()) return server.error();

    TlsFiles files{dir / "ca.pem", dir / "server.pem", dir / "server-key.pem"};
    NB_TRY(platform::writeFile(files.caFile, pemOf(*ca), platform::Access::inherited));
    NB_TRY(platform::writeFile(files.certFile, pemOf(*server) + pemOf(*ca), platform::Access::inherited));
    NB_TRY(platform::replaceFile(files.keyFile, pem::encode("PRIVATE KEY", serverKey->privateKeyPkcs8()),
                                 platform::Access::currentUserOnly));
    return files;
}

}  // namespace nb::devfleet
