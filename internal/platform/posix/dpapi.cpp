// The host build's stand-in for the Windows DPAPI. The station simulator keeps one secret key
// per scope; data is sealed with AES-256-GCM under that key, the header and the caller's
// entropy authenticated alongside, so that the wrong entropy or an altered blob fails just
// as CryptUnprotectData fails.
//
// The keys lie in $NORBANTIS_SIM_ROOT/state/dpapi: machine.key for the machine, one key per
// user id for user scope, each created with owner-only permissions on first use. Without
// NORBANTIS_SIM_ROOT, or when the key cannot be read or created, the calls fail.
#include "internal/platform/dpapi.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "internal/base/codec.h"
#include "internal/platform/crypto.h"
#include "internal/platform/posix/posix_io.h"
#include "internal/platform/environment.h"
#include "internal/platform/system.h"

namespace nb::platform::dpapi {

using posix::errnoError;

namespace {

namespace fs = std::filesystem;

constexpr std::uint8_t kMagic[4] = {'N', 'B', 'D', 'P'};
constexpr std::uint8_t kVersion = 1;
constexpr std::size_t kHeaderSize = sizeof kMagic + 2;  // magic, version, scope
constexpr std::size_t kKeySize = 32;

std::uint8_t scopeByte(Scope scope) { return scope == Scope::LocalMachine ? 1 : 2; }


Result<fs::path> keyPath(Scope scope) {
    auto root = systemEnvironment().get("NORBANTIS_SIM_ROOT");
    if (!root || root->empty()) {
        return Error("data protection is unavailable: NORBANTIS_SIM_ROOT is not set, so the station's protection key cannot be found");
    }
    fs::path dir = fs::path(*root) / "state" / "dpapi";
    if (scope == Scope::LocalMachine) return dir / "machine.key";
    return dir / "users" / (std::to_string(::geteuid()) + ".key");
}

Result<SecretBytes> readKey(const fs::path& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errnoError("read protection key " + path.string(), errno);
    SecretBytes key(kKeySize + 1);
    std::size_t got = 0;
    while (got < key.size()) {
        ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0) {
            if (errno == EINTR) continue;
            int err = errno;
            ::close(fd);
            return errnoError("read protection key " + path.string(), err);
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    if (got != kKeySize) return Error("protection key " + path.string() + " is damaged: it must hold exactly 32 bytes");
    key.resize(kKeySize);
    return key;
}

// Creates the key on first use. The new key is written completely to a private temporary
// file and then linked into place, so a concurrent reader never sees a half-written key and
// two first users agree on one key.
Result<SecretBytes> readOrCreateKey(const fs::path& path) {
    auto existing = readKey(path);
    if (existing.ok() || !existing.error().is(ErrorKind::NotFound)) return existing;

    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return Error("create protection key folder " + path.parent_path().string() + ": " + ec.message());
    ::chmod(path.parent_path().c_str(), 0700);

    SecretBytes key(kKeySize);
    NB_TRY(crypto::randomBytes(key.span()));
    std::uint8_t suffix[8];
    NB_TRY(crypto::randomBytes(suffix));
    // Built by appending: GCC 12 at -O3 takes the prepending "." + string for an overlapping
    // copy (-Wrestrict) that cannot happen.
    std::string tmpName = ".";
    tmpName += path.filename().string();
    tmpName += '.';
    tmpName += codec::hexEncode(suffix);
    tmpName += ".tmp";
    fs::path tmp = path.parent_path() / tmpName;
    int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return errnoError("create protection key " + path.string(), errno);
    bool written = ::write(fd, key.data(), key.size()) == static_cast<ssize_t>(key.size()) && ::fsync(fd) == 0;
    int writeErr = errno;
    ::close(fd);
    if (!written) {
        ::unlink(tmp.c_str());
        return errnoError("create protection key " + path.string(), writeErr);
    }
    int linked = ::link(tmp.c_str(), path.c_str());
    int linkErr = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
        if (linkErr == EEXIST) return readKey(path);  // another process was first
        return errnoError("create protection key " + path.string(), linkErr);
    }
    return key;
}

std::vector<std::uint8_t> additionalData(std::span<const std::uint8_t> header, std::span<const std::uint8_t> entropy) {
    std::vector<std::uint8_t> aad(header.size() + entropy.size());
    if (!header.empty()) std::memcpy(aad.data(), header.data(), header.size());
    if (!entropy.empty()) std::memcpy(aad.data() + header.size(), entropy.data(), entropy.size());
    return aad;
}

}  // namespace

Result<std::vector<std::uint8_t>> protect(std::span<const std::uint8_t> plaintext,
                                          std::span<const std::uint8_t> entropy, Scope scope) {
    auto path = keyPath(scope);
    if (!path.ok()) return path.error();
    auto key = readOrCreateKey(*path);
    if (!key.ok()) return key.error();
    auto aes = crypto::AesGcm::create(key->span());
    if (!aes.ok()) return aes.error();

    const std::uint8_t header[kHeaderSize] = {kMagic[0], kMagic[1], kMagic[2], kMagic[3], kVersion, scopeByte(scope)};
    std::uint8_t nonce[crypto::AesGcm::kNonceSize];
    NB_TRY(crypto::randomBytes(nonce));
    auto sealed = aes->seal(nonce, plaintext, additionalData(header, entropy));
    if (!sealed.ok()) return sealed.error();
    // header, nonce, ciphertext and tag
    std::vector<std::uint8_t> out(kHeaderSize + sizeof nonce + sealed->size());
    std::memcpy(out.data(), header, kHeaderSize);
    std::memcpy(out.data() + kHeaderSize, nonce, sizeof nonce);
    std::memcpy(out.data() + kHeaderSize + sizeof nonce, sealed->data(), sealed->size());
    return out;
}

Result<SecretBytes> unprotect(std::span<const std::uint8_t> protectedData, std::span<const std::uint8_t> entropy) {
    if (protectedData.size() < kHeaderSize + crypto::AesGcm::kNonceSize + crypto::AesGcm::kTagSize ||
        std::memcmp(protectedData.data(), kMagic, sizeof kMagic) != 0 || protectedData[4] != kVersion ||
        (protectedData[5] != 1 && protectedData[5] != 2)) {
        return Error("the data is not in the protected form");
    }
    Scope scope = protectedData[5] == 1 ? Scope::LocalMachine : Scope::CurrentUser;
    auto path = keyPath(scope);
    if (!path.ok()) return path.error();
    auto key = readKey(*path);
    if (!key.ok()) return key.error();
    auto aes = crypto::AesGcm::create(key->span());
    if (!aes.ok()) return aes.error();

    auto header = protectedData.first(kHeaderSize);
    auto nonce = protectedData.subspan(kHeaderSize, crypto::AesGcm::kNonceSize);
    auto sealed = protectedData.subspan(kHeaderSize + crypto::AesGcm::kNonceSize);
    auto opened = aes->open(nonce, sealed, additionalData(header, entropy));
    if (!opened.ok()) {
        return Error("the data was protected on another machine, for another user or with other entropy, or was altered");
    }
    return std::move(*opened);
}

}  // namespace nb::platform::dpapi
